/*
 * Tests the journal command's own checks and how the known map revision shapes its reply. Each
 * test calls the registered handler in a fresh temporary home, opens the journal first, and then
 * changes one thing: the writer, the gate or the revision.
 */
#include "local_store/replica_journal_command.hpp"

#include <gtest/gtest.h>

#include "local_store/local_store.hpp"
#include "local_store/local_store_test_fixture.hpp"

namespace corvanta::local_store::testing {
namespace {

Json call(Json request) { return Json{{"request", std::move(request)}}; }
const Json kOpen = Json{{"op", "open"}, {"legacy", {{"queue", nullptr}, {"map", nullptr}}}};
const Json kSnapshot = Json{{"op", "snapshot"}};

class JournalCommand : public ::testing::Test {
 protected:
  void SetUp() override { register_replica_journal_commands(catalogue_); }
  Result<Json> invoke(Json args) {
    shell::Invocation invocation;
    invocation.command = "native_replica_journal";
    invocation.payload = std::move(args);
    invocation.window = "main";
    invocation.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    command::Call c(process_.app(), std::move(invocation));
    return catalogue_.find("native_replica_journal")->handler(c);
  }
  bool cached() { return process_.state().replica_gate.lock_anyway()->has_value(); }

  // Declared before process_, so HOME and the XDG folders are set before the application handle is
  // built and the folder outlives it.
  TempHome home_;
  Process process_{"com.corvanta.desktop"};
  command::Catalogue catalogue_;
};

// The command's own checks come before the journal and leave its cache as it is.
TEST_F(JournalCommand, ARetiredWriterIsRefusedAndTheCacheKept) {
  ASSERT_TRUE(invoke(call(kOpen)));
  ASSERT_TRUE(cached());
  std::shared_ptr<Store> writer = store(process_.app()).value();
  // An empty maintenance body is enough: run with true as its second argument, it leaves the
  // writer retired, as the refusal below shows.
  EXPECT_TRUE(writer->maintenance_kind(store_writer::Layout::partitioned, true,
                                       [](store_writer::Data&) -> Status { return ok(); }));
  EXPECT_EQ(error_of(invoke(call(kSnapshot))), "Local maintenance stopped this writer. Quit and restart Corvanta.");
  EXPECT_TRUE(cached());
}

TEST_F(JournalCommand, APoisonedGateIsReported) {
  ASSERT_TRUE(invoke(call(kOpen)));
  process_.state().replica_gate.poison();
  EXPECT_EQ(error_of(invoke(call(kSnapshot))), "Replica gate failed.");
}

TEST_F(JournalCommand, TheKnownMapRevisionLeavesTheMapOut) {
  Json reply = invoke(call(kOpen)).value();
  EXPECT_TRUE(reply.contains("id_map"));
  Json args = call(kSnapshot);
  // After the open the map is at revision 1, so naming 1 leaves four fields without id_map, while
  // 2 or null brings the map back.
  args["knownMapRevision"] = 1;
  reply = invoke(args).value();
  EXPECT_FALSE(reply.contains("id_map"));
  EXPECT_EQ(reply.size(), 4u);
  args["knownMapRevision"] = 2;
  EXPECT_TRUE(invoke(args).value().contains("id_map"));
  args["knownMapRevision"] = nullptr;
  EXPECT_TRUE(invoke(args).value().contains("id_map"));
}

}  // namespace
}  // namespace corvanta::local_store::testing

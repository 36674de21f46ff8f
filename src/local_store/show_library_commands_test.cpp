/*
 * Calls the registered handlers directly, with a window name of the test's choosing, and compares
 * the value or message they return. The fixture pairs a temporary home with a process, and the
 * tests that need a store open it through the journal command first. Later calls in a test depend
 * on the state earlier ones left behind, such as a kept catalogue or a retired writer, so their
 * order matters.
 */
#include "local_store/show_library_commands.hpp"

#include <gtest/gtest.h>

#include "local_store/local_store.hpp"
#include "local_store/local_store_test_fixture.hpp"
#include "local_store/replica_journal_command.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace corvanta::local_store::testing {
namespace {

const Json kOpen = Json{{"request", {{"op", "open"}, {"legacy", {{"queue", nullptr}, {"map", nullptr}}}}}};

class ShowCommands : public ::testing::Test {
 protected:
  // The journal commands are registered as well because kOpen is sent through one of them.
  void SetUp() override {
    register_show_library_commands(catalogue_);
    register_replica_journal_commands(catalogue_);
  }
  Result<Json> invoke(const std::string& name, Json args, const std::string& window = "main") {
    shell::Invocation invocation;
    invocation.command = name;
    invocation.payload = std::move(args);
    invocation.window = window;
    // The callback drops what it is given: these tests look at the handler's return value, not at
    // the resolved promise.
    invocation.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    command::Call c(process_.app(), std::move(invocation));
    // The name must be one registered in SetUp, as the lookup is dereferenced directly.
    return catalogue_.find(name)->handler(c);
  }

  // Members are built in this order and destroyed in reverse, so the temporary home is there
  // before the process and outlives it.
  TempHome home_;
  Process process_{"com.corvanta.desktop"};
  command::Catalogue catalogue_;
};

TEST_F(ShowCommands, OnlyTheMainWindowAndOnlyWellFormedArgumentsReachTheStore) {
  const Json selection{{"show_id", "a"}, {"title", "A"}, {"archive_id", nullptr}, {"fingerprint", "f"}};
  for (const char* name : {"native_local_show_library", "native_local_show_choices"}) {
    EXPECT_EQ(error_of(invoke(name, Json{{"owner", "u"}}, "viewer-1")), kDiagnosticsWindow) << name;
  }
  EXPECT_EQ(error_of(invoke("native_local_show_manage",
                            Json{{"owner", "u"}, {"selection", selection}, {"operation", "archive"}}, "controls")),
            kDiagnosticsWindow);
  // "mainx" begins with the right name and is still refused: the whole window name is compared,
  // not a prefix.
  EXPECT_EQ(error_of(invoke("native_local_show_archive_all",
                            Json{{"owner", "u"}, {"reviewed", Json::array()}, {"keep", Json::array()}}, "mainx")),
            kDiagnosticsWindow);
  // Argument faults come before the window check, and nothing was opened.
  Json extra = selection;
  extra["more"] = 1;
  // Both the window and the selection are wrong here. The message names the selection, which shows
  // that the arguments are read first.
  const std::string fault = error_of(invoke("native_local_show_manage",
                                            Json{{"owner", "u"}, {"selection", extra}, {"operation", "archive"}}, "viewer-1"));
  EXPECT_NE(fault.find("more"), std::string::npos) << fault;
  EXPECT_NE(fault.find("selection"), std::string::npos) << fault;
  // The window is right this time, so the refusal comes from reading the single entry, which has a
  // show_id but no title.
  const std::string reviewed = error_of(invoke("native_local_show_archive_all",
                                               Json{{"owner", "u"}, {"reviewed", Json::array({Json{{"show_id", "a"}}})},
                                                    {"keep", Json::array()}}));
  EXPECT_NE(reviewed.find("missing field `title`"), std::string::npos) << reviewed;
}

TEST_F(ShowCommands, TheCatalogueIsBuiltOnceAndKept) {
  ASSERT_TRUE(invoke("native_replica_journal", kOpen));
  auto first = invoke("native_replica_archives", Json::object());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::compact(*first), R"({"entries":[],"fields":{}})");
  // A broken folder appears later: the kept result still answers.
  const std::string data = *paths::parent_of(store(process_.app()).value()->root());
  ASSERT_TRUE(fs::make_dirs(data + "/local-first-archive-broken"));
  EXPECT_EQ(json::compact(invoke("native_replica_archives", Json::object()).value()), R"({"entries":[],"fields":{}})");
}

TEST_F(ShowCommands, AFailedChangeRetiresTheWriterAndPrefixesItsMessage) {
  ASSERT_TRUE(invoke("native_replica_journal", kOpen));
  const Json selection{{"show_id", "a"}, {"title", "A"}, {"archive_id", nullptr}, {"fingerprint", "f"}};
  // The freshly opened store is given a selection it does not accept. The prefix in the answer
  // shows that the writer was already retired when the transaction refused; since the change
  // failed, no exit is requested and the test can go on.
  EXPECT_EQ(error_of(invoke("native_local_show_manage",
                            Json{{"owner", "u"}, {"selection", selection}, {"operation", "archive"}})),
            std::string(kRestartPrefix) + "Show or account changed. Review the library again.");
  EXPECT_EQ(error_of(invoke("native_local_show_library", Json{{"owner", "u"}})),
            "Local maintenance stopped this writer. Quit and restart Corvanta.");
  // No catalogue was built earlier in this test, and the retired writer now prevents a first
  // build.
  EXPECT_EQ(error_of(invoke("native_replica_archives", Json::object())),
            "Local maintenance stopped this writer. Quit and restart Corvanta.");
}

}  // namespace
}  // namespace corvanta::local_store::testing

// The store service, held exit and instance claim of the real program on the flat layout of the
// check copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Wraps the arguments in the "request" member that the entity commands require;
// native_local_store_set_live takes its arguments at the top level instead.
Json request(Json fields) { return Json{{"request", std::move(fields)}}; }

// A line without an "event" member reads as an empty name and so does not match.
bool is_event(const Json& j, const std::string& name) { return j.is_object() && j.value("event", "") == name; }

// Starts the program on a temporary home for each test and waits until it is ready. The check
// profile has to be chosen on home_ before Program is built from it. Members are destroyed in
// reverse order, so home_ must stay declared before program_ to outlast it.
class CheckProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.use_check_profile();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  std::string flat(const std::string& entity) const { return home_.check_data() + "/local-first/" + entity + ".json"; }
  TempHome home_;
  std::unique_ptr<Program> program_;
};

// Success is reported at two levels: "ok" says that the command ran, and the envelope in "value"
// carries the store's own error, durability and revision. The test checks the file, then the order
// of events and reply, then one failure at each level.
TEST_F(CheckProfile, APutIsOnDiskAndAnnouncedBeforeItsReply) {
  EXPECT_EQ(program_->invoke("native_replica_profile", Json::object())["value"], false);
  Json answer = program_->invoke(
      "native_local_entity_put",
      request({{"entity", "Team"}, {"records", {Json{{"name", "Owls"}, {"id", "t1"}, {"game_session_id", "s"}}}}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& envelope = answer["value"];
  EXPECT_EQ(envelope["error"], nullptr);
  EXPECT_EQ(envelope.value("durable", Json()), true) << envelope.dump();
  EXPECT_EQ(envelope.value("revision", Json()), 1u) << envelope.dump();
  // Compared byte for byte: the members stand in alphabetical order although the record was sent
  // with the name first.
  EXPECT_EQ(read_all(flat("Team")), R"([{"game_session_id":"s","id":"t1","name":"Owls"}])");

  // The change event, then the health event, both before the reply.
  const auto seen = program_->seen();
  // Gives the index of the first matching line, or the size of the list when none matches. A
  // missing change or health event therefore fails one of the strict comparisons below.
  auto at = [&](auto match) { return std::find_if(seen.begin(), seen.end(), match) - seen.begin(); };
  const auto change = at([](const Json& j) { return is_event(j, "kvx-local-entity-changed"); });
  const auto health = at([](const Json& j) { return is_event(j, "kvx-local-store-health"); });
  const Json put_id = answer["id"];
  // Matched by the id of the put, because the reply to the earlier profile query is among the seen
  // lines too.
  const auto reply = at([&](const Json& j) { return j.is_object() && j.contains("ok") && j["id"] == put_id; });
  EXPECT_LT(change, health);
  EXPECT_LT(health, reply);

  Json bad = program_->invoke("native_local_entity_put", request({{"entity", "Team.json"}, {"records", Json::array()}}));
  ASSERT_EQ(bad["ok"], true) << "a store failure resolves the envelope";
  EXPECT_EQ(bad["value"].value("error", Json()), "Invalid local entity name.");
  // Without the "request" wrapper the arguments are refused before the store is involved, so this
  // time "ok" itself is false.
  Json top_level = program_->invoke("native_local_entity_put", Json{{"entity", "Team"}, {"records", Json::array()}});
  EXPECT_EQ(top_level["ok"], false);
  EXPECT_EQ(top_level["error"],
            "invalid args `request` for command `native_local_entity_put`: command native_local_entity_put missing "
            "required key request");
}

TEST_F(CheckProfile, ADeferredLiveShowChangeIsOnDiskAfterTheExit) {
  auto put = [&](const char* entity, Json record) {
    return program_->invoke("native_local_entity_put", request({{"entity", entity}, {"records", {record}}}));
  };
  ASSERT_EQ(put("GameSession", Json{{"id", "L"}})["ok"], true);
  ASSERT_EQ(put("RoundState", Json{{"id", "r1"}, {"game_session_id", "L"}, {"phase", "a"}})["ok"], true);
  // Round r1 belongs to show L through its game_session_id. With L live, the patch below is
  // answered with durable false, while its change is still to be written.
  ASSERT_EQ(program_->invoke("native_local_store_set_live", Json{{"showId", "L"}, {"live", true}})["ok"], true);
  Json patched = program_->invoke("native_local_entity_patch",
                                  request({{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}}));
  ASSERT_EQ(patched["ok"], true) << patched.dump();
  EXPECT_EQ(patched["value"].value("durable", Json()), false) << patched.dump();
  // The file must still hold phase "a" here; otherwise finding "b" at the end would not show that
  // the exit wrote it.
  EXPECT_NE(read_all(flat("RoundState")).find(R"("phase":"a")"), std::string::npos);

  program_->send(Json{{"op", "exit-request"}, {"code", nullptr}});
  ASSERT_TRUE(program_->wait_for([](const Json& j) { return j.contains("exit"); }));
  // Waiting for the process to end comes before the last read, so the file is checked in its final
  // state.
  EXPECT_EQ(program_->wait_exit(), 0);
  EXPECT_NE(read_all(flat("RoundState")).find(R"("phase":"b")"), std::string::npos);
}

// Nothing unsaved is at stake, so a file the store cannot read holds no exit.
TEST_F(CheckProfile, AStrayUnreadableFileHoldsNoExitWhenNothingIsUnsaved) {
  ASSERT_EQ(program_->invoke("native_local_entity_all", request({{"entity", "Team"}}))["ok"], true);
  // The temporary stream closes at the end of this statement, so the lone brace, which is not
  // valid JSON, is in the file before the exit is requested.
  std::ofstream(flat("Notes")) << "{";
  program_->send(Json{{"op", "exit-request"}, {"code", nullptr}});
  ASSERT_TRUE(program_->wait_for([](const Json& j) { return j.contains("exit"); }));
  EXPECT_EQ(program_->wait_exit(), 0);
  // The unreadable file must also survive the exit unchanged.
  EXPECT_EQ(read_all(flat("Notes")), "{");
}

TEST_F(CheckProfile, ASecondProcessOnTheSameDataIsRefused) {
  // A launch that does not find the running one (another runtime folder) still meets its claim.
  TempHome other_runtime;
  // Only the runtime folder differs for the second process; the data folder stays shared. The
  // first program is already running from SetUp and keeps the folder it was started with.
  home_.set("XDG_RUNTIME_DIR", other_runtime.root() + "/run");
  Program second(home_);
  auto exit = second.wait_for([](const Json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit);
  EXPECT_NE((*exit)["exit"], 0);
  EXPECT_NE(second.stderr_text().find("Another Corvanta instance owns this local data. Close it before reopening."),
            std::string::npos)
      << second.stderr_text();
  // Checked once the exit line has arrived, so these are the lines of the refused start; a line
  // without a "window" member reads as empty and passes.
  for (const Json& line : second.seen()) EXPECT_NE(line.value("window", ""), "created") << "no producer window";
}

}  // namespace
}  // namespace corvanta::testing

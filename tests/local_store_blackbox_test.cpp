// The local store of the real program, driven through its headless shell: records written by the
// entity commands come back after a restart, and every change is announced to the windows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "answers.hpp"
#include "headless_driver.hpp"

namespace corvanta::testing {
namespace {

Json request(Json fields) { return Json{{"request", std::move(fields)}}; }

// The resolved envelope of a store command, which must not have been rejected.
std::vector<Json> events(const Program& program, std::string_view name) {
  std::vector<Json> out;
  for (const Json& line : program.seen())
    if (line.is_object() && line.value("event", "") == name) out.push_back(line["payload"]);
  return out;
}

std::vector<std::string> ids_of(const Json& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r.value("id", "?"));
  return out;
}

TEST(LocalStore, RecordsWrittenByTheEntityCommandsSurviveARestart) {
  TempHome home;
  {
    Program program(home);
    ASSERT_TRUE(program.wait_ready());
    EXPECT_EQ(value_of(program.invoke("native_replica_profile", Json::object())), true);

    const Json sessions = value_of(program.invoke(
        "native_local_entity_put",
        request({{"entity", "GameSession"}, {"records", {Json{{"id", "show-1"}, {"title", "Quiz night"}}}}})));
    EXPECT_EQ(sessions["error"], nullptr) << sessions.dump();
    EXPECT_EQ(sessions["durable"], true);
    EXPECT_TRUE(sessions["bytes"].is_number_unsigned());

    const Json teams = value_of(program.invoke(
        "native_local_entity_put",
        request({{"entity", "Team"},
                 {"source", "producer"},
                 {"records",
                  {Json{{"id", "t1"}, {"game_session_id", "show-1"}, {"name", "Owls"}},
                   Json{{"id", "t2"}, {"game_session_id", "show-1"}, {"name", "Larks"}},
                   Json{{"id", "t3"}, {"game_session_id", "show-2"}, {"name", "Wrens"}}}}})));
    EXPECT_EQ(teams["error"], nullptr) << teams.dump();
    EXPECT_EQ(teams["value"]["count"], 3u);
    EXPECT_EQ(teams["bytes"], nullptr) << "a show-scoped entity has no single file";

    const Json patched = value_of(program.invoke(
        "native_local_entity_patch", request({{"entity", "Team"}, {"id", "t1"}, {"patch", {{"name", "Hawks"}}}})));
    EXPECT_EQ(patched["value"]["name"], "Hawks");
    const Json removed =
        value_of(program.invoke("native_local_entity_delete", request({{"entity", "Team"}, {"ids", {"t2"}}})));
    EXPECT_EQ(removed["value"]["count"], 2u);

    const Json query = value_of(program.invoke(
        "native_local_entity_query",
        request({{"entity", "Team"}, {"field", "game_session_id"}, {"value", "show-1"}})));
    EXPECT_EQ(ids_of(query["value"]), std::vector<std::string>{"t1"});

    // The record's fields at the top level, not under `request`, are refused outright.
    const Json top_level =
        program.invoke("native_local_entity_put", Json{{"entity", "Team"}, {"records", Json::array()}});
    EXPECT_EQ(top_level.value("ok", true), false);
    EXPECT_EQ(top_level.value("error", ""),
              "invalid args `request` for command `native_local_entity_put`: command native_local_entity_put "
              "missing required key request");

    const Json health = value_of(program.invoke("native_local_store_health", Json::object()));
    EXPECT_EQ(health["lastError"], nullptr) << health.dump();
    EXPECT_EQ(health["pendingEntities"], Json::array());

    // Every write was announced, in order, with its health after it.
    const std::vector<Json> changes = events(program, "kvx-local-entity-changed");
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0]["entity"], "GameSession");
    EXPECT_EQ(changes[1]["entity"], "Team");
    EXPECT_EQ(changes[1]["source"], "producer");
    EXPECT_EQ(changes[1]["revision"], 1u);
    EXPECT_EQ(changes[2]["revision"], 2u);
    EXPECT_EQ(changes[3]["action"], "delete");
    EXPECT_EQ(changes[3]["ids"], Json::array({"t2"}));
    EXPECT_GE(events(program, "kvx-local-store-health").size(), 4u);

    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
  }
  {
    Program program(home);
    ASSERT_TRUE(program.wait_ready());
    const Json teams = value_of(program.invoke("native_local_entity_all", request({{"entity", "Team"}})));
    EXPECT_EQ(teams["error"], nullptr) << teams.dump();
    EXPECT_EQ(ids_of(teams["value"]), (std::vector<std::string>{"t1", "t3"}));
    EXPECT_EQ(teams["value"][0]["name"], "Hawks");
    EXPECT_FALSE(teams.contains("durable"));
    const Json sessions = value_of(program.invoke("native_local_entity_all", request({{"entity", "GameSession"}})));
    EXPECT_EQ(ids_of(sessions["value"]), std::vector<std::string>{"show-1"});
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
  }
}

TEST(LocalStore, StoreCommandsCheckTheCallingWindow) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  const Json open = program.invoke("native_local_store_open_show", Json{{"showId", "show-1"}}, "viewer-1");
  EXPECT_EQ(open.value("error", ""), "Only Producer can open the local saving mode.");
  const Json repair =
      value_of(program.invoke("native_local_store_repair", Json{{"entity", "Team"}, {"fresh", false}}, "viewer-1"));
  EXPECT_EQ(repair["error"], "Open Repair Local Data in the main Producer window.");
  EXPECT_EQ(repair["value"], nullptr);

  const Json live = value_of(program.invoke("native_local_store_set_live", Json{{"showId", "show-1"}, {"live", true}}));
  EXPECT_EQ(live["liveShow"], "show-1");
  const Json info = value_of(program.invoke("native_local_store_info", Json::object()));
  EXPECT_EQ(info["error"], nullptr) << info.dump();
  EXPECT_EQ(info["value"]["layoutVersion"], 2u);
  EXPECT_EQ(info["value"]["path"], home.app_data() + "/local-first-v2");
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json put_records(Program& program, const std::string& entity, Json records) {
  return value_of(
      program.invoke("native_local_entity_put", request({{"entity", entity}, {"records", std::move(records)}})));
}

// Rows naming a show are traces of a lost show file only when they were saved before the store
// opened; rows this program accepted itself are not.
TEST(LocalStore, RowsOfAShowWrittenBeforeItsGameSessionDoNotHideTheShows) {
  TempHome home;
  home.use_check_profile();
  const std::string flat = home.check_data() + "/local-first";
  {
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    EXPECT_EQ(put_records(program, "Team", {Json{{"id", "t1"}, {"game_session_id", "s1"}}})["error"], nullptr);
    const Json show = put_records(program, "GameSession", {Json{{"id", "s1"}}});
    EXPECT_EQ(show["error"], nullptr) << show.dump();
    const Json all = value_of(program.invoke("native_local_entity_all", request({{"entity", "GameSession"}})));
    EXPECT_EQ(ids_of(all["value"]), std::vector<std::string>{"s1"}) << all.dump();
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
  }
  // Team rows on disk when the store opens, and no show file: the shows were lost.
  std::filesystem::remove(flat + "/GameSession.json");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const Json lost = put_records(program, "GameSession", {Json{{"id", "s2"}}});
  EXPECT_EQ(lost["error"], "Saved data " + flat + "/GameSession.json is missing and recovery files exist.")
      << lost.dump();
  EXPECT_FALSE(std::filesystem::exists(flat + "/GameSession.json"));
}

// A show id becomes a folder of the partitioned layout: ids the partition plan would refuse are
// refused when they are first put, on both layouts, and change nothing; stored ones still read.
TEST(LocalStore, NewShowIdsThatCannotBeFoldersAreRefusedAndStoredOnesStillRead) {
  const std::string invalid = "Invalid logical show identifier.";
  const std::string collision = "Case-insensitive path collision; no migration planned.";
  struct Case {
    Json id;
    std::string error;
  };
  const std::vector<Case> cases{
      {"../x", invalid},           {"con", invalid},          {"LPT1", invalid},
      {std::string(97, 'a'), invalid}, {"a b", invalid},      {" Show-1", invalid},
      {"SHOW-1", collision},       {"show-1", collision},     {"quiz-2", ""},
      {"ok:with-colon", ""},
  };
  for (bool check_copy : {true, false}) {
    SCOPED_TRACE(check_copy ? "flat" : "partitioned");
    TempHome home;
    if (check_copy) home.use_check_profile();
    const std::string data = check_copy ? home.check_data() : home.app_data();
    const std::string shows =
        check_copy ? data + "/local-first/GameSession.json" : data + "/local-first-v2/global/GameSession.json";
    // Saved by an older build. On the flat layout it holds an id the plan refuses, which is read
    // as it is (a migration would refuse it, so the partitioned copy starts without it).
    write_text(data + "/local-first/GameSession.json",
               check_copy ? R"([{"id":"Show-1"},{"id":"../old"}])" : R"([{"id":"Show-1"}])");
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    ASSERT_EQ(value_of(program.invoke("native_local_entity_all", request({{"entity", "GameSession"}})))["error"],
              nullptr);
    const std::string before = read_text(shows);
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
      if (c.error.empty()) continue;
      SCOPED_TRACE(c.id.dump());
      const Json refused = put_records(program, "GameSession", {Json{{"id", c.id}}});
      EXPECT_EQ(refused["error"], c.error) << refused.dump();
      EXPECT_EQ(read_text(shows), before);
    }
    // Ids that are refused are refused in a put that holds good ones too.
    const Json mixed = put_records(program, "GameSession", {Json{{"id", "fine"}}, Json{{"id", "con"}}});
    EXPECT_EQ(mixed["error"], invalid);
    EXPECT_EQ(read_text(shows), before);
    for (const Case& c : cases) {
      if (!c.error.empty()) continue;
      const Json accepted = put_records(program, "GameSession", {Json{{"id", c.id}}});
      EXPECT_EQ(accepted["error"], nullptr) << accepted.dump();
    }
    const Json all = value_of(program.invoke("native_local_entity_all", request({{"entity", "GameSession"}})));
    std::vector<std::string> expected{"Show-1"};
    if (check_copy) expected.push_back("../old");
    expected.push_back("quiz-2");
    expected.push_back("ok:with-colon");
    EXPECT_EQ(ids_of(all["value"]), expected) << all.dump();
    // A stored id keeps taking changes.
    const Json kept = put_records(program, "GameSession", {Json{{"id", "Show-1"}, {"title", "Quiz"}}});
    EXPECT_EQ(kept["error"], nullptr) << kept.dump();
  }
}

}  // namespace
}  // namespace corvanta::testing

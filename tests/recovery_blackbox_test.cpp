// The recovery selection as the real program meets it at start, driven through its headless shell
// on the production identity: the phase read at start decides the producer window, the other
// windows and the data folder for the whole process; a damaged selection or an older system ends
// the start without writing anything; and a restart closes the store first and starts the
// program anew in the same process, which reads the selection again.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "headless_driver.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

const std::string kId = "0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90";
const std::string kBrowser = "5b1e9c20-3f4d-4e8a-b6c7-1a2b3c4d5e6f";
const std::string kProcess = "9a8b7c6d-5e4f-4321-8fed-cba987654321";
const std::string kProfileUuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
const std::string kReceipt = std::string(40, '0') + std::string(24, 'e');
const std::string kFolder = "local-first-profile-" + kProfileUuid;
constexpr const char* kVerify = "Recovery needs verification before opening Producer.";
constexpr const char* kFinishFirst = "Finish recovery before opening other windows.";

std::string selection_bytes(const std::string& phase, bool with_folder) {
  return "{\"version\":1,\"id\":\"" + kId + "\",\"receipt\":\"" + kReceipt + "\",\"browser\":\"" + kBrowser +
         "\",\"folder\":" + (with_folder ? "\"" + kFolder + "\"" : std::string("null")) + ",\"phase\":\"" + phase +
         "\",\"prepared_process\":\"" + kProcess + "\"}";
}

// The selection of `phase` in the data folder, with the profile it names (an empty flat store with
// its lock file, and the binding), as preparation leaves them.
void put_selection(const TempHome& home, const std::string& phase, bool with_folder = true) {
  const std::string data = home.app_data();
  if (with_folder) {
    fsys::create_directories(data + "/" + kFolder + "/local-first");
    put(data + "/" + kFolder + "/local-first/.corvanta-instance.lock", "");
    put(data + "/" + kFolder + "/binding.json",
        "{\"version\":1,\"receipt\":\"" + kReceipt + "\",\"folder\":\"" + kProfileUuid + "\"}");
  }
  put(data + "/local-first-recovery-selection.json", selection_bytes(phase, with_folder));
}

// Every entry below `root`: path -> content ("<dir>" for a folder).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fsys::exists(root)) return out;
  for (const auto& entry : fsys::recursive_directory_iterator(root)) {
    const std::string rel = fsys::relative(entry.path(), root).string();
    out[rel] = entry.is_directory() ? "<dir>" : read_all(entry.path().string());
  }
  return out;
}

std::vector<Json> created_windows(const Program& program) {
  std::vector<Json> out;
  for (const Json& line : program.seen())
    if (line.is_object() && line.value("window", "") == "created") out.push_back(line);
  return out;
}

// A refusal's message, whether the command rejected or answered a store envelope carrying it.
std::string error_of(const Json& answer) {
  if (!answer.value("ok", false)) return answer.value("error", std::string("<no error>"));
  const Json value = answer.value("value", Json());
  if (value.is_object() && value.contains("measurementSchema") && value["error"].is_string())
    return value["error"].get<std::string>();
  return "<ok>";
}

Json put_show(Program& program, const std::string& id) {
  return program.invoke("native_local_entity_put",
                        Json{{"request", {{"entity", "GameSession"}, {"records", {Json{{"id", id}}}}}}});
}

struct PhaseCase {
  std::string phase;
  bool folder;
  bool pending;
  std::string store_folder;  // below the profile, once the store opened
};

TEST(RecoveryStart, ThePhaseReadAtStartShapesTheWindowsAndTheDataFolder) {
  const std::vector<PhaseCase> cases{
      {"preparing", false, true, ""},
      {"preparing", true, true, ""},
      {"prepared", true, true, ""},
      {"flat", true, false, "local-first"},
      {"split", true, false, "local-first-v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + (c.folder ? " with a profile" : ""));
    TempHome home;
    put_selection(home, c.phase, c.folder);
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    EXPECT_EQ(program.invoke("native_recovery_mode", Json::object()).value("value", Json()), c.phase);

    const auto windows = created_windows(program);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["label"], "main");
    const Json viewer = program.invoke("native_open_viewer", Json{{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}});
    if (c.pending) {
      EXPECT_EQ(windows[0]["url"], "storage-recovery.html");
      EXPECT_EQ(windows[0]["initScripts"], Json::array());
      EXPECT_EQ(windows[0]["dataStore"], nullptr);
      EXPECT_EQ(error_of(put_show(program, "show-1")), kVerify);
      EXPECT_EQ(error_of(program.invoke("native_local_store_health", Json::object())), kVerify);
      EXPECT_EQ(error_of(viewer), kFinishFirst);
      EXPECT_EQ(created_windows(program).size(), 1u);
      EXPECT_FALSE(fsys::exists(home.app_data() + "/local-first-v2"));
    } else {
      const Json script = "window.__KVX_STORAGE_RECOVERY_MODE__=\"" + c.phase + "\";";
      EXPECT_EQ(windows[0]["url"], "index.html");
      EXPECT_EQ(windows[0]["initScripts"], Json::array({script}));
      EXPECT_EQ(windows[0]["dataStore"], kBrowser);
      ASSERT_EQ(error_of(viewer), "<ok>");
      const auto after = created_windows(program);
      ASSERT_EQ(after.size(), 2u);
      ASSERT_FALSE(after[1]["initScripts"].empty());
      EXPECT_EQ(after[1]["initScripts"][0], script);
      EXPECT_EQ(after[1]["dataStore"], kBrowser);
      // The store is the profile's, and the library beside it is left alone.
      ASSERT_EQ(error_of(put_show(program, "show-1")), "<ok>");
      const std::string store = home.app_data() + "/" + kFolder + "/" + c.store_folder;
      bool found = false;
      for (const auto& [path, content] : tree(store))
        if (content.find("show-1") != std::string::npos) found = true;
      EXPECT_TRUE(found) << store;
      EXPECT_FALSE(fsys::exists(home.app_data() + "/local-first-v2"));
    }

    // A second launch with the producer window gone rebuilds it through the same configuration:
    // never the recovery page, and nothing at all while the recovery is pending.
    const size_t before_relaunch = created_windows(program).size();
    program.send(Json{{"op", "window-event"}, {"window", "main"}, {"event", "destroyed"}});
    program.send(Json{{"op", "second-instance"}, {"argv", Json::array()}});
    program.send(Json{{"op", "windows"}});
    ASSERT_TRUE(program.wait_for([](const Json& j) { return j.is_object() && j.contains("windows"); }));
    const auto relaunched = created_windows(program);
    if (c.pending) {
      EXPECT_EQ(relaunched.size(), before_relaunch);
    } else {
      ASSERT_EQ(relaunched.size(), before_relaunch + 1);
      EXPECT_EQ(relaunched.back()["label"], "main");
      EXPECT_EQ(relaunched.back()["url"], "index.html");
      EXPECT_EQ(relaunched.back()["initScripts"],
                Json::array({"window.__KVX_STORAGE_RECOVERY_MODE__=\"" + c.phase + "\";"}));
      EXPECT_EQ(relaunched.back()["dataStore"], kBrowser);
    }
  }
}

struct DamageCase {
  std::string name;
  std::string selection;  // the bytes put at the selection
  std::string version;    // the system version the program is told, or empty
  std::string message;
};

TEST(RecoveryStart, ADamagedSelectionOrAnOlderSystemEndsTheStartAndWritesNothing) {
  const std::vector<DamageCase> cases{
      {"trailing newline", selection_bytes("flat", true) + "\n", "", "Changed recovery selection."},
      {"spaces", "{ \"version\": 1 }", "", "Unreadable recovery selection."},
      {"upper-case id", selection_bytes("flat", true).replace(19, 8, "0C7D2F3E"), "",
       "Invalid recovery selection. Keep both copies."},
      {"oversized", selection_bytes("flat", true) + std::string(2048, ' '), "", "Oversized recovery selection."},
      {"flat on an older system", selection_bytes("flat", true), "13.6.1",
       "Isolated recovery requires macOS 14 or newer. Your original data is preserved."},
      {"split, the probe answering no number", selection_bytes("split", true), "unknown",
       "Isolated recovery requires macOS 14 or newer. Your original data is preserved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    {
      // A library that has run before: its store, its lock and the profile exist already.
      Program first(home);
      ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
      ASSERT_EQ(error_of(put_show(first, "show-1")), "<ok>");
      first.close_input();
      ASSERT_EQ(first.wait_exit(), 0);
    }
    put_selection(home, "flat");
    put(home.app_data() + "/local-first-recovery-selection.json", c.selection);
    if (!c.version.empty()) home.set("CORVANTA_TEST_SYSTEM_VERSION", c.version);
    const auto before = tree(home.app_data());
    Program program(home);
    EXPECT_FALSE(program.wait_ready());
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_NE(program.stderr_text().find(c.message), std::string::npos) << program.stderr_text();
    EXPECT_TRUE(created_windows(program).empty());
    EXPECT_EQ(tree(home.app_data()), before);
  }
}

// A library that has run before: its flat store migrated into the partitioned one.
void run_library_once(const TempHome& home) {
  Program first(home);
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  ASSERT_EQ(error_of(put_show(first, "show-1")), "<ok>");
  first.close_input();
  ASSERT_EQ(first.wait_exit(), 0);
}

TEST(RecoveryStart, ADamagedRollbackIntentWithoutASelectionEndsTheStartAndWritesNothing) {
  const std::string intent = std::string("{\"version\":1,\"id\":\"") + kId + "\",\"receipt\":\"" + kReceipt + "\"}";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases{
      {"an empty object", "{}", "Damaged rollback intent."},
      {"a trailing line break", intent + "\n", "Unexpected rollback intent."},
      {"an upper-case id", intent.substr(0, 20) + "C" + intent.substr(21), "Unexpected rollback intent."},
      // A well-formed intent whose rollback copy is gone cannot be adopted either.
      {"an intent without its copy", intent, "Missing or redirected recovery export."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    run_library_once(home);
    put(home.app_data() + "/local-first-exit-pending.json", c.bytes);
    const auto before = tree(home.app_data());
    Program program(home);
    EXPECT_FALSE(program.wait_ready());
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_NE(program.stderr_text().find(c.message), std::string::npos) << program.stderr_text();
    EXPECT_TRUE(created_windows(program).empty());
    EXPECT_EQ(tree(home.app_data()), before);
  }
}

TEST(RecoveryRestart, IsRefusedOutsideTheMainWindowWithoutASelectionAndOffTheProductionIdentity) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  EXPECT_EQ(program.invoke("native_recovery_mode", Json::object()).value("value", Json("<missing>")), nullptr);
  EXPECT_EQ(error_of(program.invoke("native_recovery_restart", Json::object())), "No recovery selection.");
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  EXPECT_EQ(error_of(program.invoke("native_recovery_restart", Json::object(), "viewer-1")),
            "Restart from the main window.");

  TempHome check;
  check.use_check_profile();
  Program other(check);
  ASSERT_TRUE(other.wait_ready()) << other.stderr_text();
  EXPECT_EQ(error_of(other.invoke("native_recovery_restart", Json::object())), "Recovery unavailable.");
  // Still running: nothing restarted.
  EXPECT_EQ(other.invoke("native_recovery_mode", Json::object()).value("ok", false), true);
}

TEST(RecoveryRestart, KeepsADeferredLiveShowChangeAndTheNewProcessOpensItsStoreAtOnce) {
  TempHome home;
  put_selection(home, "split");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const auto request = [&](const std::string& cmd, Json fields) {
    const Json answer = program.invoke(cmd, Json{{"request", std::move(fields)}});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", Json());
  };
  request("native_local_entity_put", {{"entity", "GameSession"}, {"records", {Json{{"id", "L"}}}}});
  request("native_local_entity_put",
          {{"entity", "RoundState"}, {"records", {Json{{"id", "r1"}, {"game_session_id", "L"}, {"phase", "a"}}}}});
  ASSERT_EQ(program.invoke("native_local_store_set_live", Json{{"showId", "L"}, {"live", true}})["ok"], true);
  const Json deferred =
      request("native_local_entity_patch", {{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});
  ASSERT_EQ(deferred.value("durable", Json()), false) << deferred.dump();

  // The program reads its selection anew: what is on disk at the restart decides the next process.
  put(home.app_data() + "/local-first-recovery-selection.json", selection_bytes("split", true));
  const pid_t pid = program.pid();
  program.send(Json{{"op", "invoke"}, {"id", 999}, {"window", "main"}, {"cmd", "native_recovery_restart"}, {"args", Json::object()}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();
  EXPECT_EQ(program.pid(), pid);
  for (const Json& line : program.seen()) EXPECT_FALSE(line.is_object() && line.value("id", 0) == 999) << line.dump();
  EXPECT_EQ(created_windows(program).size(), 2u) << "the new image built main again";

  const Json rounds = request("native_local_entity_all", {{"entity", "RoundState"}})["value"];
  ASSERT_EQ(rounds.size(), 1u) << rounds.dump();
  EXPECT_EQ(rounds[0]["phase"], "b");
  EXPECT_EQ(program.invoke("native_recovery_mode", Json::object()).value("value", Json()), "split");
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(RecoveryRestart, AStoreThatCannotCloseRejectsTheRestartAndTheProgramGoesOn) {
  TempHome home;
  put_selection(home, "split");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const auto request = [&](const std::string& cmd, Json fields) {
    const Json answer = program.invoke(cmd, Json{{"request", std::move(fields)}});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", Json());
  };
  request("native_local_entity_put", {{"entity", "GameSession"}, {"records", {Json{{"id", "L"}}}}});
  request("native_local_entity_put",
          {{"entity", "RoundState"}, {"records", {Json{{"id", "r1"}, {"game_session_id", "L"}, {"phase", "a"}}}}});
  ASSERT_EQ(program.invoke("native_local_store_set_live", Json{{"showId", "L"}, {"live", true}})["ok"], true);
  request("native_local_entity_patch", {{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});

  // A folder where the manifest belongs makes the close's flush fail, as a disk fault would.
  const std::string manifest = home.app_data() + "/" + kFolder + "/local-first-v2/index/RoundState.json";
  fsys::rename(manifest, manifest + ".aside");
  fsys::create_directories(manifest + "/in-the-way");
  const std::string refused = error_of(program.invoke("native_recovery_restart", Json::object()));
  EXPECT_TRUE(refused.starts_with("Unsaved changes could not be written")) << refused;
  for (const Json& line : program.seen()) EXPECT_FALSE(line.is_object() && line.contains("restart")) << line.dump();
  EXPECT_EQ(program.invoke("native_recovery_mode", Json::object()).value("value", Json()), "split");

  fsys::remove_all(manifest);
  fsys::rename(manifest + ".aside", manifest);
  program.send(Json{{"op", "invoke"}, {"id", 999}, {"window", "main"}, {"cmd", "native_recovery_restart"}, {"args", Json::object()}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();
  const Json rounds = request("native_local_entity_all", {{"entity", "RoundState"}})["value"];
  ASSERT_EQ(rounds.size(), 1u) << rounds.dump();
  EXPECT_EQ(rounds[0]["phase"], "b");
}

TEST(RecoveryRestart, AHeldExitWithTheRestartCodeStartsTheProgramAgain) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  ASSERT_EQ(error_of(put_show(program, "show-1")), "<ok>");
  // A selection written meanwhile is what the next process reads.
  put_selection(home, "prepared");
  program.send(Json{{"op", "exit-request"}, {"code", 2147483647}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();
  for (const Json& line : program.seen()) EXPECT_FALSE(line.is_object() && line.contains("exit")) << line.dump();
  EXPECT_EQ(program.invoke("native_recovery_mode", Json::object()).value("value", Json()), "prepared");
  const auto windows = created_windows(program);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1]["url"], "storage-recovery.html");
  // The restart from the recovery page, with no writer open.
  program.send(Json{{"op", "invoke"}, {"id", 5}, {"window", "main"}, {"cmd", "native_recovery_restart"}, {"args", Json::object()}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();
  EXPECT_EQ(created_windows(program).size(), 3u);
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

// The new image starts with nothing of the old one open: a listening socket left behind would
// keep the Local Wi-Fi port, and a store lock would keep the library.
TEST(RecoveryRestart, NoListenerOrLockOfTheOldImageSurvivesTheRestart) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const Json started = program.invoke("native_lan_start", Json{{"request", Json{{"sessionId", "show-1"}, {"port", 0}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto port = started["value"]["port"].get<uint16_t>();
  ASSERT_EQ(error_of(put_show(program, "show-1")), "<ok>");
  program.send(Json{{"op", "exit-request"}, {"code", 2147483647}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();

  EXPECT_FALSE(loopback::Client(port).connected()) << "the old listener is still open";
  const Json again = program.invoke("native_lan_start", Json{{"request", Json{{"sessionId", "show-1"}, {"port", port}}}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(error_of(put_show(program, "show-2")), "<ok>");
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace corvanta::testing

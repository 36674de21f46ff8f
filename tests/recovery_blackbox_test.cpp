// The recovery selection as the real program meets it at start, driven through its headless shell
// on the production identity: the phase read at start decides the producer window, the other
// windows and the data folder for the whole process; a damaged selection or an older system ends
// the start without writing anything; and a restart closes the store first and starts the
// program anew in the same process, which reads the selection again.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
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
      {"an intent without its copy", intent, "local-first-rollback-" + kId + ": No such file or directory"},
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

// The data folder without what a recovery adds (its selection, exit copy, stages, ready file
// and profiles) and without the rollback intent: the library that existed before the recovery,
// its byte backup and the rollback copy, which the recovery must never write.
std::map<std::string, std::string> library_of(const std::string& data) {
  auto all = tree(data);
  std::erase_if(all, [](const auto& entry) {
    return entry.first.starts_with("local-first-recovery-selection.json") ||
           entry.first.starts_with("local-first-exit-") || entry.first.starts_with("local-first-profile-");
  });
  return all;
}

Json answer_of(Program& program, const std::string& cmd, const Json& args, const std::string& window = "main") {
  const Json answer = program.invoke(cmd, args, window);
  EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
  return answer.value("value", Json());
}

Json read_selection(const TempHome& home) {
  return Json::parse(read_all(home.app_data() + "/local-first-recovery-selection.json"));
}

void restart(Program& program) {
  program.send(Json{{"op", "invoke"}, {"id", 990}, {"window", "main"}, {"cmd", "native_recovery_restart"},
                    {"args", Json::object()}});
  ASSERT_TRUE(program.wait_restart()) << program.stderr_text();
}

// The library's producer gives the recovery both browser readbacks: the original browser still
// holds what the journal took over; the isolated one holds the exit's target and, until cleared,
// the receipt as its marker.
struct Readbacks {
  Json exit;
  Json original() const { return Json{{"marker", nullptr}, {"pair", exit["original"]}}; }
  Json target(bool cleared) const {
    return Json{{"marker", cleared ? Json(nullptr) : exit["receipt"]}, {"pair", exit["target"]}};
  }
};

// Opens the target window from `main` and verifies from it; answers the receipt.
Json open_and_verify(Program& program, const Readbacks& r, bool prepare, bool cleared) {
  answer_of(program, "native_recovery_open_target", Json{{"observed", r.original()}});
  return answer_of(program, "native_recovery_verify",
                   Json{{"target", r.target(cleared)}, {"prepare", prepare}, {"cleared", cleared}},
                   "storage-recovery-target");
}

class WholeRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    put(data() + "/local-first/GameSession.json",
        R"([{"id":"show-a","owner_user_id":"u","status":"completed","title":"A"}])");
    put(data() + "/local-first/AppSettings.json", R"([{"id":"settings","theme":"dark"}])");
    program = std::make_unique<Program>(home);
    ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
    answer_of(*program, "native_replica_journal",
              Json{{"request", {{"op", "open"}, {"legacy", {{"queue", nullptr}, {"map", nullptr}}}}}});
    const std::string copy = answer_of(*program, "native_local_store_export_rollback", Json::object());
    id = fsys::path(copy).filename().string().substr(std::string_view("local-first-rollback-").size());
    const Json untouched = Json{{"marker", nullptr}, {"pair", {{"queue", nullptr}, {"map", nullptr}}}};
    ASSERT_EQ(answer_of(*program, "native_local_store_rehearse_rollback", Json{{"id", id}, {"observed", untouched}}),
              id);
  }
  std::string data() const { return home.app_data(); }
  Json begin() {
    const Json untouched = Json{{"marker", nullptr}, {"pair", {{"queue", nullptr}, {"map", nullptr}}}};
    return answer_of(*program, "native_local_store_begin_recovery", Json{{"id", id}, {"observed", untouched}});
  }

  TempHome home;
  std::unique_ptr<Program> program;
  std::string id;
};

TEST_F(WholeRecovery, FromTheBeginToTheSplitAcrossRestarts) {
  Program& p = *program;
  const auto library = library_of(data());

  // A normal process begins: the intent and the "preparing" selection, the writer retired.
  Readbacks r{begin()};
  ASSERT_EQ(r.exit.value("id", ""), id) << r.exit.dump();
  EXPECT_TRUE(fsys::exists(data() + "/local-first-exit-pending.json"));
  Json selection = read_selection(home);
  EXPECT_EQ(selection["phase"], "preparing");
  EXPECT_EQ(selection["folder"], nullptr);
  EXPECT_EQ(selection["receipt"], r.exit["receipt"]);
  EXPECT_EQ(error_of(put_show(p, "show-z")), "Local maintenance stopped this writer. Quit and restart Corvanta.");
  // This process read no selection at start: the broker itself refuses a second recovery.
  EXPECT_EQ(error_of(p.invoke("native_local_store_begin_recovery",
                              Json{{"id", id}, {"observed", r.original()}})),
            "Recovery already selected. Restart Corvanta.");
  EXPECT_EQ(library_of(data()), library);
  restart(p);

  // "preparing": the producer window alone, on the recovery page; the store refused.
  EXPECT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "preparing");
  auto windows = created_windows(p);
  ASSERT_EQ(windows.back()["label"], "main");
  EXPECT_EQ(windows.back()["url"], "storage-recovery.html");
  EXPECT_EQ(error_of(put_show(p, "show-z")), kVerify);
  const Json plan = answer_of(p, "native_recovery_plan", Json::object());
  EXPECT_EQ(plan["plan"], r.exit);
  EXPECT_EQ(plan["selection"], selection);
  EXPECT_EQ(plan["target"], false);
  EXPECT_EQ(error_of(p.invoke("native_recovery_verify",
                              Json{{"target", r.target(false)}, {"prepare", true}, {"cleared", false}}, "main")),
            "Wrong recovery window.");

  answer_of(p, "native_recovery_open_target", Json{{"observed", r.original()}});
  windows = created_windows(p);
  const Json target_window = windows.back();
  EXPECT_EQ(target_window["label"], "storage-recovery-target");
  EXPECT_EQ(target_window["url"], "storage-recovery.html");
  EXPECT_EQ(target_window["dataStore"], selection["browser"]);
  EXPECT_EQ(target_window["initScripts"], Json::array());
  EXPECT_EQ(target_window.value("visible", true), false) << target_window.dump();
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target", Json{{"observed", r.original()}})),
            "Recovery is already running.");
  EXPECT_EQ(answer_of(p, "native_recovery_plan", Json::object(), "storage-recovery-target")["target"], true);
  EXPECT_EQ(answer_of(p, "native_recovery_verify",
                      Json{{"target", r.target(false)}, {"prepare", true}, {"cleared", false}},
                      "storage-recovery-target"),
            r.exit["receipt"]);
  selection = read_selection(home);
  ASSERT_TRUE(selection["folder"].is_string());
  const std::string profile = data() + "/" + selection["folder"].get<std::string>();
  EXPECT_EQ(selection["phase"], "preparing");
  EXPECT_EQ(answer_of(p, "native_recovery_verify",
                      Json{{"target", r.target(true)}, {"prepare", false}, {"cleared", true}},
                      "storage-recovery-target"),
            r.exit["receipt"]);
  EXPECT_EQ(read_selection(home)["phase"], "prepared");
  answer_of(p, "native_recovery_target_finished", Json{{"ok", true}}, "storage-recovery-target");
  // The event is sent before the command answers.
  int finished = 0;
  for (const Json& line : p.seen())
    if (line.is_object() && line.value("event", "") == "storage-recovery-finished") {
      ++finished;
      EXPECT_EQ(line["to"], "main");
      EXPECT_EQ(line["payload"], true);
    }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(library_of(data()), library);
  restart(p);

  // "prepared": a verification by the new process opens the recovery library.
  EXPECT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "prepared");
  EXPECT_EQ(error_of(put_show(p, "show-z")), kVerify);
  EXPECT_EQ(open_and_verify(p, r, false, true), r.exit["receipt"]);
  EXPECT_EQ(read_selection(home)["phase"], "flat");
  EXPECT_EQ(library_of(data()), library);
  restart(p);

  // "flat": the windows carry the flat script and the isolated store; the store is the profile's.
  EXPECT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "flat");
  windows = created_windows(p);
  EXPECT_EQ(windows.back()["url"], "index.html");
  EXPECT_EQ(windows.back()["initScripts"], Json::array({"window.__KVX_STORAGE_RECOVERY_MODE__=\"flat\";"}));
  EXPECT_EQ(windows.back()["dataStore"], selection["browser"]);
  ASSERT_EQ(error_of(put_show(p, "show-flat")), "<ok>");
  EXPECT_NE(read_all(profile + "/local-first/GameSession.json").find("show-flat"), std::string::npos);
  EXPECT_EQ(error_of(p.invoke("native_recovery_plan", Json::object())), "Recovery is not pending.");
  const Json synced = Json{{"marker", nullptr}, {"pair", {{"queue", "[]"}, {"map", R"({"GameSession":{"show-a":"c-1"}})"}}}};
  const Json unsynced = Json{{"marker", nullptr}, {"pair", {{"queue", "[1]"}, {"map", "{}"}}}};
  EXPECT_EQ(error_of(p.invoke("native_local_store_finish_recovery", Json{{"observed", unsynced}})),
            "Finish syncing recovery changes before returning to optimized storage.");
  EXPECT_EQ(answer_of(p, "native_local_store_finish_recovery", Json{{"observed", synced}}), nullptr);
  EXPECT_EQ(read_selection(home)["phase"], "split");
  EXPECT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "flat");
  EXPECT_EQ(library_of(data()), library);
  restart(p);

  // "split": the profile is migrated and stays the data folder.
  EXPECT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "split");
  windows = created_windows(p);
  EXPECT_EQ(windows.back()["initScripts"], Json::array({"window.__KVX_STORAGE_RECOVERY_MODE__=\"split\";"}));
  ASSERT_EQ(error_of(put_show(p, "show-split")), "<ok>");
  const Json shows = answer_of(p, "native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}});
  std::string ids;
  for (const Json& row : shows.value("value", Json::array())) ids += row.value("id", "") + " ";
  EXPECT_EQ(ids, "show-a show-flat show-split ") << shows.dump();
  EXPECT_TRUE(fsys::is_directory(profile + "/local-first-v2"));
  // A finished recovery is still the one recovery of this data folder.
  EXPECT_EQ(error_of(p.invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", r.original()}})),
            "This copy is already in recovery.");
  EXPECT_EQ(library_of(data()), library);
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
  // A selection edited back to "flat" after the promotion gives the next process no data folder.
  Json edited = read_selection(home);
  edited["phase"] = "flat";
  put(data() + "/local-first-recovery-selection.json", edited.dump());
  Program again(home);
  ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
  EXPECT_EQ(error_of(put_show(again, "show-back")),
            "Optimized recovery data already exists. Refusing an older flat selection.");
  EXPECT_EQ(library_of(data()), library);
}

// The recovery page's commands while the recovery is pending and in the recovery library: each
// is admitted only from its window and in its phase, and a refusal writes nothing.
TEST_F(WholeRecovery, EachCommandIsAdmittedOnlyInItsWindowAndPhase) {
  Program& p = *program;
  Readbacks r{begin()};
  restart(p);
  const auto before = tree(data());
  const Json verify_args = Json{{"target", r.target(false)}, {"prepare", true}, {"cleared", false}};
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target",
                              Json{{"observed", {{"marker", ""}, {"pair", r.exit["original"]}}}})),
            "Original browser state changed. Keep both copies.");
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target",
                              Json{{"observed", {{"marker", nullptr}, {"pair", r.exit["target"]}}}})),
            "Original browser state changed. Keep both copies.");
  // The store, and so the maintenance writer a begin needs, waits for the verification.
  EXPECT_EQ(error_of(p.invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", r.original()}})),
            kVerify);
  EXPECT_EQ(tree(data()), before);
  EXPECT_TRUE(created_windows(p).back()["label"] == "main");
  // No readback was kept by the refusals; the target window exists only once opened.
  p.send(Json{{"op", "create-window"}, {"label", "storage-recovery-target"}, {"url", "storage-recovery.html"}});
  EXPECT_EQ(error_of(p.invoke("native_recovery_verify", verify_args, "storage-recovery-target")),
            "Read the original browser first.");
  const Json finished_false = p.invoke("native_recovery_target_finished", Json{{"ok", false}}, "storage-recovery-target");
  EXPECT_EQ(finished_false.value("ok", false), true) << finished_false.dump();
  bool emitted_false = false;
  for (const Json& line : p.seen())
    if (line.is_object() && line.value("event", "") == "storage-recovery-finished")
      emitted_false = line["to"] == "main" && line["payload"] == false;
  EXPECT_TRUE(emitted_false);
  EXPECT_EQ(error_of(p.invoke("native_recovery_target_finished", Json{{"ok", true}})), "Wrong recovery window.");
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target", Json{{"observed", r.original()}}, "storage-recovery-target")),
            "Open recovery in the main window.");
  // The readback is kept before the open window refuses the second target window.
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target", Json{{"observed", r.original()}})),
            "Recovery is already running.");
  EXPECT_EQ(tree(data()), before);
  EXPECT_EQ(answer_of(p, "native_recovery_verify", verify_args, "storage-recovery-target"), r.exit["receipt"]);
  EXPECT_EQ(error_of(p.invoke("native_local_store_finish_recovery",
                              Json{{"observed", {{"marker", nullptr}, {"pair", {{"queue", "[]"}, {"map", "{}"}}}}}})),
            "Close other windows and open Diagnostics in the recovery library.");
  answer_of(p, "native_recovery_verify", Json{{"target", r.target(true)}, {"prepare", false}, {"cleared", true}},
            "storage-recovery-target");
  restart(p);
  answer_of(p, "native_recovery_open_target", Json{{"observed", r.original()}});
  answer_of(p, "native_recovery_verify", Json{{"target", r.target(true)}, {"prepare", false}, {"cleared", true}},
            "storage-recovery-target");
  restart(p);

  // In the recovery library: finishing needs `main` alone and Local Wi-Fi stopped.
  ASSERT_EQ(answer_of(p, "native_recovery_mode", Json::object()), "flat");
  const Json synced = Json{{"observed", {{"marker", nullptr}, {"pair", {{"queue", "[]"}, {"map", "{}"}}}}}};
  EXPECT_EQ(error_of(p.invoke("native_recovery_open_target", Json{{"observed", r.original()}})),
            "Open recovery in the main window.");
  EXPECT_EQ(error_of(p.invoke("native_recovery_target_finished", Json{{"ok", true}})), "Wrong recovery window.");
  ASSERT_EQ(error_of(p.invoke("native_open_viewer", Json{{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}})),
            "<ok>");
  const auto flat_before = tree(data());
  EXPECT_EQ(error_of(p.invoke("native_local_store_finish_recovery", synced)),
            "Close other windows and open Diagnostics in the recovery library.");
  p.send(Json{{"op", "window-event"}, {"window", "viewer-1"}, {"event", "destroyed"}});
  const Json lan = p.invoke("native_lan_start", Json{{"request", Json{{"sessionId", "show-a"}, {"port", 0}}}});
  ASSERT_EQ(lan.value("ok", false), true) << lan.dump();
  EXPECT_EQ(error_of(p.invoke("native_local_store_finish_recovery", synced)), "Stop Local Wi-Fi first.");
  EXPECT_EQ(read_selection(home)["phase"], "flat");
  answer_of(p, "native_lan_stop", Json::object());
  EXPECT_EQ(answer_of(p, "native_local_store_finish_recovery", synced), nullptr);
  EXPECT_EQ(read_selection(home)["phase"], "split");
}

// A process that stops right after the rollback intent, before the selection, is in recovery at
// its next start: the selection of that rollback is written then.
TEST_F(WholeRecovery, ACrashBetweenTheIntentAndTheSelectionIsAdoptedAtTheNextStart) {
  program->close_input();
  ASSERT_EQ(program->wait_exit(), 0);
  const auto library = library_of(data());
  home.set("CORVANTA_FAILPOINT", "recovery.begin_intent_written");
  program = std::make_unique<Program>(home);
  ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
  const Json untouched = Json{{"marker", nullptr}, {"pair", {{"queue", nullptr}, {"map", nullptr}}}};
  program->send(Json{{"op", "invoke"}, {"id", 77}, {"window", "main"}, {"cmd", "native_local_store_begin_recovery"},
                     {"args", Json{{"id", id}, {"observed", untouched}}}});
  EXPECT_EQ(program->wait_exit(), 86);
  EXPECT_TRUE(fsys::exists(data() + "/local-first-exit-pending.json"));
  EXPECT_FALSE(fsys::exists(data() + "/local-first-recovery-selection.json"));

  home.set("CORVANTA_FAILPOINT", "");
  program = std::make_unique<Program>(home);
  ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
  EXPECT_EQ(answer_of(*program, "native_recovery_mode", Json::object()), "preparing");
  const Json selection = read_selection(home);
  EXPECT_EQ(selection["id"], id);
  EXPECT_EQ(created_windows(*program).back()["url"], "storage-recovery.html");
  EXPECT_EQ(answer_of(*program, "native_recovery_plan", Json::object())["selection"], selection);
  EXPECT_EQ(library_of(data()), library);
}

// The begin refuses before it writes anything: from another window (whatever its id), on an older
// system, with a readback that carries a marker.
TEST_F(WholeRecovery, RefusedBeginsWriteNothing) {
  const auto before = tree(data());
  const Json untouched = Json{{"marker", nullptr}, {"pair", {{"queue", nullptr}, {"map", nullptr}}}};
  program->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  EXPECT_EQ(error_of(program->invoke("native_local_store_begin_recovery",
                                     Json{{"id", "../x"}, {"observed", untouched}}, "viewer-1")),
            "Open recovery in the main window.");
  program->send(Json{{"op", "window-event"}, {"window", "viewer-1"}, {"event", "destroyed"}});
  EXPECT_EQ(error_of(program->invoke("native_local_store_begin_recovery",
                                     Json{{"id", id}, {"observed", {{"marker", "m"}, {"pair", untouched["pair"]}}}})),
            "Wrong library or unfinished browser handoff.");
  EXPECT_EQ(tree(data()), before);
  program->close_input();
  ASSERT_EQ(program->wait_exit(), 0);
  home.set("CORVANTA_TEST_SYSTEM_VERSION", "13.6.1");
  program = std::make_unique<Program>(home);
  ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
  const auto started = tree(data());
  EXPECT_EQ(error_of(program->invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", untouched}})),
            "Isolated recovery requires macOS 14 or newer.");
  EXPECT_EQ(tree(data()), started);
  // The writer was not retired: the library goes on.
  EXPECT_EQ(error_of(put_show(*program, "show-after")), "<ok>");
}

}  // namespace
}  // namespace corvanta::testing

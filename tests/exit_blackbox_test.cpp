// Window events, the producer close and the held exit of the real program: nothing closes or quits
// before the local store has closed cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <vector>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// value() throws on anything but an object, so is_object() has to be asked first. A line lacking
// either field compares as "" and simply doesn't match.
bool is_window(const Json& j, const std::string& what, const std::string& label) {
  return j.is_object() && j.value("window", "") == what && j.value("label", "") == label;
}

bool is_event(const Json& j, const std::string& name) { return j.is_object() && j.value("event", "") == name; }

// Used where a test needs "exactly once" or "not at all": wait_for shows just that a line came at
// least once.
size_t count(const std::vector<Json>& lines, const std::function<bool(const Json&)>& match) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), match));
}

// The ASSERT in here ends this helper alone, and the calling test runs on after it. "ok" says that
// the call was answered; a commit the store refuses also has "ok" true, with its error inside
// "value".
void put_show(Program& program) {
  // The braces around the inner Json make an array of one record, since its element is an object
  // and not a name and value pair.
  Json answer = program.invoke(
      "native_local_entity_put",
      Json{{"request", {{"entity", "GameSession"}, {"records", {Json{{"id", "show-1"}, {"title", "Quiz"}}}}}}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
}

// Returns without waiting for any effect. Follow it with a wait_for on the expected line, or with
// sync() when checking that nothing happened.
void window_event(Program& program, const std::string& label, const std::string& event) {
  program.send(Json{{"op", "window-event"}, {"window", label}, {"event", event}});
}

void set_window(Program& program, const std::string& label, const Json& state) {
  program.send(Json{{"op", "set-window"}, {"window", label}, {"state", state}});
}

// A round trip through the shell's queue: everything sent before it has been handled.
void sync(Program& program) {
  // The result of the wait is dropped, so a missing reply doesn't fail the test here; the checks
  // after it do.
  program.send(Json{{"op", "windows"}});
  program.wait_for([](const Json& j) { return j.is_object() && j.contains("windows"); });
}

TEST(HeldExit, QuittingWaitsForTheStoreAndThenEndsWithZero) {
  TempHome home;
  // Declared after the home, so it is destroyed first and the process doesn't outlive its folder.
  // The other tests keep the same order.
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  put_show(program);
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});  // a second quit while the first closes
  // contains() is false for a line that is not an object, so this match needs no type check.
  auto exit = program.wait_for([](const Json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit) << program.stderr_text();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(program.wait_exit(), 0);
  // Counted after the process has ended, when a second exit line caused by the second request
  // would already have been read.
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return j.contains("exit"); }), 1u);
}

// What a quit came to: the program ended ("exit") or the held exit was dropped and the producer
// window brought forward ("held").
std::string quit(Program& program) {
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});
  // Both outcomes end the wait, so a held exit is recognised by the focus line and not by running
  // into the timeout.
  auto outcome = program.wait_for([](const Json& j) { return j.contains("exit") || is_window(j, "focused", "main"); });
  if (!outcome) return "no answer";
  return outcome->contains("exit") ? "exit" : "held";
}

// Wraps the fields in "request", checks the outer "ok" and hands back the inner result, or null if
// there is none. A store refusal passes through here unnoticed, so callers that care must look at
// "error" in the returned value.
Json invoke_request(Program& program, const std::string& cmd, Json fields) {
  Json answer = program.invoke(cmd, Json{{"request", std::move(fields)}});
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", Json());
}

// Each match overwrites the one before, so the newest report wins; null means none has come. Call
// it after waiting for the outcome of interest, because it looks just at lines already read.
Json last_health(const Program& program) {
  Json last;
  for (const Json& line : program.seen())
    if (is_event(line, "kvx-local-store-health")) last = line["payload"];
  return last;
}

// A folder where a manifest belongs makes its next install fail at the rename, as a transient
// disk fault would; putting the file back is the fix.
class ManifestBlocked {
 public:
  // The manifest must exist already, or the rename throws. That is why the tests store a record of
  // the entity before building this.
  explicit ManifestBlocked(std::string manifest) : manifest_(std::move(manifest)) {
    // Moved away first because the folder takes over the same name; the saved content returns
    // untouched in fix().
    fsys::rename(manifest_, aside());
    fsys::create_directories(manifest_ + "/in-the-way");
  }
  // Call it once. A second call would delete the restored manifest and then throw, since nothing
  // is left aside. There is no destructor to undo the block, so a test that skips this leaves the
  // folder in place.
  void fix() {
    // The folder has to go before the rename, as a file can't be renamed over a directory.
    fsys::remove_all(manifest_);
    fsys::rename(aside(), manifest_);
  }

 private:
  // Beside the manifest, so both renames stay within one file system.
  std::string aside() const { return manifest_ + ".aside"; }
  std::string manifest_;
};

TEST(HeldExit, AFailedCommitOnceTheDiskIsFixedHoldsNeitherTheProducerCloseNorTheExit) {
  TempHome home;
  {
    // The inner scope ends this program before the second one opens the same home.
    Program program(home);
    ASSERT_TRUE(program.wait_ready());
    put_show(program);
    // This put succeeds and leaves the Team manifest that ManifestBlocked moves aside. It also
    // gives the restart a record to find.
    invoke_request(program, "native_local_entity_put",
                   {{"entity", "Team"}, {"records", {Json{{"id", "t1"}, {"game_session_id", "show-1"}}}}});
    ManifestBlocked blocked(home.app_data() + "/local-first-v2/index/Team.json");
    // The call itself is answered with "ok" true, and the refusal is the string in "error". The
    // record t2 was therefore never accepted, and the close has nothing to wait for.
    const Json refused = invoke_request(program, "native_local_entity_put",
                                        {{"entity", "Team"}, {"records", {Json{{"id", "t2"}}}}});
    ASSERT_TRUE(refused["error"].is_string()) << refused.dump();
    blocked.fix();

    // Nothing accepted is unwritten: the producer closes and the program quits at once.
    window_event(program, "main", "close-requested");
    EXPECT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "destroyed", "main"); }))
        << last_health(program).dump();
    EXPECT_EQ(quit(program), "exit") << last_health(program).dump();
    EXPECT_EQ(program.wait_exit(), 0);
  }
  Program again(home);
  ASSERT_TRUE(again.wait_ready());
  const Json teams = invoke_request(again, "native_local_entity_all", {{"entity", "Team"}});
  EXPECT_EQ(teams["error"], nullptr) << teams.dump();
  // One record: t1 from before the block. Finding t2 as well would mean that a put reported as
  // failed had been kept.
  ASSERT_EQ(teams["value"].size(), 1u) << teams.dump();
  EXPECT_EQ(teams["value"][0]["id"], "t1");
}

TEST(HeldExit, UnwritableAcceptedChangesHoldTheExitSayWhatToDoAndQuittingAgainWritesThem) {
  TempHome home;
  {
    Program program(home);
    ASSERT_TRUE(program.wait_ready());
    invoke_request(program, "native_local_entity_put", {{"entity", "GameSession"}, {"records", {Json{{"id", "L"}}}}});
    invoke_request(program, "native_local_entity_put",
                   {{"entity", "RoundState"}, {"records", {Json{{"id", "r1"}, {"game_session_id", "L"}, {"phase", "a"}}}}});
    // Invoked directly because these arguments are not wrapped in "request".
    ASSERT_EQ(program.invoke("native_local_store_set_live", Json{{"showId", "L"}, {"live", true}})["ok"], true);
    // r1 belongs to show L, which is now live, so the patch is accepted but not yet written:
    // memory has phase "b" while the saved record still has "a".
    const Json deferred = invoke_request(program, "native_local_entity_patch",
                                         {{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});
    // A missing field becomes null, which differs from false, so the test can't pass without an
    // explicit answer. Were the patch already durable, the quit below would have nothing to hold
    // for.
    ASSERT_EQ(deferred.value("durable", Json()), false) << deferred.dump();

    // Blocks the one entity with an unwritten change, so the pending list below must name
    // RoundState and nothing else.
    ManifestBlocked blocked(home.app_data() + "/local-first-v2/index/RoundState.json");
    EXPECT_EQ(quit(program), "held");
    const Json health = last_health(program);
    EXPECT_EQ(health["pendingEntities"], Json::array({"RoundState"})) << health.dump();
    ASSERT_TRUE(health["lastError"].is_string()) << health.dump();
    // Compares the opening alone; text after it, such as a cause, may vary.
    EXPECT_TRUE(health["lastError"].get<std::string>().starts_with(
        "Unsaved changes could not be written, so Corvanta stays open to keep them. Free disk space or make "
        "the data folder writable, then quit again."))
        << health.dump();

    blocked.fix();
    EXPECT_EQ(quit(program), "exit") << last_health(program).dump();
    EXPECT_EQ(program.wait_exit(), 0);
  }
  Program again(home);
  ASSERT_TRUE(again.wait_ready());
  const Json rounds = invoke_request(again, "native_local_entity_all", {{"entity", "RoundState"}});
  ASSERT_EQ(rounds["value"].size(), 1u) << rounds.dump();
  // Phase "b" shows that the second quit wrote the deferred patch. An "a" here would mean the
  // program ended with the change lost.
  EXPECT_EQ(rounds["value"][0]["phase"], "b");
}

TEST(HeldExit, SavedFilesThatCannotBeReadHoldNoExitWhenNothingIsUnsaved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
  };
  // Each damage runs against a live program. The first truncates the file to an unfinished object,
  // the second deletes it.
  const std::vector<Case> cases{
      {"unreadable", [](const std::string& file) { std::ofstream(file) << "{"; }},
      // A file the layout must hold, gone, beside the backup its last write left.
      {"missing required", [](const std::string& file) { fsys::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Saved before the first start, so the migrated layout requires it; written once more, so
    // it has a backup.
    fsys::create_directories(home.app_data() + "/local-first");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(home.app_data() + "/local-first/AppSettings.json") << R"([{"id":"a"}])";
    const std::string file = home.app_data() + "/local-first-v2/global/AppSettings.json";
    {
      // The first run migrates the old file, writes it once more and quits cleanly, which leaves
      // the layout and the backup that the second run needs.
      Program program(home);
      ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
      invoke_request(program, "native_local_entity_put",
                     {{"entity", "AppSettings"}, {"records", {Json{{"id", "a"}, {"v", 2}}}}});
      EXPECT_EQ(quit(program), "exit");
      EXPECT_EQ(program.wait_exit(), 0);
    }
    // Guards the setup: without the backup, the missing file case would not be the situation
    // described above.
    ASSERT_TRUE(fsys::exists(file + ".bak"));
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    put_show(program);
    // Done after the start and after the put was answered, so the program has begun on good files
    // and has no change waiting when it is told to quit.
    c.damage(file);
    EXPECT_EQ(quit(program), "exit") << last_health(program).dump();
    EXPECT_EQ(program.wait_exit(), 0);
  }
}

TEST(ProducerClose, AnOpenViewerOrTheProducerPageAsksTheWebApplication) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html#/viewer"}});
  window_event(program, "main", "close-requested");
  auto asked = program.wait_for([](const Json& j) { return is_event(j, "kvx-producer-close-request"); });
  ASSERT_TRUE(asked);
  // True with viewer-1 open. The second request below, with no viewer left and main on the
  // producer page, carries false.
  EXPECT_EQ((*asked)["payload"], true);

  // The viewer goes first, so the next close is decided by the page alone.
  program.send(Json{{"op", "window-event"}, {"window", "viewer-1"}, {"event", "destroyed"}});
  auto changed = program.wait_for([](const Json& j) { return is_event(j, "kvx-viewer-windows-changed"); });
  ASSERT_TRUE(changed);
  // The payload pairs the window's label with whether it is open.
  EXPECT_EQ((*changed)["payload"], Json::array({"viewer-1", false}));

  set_window(program, "main", Json{{"url", "corvanta://localhost/producer/"}});
  window_event(program, "main", "close-requested");
  asked = program.wait_for([](const Json& j) { return is_event(j, "kvx-producer-close-request"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["payload"], false);
  // Needed before checking an absence: by now both closes have been handled, and a destroyed line
  // for main would have been read.
  sync(program);
  for (const Json& line : program.seen()) EXPECT_FALSE(is_window(line, "destroyed", "main"));
}

TEST(ProducerClose, OnAnyOtherPageTheStoreClosesAndTheProducerSideGoes) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  put_show(program);
  // Two windows that close along with the producer and one that must survive it.
  for (std::string label : {"corva-controls-1", "corva-hopper-tool", "corva-live-studio"})
    program.send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
  window_event(program, "main", "close-requested");
  ASSERT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "destroyed", "main"); }));
  // Taken as soon as main's destroyed line has arrived, so the test relies on the two tool windows
  // being reported before it.
  const auto seen = program.seen();
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-controls-1"); }), 1u);
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-hopper-tool"); }), 1u);
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-live-studio"); }), 0u)
      << "the live studio stays open";

  // A second launch reopens the writer and rebuilds the producer window.
  const size_t health_before = count(program.seen(), [](const Json& j) { return is_event(j, "kvx-local-store-health"); });
  // This second process ends by itself with 0; the effects are looked for in the first program,
  // which is still running.
  EXPECT_EQ(run_once(home, {"--headless"}, 20s), 0);
  ASSERT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "created", "main"); }));
  // Counted once main is back, so the report of the reopened store has to come before the created
  // line.
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return is_event(j, "kvx-local-store-health"); }),
            health_before + 1);
  Json answer = program.invoke("native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}});
  // The outer "value" is the answer to the call, the inner one the list of records. The single
  // record is show-1, stored before the close.
  EXPECT_EQ(answer["value"]["value"].size(), 1u) << answer.dump();
}

TEST(Placement, AViewerIsRememberedWhereItWasUnlessTooSmallOrMaximised) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  const std::string saved = home.app_data() + "/viewer-windows/viewer-1.json";
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  // The negative y must survive as it is: a window may lie above the main screen's origin.
  set_window(program, "viewer-1", Json{{"x", 1920}, {"y", -40}, {"width", 1280}, {"height", 720}});
  window_event(program, "viewer-1", "moved");
  sync(program);
  // Compared as text, so the short names w and h, the field order and the lack of spaces are all
  // part of what is checked.
  EXPECT_EQ(read_all(saved), R"({"x":1920,"y":-40,"w":1280,"h":720})");

  // One reason at a time: width 319, then height 179 with the width back at 800, then a good 800
  // by 600 that is maximised. The last clears maximized so that fullscreen stands alone.
  const std::vector<Json> unchanged{Json{{"width", 319}}, Json{{"width", 800}, {"height", 179}},
                                    Json{{"width", 800}, {"height", 600}, {"maximized", true}},
                                    Json{{"maximized", false}, {"fullscreen", true}}};
  for (const Json& state : unchanged) {
    set_window(program, "viewer-1", state);
    window_event(program, "viewer-1", "resized");
    // Lets a wrong save happen before the file is read; without it the old text could be seen too
    // early and the check would pass.
    sync(program);
    EXPECT_EQ(read_all(saved), R"({"x":1920,"y":-40,"w":1280,"h":720})") << state.dump();
  }
}

TEST(KaraokeLayout, MovingMainAsksThePanelToFollowOnlyWhileItExists) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  window_event(program, "main", "moved");
  // The move has been handled by now, so a count of 0 means that no request was sent and not that
  // it is still on its way.
  sync(program);
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return is_event(j, "kvx-karaoke-layout"); }), 0u);
  program.send(Json{{"op", "create-window"}, {"label", "karafun-remote"}, {"url", "https://example.invalid/"},
                    {"parent", "main"}});
  // A resize this time, where the first half used a move. With the panel open it leads to a layout
  // request.
  window_event(program, "main", "resized");
  EXPECT_TRUE(program.wait_for([](const Json& j) { return is_event(j, "kvx-karaoke-layout"); }));
}


// --- every call is answered, whatever the program is doing when its input ends -----------------

bool is_answer(const Json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

// Unlike program.invoke, this doesn't wait, so several calls can be open at once. Answers are
// matched by id alone, so ids must not repeat within a test.
void invoke_async(Program& program, int id, const std::string& cmd, const Json& args, const std::string& window = "main") {
  program.send(Json{{"op", "invoke"}, {"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
}

// Each call answered exactly once, before the exit line, and the exit line last.
void expect_all_answered_before_exit(const std::vector<Json>& lines, const std::vector<int>& ids) {
  auto exit_at = std::find_if(lines.begin(), lines.end(), [](const Json& j) { return j.contains("exit"); });
  // Must stop the helper here: stepping past end() in the next check would be undefined.
  ASSERT_NE(exit_at, lines.end());
  EXPECT_EQ(exit_at + 1, lines.end()) << "a line after the exit line";
  for (int id : ids) {
    EXPECT_EQ(count(lines, [id](const Json& j) { return is_answer(j, id); }), 1u) << "call " << id;
    EXPECT_EQ(std::count_if(exit_at, lines.end(), [id](const Json& j) { return is_answer(j, id); }), 0) << id;
  }
}

// A call the program is still holding when its input ends (the router's test hold keeps an async
// task until the next call, which never comes): the exit waits its bounded time, answers the call
// with the stopping error and ends.
TEST(Replies, ACallStillHeldWhenTheInputEndsIsAnsweredWithTheStoppingErrorAndTheProgramEnds) {
  TempHome home;
  // The settings are made before the program is started, as in each test that uses them.
  home.set("CORVANTA_TEST_HOLD_ASYNC", "1");
  home.set("CORVANTA_TEST_STOP_WAIT_MS", "300");
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  invoke_async(program, 1, "native_local_store_health", Json::object());
  // This arrival releases call 1 and becomes the held call itself. No third call follows, so just
  // the 300 ms stop wait can end it.
  invoke_async(program, 2, "native_music_catalog", Json{{"rescan", false}}, "main");
  program.close_input();
  ASSERT_TRUE(program.wait_for([](const Json& j) { return j.contains("exit"); })) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(), 0);
  const auto lines = program.seen();
  expect_all_answered_before_exit(lines, {1, 2});
  // The first call was released by the second; the second was still held at the end.
  auto second = std::find_if(lines.begin(), lines.end(), [](const Json& j) { return is_answer(j, 2); });
  ASSERT_NE(second, lines.end());
  // Call 1 is not checked for its content, since it was let go in the normal way; call 2 must
  // carry this error.
  EXPECT_EQ((*second)["error"], "The shell has stopped.") << second->dump();
}

// Work of every kind in flight when the input ends (a rescan of the music library, store writes
// and reads, calls from another window) is answered once each before the exit line.
TEST(Replies, CallsInFlightWhenTheInputEndsAreAllAnsweredOnceBeforeTheExitLine) {
  TempHome home;
  // Symbolic links in the temporary path are resolved first, so the folder is given in its
  // canonical form.
  const std::string music = fsys::weakly_canonical(home.root()).string() + "/Music";
  for (int i = 0; i < 40; ++i) put(music + "/t" + std::to_string(i) + ".mp3", "ID3");
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  // Queued before the connect, so the answer is ready when a folder is asked for.
  program.send(Json{{"op", "dialog-answers"}, {"answers", Json::array({music})}});
  ASSERT_EQ(program.invoke("native_music_connect", Json::object()).value("ok", false), true);
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  std::vector<int> ids;
  // Thirty calls, six of each kind. Ids divisible by 3 come from viewer-1: 100 is a rescan from
  // main, 105 a rescan from the viewer. As 3 and 5 share no factor, each kind comes from both
  // windows.
  for (int id = 100; id < 130; ++id) {
    const std::string window = id % 3 ? "main" : "viewer-1";
    switch (id % 5) {
      case 0: invoke_async(program, id, "native_music_catalog", Json{{"rescan", true}}, window); break;
      case 1:
        invoke_async(program, id, "native_local_entity_put",
                     Json{{"request", {{"entity", "GameSession"}, {"records", {Json{{"id", "s" + std::to_string(id)}}}}}}},
                     window);
        break;
      case 2: invoke_async(program, id, "native_local_store_info", Json::object(), window); break;
      case 3: invoke_async(program, id, "native_startup_status", Json::object(), window); break;
      case 4: invoke_async(program, id, "mac_local_capabilities", Json::object(), window); break;
    }
    ids.push_back(id);
  }
  // Closed right after the last send, with no answer awaited, so that work is still open when the
  // input ends.
  program.close_input();
  ASSERT_TRUE(program.wait_for([](const Json& j) { return j.contains("exit"); }, 60s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(), 0);
  expect_all_answered_before_exit(program.seen(), ids);
}

// Test builds list the calls not answered yet and name one that stays unanswered too long.
TEST(Replies, PendingListsAHeldCallAndStderrNamesItOnceItIsOverdue) {
  TempHome home;
  home.set("CORVANTA_TEST_HOLD_ASYNC", "1");
  home.set("CORVANTA_TEST_REPLY_OVERDUE_MS", "100");
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  // A window other than the default main, so the listing and the message must carry the caller's
  // real label.
  program.send(Json{{"op", "create-window"}, {"label", "viewer-3"}, {"url", "index.html"}});
  invoke_async(program, 5, "native_local_store_health", Json::object(), "viewer-3");
  // This is an op and not a call, so it doesn't release the held one.
  program.send(Json{{"op", "pending"}});
  auto listed = program.wait_for([](const Json& j) { return j.contains("pending"); });
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["pending"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["pending"][0]["id"], 5);
  EXPECT_EQ((*listed)["pending"][0]["cmd"], "native_local_store_health");
  EXPECT_EQ((*listed)["pending"][0]["window"], "viewer-3");
  const std::string named = "the command native_local_store_health (id 5) from window viewer-3 has had no answer";
  // Standard error is not among the lines wait_for matches, so it is polled. The 30 s are a
  // generous limit for a notice due after 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program.stderr_text().find(named) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(program.stderr_text().find(named), std::string::npos) << program.stderr_text();
  // The next call lets the held one go.
  EXPECT_EQ(program.invoke("native_startup_status", Json::object()).value("ok", false), true);
  EXPECT_TRUE(program.wait_for([](const Json& j) { return is_answer(j, 5); }));
  program.send(Json{{"op", "pending"}});
  // Asked again after the answer to call 5 was seen, so an entry left behind would show here.
  listed = program.wait_for([](const Json& j) { return j.contains("pending"); });
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["pending"], Json::array());
}

}  // namespace
}  // namespace corvanta::testing

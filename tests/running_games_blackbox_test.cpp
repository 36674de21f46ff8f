// Running games as a script driving the headless program sees them, on an X server of the test's
// own (Xvfb): a small X11 client owns the game's control and audience windows, the program lists
// and captures them, and the headless shell's surface records show where each picture lies and
// what it has drawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_driver.hpp"
#include "platform/json.hpp"
#include "tests/support/x_server.hpp"

// Drives the program through its JSON commands while real X11 windows come and go, and compares
// whole answers, so a changed sentence or field fails a test. The fixture starts a client process
// that owns a game's two windows, chooses them with a select command, then places the picture and
// repeats the placement until a frame has been drawn. Publishing, targeting a viewer and showing
// the picture there build on that preview, in that order. One X server serves the suite, while the
// program, its home folder and the clients belong to a single test.
extern char** environ;

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// The native test program doubles as the X11 client: started with CORVANTA_TEST_X11_CLIENT it maps
// the windows the text lists ("title,width,height,kind;..."), prints their ids, then on its input
// "u" unmaps and "d" destroys them all.
std::string client_program() { return (fsys::path(CORVANTA_BINARY).parent_path() / "corvanta_native_tests").string(); }

// A spawned child with this side's ends of its pipes: in writes to the child's standard input, out
// reads its standard output. The value -1 marks a field that holds nothing, which end_process
// relies on.
struct Process {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// Spawns args[0], looked up on PATH, with this process's environment as changed by env_extra. The
// caller owns the result and hands it to end_process. When a pipe cannot be made the result is a
// default Process, and when the spawn fails its pid is -1.
Process start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_extra,
              int keep_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // An inherited entry is dropped when env_extra names the same variable. Otherwise the child
    // would get two entries, say DISPLAY=:0 and the test server's, and which one it reads would
    // depend on its lookup.
    if (!env_extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : env_extra) env.push_back(k + "=" + v);
  int to[2], from[2];
  // Close-on-exec keeps these pipe ends out of children started later. Without it a second client
  // would hold the first one's pipe open, and the end of that pipe would not be seen.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps descriptors 0,
  // 1 and 2 while the originals close when it executes.
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  // Duplicating a descriptor onto itself leaves its number unchanged. It is how a spawn action
  // hands the child a descriptor that would otherwise close on exec.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  // posix_spawnp wants arrays of mutable char pointers ending in null. The strings are copied
  // first and the pointers taken afterwards, because a vector that still grew could move its
  // strings and leave the pointers dangling.
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Process p;
  if (posix_spawnp(&p.pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(null);
  ::close(to[0]);
  ::close(from[1]);
  p.in = to[1];
  p.out = from[0];
  return p;
}

// Reads up to a newline, which is left out of the result. Bytes are taken one at a time so that
// nothing after the newline is consumed and the next call finds it in the pipe. At the end of the
// stream or after the limit it returns what has arrived so far, possibly an empty string.
std::string read_line(int fd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 milliseconds brings the loop back to its deadline check even when
    // the child stays silent.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Ends one child of this test by its own id and reaps it; any id that is not a child's is refused.
void end_process(Process& p) {
  if (p.in >= 0) ::close(p.in);
  if (p.out >= 0) ::close(p.out);
  p.in = p.out = -1;
  // kill treats 0 and negative ids as groups of processes, and -1 as everything this user may
  // signal. The check also makes a second call do nothing, which TearDown needs for clients a test
  // has ended already.
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGKILL);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
}

// The game id most tests use. The select command refuses an id of another form, such as "quiz",
// with "Invalid local game."
constexpr const char* kGame = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
constexpr const char* kSession = "show-1";
// The answer to a window other than the producer's when it calls a command kept for the producer.
constexpr const char* kRunning = "Open the running game from the show computer.";
constexpr const char* kWindowsOnly = "Connecting a running game's Windows controls requires Corvanta for Windows.";
constexpr const char* kWindowsDisplay = "The bundled virtual display is for 64-bit Windows.";

// These two build the reply as call() returns it, with the id taken off, so a test can compare
// complete answers.
Json resolved(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
Json rejected(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }
// What running_game_view answers: the size of the captured frame, not of the placement. 0 × 0
// stands for no picture drawn.
Json size(int w, int h) { return resolved(Json{{"width", w}, {"height", h}}); }
// A placement measured in an 800 × 600 page.
Json rect(double x, double y, double w, double h, bool fill = false) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", 1}, {"fill", fill},
              {"viewport", Json::array({800, 600})}};
}

// Gives each test a fresh program and home folder on the shared X server. A test normally begins
// with select_game(), which fills control_ and audience_, and then works through call() and the
// view helpers.
class RunningGames : public ::testing::Test {
 protected:
  // Starting an X server once per suite spares the tests a start each. The windows of one test
  // still have to be gone before the next, which TearDown sees to by ending the clients.
  static void SetUpTestSuite() { server_ = new XServer(1280, 800); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Prepares the desktop entry and the environment before the program is made, because a process
  // gets its environment when it starts. A machine lacking the server or the client skips the
  // tests instead of failing them.
  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    if (!fsys::exists(client_program())) GTEST_SKIP() << "the X11 test client is not built";
    fsys::create_directories(home_.data_home() + "/applications");
    // The entry's Exec line names the test client, and client() later passes this same path as the
    // launched entry. That ties the client's windows to an application called Quiz Night.
    entry_ = home_.data_home() + "/applications/quiz.desktop";
    std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nName=Quiz Night\nExec=" << client_program() << "\n";
    home_.set("DISPLAY", server_->display());
    // System-wide desktop entries are looked up through this variable. Pointing it at a folder
    // under the test's own root keeps the machine's installed applications out of the result.
    home_.set("XDG_DATA_DIRS", home_.root() + "/none");
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  void TearDown() override {
    // The program goes first, while the clients still run, so it does not see their windows vanish
    // during its own shutdown.
    program_.reset();
    for (auto& c : clients_) end_process(c);
  }

  // Starts the game as the desktop would have launched its entry; answers its window ids.
  std::vector<uint32_t> client(const std::string& layout) {
    clients_.push_back(start({client_program()}, {{"CORVANTA_TEST_X11_CLIENT", layout},
                                                  {"GIO_LAUNCHED_DESKTOP_FILE", entry_},
                                                  {"DISPLAY", server_->display()}}));
    // The client prints its ids on one line. If it fails to start or prints nothing, the result is
    // empty and the caller's check for two ids fails.
    std::stringstream ids(read_line(clients_.back().out));
    std::vector<uint32_t> out;
    for (uint32_t id; ids >> id;) out.push_back(id);
    return out;
  }
  // Speaks to the client started last. Waiting for its "ok" keeps the test from going on before
  // the client has answered the command.
  void tell_client(char command) {
    ASSERT_EQ(::write(clients_.back().in, &command, 1), 1);
    ASSERT_EQ(read_line(clients_.back().out), "ok");
  }

  // Sends a command as the given window, the producer's "main" by default. The id differs from
  // call to call and is removed so that answers can be compared whole.
  Json call(const std::string& cmd, const Json& args, const std::string& window = "main") {
    Json answer = program_->invoke(cmd, args, window);
    answer.erase("id");
    return answer;
  }
  // Only sends the request and waits for no answer. Commands from the new window follow it through
  // the same program.
  void create(const std::string& label) {
    program_->send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
  }
  // Asks for the current surface records and waits for the line that carries them. Null means no
  // such line came, and this differs from the empty array the tests expect when nothing is shown.
  Json surfaces() {
    program_->send(Json{{"op", "surfaces"}});
    auto line = program_->wait_for([](const Json& l) { return l.is_object() && l.contains("surfaces"); });
    return line ? (*line)["surfaces"] : Json(nullptr);
  }
  std::vector<Json> surfaces_of(const std::string& label) {
    std::vector<Json> out;
    for (const auto& s : surfaces())
      if (s["window"] == label) out.push_back(s);
    return out;
  }
  // Remembers how many output lines have been seen so far. Passing it to count_since() leaves out
  // events that came before the step under test.
  size_t mark() const { return program_->seen().size(); }
  size_t count_since(size_t from, const std::string& event) const {
    auto all = program_->seen();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].is_object() && all[i].value("event", "") == event) ++n;
    return n;
  }

  // The listed window with this title.
  Json listed(const std::string& title) {
    // Asks for a new list at each call, so windows of a restarted game are found with their
    // current ids. When no title matches, the result is null.
    Json list = call("mac_local_windows", Json::object());
    if (!list.value("ok", false)) return list;
    for (const auto& w : list["value"])
      if (w["title"] == title) return w;
    return nullptr;
  }
  // A game with a control and an audience window, the audience window chosen.
  void select_game() {
    // Both windows must be mapped before the list is requested. The sizes matter later: the
    // audience window's 320 × 240 is what the view answers once a frame is drawn.
    ASSERT_EQ(client("Control,200,150,normal;Audience,320,240,normal").size(), 2u);
    control_ = listed("Control");
    audience_ = listed("Audience");
    ASSERT_TRUE(control_.is_object()) << control_;
    ASSERT_TRUE(audience_.is_object()) << audience_;
    ASSERT_EQ(call("mac_local_select_audience",
                   Json{{"gameId", kGame}, {"controlId", control_["id"]}, {"windowId", audience_["id"]}}),
              resolved(nullptr));
  }
  // Places the caller's picture again until it answers `until`; the last answer.
  Json view_until(const std::string& window, const Json& placement, const std::function<bool(const Json&)>& until) {
    // Each round is a real placement, not a passive question, so it also starts the capture where
    // none runs. The body runs at least once, and after 30 seconds the last answer is returned for
    // the caller's comparison to report.
    Json answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      answer = call("running_game_view", Json{{"gameId", kGame}, {"rect", placement}}, window);
      if (until(answer)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
  }
  Json view_shown(const std::string& window, const Json& placement) {
    // A rejection also differs from 0 × 0, so it ends the wait at once and appears in the caller's
    // comparison instead of costing the full 30 seconds.
    return view_until(window, placement, [](const Json& a) { return a != size(0, 0); });
  }

  // Shared by the suite and owned by its setup and teardown functions. It is static because the
  // fixture object is made anew for each test.
  static XServer* server_;
  TempHome home_;
  std::string entry_;
  std::unique_ptr<Program> program_;
  // Clients that a test has ended stay in the list with pid -1. The last element is the newest
  // client, the one tell_client() addresses.
  std::vector<Process> clients_;
  // The list entries chosen by select_game(). They are not refreshed after a restart, so tests can
  // use their ids as the old identities.
  Json control_, audience_;
};

XServer* RunningGames::server_ = nullptr;

// Follows one game from the preview to a viewer and back: place, publish, target, show, close the
// viewer, preview again and stop. The steps depend on the state left by those before them.
TEST_F(RunningGames, PreviewPublishTargetAndShowInAViewer) {
  select_game();
  // The first placement answers 0 × 0: nothing has been drawn into it yet.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}, {"rect", rect(0, 0, 400, 300)}}), size(0, 0));
  // The placement is 400 × 300, but the answer is the frame's own 320 × 240. The surface record
  // below keeps both sizes apart.
  EXPECT_EQ(view_shown("main", rect(0, 0, 400, 300)), size(320, 240));
  auto main = surfaces_of("main");
  ASSERT_EQ(main.size(), 1u) << surfaces();
  // The producer window is 800 × 600: half of it, from the top left.
  EXPECT_EQ(main[0]["x"], 0.0);
  EXPECT_EQ(main[0]["y"], 0.0);
  EXPECT_EQ(main[0]["width"], 400.0);
  EXPECT_EQ(main[0]["height"], 300.0);
  EXPECT_EQ(main[0]["frameWidth"], 320);
  EXPECT_EQ(main[0]["frameHeight"], 240);
  EXPECT_GE(main[0]["frames"].get<int>(), 1);

  // A repeated placement moves the same surface; one hanging over the right edge is clipped.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}, {"rect", rect(720, 60, 400, 300, true)}}),
            size(320, 240));
  main = surfaces_of("main");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0]["x"], 720.0);
  EXPECT_EQ(main[0]["y"], 60.0);
  // The page is 800 wide and the placement begins at 720, so 80 of its 400 remain.
  EXPECT_EQ(main[0]["width"], 80.0);
  EXPECT_EQ(main[0]["fill"], true);

  // Publishing works here because the producer's preview already has a frame. Without one the
  // command is refused, as the table in CallersAndArgumentsAreChecked shows.
  EXPECT_EQ(call("running_game_publish", Json{{"gameId", kGame}, {"live", true}}), resolved(nullptr));
  create("viewer-1");
  // Not targeted yet: the viewer may not show it.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}, {"rect", rect(0, 0, 800, 600)}}, "viewer-1"),
            rejected("Select this Viewer in Producer first."));
  EXPECT_EQ(call("running_game_output", Json::object(), "viewer-1"), resolved(nullptr));

  // Taken just before the command, so the count covers only events sent from here until its reply
  // has been read.
  const size_t from = mark();
  EXPECT_EQ(call("running_game_target", Json{{"gameId", kGame}, {"labels", {"viewer-1"}}, {"sessionId", kSession}}),
            resolved(nullptr));
  EXPECT_EQ(count_since(from, "corva-running-output"), 1u);
  EXPECT_EQ(call("running_game_output", Json::object(), "viewer-1"),
            resolved(Json{{"gameId", kGame}, {"sessionId", kSession}}));
  // Published with a target, but the viewer shows nothing yet.
  EXPECT_EQ(call("running_game_ready", Json{{"gameId", kGame}}), resolved(false));
  // With established set, the answer is true although the viewer has not drawn anything. Without
  // it, the answer turns true only after the viewer shows a frame.
  EXPECT_EQ(call("running_game_ready", Json{{"gameId", kGame}, {"established", true}}), resolved(true));
  EXPECT_EQ(view_shown("viewer-1", rect(0, 0, 800, 600)), size(320, 240));
  EXPECT_EQ(call("running_game_ready", Json{{"gameId", kGame}}), resolved(true));
  auto viewer = surfaces_of("viewer-1");
  ASSERT_EQ(viewer.size(), 1u);
  EXPECT_EQ(viewer[0]["width"], 800.0);
  // The surface fills the 800 wide page while the frame stays 320 wide, so the picture is enlarged
  // when shown and not captured at a larger size.
  EXPECT_EQ(viewer[0]["frameWidth"], 320);

  // Closing the viewer stops the game's capture everywhere, then the viewers hear of it.
  EXPECT_EQ(call("native_close_viewer", Json{{"label", "viewer-1"}}), resolved(nullptr));
  // The window's destruction is awaited before the event, and only then is the feed examined. The
  // checks below therefore see the state after the viewer has gone.
  ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
  auto changed = program_->wait_for([](const Json& l) { return l.value("event", "") == "kvx-viewer-windows-changed"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["payload"], Json::array({"viewer-1", false}));
  // Even the established form is false now, since closing the viewer ended the capture it stood
  // for.
  EXPECT_EQ(call("running_game_ready", Json{{"gameId", kGame}, {"established", true}}), resolved(false));
  EXPECT_EQ(surfaces(), Json::array());
  EXPECT_EQ(call("running_game_output", Json::object(), "viewer-2"), rejected("Unknown calling window viewer-2."));
  // The producer's next placement starts it again.
  EXPECT_EQ(view_shown("main", rect(0, 0, 400, 300)), size(320, 240));
  // Without a placement the picture goes, and the unpublished feed stops.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}}), size(0, 0));
  EXPECT_EQ(surfaces(), Json::array());
}

// The window is chosen while mapped and unmapped before the first placement, so the capture starts
// on a window that gives no picture. The answers stay 0 × 0 until the program's own deadline turns
// them into a rejection.
TEST_F(RunningGames, AWindowUnmappedBeforeItsFirstFrameMissesTheDeadline) {
  select_game();
  tell_client('u');
  const Json answer = view_until("main", rect(0, 0, 400, 300), [](const Json& a) { return a != size(0, 0); });
  EXPECT_EQ(answer,
            rejected("The game did not provide a visible frame. Restore its audience window and preview again."));
  EXPECT_EQ(surfaces(), Json::array());
  // A failed capture keeps its sentence until the window is chosen again.
  EXPECT_EQ(call("running_game_publish", Json{{"gameId", kGame}, {"live", true}}), answer);
}

// Covers a game that ends while nothing is captured. The new client has the same titles and sizes,
// so only the window identity can tell the old window from the new.
TEST_F(RunningGames, ARestartedGameHasClosedItsWindow) {
  select_game();
  EXPECT_EQ(view_shown("main", rect(0, 0, 400, 300)), size(320, 240));
  // The preview taken away, the feed is idle: no stream is there to see the window go, and the
  // next request's source check finds it closed.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}}), size(0, 0));
  // Killing the client closes its X connection, and the server then destroys its windows.
  end_process(clients_.back());
  ASSERT_EQ(client("Control,200,150,normal;Audience,320,240,normal").size(), 2u);
  const Json closed = rejected("The selected audience window closed. Open it and preview it again.");
  // The rejection comes on the first placement, without polling: the closed window is found before
  // a capture starts, and publishing gets the same sentence.
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}, {"rect", rect(0, 0, 400, 300)}}), closed);
  EXPECT_EQ(call("running_game_publish", Json{{"gameId", kGame}, {"live", true}}), closed);
  EXPECT_EQ(surfaces(), Json::array());
  // The old identities name nothing now; the new windows have new ones.
  EXPECT_EQ(call("mac_local_select_audience",
                 Json{{"gameId", kGame}, {"controlId", control_["id"]}, {"windowId", audience_["id"]}}),
            rejected("The game window changed. Select it again."));
  EXPECT_NE(listed("Audience")["id"], audience_["id"]);
}

// While the picture streams, the game quits and starts again: its window's end is told as the
// window closing, whichever notices first (the stream or the next request's check), and the new
// game's windows are listed and can be chosen and shown.
TEST_F(RunningGames, AGameRestartedWhileStreamingIsClosedThenListedAndShownAgain) {
  select_game();
  EXPECT_EQ(view_shown("main", rect(0, 0, 400, 300)), size(320, 240));
  end_process(clients_.back());
  // The stream's own end is handed to the main thread; the surface going is its sign.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 milliseconds for up to 30 seconds. Asking for surfaces places nothing, so it
  // cannot itself trigger the check that a view request makes.
  while (!surfaces().empty() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(surfaces(), Json::array());
  const Json closed = rejected("The selected audience window closed. Open it and preview it again.");
  EXPECT_EQ(call("running_game_view", Json{{"gameId", kGame}, {"rect", rect(0, 0, 400, 300)}}), closed);

  ASSERT_EQ(client("Control,200,150,normal;Audience,320,240,normal").size(), 2u);
  const Json control = listed("Control");
  const Json audience = listed("Audience");
  ASSERT_TRUE(control.is_object()) << call("mac_local_windows", Json::object());
  ASSERT_TRUE(audience.is_object()) << call("mac_local_windows", Json::object());
  EXPECT_NE(audience["id"], audience_["id"]);
  // Choosing the new window replaces the closed one for the same game id, and placements work
  // again without restarting the program.
  EXPECT_EQ(call("mac_local_select_audience",
                 Json{{"gameId", kGame}, {"controlId", control["id"]}, {"windowId", audience["id"]}}),
            resolved(nullptr));
  EXPECT_EQ(view_shown("main", rect(0, 0, 400, 300)), size(320, 240));
}

// Asks what is refused, to whom and with which sentence. The game is chosen but never previewed,
// which is why publishing and targeting from the producer are refused even with good arguments.
TEST_F(RunningGames, CallersAndArgumentsAreChecked) {
  select_game();
  create("viewer-1");
  // This label is neither the producer nor a viewer that can be targeted, so it is turned away
  // from both the view and the output commands.
  create("corva-live-preview");
  // A missing viewport gets the program's own sentence about dimensions, while the missing scale
  // below is refused as an unreadable argument.
  const Json no_viewport = Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"scale", 1}};
  const Json no_scale = Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"viewport", {800, 600}}};
  Json zero_viewport = rect(0, 0, 10, 10);
  zero_viewport["viewport"] = Json::array({0, 600});
  // Differs from kGame in its first digit only, so it is well formed but no audience window was
  // chosen for it.
  const std::string other = "1a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
  // One row is a command, its arguments, the calling window and the full answer. In the row with x
  // at 900, the placement lies wholly beyond the 800 wide page and is refused, unlike the one at
  // 720 that was clipped in the first test.
  struct Case {
    const char* name;
    Json args;
    const char* window;
    Json answer;
  } cases[] = {
      {"running_game_view", {{"gameId", kGame}, {"rect", rect(0, 0, 10, 10)}}, "corva-live-preview",
       rejected("Open the show's local Corva Viewer.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", no_viewport}}, "main", rejected("Viewer dimensions unavailable.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", rect(0, 0, 0, 10)}}, "main",
       rejected("Viewer dimensions unavailable.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", rect(0, 0, 10, -1)}}, "main",
       rejected("Viewer dimensions unavailable.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", zero_viewport}}, "main",
       rejected("Viewer dimensions unavailable.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", rect(900, 0, 100, 100)}}, "main",
       rejected("The game board is outside the current window.")},
      {"running_game_view", {{"gameId", kGame}, {"rect", rect(0, 0, 10, 10)}}, "viewer-1",
       rejected("Select this Viewer in Producer first.")},
      {"running_game_view", {{"gameId", other}, {"rect", rect(0, 0, 10, 10)}}, "main",
       rejected("Choose the game's audience window in Producer.")},
      {"running_game_view", {{"gameId", other}}, "main", rejected("Choose the game's audience window in Producer.")},
      {"mac_local_select_audience", {{"gameId", kGame}, {"controlId", "a"}, {"windowId", "b"}}, "viewer-1",
       rejected("Choose the audience window in Producer.")},
      {"mac_local_select_audience", {{"gameId", "quiz"}, {"controlId", "a"}, {"windowId", "b"}}, "main",
       rejected("Invalid local game.")},
      {"mac_local_forget_audience", {{"gameId", kGame}}, "viewer-1", rejected("Disconnect the game in Producer.")},
      {"running_game_publish", {{"gameId", kGame}, {"live", true}}, "viewer-1", rejected(kRunning)},
      {"running_game_publish", {{"gameId", kGame}, {"live", true}}, "main",
       rejected("Wait for the audience preview before sending it to the Viewer.")},
      {"running_game_target", {{"gameId", kGame}, {"labels", {"viewer-1"}}, {"sessionId", kSession}}, "viewer-1",
       rejected(kRunning)},
      {"running_game_target", {{"gameId", kGame}, {"labels", Json::array()}, {"sessionId", kSession}}, "main",
       rejected("Select an enabled Corva Viewer output.")},
      {"running_game_target", {{"gameId", kGame}, {"labels", {"main"}}, {"sessionId", kSession}}, "main",
       rejected("Select an enabled Corva Viewer output.")},
      {"running_game_target", {{"gameId", kGame}, {"labels", {"viewer-1"}}, {"sessionId", ""}}, "main",
       rejected("Select an enabled Corva Viewer output.")},
      {"running_game_target", {{"gameId", kGame}, {"labels", {"viewer-1"}}, {"sessionId", kSession}}, "main",
       rejected("Preview the game and select a Corva Viewer first.")},
      {"running_game_ready", {{"gameId", kGame}}, "viewer-1", rejected(kRunning)},
      {"running_game_ready", {{"gameId", kGame}, {"established", true}}, "main", resolved(false)},
      {"running_game_clear_show", {{"sessionId", kSession}}, "viewer-1", rejected(kRunning)},
      {"running_game_clear_show", {{"sessionId", kSession}}, "main", resolved(nullptr)},
      {"running_game_output", Json::object(), "main", rejected("Open the Corva Viewer.")},
      {"running_game_output", Json::object(), "corva-live-preview", rejected("Open the Corva Viewer.")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the comparison line is the same for the whole
    // table.
    SCOPED_TRACE(std::string(c.name) + " " + json::compact(c.args) + " from " + c.window);
    EXPECT_EQ(call(c.name, c.args, c.window), c.answer);
  }
  // The two windows of one game must differ.
  EXPECT_EQ(call("mac_local_select_audience",
                 Json{{"gameId", kGame}, {"controlId", audience_["id"]}, {"windowId", audience_["id"]}}),
            rejected("Choose the game's separate audience window."));
  // A placement that does not read as one is the shell's refusal, naming what is missing.
  const Json refused = call("running_game_view", Json{{"gameId", kGame}, {"rect", no_scale}}, "viewer-1");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("scale"), std::string::npos) << refused;
  // None of the refusals above may leave a surface behind.
  EXPECT_EQ(surfaces(), Json::array());
}

// Needs no game or client window, because the answers do not depend on one. The producer hears
// that the feature belongs to Windows, while a viewer is refused as a caller first.
TEST_F(RunningGames, WindowsOnlyCommandsAnswerTheirFixedSentences) {
  create("viewer-1");
  const Json status = Json{{"supported", false}, {"setupAvailable", false}, {"adapterState", "unsupported"},
                           {"outputs", Json::array()}};
  // Each row holds the answers for both callers. Only game_display_status succeeds, and only for
  // the producer, so that a page can learn the display is unsupported without handling an error.
  struct Case {
    const char* name;
    Json args;
    Json from_main;
    Json from_viewer;
  } cases[] = {
      {"running_game_windows", Json::object(), rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_profiles", Json::object(), rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_save", {{"gameId", kGame}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_forget", {{"id", kGame}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_connect", {{"windowId", "w"}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_audience", {{"gameId", kGame}, {"windowId", "w"}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_audience_display", {{"gameId", kGame}, {"deviceName", "d"}}, rejected(kWindowsOnly),
       rejected(kRunning)},
      {"running_game_resume", {{"gameId", kGame}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_host", {{"gameId", kGame}, {"rect", nullptr}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_disconnect", {{"gameId", kGame}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_launch", {{"id", kGame}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"running_game_park_audience", {{"gameId", kGame}, {"parked", true}}, rejected(kWindowsOnly), rejected(kRunning)},
      {"game_display_status", Json::object(), resolved(status),
       rejected("Use the show computer to inspect game outputs.")},
      {"game_display_set_enabled", {{"enabled", true}}, rejected(kWindowsDisplay),
       rejected("Use Local Game on the show computer to change the virtual display.")},
      {"game_display_setup", Json::object(), rejected(kWindowsDisplay),
       rejected("Start display setup on the show computer.")},
      {"game_display_open_device_manager", Json::object(), rejected("Device Manager is available on Windows."),
       rejected("Open Device Manager from Local Game on the show computer.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + json::compact(c.args));
    EXPECT_EQ(call(c.name, c.args, "main"), c.from_main);
    EXPECT_EQ(call(c.name, c.args, "viewer-1"), c.from_viewer);
  }
}

}  // namespace
}  // namespace corvanta::testing

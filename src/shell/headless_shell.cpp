#include "shell/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/asset_answer.hpp"
#include "platform/asset_scope.hpp"
#include "platform/base64.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/web_text.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_protocol.hpp"
#include "shell/headless_surfaces.hpp"
#include "shell/replies.hpp"

namespace corvanta::shell {

using namespace headless_protocol;
namespace {

using dispatch::no_window;

constexpr std::string_view kPoisoned = "The headless shell lock failed.";
// A line longer than this is refused whole: it guards memory against a writer that never sends
// a newline, while leaving room for large base64 payloads.
constexpr size_t kMaxLine = 256u << 20;

void diagnose(std::string_view message) {
  std::string text = fmt::format("corvanta headless shell: {}\n", message);
  (void)!::write(2, text.data(), text.size());
}

// The output side, shared with promise sinks: a promise may be answered from another thread
// after the shell is gone, and then writes nothing.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // False when the value cannot be written as JSON text (a string that is not UTF-8).
  bool line(const Json& value) { return write(value, false); }
  // The exit line: nothing may follow it.
  void last(const Json& value) { write(value, true); }

 private:
  bool write(const Json& value, bool closing) {
    std::string text = json::compact(value);
    // A reader of the stream parses strict JSON: one line of raw non-UTF-8 bytes (a file name,
    // say) would make every later line unreadable to it.
    if (!utf8::valid(text)) {
      diagnose("an output line holding text that is not UTF-8 was dropped");
      if (closing) {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      return false;
    }
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (closing) closed_ = true;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!broken_) diagnose(fmt::format("writing the output failed: {}", std::strerror(errno)));
        broken_ = true;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  std::mutex mutex_;
  bool closed_ = false;
  bool broken_ = false;
};

struct WindowRecord {
  WindowBuilder builder;
  std::string title;
  bool always_on_top = false;
  bool decorations = true;
  WindowState state;
  std::shared_ptr<HeadlessSurfaceHost> host;
};

struct State {
  std::deque<std::function<void()>> queue;
  std::vector<WindowRecord> windows;  // creation order
  std::vector<Display> displays;
  std::deque<DialogAnswer> answers;
  std::shared_ptr<const Handlers> handlers;
  bool stopped = false;
};

// The origin of a window's page; a relative address is a page of the app's own.
std::string page_origin(std::string_view url) {
  return web_text::scheme_of(url) ? web_text::origin_of(url) : std::string(web_text::kAppOrigin);
}

bool stays_home(std::string_view url, std::string_view home) {
  const std::string origin = page_origin(url);
  return !origin.empty() && origin == page_origin(home);
}

bool is_web_link(std::string_view url) {
  const auto scheme = web_text::scheme_of(url);
  const std::string lower = scheme ? text::ascii_lower(*scheme) : std::string();
  return (lower == "https" || lower == "http") && web_text::origin_of(url).size() > lower.size() + 3;
}

WindowRecord* find_window(State& s, std::string_view label) {
  for (auto& w : s.windows)
    if (w.builder.config.label == label) return &w;
  return nullptr;
}

void take_focus(State& s, std::string_view label) {
  for (auto& w : s.windows) w.state.focused = w.builder.config.label == label;
}

bool holds_centre(const Display& d, const WindowState& w) {
  int64_t cx = int64_t{w.x} + w.width / 2;
  int64_t cy = int64_t{w.y} + w.height / 2;
  return cx >= d.x && cx < int64_t{d.x} + d.width && cy >= d.y && cy < int64_t{d.y} + d.height;
}

// Where a desktop would put the window from its geometry alone: the display holding its centre,
// else the primary one. The shell asks this whenever it places a window itself (created, moved or
// resized by the program) and when the displays change, as a desktop re-reads its monitors.
std::optional<std::string> monitor_of(const State& s, const WindowState& w) {
  for (const auto& d : s.displays)
    if (holds_centre(d, w)) return d.name;
  for (const auto& d : s.displays)
    if (d.primary) return d.name;
  return std::nullopt;
}

// The display a window is on: the listed one its monitor names, as the desktop shell answers from
// the monitor the desktop has the window on; so a script that puts a window on another display
// with set-window moves it there for every rule that asks. Displays may share a name (two of one
// model, or several without one): among those, the one holding the window's centre, else the
// first. None when the window has no monitor or its monitor is not listed.
std::optional<Display> display_of(const State& s, const WindowState& w) {
  if (!w.monitor) return std::nullopt;
  const Display* named = nullptr;
  for (const auto& d : s.displays) {
    if (d.name != *w.monitor) continue;
    if (holds_centre(d, w)) return d;
    if (!named) named = &d;
  }
  if (named) return *named;
  return std::nullopt;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json window_fields(const WindowRecord& w) {
  const auto& c = w.builder.config;
  Json j = Json::object();
  j["label"] = c.label;
  j["url"] = w.state.url;
  j["title"] = w.title;
  j["x"] = w.state.x;
  j["y"] = w.state.y;
  j["width"] = w.state.width;
  j["height"] = w.state.height;
  j["innerX"] = w.state.inner_x;
  j["innerY"] = w.state.inner_y;
  j["outerWidth"] = w.state.outer_width;
  j["outerHeight"] = w.state.outer_height;
  j["scale"] = w.state.scale;
  j["fullscreen"] = w.state.fullscreen;
  j["maximized"] = w.state.maximized;
  j["minimized"] = w.state.minimized;
  j["resizable"] = w.state.resizable;
  j["visible"] = w.state.visible;
  j["focused"] = w.state.focused;
  j["monitor"] = optional_json(w.state.monitor);
  j["parent"] = optional_json(c.parent);
  j["alwaysOnTop"] = w.always_on_top;
  j["decorations"] = w.decorations;
  j["acceptFocus"] = c.accept_focus;
  j["navigationFilter"] = static_cast<bool>(w.builder.navigation_filter);
  j["refusesNewWindows"] = w.builder.refuse_new_windows;
  j["dataStore"] = optional_json(w.builder.data_store);
  j["initScripts"] = w.builder.init_scripts;
  return j;
}

Json window_line(std::string_view what, std::string_view label) {
  Json j = Json::object();
  j["window"] = what;
  j["label"] = label;
  return j;
}

std::string_view dialog_kind(DialogRequest::Kind k) {
  switch (k) {
    case DialogRequest::Kind::OpenFile: return "open-file";
    case DialogRequest::Kind::OpenFiles: return "open-files";
    case DialogRequest::Kind::OpenFolder: return "open-folder";
    case DialogRequest::Kind::SaveFile: return "save-file";
  }
  return "open-file";
}

SchemeResponse plain(int status, std::string body) {
  return SchemeResponse{status, "text/plain", std::move(body)};
}

}  // namespace

struct HeadlessShell::Impl {
  Impl(HeadlessShell& owner, int in_fd, int out_fd, ReplyLimits limits)
      : shell(owner), input_fd(in_fd), out(std::make_shared<Output>(out_fd)), replies(limits) {
    state.lock_anyway()->displays.push_back(Display{"Headless-1", 0, 0, 1920, 1080, 1.0, true});
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      diagnose(fmt::format("the wake-up pipe could not be made: {}", std::strerror(errno)));
      wake[0] = wake[1] = -1;
    }
    // While the program stops, the loop waits for the last calls: each answer wakes it.
    replies.on_settled([this] {
      if (stopping.load()) push([] {});
    });
  }
  ~Impl() {
    stop();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  HeadlessShell& shell;
  const int input_fd;
  std::shared_ptr<Output> out;
  Guarded<State> state;
  asset_scope::Scopes scopes;  // thread-safe on its own
  std::condition_variable changed;  // the queue, the dialog answers, stopping
  std::thread reader;
  std::atomic<std::thread::id> main_thread{};
  int wake[2] = {-1, -1};
  std::optional<int> exit_code;  // main thread only: set when an exit request passed
  // Set once the exit has passed: new calls are refused with the stopping error.
  std::atomic<bool> stopping{false};
  // After the queue and its lock, which its hook uses: it goes first.
  ReplyTable replies;

  std::shared_ptr<const Handlers> handlers() { return state.lock_anyway()->handlers; }

  void push(std::function<void()> task) {
    state.lock_anyway()->queue.push_back(std::move(task));
    changed.notify_all();
  }

  // Ends the reader; what it has not read stays in the input.
  void stop_reader() {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (reader.joinable()) reader.join();
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      auto s = state.lock_anyway();
      s->stopped = true;
      dropped.swap(s->queue);
    }
    changed.notify_all();
    stop_reader();
    // Dropped tasks may hold promises; their rejections find the output closed.
    dropped.clear();
  }

  // --- the reader thread ----------------------------------------------------------------------

  void read_loop() {
    std::string buffer;
    size_t scanned = 0;
    bool skipping = false;  // inside a line that was too long
    char chunk[1 << 16];
    for (;;) {
      pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, wake[0] >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        diagnose(fmt::format("waiting for input failed: {}", std::strerror(errno)));
        break;
      }
      if (wake[0] >= 0 && fds[1].revents) return;
      if (fds[0].revents & POLLNVAL) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(input_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        diagnose(fmt::format("reading the input failed: {}", std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        size_t nl = buffer.find('\n', scanned);
        if (nl == std::string::npos) break;
        if (!skipping) post_line(buffer.substr(start, nl - start));
        skipping = false;
        start = scanned = nl + 1;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      if (buffer.size() > kMaxLine) {
        if (!skipping) post_error(fmt::format("The line is longer than {} bytes.", kMaxLine));
        skipping = true;
        buffer.clear();
        scanned = 0;
      }
    }
    if (!skipping && !buffer.empty()) post_line(std::move(buffer));
    push([this] { handle_exit(std::nullopt); });
  }

  void post_line(std::string line) {
    push([this, line = std::move(line)] { handle_line(line); });
  }
  void post_error(std::string message) {
    push([this, message = std::move(message)] { print_error(message); });
  }

  void print_error(std::string_view message) {
    Json j = Json::object();
    j["error"] = message;
    out->line(j);
  }

  // --- the main thread ------------------------------------------------------------------------

  int run(Handlers h) {
    {
      auto s = state.lock_anyway();
      s->handlers = std::make_shared<const Handlers>(std::move(h));
    }
    main_thread.store(std::this_thread::get_id());
    reader = std::thread([this] { read_loop(); });
    if (!dispatch::run_setup(handlers().get())) {
      Json j = Json::object();
      j["exit"] = 1;
      out->last(j);
      stop();
      return 1;
    }
    Json ready = Json::object();
    ready["ready"] = true;
    out->line(ready);
    while (!exit_code) {
      std::function<void()> task;
      {
        auto s = state.lock_anyway();
        changed.wait(s.native(), [&] { return !s->queue.empty(); });
        task = std::move(s->queue.front());
        s->queue.pop_front();
      }
      dispatch::run_task(task);
    }
    finish_calls();
    Json j = Json::object();
    if (*exit_code == kRestartExitCode) {
      j["restart"] = true;
    } else {
      j["exit"] = *exit_code;
    }
    out->last(j);
    stop();
    return *exit_code;
  }

  // The exit has passed: every call that came in is answered before the last line. Calls still
  // running get a bounded time to finish, while the loop goes on serving the queue (their work may
  // need the main thread); new calls are refused. Then the reader stops, the lines it had read
  // are handled (their calls refused), and whatever is still open is answered with the stopping
  // error.
  void finish_calls() {
    stopping.store(true);
    serve_while_calls_run(std::chrono::steady_clock::now() + replies.limits().stop_wait);
    stop_reader();
    for (;;) {
      std::deque<std::function<void()>> left;
      left.swap(state.lock_anyway()->queue);
      if (left.empty()) break;
      for (auto& task : left) dispatch::run_task(task);
    }
    replies.close_all(Json(std::string(dispatch::kStopped)));
    // A call whose last holder let it go just now is being answered by that holder.
    serve_while_calls_run(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }

  void serve_while_calls_run(std::chrono::steady_clock::time_point deadline) {
    while (!replies.empty()) {
      std::function<void()> task;
      {
        auto s = state.lock_anyway();
        const bool woken = changed.wait_until(s.native(), deadline, [&] { return !s->queue.empty() || replies.empty(); });
        if (!woken || s->queue.empty()) return;
        task = std::move(s->queue.front());
        s->queue.pop_front();
      }
      dispatch::run_task(task);
    }
  }

  void handle_exit(std::optional<int> code) {
    // Once an exit has passed, a later request (read while the last calls finish) has nothing to
    // decide.
    if (exit_code) return;
    if (!dispatch::exit_request(handlers().get(), code).prevent) exit_code = code.value_or(0);
  }

  void deliver(WindowEventKind kind, std::string label) {
    dispatch::window_event(handlers().get(), kind, std::move(label));
  }

  using Op = Status (Impl::*)(const Json&);

  void handle_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto parsed = json::parse(line);
    if (!parsed) return print_error(fmt::format("The line is not valid JSON: {}", parsed.error()));
    if (!parsed->is_object()) return print_error("The line is not a JSON object.");
    const Json* op = field(*parsed, "op");
    if (!op || !op->is_string()) return print_error("The line has no \"op\" string.");
    static const std::map<std::string, Op, std::less<>> kOps = [] {
      std::map<std::string, Op, std::less<>> ops = {
          {"invoke", &Impl::op_invoke},
          {"window-event", &Impl::op_window_event},
          {"set-window", &Impl::op_set_window},
          {"exit-request", &Impl::op_exit_request},
          {"second-instance", &Impl::op_second_instance},
          {"dialog-answers", &Impl::op_dialog_answers},
          {"displays", &Impl::op_displays},
          {"windows", &Impl::op_windows},
          {"create-window", &Impl::op_create_window},
          {"fetch", &Impl::op_fetch},
          {"navigate", &Impl::op_navigate},
          {"new-window", &Impl::op_new_window},
          {"surfaces", &Impl::op_surfaces},
      };
      if (settings::test_build) ops.emplace("pending", &Impl::op_pending);
      return ops;
    }();
    auto it = kOps.find(op->get_ref<const std::string&>());
    if (it == kOps.end())
      return print_error(fmt::format("Unknown op \"{}\".", op->get_ref<const std::string&>()));
    Status done = (this->*(it->second))(*parsed);
    if (!done) print_error(done.error());
  }

  Status op_invoke(const Json& line) {
    const Json* id_field = field(line, "id");
    Json id = id_field ? *id_field : Json(nullptr);
    auto text_of = [&](std::string_view key) {
      const Json* v = field(line, key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto promise = replies.open(PendingCall{id, text_of("cmd"), text_of("window")}, [out = out, id](bool ok, const Json& value) {
      Json j = Json::object();
      j["id"] = id;
      j["ok"] = ok;
      j[ok ? "value" : "error"] = value;
      if (!out->line(j) && ok) {
        Json e = Json::object();
        e["id"] = id;
        e["ok"] = false;
        e["error"] = dispatch::kAnswerNotJson;
        out->line(e);
      }
    });
    if (stopping.load()) {
      promise->reject(Json(std::string(dispatch::kStopped)));
      return ok();
    }
    auto inv = read_invocation(line);
    if (!inv) {
      promise->reject(Json(inv.error()));
      return ok();
    }
    if (!shell.has_window(inv->window)) {
      promise->reject(Json(fmt::format("Unknown calling window {}.", inv->window)));
      return ok();
    }
    auto hs = handlers();
    if (auto refused = dispatch::refusal(hs.get(), inv->command, inv->window)) {
      promise->reject(Json(*refused));
      return ok();
    }
    inv->promise = promise;
    dispatch::route(hs.get(), std::move(*inv));
    return ok();
  }

  // Test builds: the calls not answered yet.
  Status op_pending(const Json&) {
    out->line(replies.pending_json());
    return ok();
  }

  Status op_window_event(const Json& line) {
    std::string label = TRY(string_field(line, "window"));
    WindowEventKind kind = TRY(event_kind(TRY(string_field(line, "event"))));
    {
      auto s = TRY(state.lock(kPoisoned));
      WindowRecord* w = find_window(*s, label);
      if (!w) return fail(no_window(label));
      if (kind == WindowEventKind::Focused) take_focus(*s, label);
      if (kind == WindowEventKind::Unfocused) w->state.focused = false;
    }
    if (kind == WindowEventKind::Destroyed) return destroy_windows(label, true);
    if (kind == WindowEventKind::CloseRequested) return close_request(label);
    dispatch::window_event(handlers().get(), kind, label);
    return ok();
  }

  // A close request, from the window-event op or the program: the handler decides, and a close
  // it does not prevent destroys the window.
  Status close_request(const std::string& label) {
    if (!shell.has_window(label)) return ok();
    WindowEvent ev = dispatch::window_event(handlers().get(), WindowEventKind::CloseRequested, label);
    if (!ev.prevent_close && shell.has_window(label)) return destroy_windows(label, true);
    return ok();
  }

  Status op_set_window(const Json& line) {
    std::string label = TRY(string_field(line, "window"));
    const Json* changes = field(line, "state");
    if (!changes) return fail(std::string(kStateNotObject));
    auto s = TRY(state.lock(kPoisoned));
    WindowRecord* w = find_window(*s, label);
    if (!w) return fail(no_window(label));
    return apply_state(w->state, *changes);
  }

  Status op_exit_request(const Json& line) {
    std::optional<int> code;
    if (const Json* c = field(line, "code"); c && !c->is_null()) {
      if (!c->is_number_integer()) return fail("The \"code\" field must be an integer or null.");
      code = static_cast<int>(TRY(integer(*c, "code", std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max())));
    }
    handle_exit(code);
    return ok();
  }

  Status op_second_instance(const Json& line) {
    const Json* argv_field = field(line, "argv");
    if (!argv_field) return fail("The \"argv\" field must be a list of strings.");
    auto argv = TRY(string_list(*argv_field, "argv"));
    std::string cwd;
    if (field(line, "cwd")) cwd = TRY(string_field(line, "cwd"));
    auto hs = handlers();
    if (hs->on_second_instance) hs->on_second_instance(std::move(argv), std::move(cwd));
    return ok();
  }

  Status op_dialog_answers(const Json& line) {
    const Json* list = field(line, "answers");
    if (!list || !list->is_array()) return fail("The \"answers\" field must be a list.");
    std::vector<DialogAnswer> answers;
    for (const auto& a : *list) answers.push_back(TRY(read_answer(a)));
    {
      auto s = TRY(state.lock(kPoisoned));
      for (auto& a : answers) s->answers.push_back(std::move(a));
    }
    changed.notify_all();
    return ok();
  }

  Status op_displays(const Json& line) {
    const Json* list = field(line, "displays");
    if (!list || !list->is_array()) return fail("The \"displays\" field must be a list.");
    std::vector<Display> displays;
    for (const auto& d : *list) displays.push_back(TRY(read_display(d)));
    auto s = TRY(state.lock(kPoisoned));
    s->displays = std::move(displays);
    for (auto& w : s->windows) w.state.monitor = monitor_of(*s, w.state);
    return ok();
  }

  Status op_windows(const Json&) {
    auto s = TRY(state.lock(kPoisoned));
    Json list = Json::array();
    for (const auto& w : s->windows) list.push_back(window_fields(w));
    Json j = Json::object();
    j["windows"] = std::move(list);
    out->line(j);
    return ok();
  }

  Status op_surfaces(const Json&) {
    std::vector<std::shared_ptr<HeadlessSurfaceHost>> hosts;
    {
      auto s = TRY(state.lock(kPoisoned));
      for (const auto& w : s->windows) hosts.push_back(w.host);
    }
    Json list = Json::array();
    for (const auto& host : hosts)
      if (host) host->list(list);
    Json j = Json::object();
    j["surfaces"] = std::move(list);
    out->line(j);
    return ok();
  }

  // The content area of a window: its inner size in logical pixels.
  std::optional<native::SurfaceRect> content_of(std::string_view label) {
    auto s = state.lock_anyway();
    const WindowRecord* w = find_window(*s, label);
    if (!w) return std::nullopt;
    const double scale = w->state.scale > 0 ? w->state.scale : 1.0;
    return native::SurfaceRect{0, 0, w->state.width / scale, w->state.height / scale};
  }

  Status op_create_window(const Json& line) {
    WindowConfig c;
    c.label = TRY(string_field(line, "label"));
    c.url = TRY(string_field(line, "url"));
    if (field(line, "title")) c.title = TRY(string_field(line, "title"));
    if (const Json* w = field(line, "width")) c.width = TRY(number(*w, "width"));
    if (const Json* h = field(line, "height")) c.height = TRY(number(*h, "height"));
    if (field(line, "parent")) c.parent = TRY(string_field(line, "parent"));
    return shell.create_window(WindowBuilder::from(std::move(c)));
  }

  Status op_fetch(const Json& line) {
    std::string url = TRY(string_field(line, "url"));
    SchemeResponse r = shell.fetch(url);
    Json body = Json::object();
    body["status"] = r.status;
    body["contentType"] = r.content_type;
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    body["headers"] = std::move(headers);
    if (utf8::valid(r.body)) {
      body["body"] = r.body;
    } else {
      body["bodyBase64"] = base64::encode(r.body);
    }
    Json j = Json::object();
    j["fetch"] = std::move(body);
    out->line(j);
    return ok();
  }

  // A page of the window asks to go to `url`, as a link or a script would: the window's
  // navigation filter decides, and a followed navigation becomes the page address reported.
  Status op_navigate(const Json& line) {
    std::string label = TRY(string_field(line, "window"));
    std::string url = TRY(string_field(line, "url"));
    const bool allowed = TRY(navigation(label, url));
    Json body = Json::object();
    body["window"] = label;
    body["url"] = url;
    body["allowed"] = allowed;
    Json j = Json::object();
    j["navigation"] = std::move(body);
    out->line(j);
    return ok();
  }

  // A page of the window asks for a window of its own. Pages never get one: a window that
  // refuses new windows refuses it outright; any other hands a web link to the desktop's browser.
  Status op_new_window(const Json& line) {
    std::string label = TRY(string_field(line, "window"));
    std::string url = TRY(string_field(line, "url"));
    bool refuses = false;
    {
      auto s = TRY(state.lock(kPoisoned));
      WindowRecord* w = find_window(*s, label);
      if (!w) return fail(no_window(label));
      refuses = w->builder.refuse_new_windows;
    }
    Json body = Json::object();
    body["window"] = label;
    body["url"] = url;
    body["refused"] = refuses;
    Json j = Json::object();
    j["new-window"] = std::move(body);
    out->line(j);
    if (refuses) return ok();
    const auto scheme = web_text::scheme_of(url);
    const std::string lower = scheme ? text::ascii_lower(*scheme) : std::string();
    if (lower == "https" || lower == "http") return shell.open_url(url);
    return ok();
  }

  // Whether the window's page may go to `url`; the page address follows when it does. A window
  // with a filter goes where the filter allows; any other stays on the origin of the page it was
  // opened on, as the desktop shell's main frame does, and a web link it may not follow goes to
  // the desktop's browser, once and as asked for. The filter runs without the lock held: it is
  // the program's code.
  Result<bool> navigation(std::string_view label, std::string_view url) {
    std::function<bool(std::string_view)> filter;
    std::string home;
    {
      auto s = TRY(state.lock(kPoisoned));
      WindowRecord* w = find_window(*s, label);
      if (!w) return fail(no_window(label));
      filter = w->builder.navigation_filter;
      home = w->builder.config.url;
    }
    if (filter ? !filter(url) : !stays_home(url, home)) {
      if (!filter && is_web_link(url)) TRY(shell.open_url(url));
      return false;
    }
    auto s = TRY(state.lock(kPoisoned));
    if (WindowRecord* w = find_window(*s, label)) w->state.url = std::string(url);
    return true;
  }

  // Removes the window and every window below it, children first; their Destroyed events go
  // to the handler now (a top-level op on the main thread) or as posted tasks (a call from
  // program code, which must not see its own handler re-entered).
  Status destroy_windows(std::string_view label, bool deliver_now) {
    std::vector<std::string> gone;
    {
      auto s = TRY(state.lock(kPoisoned));
      if (!find_window(*s, label)) return fail(no_window(label));
      gone.emplace_back(label);
      for (size_t i = 0; i < gone.size(); ++i)
        for (const auto& w : s->windows)
          if (w.builder.config.parent == gone[i]) gone.push_back(w.builder.config.label);
      std::reverse(gone.begin(), gone.end());
      std::erase_if(s->windows, [&](const WindowRecord& w) {
        const bool going = std::find(gone.begin(), gone.end(), w.builder.config.label) != gone.end();
        if (going && w.host) w.host->close();
        return going;
      });
      for (const auto& l : gone) out->line(window_line("destroyed", l));
    }
    for (auto& l : gone) {
      if (deliver_now) {
        deliver(WindowEventKind::Destroyed, l);
      } else {
        push([this, l] { deliver(WindowEventKind::Destroyed, l); });
      }
    }
    return ok();
  }

  // Changes one window's record under the lock and prints its line there, so that lines come
  // out in the order the changes were made.
  template <class F>
  Status change(std::string_view label, F&& f) {
    auto s = TRY(state.lock(kPoisoned));
    WindowRecord* w = find_window(*s, label);
    if (!w) return fail(no_window(label));
    Json line = f(*s, *w);
    out->line(line);
    return ok();
  }

  // Moves or resizes one window's record, which may put it on another display; its line gives
  // the new values.
  template <class Set>
  Status move_or_resize(std::string_view label, std::string_view what, Json values, Set set) {
    return change(label, [&](State& s, WindowRecord& w) {
      set(w.state);
      w.state.monitor = monitor_of(s, w.state);
      Json j = window_line(what, label);
      for (auto& [k, v] : values.items()) j[k] = std::move(v);
      return j;
    });
  }

  // Switches a flag of one window's record; its line says which way.
  template <class Set>
  Status switch_flag(std::string_view label, std::string_view what, bool on, Set set) {
    return change(label, [&](State&, WindowRecord& w) {
      set(w);
      Json j = window_line(what, label);
      j["on"] = on;
      return j;
    });
  }
};

HeadlessShell::HeadlessShell(int input_fd, int output_fd, ReplyLimits limits)
    : impl_(std::make_unique<Impl>(*this, input_fd, output_fd, limits)) {}

HeadlessShell::~HeadlessShell() = default;

int HeadlessShell::run(Handlers handlers) { return impl_->run(std::move(handlers)); }

void HeadlessShell::post(std::function<void()> task) { impl_->push(std::move(task)); }

void HeadlessShell::request_exit(std::optional<int> code) {
  impl_->push([impl = impl_.get(), code] { impl->handle_exit(code); });
}

void HeadlessShell::restart() {
  impl_->push([impl = impl_.get()] {
    if (!impl->exit_code) impl->exit_code = kRestartExitCode;
  });
}

Status HeadlessShell::create_window(const WindowBuilder& builder) {
  const auto& c = builder.config;
  if (c.label.empty()) return fail(std::string(dispatch::kNeedsLabel));
  auto s = TRY(impl_->state.lock(kPoisoned));
  if (find_window(*s, c.label)) return fail(dispatch::label_taken(c.label));
  if (c.parent && !find_window(*s, *c.parent)) return fail(no_window(*c.parent));
  WindowRecord w{builder, c.title, c.always_on_top, c.decorations, {}, nullptr};
  w.host = std::make_shared<HeadlessSurfaceHost>(
      c.label, [impl = impl_.get(), label = c.label] { return impl->content_of(label); });
  auto& st = w.state;
  st.width = static_cast<uint32_t>(std::clamp(std::lround(c.width), 0L, long{UINT32_MAX}));
  st.height = static_cast<uint32_t>(std::clamp(std::lround(c.height), 0L, long{UINT32_MAX}));
  // An unplaced window opens centred on the primary display, as a desktop would place it.
  const Display* primary = nullptr;
  for (const auto& d : s->displays)
    if (d.primary || !primary) primary = &d;
  int64_t px = primary ? primary->x + (int64_t{primary->width} - st.width) / 2 : 0;
  int64_t py = primary ? primary->y + (int64_t{primary->height} - st.height) / 2 : 0;
  st.x = static_cast<int32_t>(c.x ? std::lround(*c.x) : px);
  st.y = static_cast<int32_t>(c.y ? std::lround(*c.y) : py);
  // No frame is drawn here: the content fills the window until set-window gives it a frame.
  st.inner_x = st.x;
  st.inner_y = st.y;
  st.outer_width = st.width;
  st.outer_height = st.height;
  st.scale = 1.0;
  st.fullscreen = c.fullscreen;
  st.maximized = c.maximized;
  st.resizable = c.resizable;
  st.visible = c.visible;
  st.focused = c.focus;
  st.url = c.url;
  st.monitor = monitor_of(*s, st);
  if (st.focused) take_focus(*s, "");
  s->windows.push_back(std::move(w));
  Json line = Json::object();
  line["window"] = "created";
  Json fields = window_fields(s->windows.back());
  for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  impl_->out->line(line);
  return ok();
}

bool HeadlessShell::has_window(std::string_view label) {
  return find_window(*impl_->state.lock_anyway(), label) != nullptr;
}

std::vector<std::string> HeadlessShell::windows() {
  auto s = impl_->state.lock_anyway();
  std::vector<std::string> labels;
  for (const auto& w : s->windows) labels.push_back(w.builder.config.label);
  return labels;
}

Result<WindowState> HeadlessShell::window_state(std::string_view label) {
  auto s = TRY(impl_->state.lock(kPoisoned));
  WindowRecord* w = find_window(*s, label);
  if (!w) return fail(no_window(label));
  return w->state;
}

Status HeadlessShell::show(std::string_view label) {
  return impl_->change(label, [&](State&, WindowRecord& w) {
    w.state.visible = true;
    return window_line("shown", label);
  });
}

Status HeadlessShell::hide(std::string_view label) {
  return impl_->change(label, [&](State&, WindowRecord& w) {
    w.state.visible = false;
    w.state.focused = false;
    return window_line("hidden", label);
  });
}

Status HeadlessShell::focus(std::string_view label) {
  return impl_->change(label, [&](State& s, WindowRecord&) {
    take_focus(s, label);
    return window_line("focused", label);
  });
}

Status HeadlessShell::minimize(std::string_view label) {
  return impl_->change(label, [&](State&, WindowRecord& w) {
    w.state.minimized = true;
    w.state.focused = false;
    return window_line("minimized", label);
  });
}

Status HeadlessShell::unminimize(std::string_view label) {
  return impl_->change(label, [&](State&, WindowRecord& w) {
    w.state.minimized = false;
    return window_line("unminimized", label);
  });
}

Status HeadlessShell::set_maximized(std::string_view label, bool on) {
  return impl_->switch_flag(label, "maximized", on, [on](WindowRecord& w) { w.state.maximized = on; });
}

Status HeadlessShell::set_fullscreen(std::string_view label, bool on) {
  return impl_->switch_flag(label, "fullscreen", on, [on](WindowRecord& w) { w.state.fullscreen = on; });
}

Status HeadlessShell::set_always_on_top(std::string_view label, bool on) {
  return impl_->switch_flag(label, "always-on-top", on, [on](WindowRecord& w) { w.always_on_top = on; });
}

Status HeadlessShell::set_title(std::string_view label, std::string_view title) {
  return impl_->change(label, [&](State&, WindowRecord& w) {
    w.title = std::string(title);
    Json j = window_line("titled", label);
    j["title"] = title;
    return j;
  });
}

Status HeadlessShell::set_position(std::string_view label, int32_t x, int32_t y) {
  return impl_->move_or_resize(label, "moved", Json{{"x", x}, {"y", y}}, [&](WindowState& st) {
    st.inner_x = static_cast<int32_t>(int64_t{x} + (int64_t{st.inner_x} - st.x));
    st.inner_y = static_cast<int32_t>(int64_t{y} + (int64_t{st.inner_y} - st.y));
    st.x = x;
    st.y = y;
  });
}

Status HeadlessShell::set_size(std::string_view label, uint32_t width, uint32_t height) {
  return impl_->move_or_resize(label, "resized", Json{{"width", width}, {"height", height}}, [&](WindowState& st) {
    st.outer_width = static_cast<uint32_t>(int64_t{width} + (int64_t{st.outer_width} - st.width));
    st.outer_height = static_cast<uint32_t>(int64_t{height} + (int64_t{st.outer_height} - st.height));
    st.width = width;
    st.height = height;
  });
}

Status HeadlessShell::set_decorations(std::string_view label, bool on) {
  return impl_->switch_flag(label, "decorations", on, [on](WindowRecord& w) { w.decorations = on; });
}

Status HeadlessShell::set_resizable(std::string_view label, bool on) {
  return impl_->switch_flag(label, "resizable", on, [on](WindowRecord& w) { w.state.resizable = on; });
}

Status HeadlessShell::navigate(std::string_view label, std::string_view url) {
  const bool allowed = TRY(impl_->navigation(label, url));
  Json j = window_line(allowed ? "navigated" : "navigation-refused", label);
  j["url"] = url;
  impl_->out->line(j);
  return ok();
}

Status HeadlessShell::start_drag(std::string_view label) {
  return impl_->change(label, [&](State&, WindowRecord&) { return window_line("drag", label); });
}

Result<std::optional<Display>> HeadlessShell::window_display(std::string_view label) {
  auto s = TRY(impl_->state.lock(kPoisoned));
  WindowRecord* w = find_window(*s, label);
  if (!w) return fail(no_window(label));
  return display_of(*s, w->state);
}

Status HeadlessShell::request_close(std::string_view label) {
  if (!has_window(label)) return fail(no_window(label));
  impl_->out->line(window_line("close-requested", label));
  // Delivered as a task of its own: the caller (a command) must not see the handler re-entered.
  impl_->push([impl = impl_.get(), l = std::string(label)] {
    if (Status done = impl->close_request(l); !done) impl->print_error(done.error());
  });
  return ok();
}

Status HeadlessShell::destroy(std::string_view label) { return impl_->destroy_windows(label, false); }

std::vector<Display> HeadlessShell::displays() { return impl_->state.lock_anyway()->displays; }

Status HeadlessShell::emit(std::string_view event, const Json& payload) {
  Json j = Json::object();
  j["event"] = event;
  j["to"] = "*";
  j["payload"] = payload;
  if (!impl_->out->line(j)) return fail(std::string(dispatch::kPayloadNotJson));
  return ok();
}

Status HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!has_window(label)) return fail(no_window(label));
  if (!dispatch::has_capability(impl_->handlers().get(), label)) return fail(dispatch::no_events(label));
  Json j = Json::object();
  j["event"] = event;
  j["to"] = label;
  j["payload"] = payload;
  if (!impl_->out->line(j)) return fail(std::string(dispatch::kPayloadNotJson));
  return ok();
}

Status HeadlessShell::eval(std::string_view label, std::string_view script) {
  auto s = TRY(impl_->state.lock(kPoisoned));
  if (!find_window(*s, label)) return fail(no_window(label));
  Json body = Json::object();
  body["window"] = label;
  body["script"] = script;
  Json j = Json::object();
  j["eval"] = std::move(body);
  if (!impl_->out->line(j)) return fail("The script is not valid UTF-8 text.");
  return ok();
}

Result<DialogAnswer> HeadlessShell::dialog(const DialogRequest& request) {
  if (std::this_thread::get_id() == impl_->main_thread.load())
    return fail(std::string(dispatch::kDialogOnMainThread));
  Json filters = Json::array();
  for (const auto& [name, extensions] : request.filters) {
    Json f = Json::object();
    f["name"] = name;
    f["extensions"] = extensions;
    filters.push_back(std::move(f));
  }
  Json body = Json::object();
  body["kind"] = dialog_kind(request.kind);
  body["title"] = request.title;
  body["defaultPath"] = optional_json(request.default_path);
  body["filters"] = std::move(filters);
  body["parent"] = optional_json(request.parent);
  Json line = Json::object();
  line["dialog"] = std::move(body);
  auto s = TRY(impl_->state.lock(kPoisoned));
  if (s->stopped) return fail(std::string(dispatch::kStopped));
  if (!impl_->out->line(line)) return fail("The dialog text is not valid UTF-8.");
  impl_->changed.wait(s.native(), [&] { return s->stopped || !s->answers.empty(); });
  if (s->answers.empty()) return fail(std::string(dispatch::kStopped));
  DialogAnswer answer = std::move(s->answers.front());
  s->answers.pop_front();
  return answer;
}

Status HeadlessShell::open_url(std::string_view url) {
  Json j = Json::object();
  j["open-url"] = url;
  if (!impl_->out->line(j)) return fail(std::string(kAddressNotText));
  return ok();
}

Status HeadlessShell::open_external(std::string_view url) {
  Json j = Json::object();
  j["open-external"] = url;
  if (!impl_->out->line(j)) return fail(std::string(kAddressNotText));
  return ok();
}

Status HeadlessShell::open_folder(std::string_view path) {
  Json j = Json::object();
  j["open-folder"] = path;
  if (!impl_->out->line(j)) return fail("The folder path is not valid UTF-8 text.");
  return ok();
}

void HeadlessShell::allow_asset_path(std::string_view path, bool recursive) {
  impl_->scopes.grant(path, recursive);
}

Result<std::shared_ptr<native::SurfaceHost>> HeadlessShell::surface_host(std::string_view label) {
  auto s = TRY(impl_->state.lock(kPoisoned));
  WindowRecord* w = find_window(*s, label);
  if (!w) return fail(no_window(label));
  return std::shared_ptr<native::SurfaceHost>(w->host);
}

bool HeadlessShell::asset_path_allowed(std::string_view path) { return impl_->scopes.inside(path); }

SchemeResponse HeadlessShell::fetch(std::string_view url) {
  auto hs = impl_->handlers();
  const auto written_scheme = web_text::scheme_of(url);
  if (!written_scheme) {
    // A page of the embedded web application.
    if (!hs || !hs->asset) return plain(404, "No web application is loaded.");
    Asset a = hs->asset(web_text::app_asset_path(url));
    return SchemeResponse{200, std::move(a.mime), std::move(a.bytes)};
  }
  const std::string scheme = text::ascii_lower(*written_scheme);
  const std::string path = web_text::scheme_path(url);
  if (scheme == "asset") {
    std::string file = web_text::percent_decode(std::string_view(path).substr(0, path.find('?')));
    // Answered with the headers the desktop shell sends, so a script sees what a page would.
    auto refused = [](int status, std::string_view message) {
      SchemeResponse r = plain(status, std::string(message));
      r.headers = asset_answer::headers(r.content_type);
      return r;
    };
    auto opened = impl_->scopes.open(file);
    if (!opened) return refused(opened.error().status, opened.error().message);
    auto body = asset_scope::read_all(*opened);
    if (!body) return refused(404, asset_scope::kUnreadable);
    std::string mime = web_text::mime_of(file);
    Headers headers = asset_answer::headers(mime);
    return SchemeResponse{200, std::move(mime), std::move(*body), std::move(headers)};
  }
  if (hs) {
    for (const auto& [name, handler] : hs->schemes) {
      if (name != scheme || !handler) continue;
      try {
        return handler(path);
      } catch (const std::exception& e) {
        diagnose(fmt::format("the {} scheme handler failed: {}", scheme, e.what()));
        return plain(500, std::string(dispatch::kSchemeHandlerFailed));
      }
    }
  }
  return plain(404, dispatch::no_scheme_handler(scheme));
}

}  // namespace corvanta::shell

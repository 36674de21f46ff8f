// The headless shell's protocol: the output lines, the reader thread, the main-thread loop and the
// input ops (headless_shell.hpp gives the lines), and the events and scripts sent to the pages.

#include "shell/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/web_text.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_internal.hpp"
#include "shell/headless_protocol.hpp"
#include "shell/replies.hpp"

namespace corvanta::shell::headless {

// Goes straight to descriptor 2 in one write. The result is ignored because there is nowhere left
// to report a failure.
void diagnose(std::string_view message) {
  std::string text = fmt::format("corvanta headless shell: {}\n", message);
  (void)!::write(2, text.data(), text.size());
}

// Writes one value as one line, the whole line under the mutex so that lines from different
// threads do not mix. The result tells only whether the text was valid UTF-8: a closed output or a
// failed write still answers true.
bool Output::write(const Json& value, bool closing) {
  std::string text = json::compact(value);
  // A reader of the stream parses strict JSON: one line of raw non-UTF-8 bytes (a file name,
  // say) would make every later line unreadable to it.
  if (!utf8::valid(text)) {
    diagnose("an output line holding text that is not UTF-8 was dropped");
    // Even a closing line that had to be dropped closes the output, so the rule that nothing
    // follows it holds.
    if (closing) {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    return false;
  }
  text.push_back('\n');
  std::lock_guard lock(mutex_);
  // Answers that come after the closing line are discarded without an error, since a promise may
  // be settled that late.
  if (closed_) return true;
  // Set under the same lock that covers the write, so no other thread can get a line in after the
  // closing one.
  if (closing) closed_ = true;
  const char* p = text.data();
  size_t left = text.size();
  // A pipe may take only part of a line: if 60 of 100 bytes are written, the next turn offers the
  // remaining 40.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // broken_ only limits the message to the first failure; later lines are still tried.
      if (!broken_) diagnose(fmt::format("writing the output failed: {}", std::strerror(errno)));
      broken_ = true;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace corvanta::shell::headless

namespace corvanta::shell {

using namespace headless;
using namespace headless_protocol;

namespace {

using dispatch::no_window;

// A line longer than this is refused whole: it guards memory against a writer that never sends
// a newline, while leaving room for large base64 payloads.
constexpr size_t kMaxLine = 256u << 20;

}  // namespace

HeadlessShell::Impl::Impl(HeadlessShell& owner, int in_fd, int out_fd, ReplyLimits limits)
    : shell(owner), input_fd(in_fd), out(std::make_shared<Output>(out_fd)), replies(limits) {
  state.lock_anyway()->displays.push_back(Display{"Headless-1", 0, 0, 1920, 1080, 1.0, true});
  // The pipe lets stop_reader wake a reader that sits in poll() on an input that has nothing to
  // say.
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    diagnose(fmt::format("the wake-up pipe could not be made: {}", std::strerror(errno)));
    // -1 marks the missing pipe: the reader then polls the input alone, stop_reader writes nothing
    // and the destructor closes nothing.
    wake[0] = wake[1] = -1;
  }
  // While the program stops, the loop waits for the last calls: each answer wakes it.
  replies.on_settled([this] {
    // The empty task does no work; pushing it wakes serve_while_calls_run, which then looks again
    // at whether calls are open.
    if (stopping.load()) push([] {});
  });
}

HeadlessShell::Impl::~Impl() {
  // Must come before the pipe is closed: it joins the reader, which polls wake[0].
  stop();
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}

void HeadlessShell::Impl::push(std::function<void()> task) {
  state.lock_anyway()->queue.push_back(std::move(task));
  // The main loop and threads waiting for a dialog answer share this condition variable. Waking
  // just one of them could pick a dialog thread and leave the task waiting.
  changed.notify_all();
}

// Ends the reader; what it has not read stays in the input.
void HeadlessShell::Impl::stop_reader() {
  if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  // run() reaches this twice, through finish_calls and stop, and the destructor once more;
  // joinable() makes the later calls harmless.
  if (reader.joinable()) reader.join();
}

// Marks the shell as stopped, wakes waiting dialogs and joins the reader. It may run again, as it
// does when the destructor follows run().
void HeadlessShell::Impl::stop() {
  std::deque<std::function<void()>> dropped;
  {
    auto s = state.lock_anyway();
    s->stopped = true;
    // The tasks are moved out so that they are destroyed without the lock. Destroying one may
    // settle a promise, whose hook can call push(), and that takes this same lock.
    dropped.swap(s->queue);
  }
  changed.notify_all();
  stop_reader();
  // Dropped tasks may hold promises; their rejections find the output closed.
  dropped.clear();
}

// --- the reader thread ------------------------------------------------------------------------

void HeadlessShell::Impl::read_loop() {
  std::string buffer;
  // How far the buffer has been searched for a newline, so a long line arriving in many chunks is
  // not searched from its start each time.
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
    // Tested before the input. Returning here skips the end of the function, so a reader that was
    // told to stop posts neither its unfinished line nor an exit request.
    if (wake[0] >= 0 && fds[1].revents) return;
    if (fds[0].revents & POLLNVAL) break;
    // A hang-up still goes on to read(), because bytes may be left in the pipe; the end shows as a
    // read of 0.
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
    // Posts each complete line and keeps the rest: "ab\ncd" posts "ab", sets start to 3, and
    // leaves "cd" in the buffer with scanned at 2.
    for (;;) {
      size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      // While skipping, this newline ends the line that was too long. Its tail is not posted, and
      // the next line is read normally again.
      if (!skipping) post_line(buffer.substr(start, nl - start));
      skipping = false;
      start = scanned = nl + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // The unfinished line is thrown away once it passes 268435456 bytes. The error is posted once
    // for it, however many more chunks arrive before its newline.
    if (buffer.size() > kMaxLine) {
      if (!skipping) post_error(fmt::format("The line is longer than {} bytes.", kMaxLine));
      skipping = true;
      buffer.clear();
      scanned = 0;
    }
  }
  // A last line without a newline is still handled, unless it is the tail of one that was too
  // long.
  if (!skipping && !buffer.empty()) post_line(std::move(buffer));
  // The end of the input asks for an exit without a code. It is queued behind the lines already
  // read, so they are handled first, and the program's handler may still prevent it.
  push([this] { handle_exit(std::nullopt); });
}

// Lines are handled on the main thread in the order they were read; the reader itself only queues
// them.
void HeadlessShell::Impl::post_line(std::string line) {
  push([this, line = std::move(line)] { handle_line(line); });
}

void HeadlessShell::Impl::post_error(std::string message) {
  push([this, message = std::move(message)] { print_error(message); });
}

void HeadlessShell::Impl::print_error(std::string_view message) {
  Json j = Json::object();
  j["error"] = message;
  out->line(j);
}

// --- the main thread --------------------------------------------------------------------------

int HeadlessShell::Impl::run(Handlers h) {
  {
    auto s = state.lock_anyway();
    s->handlers = std::make_shared<const Handlers>(std::move(h));
  }
  // Stored before setup runs, so a dialog asked from setup is already refused as being on the main
  // thread.
  main_thread.store(std::this_thread::get_id());
  // Lines that arrive during setup wait in the queue, and the loop takes them after the ready
  // line.
  reader = std::thread([this] { read_loop(); });
  if (!dispatch::run_setup(handlers().get())) {
    Json j = Json::object();
    j["exit"] = 1;
    // A failed setup prints an exit line and no ready line. Closing the output before stop() means
    // that promises held by dropped tasks print nothing.
    out->last(j);
    stop();
    return 1;
  }
  Json ready = Json::object();
  ready["ready"] = true;
  out->line(ready);
  // Tasks on this thread set exit_code, so the loop ends right after the one that did. Tasks
  // behind it stay queued for finish_calls.
  while (!exit_code) {
    std::function<void()> task;
    {
      auto s = state.lock_anyway();
      changed.wait(s.native(), [&] { return !s->queue.empty(); });
      // The task is taken out under the lock but run without it, since it may push another task or
      // read the state.
      task = std::move(s->queue.front());
      s->queue.pop_front();
    }
    dispatch::run_task(task);
  }
  finish_calls();
  Json j = Json::object();
  // A restart prints its own line, yet run() still returns kRestartExitCode to its caller.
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
void HeadlessShell::Impl::finish_calls() {
  // Comes first, so that calls handled from here on are refused and settled calls start to wake
  // the loop.
  stopping.store(true);
  serve_while_calls_run(std::chrono::steady_clock::now() + replies.limits().stop_wait);
  // Once the reader is joined it can add no more lines, so the loop below drains the last of them.
  stop_reader();
  for (;;) {
    std::deque<std::function<void()>> left;
    // The lock lasts for this statement only. The tasks then run without it and may push more,
    // which is why the swap is repeated until it finds nothing.
    left.swap(state.lock_anyway()->queue);
    if (left.empty()) break;
    for (auto& task : left) dispatch::run_task(task);
  }
  replies.close_all(Json(std::string(dispatch::kStopped)));
  // A call whose last holder let it go just now is being answered by that holder.
  serve_while_calls_run(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

// Runs queued tasks until no call is open or the deadline passes while it waits. The deadline
// bounds the waiting, not a task that is already running.
void HeadlessShell::Impl::serve_while_calls_run(std::chrono::steady_clock::time_point deadline) {
  while (!replies.empty()) {
    std::function<void()> task;
    {
      auto s = state.lock_anyway();
      const bool woken = changed.wait_until(s.native(), deadline, [&] { return !s->queue.empty() || replies.empty(); });
      // Either the deadline passed, or the wake-up came because the last open call was settled and
      // no task is waiting.
      if (!woken || s->queue.empty()) return;
      task = std::move(s->queue.front());
      s->queue.pop_front();
    }
    dispatch::run_task(task);
  }
}

void HeadlessShell::Impl::handle_exit(std::optional<int> code) {
  // Once an exit has passed, a later request (read while the last calls finish) has nothing to
  // decide.
  if (exit_code) return;
  // A request without a code exits with 0. When the handler prevents it, exit_code stays empty and
  // the loop in run() carries on.
  if (!dispatch::exit_request(handlers().get(), code).prevent) exit_code = code.value_or(0);
}

void HeadlessShell::Impl::deliver(WindowEventKind kind, std::string label) {
  dispatch::window_event(handlers().get(), kind, std::move(label));
}

// --- the input ops ----------------------------------------------------------------------------

void HeadlessShell::Impl::handle_line(std::string_view line) {
  // Trailing blanks and the carriage return of a CRLF line are cut off; a line with nothing else
  // in it is skipped without an error.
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
    // In other builds the name is missing from the table, so "pending" is answered as an unknown
    // op.
    if (settings::test_build) ops.emplace("pending", &Impl::op_pending);
    return ops;
  }();
  auto it = kOps.find(op->get_ref<const std::string&>());
  if (it == kOps.end())
    return print_error(fmt::format("Unknown op \"{}\".", op->get_ref<const std::string&>()));
  // An op reports a malformed line through its Status, printed here as an error line. op_invoke
  // instead rejects its promise, so that the failure carries the call's id.
  Status done = (this->*(it->second))(*parsed);
  if (!done) print_error(done.error());
}

// Opens the promise before the call is checked, so each refusal below reaches the caller under its
// own id. The id is returned as sent, whatever JSON it is, and null when there was none.
Status HeadlessShell::Impl::op_invoke(const Json& line) {
  const Json* id_field = field(line, "id");
  Json id = id_field ? *id_field : Json(nullptr);
  auto text_of = [&](std::string_view key) {
    // Lenient on purpose of order: the call is recorded before read_invocation has checked these
    // fields, so a missing or mistyped one is recorded as an empty string.
    const Json* v = field(line, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // The sink holds its own reference to the output and not the Impl, which may be gone when the
  // answer comes.
  auto promise = replies.open(PendingCall{id, text_of("cmd"), text_of("window")}, [out = out, id](bool ok, const Json& value) {
    Json j = Json::object();
    j["id"] = id;
    j["ok"] = ok;
    j[ok ? "value" : "error"] = value;
    // A successful answer that could not be written is replaced by an error for the same id, so
    // the caller is not left waiting for the dropped line.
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
  // The window is looked up before its capability, so a wrong label is reported as unknown and not
  // as forbidden.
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
Status HeadlessShell::Impl::op_pending(const Json&) {
  out->line(replies.pending_json());
  return ok();
}

Status HeadlessShell::Impl::op_window_event(const Json& line) {
  std::string label = TRY(string_field(line, "window"));
  WindowEventKind kind = TRY(event_kind(TRY(string_field(line, "event"))));
  {
    auto s = TRY(state.lock(kPoisoned));
    WindowRecord* w = find_window(*s, label);
    if (!w) return fail(no_window(label));
    // The lock covers only this lookup and the focus change. It must be released before the event
    // goes out, because handlers() takes it again.
    if (kind == WindowEventKind::Focused) take_focus(*s, label);
    if (kind == WindowEventKind::Unfocused) w->state.focused = false;
  }
  if (kind == WindowEventKind::Destroyed) return destroy_windows(label, true);
  if (kind == WindowEventKind::CloseRequested) return close_request(label);
  // Moved and resized events change no geometry here; a script sets that with set-window and uses
  // this op to announce it.
  dispatch::window_event(handlers().get(), kind, label);
  return ok();
}

Status HeadlessShell::Impl::op_set_window(const Json& line) {
  std::string label = TRY(string_field(line, "window"));
  const Json* changes = field(line, "state");
  if (!changes) return fail(std::string(kStateNotObject));
  auto s = TRY(state.lock(kPoisoned));
  WindowRecord* w = find_window(*s, label);
  if (!w) return fail(no_window(label));
  // Applied under the lock, so other threads see the state before or after the whole change. No
  // window event is sent for it.
  return apply_state(w->state, *changes);
}

Status HeadlessShell::Impl::op_exit_request(const Json& line) {
  std::optional<int> code;
  if (const Json* c = field(line, "code"); c && !c->is_null()) {
    // Stricter than integer() alone, which would round 1.5 to 2; an exit code must be written as
    // an integer.
    if (!c->is_number_integer()) return fail("The \"code\" field must be an integer or null.");
    code = static_cast<int>(TRY(integer(*c, "code", std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max())));
  }
  handle_exit(code);
  return ok();
}

Status HeadlessShell::Impl::op_second_instance(const Json& line) {
  const Json* argv_field = field(line, "argv");
  if (!argv_field) return fail("The \"argv\" field must be a list of strings.");
  auto argv = TRY(string_list(*argv_field, "argv"));
  std::string cwd;
  // A missing "cwd" is passed on as an empty string, but one that is present must be a string.
  if (field(line, "cwd")) cwd = TRY(string_field(line, "cwd"));
  auto hs = handlers();
  if (hs->on_second_instance) hs->on_second_instance(std::move(argv), std::move(cwd));
  return ok();
}

Status HeadlessShell::Impl::op_dialog_answers(const Json& line) {
  const Json* list = field(line, "answers");
  if (!list || !list->is_array()) return fail("The \"answers\" field must be a list.");
  std::vector<DialogAnswer> answers;
  // The whole list is read before any answer is queued, so one malformed entry leaves the queue as
  // it was.
  for (const auto& a : *list) answers.push_back(TRY(read_answer(a)));
  {
    auto s = TRY(state.lock(kPoisoned));
    for (auto& a : answers) s->answers.push_back(std::move(a));
  }
  // Wakes threads waiting in dialog(), each of which takes one answer from the front.
  changed.notify_all();
  return ok();
}

Status HeadlessShell::Impl::op_displays(const Json& line) {
  const Json* list = field(line, "displays");
  if (!list || !list->is_array()) return fail("The \"displays\" field must be a list.");
  std::vector<Display> displays;
  for (const auto& d : *list) displays.push_back(TRY(read_display(d)));
  auto s = TRY(state.lock(kPoisoned));
  s->displays = std::move(displays);
  // The new list replaces the old one, so each window's monitor is worked out again. This also
  // overrides a monitor given earlier by set-window.
  for (auto& w : s->windows) w.state.monitor = monitor_of(*s, w.state);
  return ok();
}

Status HeadlessShell::Impl::op_windows(const Json&) {
  auto s = TRY(state.lock(kPoisoned));
  Json list = Json::array();
  for (const auto& w : s->windows) list.push_back(window_fields(w));
  Json j = Json::object();
  j["windows"] = std::move(list);
  out->line(j);
  return ok();
}

Status HeadlessShell::Impl::op_surfaces(const Json&) {
  // The hosts are copied under the lock and listed after it is released; the shared pointers keep
  // them alive if a window goes in between.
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

// Only the label and the address are required; members left out keep the defaults of WindowConfig.
Status HeadlessShell::Impl::op_create_window(const Json& line) {
  WindowConfig c;
  c.label = TRY(string_field(line, "label"));
  c.url = TRY(string_field(line, "url"));
  if (field(line, "title")) c.title = TRY(string_field(line, "title"));
  if (const Json* w = field(line, "width")) c.width = TRY(number(*w, "width"));
  if (const Json* h = field(line, "height")) c.height = TRY(number(*h, "height"));
  if (field(line, "parent")) c.parent = TRY(string_field(line, "parent"));
  return shell.create_window(WindowBuilder::from(std::move(c)));
}

Status HeadlessShell::Impl::op_fetch(const Json& line) {
  std::string url = TRY(string_field(line, "url"));
  SchemeResponse r = shell.fetch(url);
  Json body = Json::object();
  body["status"] = r.status;
  body["contentType"] = r.content_type;
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  body["headers"] = std::move(headers);
  // Output lines must be UTF-8, so other bodies go out as base64 under another key: the single
  // byte FF becomes "bodyBase64" with "/w==".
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
Status HeadlessShell::Impl::op_navigate(const Json& line) {
  std::string label = TRY(string_field(line, "window"));
  std::string url = TRY(string_field(line, "url"));
  const bool allowed = TRY(navigation(label, url));
  Json body = Json::object();
  body["window"] = label;
  body["url"] = url;
  body["allowed"] = allowed;
  Json j = Json::object();
  j["navigation"] = std::move(body);
  // Printed whether the navigation was followed or refused; "allowed" tells which.
  out->line(j);
  return ok();
}

// A page of the window asks for a window of its own. Pages never get one: a window that
// refuses new windows refuses it outright; any other hands a web link to the desktop's browser.
Status HeadlessShell::Impl::op_new_window(const Json& line) {
  std::string label = TRY(string_field(line, "window"));
  std::string url = TRY(string_field(line, "url"));
  bool refuses = false;
  {
    auto s = TRY(state.lock(kPoisoned));
    WindowRecord* w = find_window(*s, label);
    if (!w) return fail(no_window(label));
    // Copied so that the lock can go before the lines are printed and the link is handed on.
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
  // Lowercased so that "HTTPS:" counts as a web link. An address without a scheme gives an empty
  // string and, like other schemes, leads to no open-url line.
  const std::string lower = scheme ? text::ascii_lower(*scheme) : std::string();
  if (lower == "https" || lower == "http") return shell.open_url(url);
  return ok();
}

HeadlessShell::HeadlessShell(int input_fd, int output_fd, ReplyLimits limits)
    : impl_(std::make_unique<Impl>(*this, input_fd, output_fd, limits)) {}

// Defined here because destroying impl_ needs the complete Impl type, which the public header does
// not have to show.
HeadlessShell::~HeadlessShell() = default;

int HeadlessShell::run(Handlers handlers) { return impl_->run(std::move(handlers)); }

void HeadlessShell::post(std::function<void()> task) { impl_->push(std::move(task)); }

// Returns before anything is decided: the exit handler is asked later, on the main thread.
void HeadlessShell::request_exit(std::optional<int> code) {
  impl_->push([impl = impl_.get(), code] { impl->handle_exit(code); });
}

void HeadlessShell::restart() {
  impl_->push([impl = impl_.get()] {
    // The exit handler is not asked about a restart, but an exit that has already passed keeps its
    // code.
    if (!impl->exit_code) impl->exit_code = kRestartExitCode;
  });
}

// Prints one line addressed to "*", however many windows are open.
Status HeadlessShell::emit(std::string_view event, const Json& payload) {
  Json j = Json::object();
  j["event"] = event;
  j["to"] = "*";
  j["payload"] = payload;
  if (!impl_->out->line(j)) return fail(std::string(dispatch::kPayloadNotJson));
  return ok();
}

Status HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  // Checked before the capability, so a missing window gets its own sentence and not the one about
  // receiving events.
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
  // Held until the line is printed, so the window cannot be removed between the lookup and the
  // output. The script is only printed, not run.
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

}  // namespace corvanta::shell

/*
 * Carries out control lines from standard input and appends trace lines to a file, in builds that
 * define CORVANTA_FAILPOINTS. A reader thread cuts the input into lines, parses them and finds
 * each op in a table; its handler calls the shell, or a hook by way of main_thread, and the result
 * is traced with the op and id. A dialog op is the exception: it answers later, from a thread of
 * its own. The trace file is shared by the whole process under its own lock, while the channel's
 * lock guards its list of dialog threads.
 */
#include "shell_webkit/webkit_test_hooks.hpp"

#ifdef CORVANTA_FAILPOINTS

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/asset_scope.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvanta::shell::webkit {
namespace {

// The path is read once, at construction. An fd of -1, from an unset or empty variable or a failed
// open, means tracing is off. Nothing here closes the file, so threads can trace until the process
// ends.
struct TraceFile {
  int fd = -1;
  std::mutex mutex;
  TraceFile() {
    if (const char* path = std::getenv("CORVANTA_SHELL_TRACE"); path && *path)
      fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
};

// The first call opens the file, and C++ makes that initialisation happen once even if several
// threads arrive together.
TraceFile& trace_file() {
  static TraceFile file;
  return file;
}

Json status_json(const Status& s) {
  Json j = Json::object();
  j["ok"] = s.has_value();
  if (!s) j["error"] = s.error();
  return j;
}

// Control lines are read as every parsed input is: a member sent twice counts once, the last.
const Json* get(const Json& line, const char* key) { return json::member(line, key); }

// A missing member and one of the wrong type both read as the empty string, so callers treat empty
// as not given.
std::string str(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json value_or_null(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v ? *v : Json(nullptr);
}

// Empty unless the member is a real boolean: the string "true" does not count, and the caller's
// default stands.
std::optional<bool> flag(const Json& line, const char* key) {
  const Json* v = get(line, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<double> number(const Json& line, const char* key) {
  const Json* v = get(line, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// Elements that are not strings are skipped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> strings(const Json& line, const char* key) {
  std::vector<std::string> out;
  if (const Json* v = get(line, key); v && v->is_array())
    for (const auto& x : *v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

Json state_json(const WindowState& s) {
  return Json{{"x", s.x},
              {"y", s.y},
              {"innerX", s.inner_x},
              {"innerY", s.inner_y},
              {"width", s.width},
              {"height", s.height},
              {"scale", s.scale},
              {"fullscreen", s.fullscreen},
              {"maximized", s.maximized},
              {"minimized", s.minimized},
              {"resizable", s.resizable},
              {"visible", s.visible},
              {"focused", s.focused},
              {"url", s.url},
              {"monitor", s.monitor ? Json(*s.monitor) : Json(nullptr)}};
}

// A successful op's answer: ok and what it reports under `key`.
Json reported(std::string_view key, Json value) {
  Json j = Json::object();
  j["ok"] = true;
  j[key] = std::move(value);
  return j;
}

Json displays_json(Shell& shell) {
  Json list = Json::array();
  for (const auto& d : shell.displays())
    list.push_back(Json{{"name", d.name}, {"x", d.x}, {"y", d.y}, {"width", d.width}, {"height", d.height},
                        {"scale", d.scale}, {"primary", d.primary}});
  return list;
}

// An unknown kind leaves the kind DialogRequest starts with, and an empty path or parent leaves
// that field unset rather than set to an empty string.
DialogRequest dialog_request(const Json& j) {
  DialogRequest r;
  std::string kind = str(j, "kind");
  if (kind == "open-files") r.kind = DialogRequest::Kind::OpenFiles;
  if (kind == "open-folder") r.kind = DialogRequest::Kind::OpenFolder;
  if (kind == "save-file") r.kind = DialogRequest::Kind::SaveFile;
  r.title = str(j, "title");
  if (!str(j, "defaultPath").empty()) r.default_path = str(j, "defaultPath");
  if (!str(j, "parent").empty()) r.parent = str(j, "parent");
  if (const Json* f = get(j, "filters"); f && f->is_array())
    for (const auto& filter : *f) r.filters.emplace_back(str(filter, "name"), strings(filter, "extensions"));
  return r;
}

// Sizes and flags replace the WindowConfig defaults only when given with the right type; label,
// url and title are set regardless, empty if missing. The data store and scripts belong to the
// builder, so they are set after it is made from the config.
WindowBuilder window_builder(const Json& j) {
  WindowConfig c;
  c.label = str(j, "label");
  c.url = str(j, "url");
  c.title = str(j, "title");
  if (auto v = number(j, "width")) c.width = *v;
  if (auto v = number(j, "height")) c.height = *v;
  if (auto v = flag(j, "visible")) c.visible = *v;
  if (auto v = flag(j, "resizable")) c.resizable = *v;
  if (!str(j, "parent").empty()) c.parent = str(j, "parent");
  WindowBuilder b = WindowBuilder::from(std::move(c));
  if (!str(j, "dataStore").empty()) b.data_store = str(j, "dataStore");
  b.init_scripts = strings(j, "initScripts");
  return b;
}

// Unlike number, this cannot report a missing value: it gives 0, so a set-position line without
// "x" asks for x 0.
int64_t num(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v && v->is_number() ? v->get<int64_t>() : 0;
}

// The file seam the swap-at-open op installs for the rest of the run, on first use.
asset_scope::SwapAtOpen& swapping_fs() {
  // Reachable for the whole run (files it opened may be closed at any time), never destroyed.
  static auto* swap = new asset_scope::SwapAtOpen;
  // Being a static, the seam is installed once, by whichever of "swap-at-open" and "swapped" comes
  // first; later calls only return the same object.
  static auto* installed = new fs::ScopedFs(*swap);
  (void)installed;
  return *swap;
}

// Holds the shell by reference, so the shell must outlive the channel and its threads.
class Channel final : public ControlChannel {
 public:
  Channel(Shell& shell, ControlHooks hooks, std::function<Status(std::function<Status()>)> main_thread)
      : shell_(shell), hooks_(std::move(hooks)), main_thread_(std::move(main_thread)) {
    // The pipe must exist before the reader starts, since the reader polls it. If it cannot be
    // made, both ends are -1 and the loop watches standard input alone.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started in the body, not the initialiser list, because mutex_ and dialogs_ are declared
    // after reader_ and must be constructed before the thread can use them.
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Channel() override {
    // One byte makes the read end readable, which ends the reader's endless poll.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // Only the reader adds dialog threads, so after this join the list can no longer grow.
    reader_.join();
    // The loop has stopped, so every dialog wait has returned or is about to.
    std::vector<std::thread> waits;
    {
      std::lock_guard lock(mutex_);
      // Taking the list out under the lock lets the joins run without holding it.
      waits.swap(dialogs_);
    }
    for (auto& t : waits) t.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

 private:
  // Input arrives in chunks that need not match lines: one read may bring half a line or several,
  // so the unfinished tail stays in buffer until its newline comes. The loop ends at end of input,
  // on an error or when the destructor writes to the pipe; a last line without a newline is not
  // run.
  void read_loop() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // With no pipe only the first entry is passed, and -1 waits without a time limit.
      int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake-up is checked before the read, so input still waiting at shutdown is not carried
      // out.
      if (r < 0 || (wake_[0] >= 0 && fds[1].revents)) return;
      ssize_t n = ::read(0, chunk, sizeof chunk);
      // EAGAIN can occur when standard input is non-blocking; going back to poll waits for data
      // instead of ending the reader.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string text = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // The carriage return counts as blank, so an empty line ending in CRLF gets no answer
        // either.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto line = json::parse(text);
        if (!line || !line->is_object()) {
          // This answer carries no op or id, as none could be read, and the loop goes on with the
          // next line.
          Json j = Json::object();
          j["ok"] = false;
          j["error"] = "The control line is not a JSON object.";
          trace("control", std::move(j));
          continue;
        }
        control_line(*line);
      }
    }
  }

  // What one op answers: its fields (ok, error and what it reports), or nothing when the answer
  // comes later as a line of its own (dialog).
  using Answer = std::optional<Json>;
  using Op = Answer (*)(Channel&, const Json& line);
  // The handlers are plain function pointers and capture nothing, so the channel is passed to each
  // as an argument.
  static const std::map<std::string_view, Op>& ops();

  void control_line(const Json& line);
  Answer emit(const Json& line);
  Answer state(const Json& line);
  Answer dialog(const Json& line);

  Shell& shell_;
  const ControlHooks hooks_;
  const std::function<Status(std::function<Status()>)> main_thread_;
  // The reader polls [0]; the destructor writes to [1].
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  // Finished threads stay here until the destructor joins them. Guarded by mutex_, since the
  // reader adds to it and the destructor empties it.
  std::vector<std::thread> dialogs_;
};

// Each control line is answered by a "control" trace line echoing its op and id.
void Channel::control_line(const Json& line) {
  // A line without a string "op" gives an empty name, which the table does not have, so it is
  // answered as unknown.
  const std::string op = str(line, "op");
  auto it = ops().find(op);
  Answer fields = it == ops().end() ? status_json(fail(fmt::format("Unknown control op \"{}\".", op)))
                                    : it->second(*this, line);
  // No fields means that the handler's own thread will trace the answer, with op and id added
  // there.
  if (!fields) return;
  Json out = Json::object();
  out["op"] = op;
  // The id is echoed as it came, whatever its type, and left out if the line had none.
  if (const Json* id = get(line, "id")) out["id"] = *id;
  for (auto& [k, v] : fields->items()) out[k] = std::move(v);
  trace("control", std::move(out));
}

const std::map<std::string_view, Channel::Op>& Channel::ops() {
  // Built on first use and kept. The string_view keys point at literals, which last as long as the
  // program.
  static const std::map<std::string_view, Op> kOps = {
      {"eval", [](Channel& c, const Json& l) -> Answer {
         return status_json(c.shell_.eval(str(l, "window"), str(l, "script")));
       }},
      {"emit", [](Channel& c, const Json& l) { return c.emit(l); }},
      {"state", [](Channel& c, const Json& l) { return c.state(l); }},
      {"displays", [](Channel& c, const Json&) -> Answer { return reported("displays", displays_json(c.shell_)); }},
      {"windows", [](Channel& c, const Json&) -> Answer { return reported("labels", c.shell_.windows()); }},
      {"create-window", [](Channel& c, const Json& l) -> Answer {
         return status_json(c.shell_.create_window(window_builder(l)));
       }},
      {"set-size", [](Channel& c, const Json& l) -> Answer {
         return status_json(c.shell_.set_size(str(l, "window"), static_cast<uint32_t>(num(l, "width")),
                                              static_cast<uint32_t>(num(l, "height"))));
       }},
      {"set-position", [](Channel& c, const Json& l) -> Answer {
         return status_json(c.shell_.set_position(str(l, "window"), static_cast<int32_t>(num(l, "x")),
                                                  static_cast<int32_t>(num(l, "y"))));
       }},
      {"show", [](Channel& c, const Json& l) -> Answer { return status_json(c.shell_.show(str(l, "window"))); }},
      {"hide", [](Channel& c, const Json& l) -> Answer { return status_json(c.shell_.hide(str(l, "window"))); }},
      {"focus", [](Channel& c, const Json& l) -> Answer { return status_json(c.shell_.focus(str(l, "window"))); }},
      {"destroy", [](Channel& c, const Json& l) -> Answer { return status_json(c.shell_.destroy(str(l, "window"))); }},
      // As the window manager sends it: a delete event.
      {"close", [](Channel& c, const Json& l) -> Answer {
         const std::string window = str(l, "window");
         // The reference captures hold because main_thread_ returns only after the task has run; a
         // call that merely posted it would leave them dangling.
         return status_json(c.main_thread_([&] { return c.hooks_.close_window(window); }));
       }},
      {"screenshot", [](Channel& c, const Json& l) -> Answer {
         const std::string path = str(l, "path");
         return status_json(c.main_thread_([&] { return c.hooks_.screenshot(path); }));
       }},
      {"dialog", [](Channel& c, const Json& l) { return c.dialog(l); }},
      {"dialog-respond", [](Channel& c, const Json& l) -> Answer {
         std::optional<std::vector<std::string>> paths;
         // Null, a missing member or a non-array gives no value, while [] gives an empty list, so
         // the hook can tell the two apart.
         if (const Json* p = get(l, "paths"); p && p->is_array()) paths = strings(l, "paths");
         return status_json(c.main_thread_([&] { return c.hooks_.answer_dialog(paths); }));
       }},
      {"open-url", [](Channel& c, const Json& l) -> Answer { return status_json(c.shell_.open_url(str(l, "url"))); }},
      {"allow-asset", [](Channel& c, const Json& l) -> Answer {
         // Without a boolean "recursive" the permission is asked for the path without recursion.
         // The answer is ok in either case, as the call reports nothing that is checked here.
         c.shell_.allow_asset_path(str(l, "path"), flag(l, "recursive").value_or(false));
         return status_json(ok());
       }},
      {"swap-at-open", [](Channel&, const Json& l) -> Answer {
         swapping_fs().arm(str(l, "open"), str(l, "replace"), str(l, "link"));
         return status_json(ok());
       }},
      {"swapped", [](Channel&, const Json&) -> Answer { return reported("swapped", swapping_fs().swapped()); }},
      {"post-throw", [](Channel& c, const Json& l) -> Answer {
         // The message is moved into the task, which may run after this handler has returned. The
         // ok means only that the task was posted.
         c.shell_.post([message = str(l, "message")] { throw std::runtime_error(message); });
         return status_json(ok());
       }},
      {"exit-request", [](Channel& c, const Json& l) -> Answer {
         const Json* code = get(l, "code");
         // Only an integer is passed on: 3 requests exit with code 3, while null, 1.5 or no code
         // at all requests it without one.
         c.shell_.request_exit(code && code->is_number_integer() ? std::optional(code->get<int>()) : std::nullopt);
         return status_json(ok());
       }},
  };
  return kOps;
}

Channel::Answer Channel::emit(const Json& line) {
  Json payload = value_or_null(line, "payload");
  // The presence of "to" picks the single-window call, not its content; a "to" that is not a
  // string is passed as an empty label.
  return status_json(get(line, "to") ? shell_.emit_to(str(line, "to"), str(line, "event"), payload)
                                     : shell_.emit(str(line, "event"), payload));
}

Channel::Answer Channel::state(const Json& line) {
  auto s = shell_.window_state(str(line, "window"));
  if (!s) return status_json(fail(s.error()));
  return reported("state", state_json(*s));
}

// Waits for the user on a thread of its own, as a command task would, and answers then.
Channel::Answer Channel::dialog(const Json& line) {
  const Json* given = get(line, "request");
  DialogRequest request = dialog_request(given ? *given : Json::object());
  Json id = value_or_null(line, "id");
  std::lock_guard lock(mutex_);
  // Waiting here would block the reader, which must stay free to read the "dialog-respond" line
  // that ends the wait. The request and id are copied because the parsed line is gone by the time
  // the user answers.
  dialogs_.emplace_back([&shell = shell_, request, id] {
    auto answer = shell.dialog(request);
    Json j = Json::object();
    j["op"] = "dialog";
    j["id"] = id;
    j["ok"] = answer.has_value();
    // There are three outcomes: a failure carries the error, a reply with a value carries that
    // value, and a reply without one is traced as ok with a null answer.
    if (!answer) {
      j["error"] = answer.error();
    } else if (*answer) {
      j["answer"] = **answer;
    } else {
      j["answer"] = nullptr;
    }
    trace("control", std::move(j));
  });
  return std::nullopt;
}

}  // namespace

bool trace_enabled() { return trace_file().fd >= 0; }

// With tracing off this returns before any JSON is built. The fields are added after "trace", so
// one of that name would replace the kind.
void trace(std::string_view kind, Json fields) {
  TraceFile& file = trace_file();
  if (file.fd < 0) return;
  Json j = Json::object();
  j["trace"] = kind;
  for (auto& [k, v] : fields.items()) j[k] = std::move(v);
  std::string text = json::compact(j) + "\n";
  // Held across the whole loop, since a line may need several writes and another thread's text
  // must not land between them.
  std::lock_guard lock(file.mutex);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part: if 60 of 100 bytes go out, p moves on by 60 and the next round
    // sends the other 40.
    ssize_t n = ::write(file.fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Gives null unless the variable is exactly "stdin". Otherwise the reader is already running when
// this returns, so the shell and hooks must be ready for calls by then.
std::unique_ptr<ControlChannel> start_control(Shell& shell, ControlHooks hooks,
                                              std::function<Status(std::function<Status()>)> main_thread) {
  const char* mode = std::getenv("CORVANTA_SHELL_CONTROL");
  if (!mode || std::string_view(mode) != "stdin") return nullptr;
  return std::make_unique<Channel>(shell, std::move(hooks), std::move(main_thread));
}

}  // namespace corvanta::shell::webkit

#endif  // CORVANTA_FAILPOINTS

#include "shell_webkit/webkit_test_hooks.hpp"

#ifdef CORVANTA_FAILPOINTS

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/asset_scope.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvanta::shell::webkit {
namespace {

struct TraceFile {
  int fd = -1;
  std::mutex mutex;
  TraceFile() {
    if (const char* path = std::getenv("CORVANTA_SHELL_TRACE"); path && *path)
      fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
};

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

std::string str(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json value_or_null(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v ? *v : Json(nullptr);
}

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

std::vector<std::string> strings(const Json& line, const char* key) {
  std::vector<std::string> out;
  if (const Json* v = get(line, key); v && v->is_array())
    for (const auto& x : *v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

Json state_json(const WindowState& s) {
  Json j = Json::object();
  j["x"] = s.x;
  j["y"] = s.y;
  j["width"] = s.width;
  j["height"] = s.height;
  j["scale"] = s.scale;
  j["fullscreen"] = s.fullscreen;
  j["maximized"] = s.maximized;
  j["minimized"] = s.minimized;
  j["resizable"] = s.resizable;
  j["visible"] = s.visible;
  j["focused"] = s.focused;
  j["url"] = s.url;
  j["monitor"] = s.monitor ? Json(*s.monitor) : Json(nullptr);
  return j;
}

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

int64_t num(const Json& line, const char* key) {
  const Json* v = get(line, key);
  return v && v->is_number() ? v->get<int64_t>() : 0;
}

// The file seam the swap-at-open op installs for the rest of the run, on first use.
asset_scope::SwapAtOpen& swapping_fs() {
  // Reachable for the whole run (files it opened may be closed at any time), never destroyed.
  static auto* swap = new asset_scope::SwapAtOpen;
  static auto* installed = new fs::ScopedFs(*swap);
  (void)installed;
  return *swap;
}

class Channel final : public ControlChannel {
 public:
  Channel(Shell& shell, ControlHooks hooks, std::function<Status(std::function<Status()>)> main_thread)
      : shell_(shell), hooks_(std::move(hooks)), main_thread_(std::move(main_thread)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Channel() override {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    reader_.join();
    // The loop has stopped, so every dialog wait has returned or is about to.
    std::vector<std::thread> waits;
    {
      std::lock_guard lock(mutex_);
      waits.swap(dialogs_);
    }
    for (auto& t : waits) t.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (wake_[0] >= 0 && fds[1].revents)) return;
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string text = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto line = json::parse(text);
        if (!line || !line->is_object()) {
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

  void control_line(const Json& line);

  Shell& shell_;
  const ControlHooks hooks_;
  const std::function<Status(std::function<Status()>)> main_thread_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::thread> dialogs_;
};

void Channel::control_line(const Json& line) {
  Shell& shell = shell_;
  const ControlHooks& hooks = hooks_;
  const auto& main_thread = main_thread_;
  const std::string op = str(line, "op");
  const std::string window = str(line, "window");
  Json out = Json::object();
  out["op"] = op;
  if (const Json* id = get(line, "id")) out["id"] = *id;
  auto report = [&](const Status& s) {
    Json status = status_json(s);
    for (auto& [k, v] : status.items()) out[k] = v;
  };
  if (op == "eval") {
    report(shell.eval(window, str(line, "script")));
  } else if (op == "emit") {
    Json payload = value_or_null(line, "payload");
    report(get(line, "to") ? shell.emit_to(str(line, "to"), str(line, "event"), payload)
                           : shell.emit(str(line, "event"), payload));
  } else if (op == "state") {
    auto s = shell.window_state(window);
    if (s) {
      out["ok"] = true;
      out["state"] = state_json(*s);
    } else {
      report(fail(s.error()));
    }
  } else if (op == "displays") {
    Json list = Json::array();
    for (const auto& d : shell.displays()) {
      Json j = Json::object();
      j["name"] = d.name;
      j["x"] = d.x;
      j["y"] = d.y;
      j["width"] = d.width;
      j["height"] = d.height;
      j["scale"] = d.scale;
      j["primary"] = d.primary;
      list.push_back(std::move(j));
    }
    out["ok"] = true;
    out["displays"] = std::move(list);
  } else if (op == "windows") {
    out["ok"] = true;
    out["labels"] = shell.windows();
  } else if (op == "create-window") {
    report(shell.create_window(window_builder(line)));
  } else if (op == "set-size") {
    report(shell.set_size(window, static_cast<uint32_t>(num(line, "width")), static_cast<uint32_t>(num(line, "height"))));
  } else if (op == "set-position") {
    report(shell.set_position(window, static_cast<int32_t>(num(line, "x")), static_cast<int32_t>(num(line, "y"))));
  } else if (op == "show") {
    report(shell.show(window));
  } else if (op == "hide") {
    report(shell.hide(window));
  } else if (op == "focus") {
    report(shell.focus(window));
  } else if (op == "destroy") {
    report(shell.destroy(window));
  } else if (op == "close") {
    report(main_thread([&] { return hooks.close_window(window); }));
  } else if (op == "screenshot") {
    std::string path = str(line, "path");
    report(main_thread([&] { return hooks.screenshot(path); }));
  } else if (op == "dialog") {
    // Waits for the user on a thread of its own, as a command task would.
    const Json* given = get(line, "request");
    DialogRequest request = dialog_request(given ? *given : Json::object());
    Json id = value_or_null(line, "id");
    std::lock_guard lock(mutex_);
    dialogs_.emplace_back([&shell, request, id] {
      auto answer = shell.dialog(request);
      Json j = Json::object();
      j["op"] = "dialog";
      j["id"] = id;
      j["ok"] = answer.has_value();
      if (!answer) {
        j["error"] = answer.error();
      } else if (*answer) {
        j["answer"] = **answer;
      } else {
        j["answer"] = nullptr;
      }
      trace("control", std::move(j));
    });
    return;
  } else if (op == "dialog-respond") {
    std::optional<std::vector<std::string>> paths;
    if (const Json* p = get(line, "paths"); p && p->is_array()) paths = strings(line, "paths");
    report(main_thread([&] { return hooks.answer_dialog(paths); }));
  } else if (op == "open-url") {
    report(shell.open_url(str(line, "url")));
  } else if (op == "allow-asset") {
    shell.allow_asset_path(str(line, "path"), flag(line, "recursive").value_or(false));
    report(ok());
  } else if (op == "swap-at-open") {
    swapping_fs().arm(str(line, "open"), str(line, "replace"), str(line, "link"));
    report(ok());
  } else if (op == "swapped") {
    out["ok"] = true;
    out["swapped"] = swapping_fs().swapped();
  } else if (op == "post-throw") {
    shell.post([message = str(line, "message")] { throw std::runtime_error(message); });
    report(ok());
  } else if (op == "exit-request") {
    const Json* c = get(line, "code");
    std::optional<int> code;
    if (c && c->is_number_integer()) code = c->get<int>();
    shell.request_exit(code);
    report(ok());
  } else {
    report(fail(fmt::format("Unknown control op \"{}\".", op)));
  }
  trace("control", std::move(out));
}

}  // namespace

bool trace_enabled() { return trace_file().fd >= 0; }

void trace(std::string_view kind, Json fields) {
  TraceFile& file = trace_file();
  if (file.fd < 0) return;
  Json j = Json::object();
  j["trace"] = kind;
  for (auto& [k, v] : fields.items()) j[k] = std::move(v);
  std::string text = json::compact(j) + "\n";
  std::lock_guard lock(file.mutex);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::unique_ptr<ControlChannel> start_control(Shell& shell, ControlHooks hooks,
                                              std::function<Status(std::function<Status()>)> main_thread) {
  const char* mode = std::getenv("CORVANTA_SHELL_CONTROL");
  if (!mode || std::string_view(mode) != "stdin") return nullptr;
  return std::make_unique<Channel>(shell, std::move(hooks), std::move(main_thread));
}

}  // namespace corvanta::shell::webkit

#endif  // CORVANTA_FAILPOINTS

#include "shell_webkit/webkit_test_hooks.hpp"

#ifdef CORVANTA_FAILPOINTS

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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

std::string str(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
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
  if (auto f = j.find("filters"); f != j.end() && f->is_array())
    for (const auto& filter : *f) {
      std::vector<std::string> exts;
      if (auto e = filter.find("extensions"); e != filter.end() && e->is_array())
        for (const auto& x : *e)
          if (x.is_string()) exts.push_back(x.get<std::string>());
      r.filters.emplace_back(str(filter, "name"), std::move(exts));
    }
  return r;
}

WindowBuilder window_builder(const Json& j) {
  WindowConfig c;
  c.label = str(j, "label");
  c.url = str(j, "url");
  c.title = str(j, "title");
  if (auto v = j.find("width"); v != j.end() && v->is_number()) c.width = v->get<double>();
  if (auto v = j.find("height"); v != j.end() && v->is_number()) c.height = v->get<double>();
  if (auto v = j.find("visible"); v != j.end() && v->is_boolean()) c.visible = v->get<bool>();
  if (auto v = j.find("resizable"); v != j.end() && v->is_boolean()) c.resizable = v->get<bool>();
  if (!str(j, "parent").empty()) c.parent = str(j, "parent");
  WindowBuilder b = WindowBuilder::from(std::move(c));
  if (!str(j, "dataStore").empty()) b.data_store = str(j, "dataStore");
  if (auto s = j.find("initScripts"); s != j.end() && s->is_array())
    for (const auto& x : *s)
      if (x.is_string()) b.init_scripts.push_back(x.get<std::string>());
  return b;
}

int64_t num(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_number() ? it->get<int64_t>() : 0;
}

void control_line(Shell& shell, const ControlHooks& hooks,
                  const std::function<Status(std::function<Status()>)>& main_thread, const Json& line) {
  const std::string op = str(line, "op");
  const std::string window = str(line, "window");
  Json out = Json::object();
  out["op"] = op;
  if (line.contains("id")) out["id"] = line["id"];
  auto report = [&](const Status& s) {
    Json status = status_json(s);
    for (auto& [k, v] : status.items()) out[k] = v;
  };
  if (op == "eval") {
    report(shell.eval(window, str(line, "script")));
  } else if (op == "emit") {
    Json payload = line.contains("payload") ? line["payload"] : Json(nullptr);
    report(line.contains("to") ? shell.emit_to(str(line, "to"), str(line, "event"), payload)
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
    DialogRequest request = dialog_request(line.contains("request") ? line["request"] : Json::object());
    Json id = line.contains("id") ? line["id"] : Json(nullptr);
    std::thread([&shell, request, id] {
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
    }).detach();
    return;
  } else if (op == "dialog-respond") {
    std::optional<std::vector<std::string>> paths;
    if (auto p = line.find("paths"); p != line.end() && p->is_array()) {
      paths.emplace();
      for (const auto& x : *p)
        if (x.is_string()) paths->push_back(x.get<std::string>());
    }
    report(main_thread([&] { return hooks.answer_dialog(paths); }));
  } else if (op == "open-url") {
    report(shell.open_url(str(line, "url")));
  } else if (op == "allow-asset") {
    auto r = line.find("recursive");
    shell.allow_asset_path(str(line, "path"), r != line.end() && r->is_boolean() && r->get<bool>());
    report(ok());
  } else if (op == "exit-request") {
    auto c = line.find("code");
    std::optional<int> code;
    if (c != line.end() && c->is_number_integer()) code = c->get<int>();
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

void start_control(Shell& shell, ControlHooks hooks, std::function<Status(std::function<Status()>)> main_thread) {
  const char* mode = std::getenv("CORVANTA_SHELL_CONTROL");
  if (!mode || std::string_view(mode) != "stdin") return;
  std::thread([&shell, hooks = std::move(hooks), main_thread = std::move(main_thread)] {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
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
        control_line(shell, hooks, main_thread, *line);
      }
    }
  }).detach();
}

}  // namespace corvanta::shell::webkit

#endif  // CORVANTA_FAILPOINTS

// The headless shell's windows are records: the program creates, moves and changes them and each
// change prints its line; a window's page navigates as its filter or its home origin allows; a
// window goes with every window below it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text.hpp"
#include "platform/web_text.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_internal.hpp"

namespace corvanta::shell::headless {

WindowRecord* find_window(State& s, std::string_view label) {
  for (auto& w : s.windows)
    if (w.builder.config.label == label) return &w;
  return nullptr;
}

void take_focus(State& s, std::string_view label) {
  for (auto& w : s.windows) w.state.focused = w.builder.config.label == label;
}

namespace {

bool holds_centre(const Display& d, const WindowState& w) {
  int64_t cx = int64_t{w.x} + w.width / 2;
  int64_t cy = int64_t{w.y} + w.height / 2;
  return cx >= d.x && cx < int64_t{d.x} + d.width && cy >= d.y && cy < int64_t{d.y} + d.height;
}

}  // namespace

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

}  // namespace corvanta::shell::headless

namespace corvanta::shell {

using namespace headless;

namespace {

using dispatch::no_window;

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

Json window_line(std::string_view what, std::string_view label) {
  Json j = Json::object();
  j["window"] = what;
  j["label"] = label;
  return j;
}

}  // namespace

// Changes one window's record under the lock and prints its line there, so that lines come
// out in the order the changes were made.
template <class F>
Status HeadlessShell::Impl::change(std::string_view label, F&& f) {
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
Status HeadlessShell::Impl::move_or_resize(std::string_view label, std::string_view what, Json values, Set set) {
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
Status HeadlessShell::Impl::switch_flag(std::string_view label, std::string_view what, bool on, Set set) {
  return change(label, [&](State&, WindowRecord& w) {
    set(w);
    Json j = window_line(what, label);
    j["on"] = on;
    return j;
  });
}

// A close request, from the window-event op or the program: the handler decides, and a close
// it does not prevent destroys the window.
Status HeadlessShell::Impl::close_request(const std::string& label) {
  if (!shell.has_window(label)) return ok();
  WindowEvent ev = dispatch::window_event(handlers().get(), WindowEventKind::CloseRequested, label);
  if (!ev.prevent_close && shell.has_window(label)) return destroy_windows(label, true);
  return ok();
}

// The content area of a window: its inner size in logical pixels.
std::optional<native::SurfaceRect> HeadlessShell::Impl::content_of(std::string_view label) {
  auto s = state.lock_anyway();
  const WindowRecord* w = find_window(*s, label);
  if (!w) return std::nullopt;
  const double scale = w->state.scale > 0 ? w->state.scale : 1.0;
  return native::SurfaceRect{0, 0, w->state.width / scale, w->state.height / scale};
}

// Whether the window's page may go to `url`; the page address follows when it does. A window
// with a filter goes where the filter allows; any other stays on the origin of the page it was
// opened on, as the desktop shell's main frame does, and a web link it may not follow goes to
// the desktop's browser, once and as asked for. The filter runs without the lock held: it is
// the program's code.
Result<bool> HeadlessShell::Impl::navigation(std::string_view label, std::string_view url) {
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
Status HeadlessShell::Impl::destroy_windows(std::string_view label, bool deliver_now) {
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

Result<std::shared_ptr<native::SurfaceHost>> HeadlessShell::surface_host(std::string_view label) {
  auto s = TRY(impl_->state.lock(kPoisoned));
  WindowRecord* w = find_window(*s, label);
  if (!w) return fail(no_window(label));
  return std::shared_ptr<native::SurfaceHost>(w->host);
}

}  // namespace corvanta::shell

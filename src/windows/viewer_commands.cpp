// The viewer commands and the display listing: audience viewers opened, re-routed, moved,
// focused, hidden, listed and closed through the shell, by the rules of viewer_rules and
// displays.

#include <vector>

#include "windows/displays.hpp"
#include "windows/viewer_rules.hpp"
#include "windows/viewer_scripts.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::windows {

namespace {

using command::Call;
using command::Kind;
using viewer::NativeViewerRequest;
using viewer::WindowStep;

Status run_step(shell::Shell& shell, std::string_view label, const WindowStep& step) {
  switch (step.kind) {
    case WindowStep::Kind::LeaveFullscreen: return shell.set_fullscreen(label, false);
    case WindowStep::Kind::Move: return shell.set_position(label, step.x, step.y);
    case WindowStep::Kind::Resize: return shell.set_size(label, step.w, step.h);
    case WindowStep::Kind::Decorations: return shell.set_decorations(label, step.on);
    case WindowStep::Kind::Resizable: return shell.set_resizable(label, step.on);
    case WindowStep::Kind::AlwaysOnTop: return shell.set_always_on_top(label, step.on);
    case WindowStep::Kind::EnterFullscreen: return shell.set_fullscreen(label, true);
  }
  return ok();
}

Status apply_request(shell::Shell& shell, std::string_view label, const NativeViewerRequest& request) {
  return viewer::apply_window_request(request, [&](const WindowStep& s) { return run_step(shell, label, s); });
}

Status apply_audio_role(shell::Shell& shell, std::string_view label, const NativeViewerRequest& request) {
  return shell.eval(label, viewer::audio_role_script(viewer::audio_role(label, request),
                                                     viewer::connection_name(label, request)));
}

// What the shell can tell about the window; what it cannot stays empty and gets its fallback.
Json info(shell::Shell& shell, const std::string& label) {
  viewer::ViewerFacts facts;
  facts.label = label;
  if (auto state = shell.window_state(label)) {
    if (!state->url.empty()) facts.url = state->url;
    facts.visible = state->visible;
    facts.focused = state->focused;
    facts.fullscreen = state->fullscreen;
    facts.left = state->x;
    facts.top = state->y;
    facts.width = state->outer_width;
    facts.height = state->outer_height;
  }
  return viewer::viewer_info(facts);
}

Status require_open(shell::Shell& shell, const std::string& label) {
  if (!shell.has_window(label)) return fail(viewer::not_open_message(label));
  return ok();
}

// Gives the focus back to `caller` without the viewer covering it: on the caller's own display
// the viewer drops always-on-top and full screen first.
Status keep_caller_focus(shell::Shell& shell, const std::string& label, const std::string& caller) {
  auto viewer_display = TRY(shell.window_display(label));
  auto caller_display = TRY(shell.window_display(caller));
  const bool fullscreen = TRY(shell.window_state(label)).fullscreen;
  for (const WindowStep& s : viewer::keep_focus_steps(viewer_display, caller_display, fullscreen))
    TRY(run_step(shell, label, s));
  return shell.focus(caller);
}

Result<Json> open_viewer(AppHandle& app, const Services& services, const std::string& caller,
                         NativeViewerRequest request) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(request.label));
  const std::string route = TRY(viewer::safe_internal_route(request.route));
  const bool existed = shell.has_window(label);
  if (viewer::uses_saved_placement(request, existed)) {
    const std::vector<shell::Display> displays = shell.displays();
    if (auto rect = window_geometry::saved_for(app, label, displays))
      request = viewer::with_placement(std::move(request), *rect);
  }
  if (shell.has_window(label)) {
    TRY(steps::route_existing_viewer(shell, label, route));
    TRY(apply_audio_role(shell, label, request));
  } else {
    shell::WindowConfig config;
    config.label = label;
    config.url = std::string(viewer::kEntryPage);
    shell::WindowBuilder builder = TRY(services.configure(app, shell::WindowBuilder::from(std::move(config))));
    viewer::configure_new_viewer(builder, label, route, request);
    TRY(shell.create_window(builder));
    (void)shell.emit(viewer::kWindowsChangedEvent, viewer::windows_changed_payload(label, true));
  }
  if (!(existed && request.preserve_placement.value_or(false))) TRY(apply_request(shell, label, request));
  TRY(steps::restore(shell, label));
  TRY(shell.show(label));
  if (request.keep_producer_focus.value_or(false)) {
    TRY(keep_caller_focus(shell, label, caller));
  } else {
    TRY(shell.focus(label));
  }
  return info(shell, label);
}

Result<Json> apply_viewer(AppHandle& app, const NativeViewerRequest& request) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(request.label));
  const std::string route = TRY(viewer::safe_internal_route(request.route));
  TRY(require_open(shell, label));
  TRY(steps::route_existing_viewer(shell, label, route));
  TRY(apply_audio_role(shell, label, request));
  if (!request.preserve_placement.value_or(false)) TRY(apply_request(shell, label, request));
  TRY(shell.show(label));
  return info(shell, label);
}

Result<Json> move_viewer(AppHandle& app, const NativeViewerRequest& request) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(request.label));
  TRY(require_open(shell, label));
  TRY(apply_request(shell, label, request));
  return info(shell, label);
}

Result<Json> focus_viewer(AppHandle& app, const std::string& text) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(text));
  TRY(require_open(shell, label));
  TRY(steps::restore(shell, label));
  TRY(shell.show(label));
  TRY(shell.focus(label));
  return command::nothing();
}

// Escape in a viewer: the producer comes forward, and a viewer covering the producer's display
// steps out of the way (hidden, still open).
Result<Json> return_to_producer(AppHandle& app, const std::string& caller) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(caller));
  const std::string main = "main";
  if (!shell.has_window(main)) return fail(std::string(viewer::kProducerUnavailable));
  TRY(steps::restore(shell, main));
  TRY(shell.show(main));
  auto viewer_display = TRY(shell.window_display(label));
  auto main_display = TRY(shell.window_display(main));
  if (viewer::same_display(viewer_display, main_display)) TRY(shell.hide(label));
  TRY(shell.focus(main));
  return command::nothing();
}

Result<Json> close_viewer(AppHandle& app, const std::string& text) {
  auto& shell = app.shell();
  const std::string label = TRY(viewer::safe_viewer_label(text));
  if (shell.has_window(label)) TRY(shell.request_close(label));
  return command::nothing();
}

Result<Json> close_all_viewers(AppHandle& app) {
  auto& shell = app.shell();
  for (const std::string& label : shell.windows())
    if (viewer::is_viewer_label(label)) (void)shell.request_close(label);
  return command::nothing();
}

Result<Json> list_viewers(AppHandle& app) {
  auto& shell = app.shell();
  Json list = Json::array();
  for (const std::string& label : shell.windows())
    if (viewer::is_viewer_label(label)) list.push_back(info(shell, label));
  return list;
}

Result<Json> list_displays(AppHandle& app) {
  const std::vector<shell::Display> connected = app.shell().displays();
  std::vector<displays::DisplayRecord> records;
  records.reserve(connected.size());
  for (const auto& d : connected) records.push_back(displays::record_of(d));
  return displays::to_json(displays::describe(records, displays::main_display(connected)));
}

}  // namespace

namespace steps {

Status restore(shell::Shell& shell, std::string_view label) {
  if (TRY(shell.window_state(label)).minimized) TRY(shell.unminimize(label));
  return ok();
}

Status route_existing_viewer(shell::Shell& shell, std::string_view label, std::string_view route) {
  return shell.eval(label, viewer::reroute_script(route));
}

}  // namespace steps

void register_viewer_commands(command::Catalogue& catalogue, const Services& services) {
  catalogue.add("native_open_viewer", Kind::Async, [services](Call& call) -> Result<Json> {
    auto request = TRY(call.arg<NativeViewerRequest>("request"));
    return open_viewer(call.app(), services, call.window(), std::move(request));
  });
  catalogue.add("native_apply_viewer", Kind::Sync, [](Call& call) -> Result<Json> {
    return apply_viewer(call.app(), TRY(call.arg<NativeViewerRequest>("request")));
  });
  catalogue.add("native_move_viewer", Kind::Sync, [](Call& call) -> Result<Json> {
    return move_viewer(call.app(), TRY(call.arg<NativeViewerRequest>("request")));
  });
  catalogue.add("native_focus_viewer", Kind::Sync, [](Call& call) -> Result<Json> {
    return focus_viewer(call.app(), TRY(call.arg<std::string>("label")));
  });
  catalogue.add("native_return_to_producer", Kind::Sync,
                [](Call& call) -> Result<Json> { return return_to_producer(call.app(), call.window()); });
  catalogue.add("native_close_viewer", Kind::Sync, [](Call& call) -> Result<Json> {
    return close_viewer(call.app(), TRY(call.arg<std::string>("label")));
  });
  catalogue.add("native_close_all_viewers", Kind::Sync,
                [](Call& call) -> Result<Json> { return close_all_viewers(call.app()); });
  catalogue.add("native_list_viewers", Kind::Sync, [](Call& call) -> Result<Json> { return list_viewers(call.app()); });
  catalogue.add("native_list_displays", Kind::Sync,
                [](Call& call) -> Result<Json> { return list_displays(call.app()); });
}

}  // namespace corvanta::windows

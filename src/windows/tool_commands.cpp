// The producer's tool windows, the close of the hopper, bringing the producer forward, the
// external-link opener and the producer close, through the shell.

#include <future>
#include <vector>

#include "platform/async.hpp"
#include "windows/tool_windows.hpp"
#include "windows/viewer_rules.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::windows {

namespace {

using command::Call;
using command::Kind;
using tool_windows::Step;
using tool_windows::ToolWindow;

Status run_step(AppHandle& app, std::string_view label, Step step) {
  auto& shell = app.shell();
  switch (step) {
    case Step::Show: return shell.show(label);
    case Step::Unminimize: return shell.unminimize(label);
    case Step::Maximize: return shell.set_maximized(label, true);
    case Step::Focus: return shell.focus(label);
    case Step::SavedPlacement: {
      const std::vector<shell::Display> displays = shell.displays();
      auto rect = window_geometry::saved_for(app, label, displays);
      if (!rect) return ok();
      TRY(shell.set_position(label, rect->x, rect->y));
      return shell.set_size(label, rect->w, rect->h);
    }
  }
  return ok();
}

Status run_steps(AppHandle& app, std::string_view label, const std::vector<Step>& steps) {
  for (Step s : steps) TRY(run_step(app, label, s));
  return ok();
}

// Opens the window on `route`, or brings the open one forward (re-routed when `reroute`).
Result<Json> open_tool(AppHandle& app, const Services& services, const ToolWindow& window, std::string_view route,
                       bool reroute) {
  auto& shell = app.shell();
  if (shell.has_window(window.label)) {
    if (reroute) TRY(steps::route_existing_viewer(shell, window.label, route));
    TRY(run_steps(app, window.label, window.bring_forward));
    return command::nothing();
  }
  shell::WindowBuilder builder = TRY(services.configure(app, tool_windows::new_builder(window)));
  tool_windows::configure_new_tool_window(builder, window, route);
  TRY(shell.create_window(builder));
  TRY(run_steps(app, window.label, window.after_creation));
  return command::nothing();
}

Result<Json> open_routed(Call& call, const Services& services, tool_windows::Opener opener) {
  const std::string route = TRY(call.arg<std::string>("route"));
  const tool_windows::RoutedOpen open = TRY(tool_windows::routed_window(opener, route));
  return open_tool(call.app(), services, *open.window, open.route, true);
}

Result<Json> close_hopper(AppHandle& app) {
  auto& shell = app.shell();
  if (shell.has_window(tool_windows::kHopperLabel)) TRY(shell.request_close(tool_windows::kHopperLabel));
  return command::nothing();
}

// `main`, or else the first window that can stand in for it: not a viewer and not one of the
// two live windows, which show the audience's side.
Result<Json> focus_producer(AppHandle& app) {
  auto& shell = app.shell();
  std::optional<std::string> target;
  if (shell.has_window(producer_close::kProducerLabel)) {
    target = std::string(producer_close::kProducerLabel);
  } else {
    for (const std::string& label : shell.windows()) {
      if (label.starts_with(viewer::kLabelPrefix) || label == tool_windows::kLiveStudioLabel ||
          label == tool_windows::kLivePreviewLabel)
        continue;
      target = label;
      break;
    }
  }
  if (!target) return fail(std::string(tool_windows::kProducerUnavailable));
  TRY(shell.unminimize(*target));
  TRY(shell.show(*target));
  TRY(shell.focus(*target));
  return command::nothing();
}

// Answered on the main thread as soon as the opener runs: the shell starts it and never waits for
// it to end, so a slow opener holds no other command of any window.
Result<Json> open_external(AppHandle& app, const std::string& url) {
  const std::string link = TRY(tool_windows::external_link(url));
  TRY(app.shell().open_external(link));
  return command::nothing();
}

// The store's close on the blocking pool, waited for here: a long final flush then holds one
// blocking thread, never the main thread.
Status close_store_on_pool(AppHandle& app, const Services& services) {
  try {
    std::future<Status> closed = async::Runtime::get().blocking([&app, &services] { return services.close_store(app); });
    return closed.get();
  } catch (const std::exception& e) {
    return fail(std::string("The store close task failed: ") + e.what());
  }
}

}  // namespace

producer_close::Steps close_steps(AppHandle& app, const Services& services) {
  producer_close::Steps s;
  s.close_store = [&app, &services] { return services.close_store(app); };
  s.stop_local_wifi = [&app, &services] { services.stop_local_wifi(app); };
  s.open_windows = [&app] { return app.shell().windows(); };
  s.destroy = [&app](std::string_view label) { return app.shell().destroy(label); };
  return s;
}

void register_tool_commands(command::Catalogue& catalogue, const Services& services) {
  using tool_windows::Opener;
  catalogue.add("native_open_live_studio", Kind::Async, [services](Call& call) -> Result<Json> {
    return open_tool(call.app(), services, tool_windows::tool_window(tool_windows::Kind::LiveStudio),
                     tool_windows::kLiveStudioRoute, false);
  });
  catalogue.add("native_open_live_preview", Kind::Async,
                [services](Call& call) { return open_routed(call, services, Opener::LivePreview); });
  catalogue.add("native_open_score_editor", Kind::Async,
                [services](Call& call) { return open_routed(call, services, Opener::Scoreboard); });
  catalogue.add("native_open_hopper", Kind::Async,
                [services](Call& call) { return open_routed(call, services, Opener::Hopper); });
  catalogue.add("native_close_hopper", Kind::Sync, [](Call& call) -> Result<Json> { return close_hopper(call.app()); });
  catalogue.add("native_focus_producer", Kind::Sync,
                [](Call& call) -> Result<Json> { return focus_producer(call.app()); });
  catalogue.add("native_open_external", Kind::Sync, [](Call& call) -> Result<Json> {
    return open_external(call.app(), TRY(call.arg<std::string>("url")));
  });
  catalogue.add("native_finish_producer_close", Kind::Async, [services](Call& call) -> Result<Json> {
    const bool close_viewers = TRY(call.arg<bool>("closeViewers"));
    AppHandle& app = call.app();
    producer_close::Steps s = close_steps(app, services);
    s.close_store = [&app, &services] { return close_store_on_pool(app, services); };
    TRY(producer_close::finish(call.window(), close_viewers, s));
    return command::nothing();
  });
}

void register_commands(command::Catalogue& catalogue, Services services) {
  register_viewer_commands(catalogue, services);
  register_tool_commands(catalogue, services);
  register_output_commands(catalogue, services);
  register_karaoke_commands(catalogue, services);
}

}  // namespace corvanta::windows

#include "app/events.hpp"

#include <algorithm>
#include <atomic>

#include "app/window_config.hpp"
#include "games/native_bridge.hpp"
#include "lan/local_wifi.hpp"
#include "local_store/local_store.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/url.hpp"
#include "recovery/storage_recovery.hpp"
#include "windows/displays.hpp"
#include "windows/producer_close.hpp"
#include "windows/viewer_rules.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::app {

namespace {

// The store has closed for an exit: the next exit request may pass. Never cleared.
std::atomic<bool> EXIT_READY{false};
// An exit is held and its store close has started; at most one such close runs at a time.
std::atomic<bool> EXIT_PENDING{false};

bool is_viewer(std::string_view label) { return viewer::is_viewer_label(label); }

bool any_viewer_open(shell::Shell& shell) {
  auto labels = shell.windows();
  return std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return is_viewer(l); });
}

void bring_forward(shell::Shell& shell, std::string_view label) {
  // Each step may fail on its own (a window being destroyed); the others still run.
  (void)shell.unminimize(label);
  (void)shell.show(label);
  (void)shell.focus(label);
}

// Remembers where a viewer or the hopper tool sits, so it reopens there. Any failure skips it.
void save_placement(AppHandle& app, const std::string& label) {
  if (!displays::has_placement_file(label)) return;
  auto state = app.shell().window_state(label);
  if (!state) return;
  const auto rect = displays::placement_to_save(*state);
  if (!rect) return;
  auto dir = window_geometry::folder(app);
  if (!dir || !fs::make_dirs(*dir)) return;
  (void)window_geometry::save(app, label, *rect);
}

void on_close_requested(AppHandle& app, shell::WindowEvent& event) {
  event.prevent_close = true;
  auto& shell = app.shell();
  const bool viewer_open = any_viewer_open(shell);
  auto state = shell.window_state("main");
  const bool on_producer_page = state && page_path(state->url) == "/producer";
  if (viewer_open || on_producer_page) {
    // The web application decides and answers with native_finish_producer_close.
    (void)shell.emit("kvx-producer-close-request", Json(viewer_open));
    return;
  }
  async::Runtime::get().spawn_blocking([&app] { close_producer_task(app); });
}

}  // namespace

std::string page_path(std::string_view url) {
  std::string_view path = url::after_authority(url);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

void on_window_event(AppHandle& app, shell::WindowEvent& event) {
  auto& shell = app.shell();
  switch (event.kind) {
    case shell::WindowEventKind::Moved:
    case shell::WindowEventKind::Resized:
      if (!shell.has_window(event.label)) return;
      save_placement(app, event.label);
      if (event.label == "main" && shell.has_window("karafun-remote"))
        (void)shell.emit("kvx-karaoke-layout", Json(nullptr));
      return;
    case shell::WindowEventKind::Destroyed:
      (void)capture::native::call_unit(Json{{"action", "closed"}, {"label", event.label}});
      if (is_viewer(event.label)) (void)shell.emit("kvx-viewer-windows-changed", Json::array({event.label, false}));
      return;
    case shell::WindowEventKind::CloseRequested:
      if (event.label == "main") on_close_requested(app, event);
      return;
    default:
      return;
  }
}

void close_producer_task(AppHandle& app) {
  // The same close as the page's own, without the viewers. A store that did not close keeps every
  // window open (the health event already told the page); past it, nothing stops the close, and
  // the karaoke panel, a child of main, goes with it.
  (void)producer_close::finish(producer_close::kProducerLabel, false, windows::close_steps(app, window_services()));
}

void on_run_event(AppHandle& app, shell::ExitRequest& request) {
  if (EXIT_READY.load()) return;
  // A restart waits for the store like any exit: letting it pass would lose deferred live-show
  // changes, and the new instance would meet this one's instance lock.
  request.prevent = true;
  if (EXIT_PENDING.exchange(true)) return;
  const std::optional<int> code = request.code;
  async::Runtime::get().spawn_blocking([&app, code] { exit_after_store_close(app, code); });
}

void exit_after_store_close(AppHandle& app, std::optional<int> code) {
  auto& shell = app.shell();
  if (local_store::close(app)) {
    EXIT_READY.store(true);
    shell.request_exit(code.value_or(0));
    return;
  }
  // The exit is dropped: the program keeps running with its windows, and a later exit starts over.
  EXIT_PENDING.store(false);
  if (shell.has_window("main")) {
    (void)shell.show("main");
    (void)shell.focus("main");
  }
}

void on_second_instance(AppHandle& app, const std::vector<shell::WindowConfig>& windows) {
  auto& shell = app.shell();
  if (shell.has_window("main")) {
    bring_forward(shell, "main");
    return;
  }
  if (!local_store::reopen(app)) return;
  auto def = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.label == "main"; });
  if (def == windows.end()) return;
  auto builder = storage_recovery::configure(app, shell::WindowBuilder::from(*def));
  if (!builder) return;
  if (!shell.create_window(*builder)) return;
  bring_forward(shell, "main");
}

}  // namespace corvanta::app

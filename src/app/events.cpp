#include "app/events.hpp"

#include <algorithm>

namespace corvanta::app {

namespace {

void bring_forward(shell::Shell& shell, std::string_view label) {
  // Each step may fail on its own (a window being destroyed); the others still run.
  (void)shell.unminimize(label);
  (void)shell.show(label);
  (void)shell.focus(label);
}

}  // namespace

void on_window_event(AppHandle&, shell::WindowEvent&) {
  // No window needs handling beyond the shell's own until placement, the held producer close and
  // the capture layer's clean-up are wired in.
}

void on_run_event(AppHandle&, shell::ExitRequest&) {
  // Nothing holds the exit yet: no store is open that must close first.
}

void on_second_instance(AppHandle& app, const std::vector<shell::WindowConfig>& windows) {
  auto& shell = app.shell();
  if (shell.has_window("main")) {
    bring_forward(shell, "main");
    return;
  }
  auto def = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.label == "main"; });
  if (def == windows.end()) return;
  if (!shell.create_window(shell::WindowBuilder::from(*def))) return;
  bring_forward(shell, "main");
}

}  // namespace corvanta::app

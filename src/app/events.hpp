#pragma once
// Window events, run events and the second launch.

#include <vector>

#include "platform/app_handle.hpp"
#include "platform/shell.hpp"

namespace corvanta::app {

void on_window_event(AppHandle& app, shell::WindowEvent& event);
void on_run_event(AppHandle& app, shell::ExitRequest& request);
// Brings `main` forward, or rebuilds it from this callback's own copy of the window definitions.
void on_second_instance(AppHandle& app, const std::vector<shell::WindowConfig>& windows);

}  // namespace corvanta::app

#pragma once
// Setup: the one-time step the shell runs on the main thread when its event loop is ready.

#include <vector>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/shell.hpp"

namespace corvanta::app {

// Creates the producer window from its definition. A failure ends the process with its message.
Status setup_app(AppHandle& app, const std::vector<shell::WindowConfig>& windows);

}  // namespace corvanta::app

#pragma once
// The recovery configuration every window the program creates passes through: without a recovery
// selection a window is built as configured; in the flat and split phases it gets the
// recovery-mode script and the selection's isolated web data store; while a selection is still
// preparing or prepared, no new window may open.

#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"
#include "windows/window_commands.hpp"

namespace corvanta::app {

Result<shell::WindowBuilder> configure_window(AppHandle& app, shell::WindowBuilder builder);

// "window.__KVX_STORAGE_RECOVERY_MODE__=" + the phase as a JSON string + ";"
std::string recovery_mode_script(std::string_view phase);

// What the window commands and the producer close use of the layers around them: this
// configuration, the store's close and the stop of Local Wi-Fi. Lives as long as the process.
const windows::Services& window_services();

}  // namespace corvanta::app

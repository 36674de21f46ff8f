#pragma once
// What the window commands and the producer close use of the layers around them: the recovery
// configuration every new window passes through, the store's close and the stop of Local Wi-Fi.

#include "shell/app_handle.hpp"
#include "windows/window_commands.hpp"

namespace corvanta::app {

// Lives as long as the process.
const windows::Services& window_services();

}  // namespace corvanta::app

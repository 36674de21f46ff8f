#pragma once
// The four commands of the desktop transfer: native_transfer_prepare (asynchronous) and the
// bridge's native_transfer_connect, native_transfer_status and native_transfer_disconnect
// (synchronous, on the main thread).

#include "shell/command.hpp"
#include "transfer/desktop_transfer_prepare.hpp"

namespace corvanta::desktop_transfer {

// `assets` is the program's exact lookup of its built-in assets.
void register_commands(command::Catalogue& catalogue, BuiltinAssets assets);

}  // namespace corvanta::desktop_transfer

#pragma once
// The command router: the single handler the shell calls for every named command of the web
// application. It matches the name exactly against the catalogue, runs the handler at once on the
// main thread (sync and router-answered commands) or as a task of the async runtime (async
// commands, whose argument faults are therefore reported by the task; a command that blocks starts
// on the runtime's blocking pool), and answers the promise:
// a success as JSON, a failure as its message text.

#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace corvanta::app {

// True when the name is routed (answered now or by its task); false hands the call back to the
// shell, which rejects it as not found.
bool invoke_router(AppHandle& app, const command::Catalogue& catalogue, shell::Invocation invocation);

// The six commands the router answers itself.
void register_router_commands(command::Catalogue& catalogue);

}  // namespace corvanta::app

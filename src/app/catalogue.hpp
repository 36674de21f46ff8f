#pragma once
// The command catalogue: every subsystem registers the commands it serves here, and the result is
// held to the command table (app/command_table) before it is handed back.

#include "shell/command.hpp"

namespace corvanta::app {
command::Catalogue build_catalogue();
}

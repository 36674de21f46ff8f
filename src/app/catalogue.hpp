#pragma once
// The command catalogue: every subsystem registers the commands it serves here.

#include "shell/command.hpp"

namespace corvanta::app {
command::Catalogue build_catalogue();
}

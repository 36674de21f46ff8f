#pragma once
// The command catalogue: every subsystem registers the commands it serves here.

#include "platform/command.hpp"

namespace corvanta::app {
command::Catalogue build_catalogue();
}

#pragma once
// The producer's commands for a native game application: choose its desktop entry, launch it,
// list the windows that may be picked, bring one forward, ask the game to quit, and ask for a
// permission. Only the producer window may call them; each runs as one task off the main thread.
// Registering them also registers the running-game commands (capture, and fixed sentences).

#include "shell/command.hpp"

namespace corvanta::mac_local_games {
void register_commands(command::Catalogue& catalogue);
}

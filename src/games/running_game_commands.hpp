#pragma once
// The running-game commands that need Windows controls and the virtual game display commands:
// on this computer each reads its arguments, checks the calling window and answers one fixed
// sentence (the display status answers a fixed record). None keeps state or sends an event.

#include "shell/command.hpp"

namespace corvanta::running_game_windows {
void register_commands(command::Catalogue& catalogue);
}

#pragma once
// The running-game commands that need Windows controls and the virtual game display commands:
// on this computer each reads its arguments, checks the calling window and answers one fixed
// sentence (the display status answers a fixed record). None keeps state or sends an event.

#include "shell/command.hpp"

namespace corvanta::running_game_windows {

// Every running-game call that needs Windows controls answers this on this computer.
inline constexpr const char* kWindowsOnly =
    "Connecting a running game's Windows controls requires Corvanta for Windows.";

void register_commands(command::Catalogue& catalogue);
}

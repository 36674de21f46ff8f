#pragma once
// The commands that show a native game's captured audience window to the room: choose and forget
// the audience window, publish it, choose the viewer windows and the show it is for, ask a viewer
// what it shows and whether every viewer shows it. Each turns its arguments into one capture
// request; the capture layer holds all state.

#include "shell/command.hpp"

namespace corvanta::running_game_windows {
void register_capture_commands(command::Catalogue& catalogue);
}

#pragma once
// The local web game commands: local_game_choose, local_game_list and local_game_open.

#include "shell/command.hpp"

namespace corvanta::local_games {
void register_commands(command::Catalogue& catalogue);
}

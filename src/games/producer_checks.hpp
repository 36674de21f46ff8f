#pragma once
// Game control and captured game windows act on the show computer, so only the producer window may
// drive them; every other window is told which one to use.

#include <string_view>

#include "platform/result.hpp"

namespace corvanta::mac_local_games {
Status producer(std::string_view label);
}

namespace corvanta::running_game_windows {
Status producer(std::string_view label);
}

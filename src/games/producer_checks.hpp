#pragma once
// Which windows may drive game control and captured game windows. They act on the show computer,
// so nearly all of them serve the producer window only; every other window is told which one to
// use. Each rule is the one its command's handler applies, and is registered beside it
// (command::CallerRule), so a window without a command channel hears the same sentence.

#include <string_view>

#include "platform/result.hpp"

namespace corvanta::mac_local_games {
Status producer(std::string_view label);
}

namespace corvanta::running_game_windows {
Status producer(std::string_view label);
// Choosing and forgetting a game's audience window: the producer window.
Status selects_audience(std::string_view label);
Status forgets_audience(std::string_view label);
// Placing the picture: the producer window or a viewer window.
Status views(std::string_view label);
// Asking what to show: a viewer window.
Status reads_output(std::string_view label);
}  // namespace corvanta::running_game_windows

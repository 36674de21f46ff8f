#include "games/producer_checks.hpp"

namespace corvanta::mac_local_games {
Status producer(std::string_view label) {
  if (label != "main") return fail("Open the Local Game controls on the show computer.");
  return ok();
}
}  // namespace corvanta::mac_local_games

namespace corvanta::running_game_windows {
Status producer(std::string_view label) {
  if (label != "main") return fail("Open the running game from the show computer.");
  return ok();
}
}  // namespace corvanta::running_game_windows

/*
 * Decides from a window's label alone whether it may make a call, and words the refusal for the
 * action it tried. The rules are plain functions of the label with no state, so a handler and its
 * registration can share one.
 */
#include "games/producer_checks.hpp"

namespace corvanta::mac_local_games {
Status producer(std::string_view label) {
  if (label != "main") return fail("Open the Local Game controls on the show computer.");
  return ok();
}
}  // namespace corvanta::mac_local_games

namespace corvanta::running_game_windows {

namespace {
// Matches by prefix and case: "viewer-2" passes, while "viewer" and "Viewer-2" do not.
bool is_viewer(std::string_view label) { return label.starts_with("viewer-"); }
}  // namespace

Status producer(std::string_view label) {
  if (label != "main") return fail("Open the running game from the show computer.");
  return ok();
}

Status selects_audience(std::string_view label) {
  if (label != "main") return fail("Choose the audience window in Producer.");
  return ok();
}

Status forgets_audience(std::string_view label) {
  if (label != "main") return fail("Disconnect the game in Producer.");
  return ok();
}

Status views(std::string_view label) {
  if (label != "main" && !is_viewer(label)) return fail("Open the show's local Corva Viewer.");
  return ok();
}

Status reads_output(std::string_view label) {
  // The producer window is refused here too, unlike in views.
  if (!is_viewer(label)) return fail("Open the Corva Viewer.");
  return ok();
}

}  // namespace corvanta::running_game_windows

// The six commands answered by the router itself: the local-game capability and permission
// queries, two running-game commands, and the switch of the local playback test.

#include "app/router.hpp"
#include "games/native_bridge.hpp"
#include "games/producer_checks.hpp"
#include "games/running_game_commands.hpp"
#include "media/playback_gate.hpp"
#include "platform/fs.hpp"

namespace corvanta::app {

namespace {

using command::Call;
using command::Kind;

constexpr const char* kCannotSavePlayback = "Cannot save playback mode";
constexpr const char* kCannotResumeTransfers = "Cannot resume cloud media transfers";
// The marker's exact bytes: no line end.
constexpr std::string_view kPlaybackMarker = "local-playback-test-v1";

Result<Json> capabilities(Call&) {
  Json value = TRY(mac_local_games::system_value("capabilities", Json::object()));
  auto record = TRY(json::RecordReader::open(value, "Capabilities", {"connect"}));
  bool connect = TRY(record.required<bool>("connect"));
  return Json{{"connect", connect}};
}

Result<Json> permissions(Call& call) {
  TRY(mac_local_games::producer(call.window()));
  return TRY(mac_local_games::system<mac_local_games::Permissions>("permissions", Json::object())).to_json();
}

Result<Json> open_privacy(Call& call) {
  const std::string permission = TRY(call.arg<std::string>("permission"));
  TRY(mac_local_games::producer(call.window()));
  TRY(mac_local_games::system<mac_local_games::Nothing>("settings", Json{{"permission", permission}}));
  return command::nothing();
}

Result<Json> running_game_disconnect(Call& call) {
  TRY(call.arg<std::string>("gameId"));
  TRY(running_game_windows::producer(call.window()));
  return fail(running_game_windows::kWindowsOnly);
}

Result<Json> running_game_clear_show(Call& call) {
  const std::string session = TRY(call.arg<std::string>("sessionId"));
  TRY(running_game_windows::producer(call.window()));
  TRY(capture::native::call_unit(Json{{"action", "clearShow"}, {"session", session}}));
  return command::nothing();
}

// The gate's lock is held from the check until the marker is written or removed, so a transfer
// cannot begin between the two.
Result<Json> playback_set(Call& call) {
  const bool active = TRY(call.arg<bool>("active"));
  const std::string marker = TRY(media::playback_marker(call.app()));
  auto gate = TRY(playback_gate::TRANSFERS.lock(playback_gate::kUnavailable));
  if (active) {
    if (gate->running > 0)
      return fail("Wait for current media transfers to finish before starting local playback testing");
    if (!fs::make_dirs(fs::parent_dir(marker))) return fail(kCannotSavePlayback);
    if (!fs::atomic_replace(marker, kPlaybackMarker)) return fail(kCannotSavePlayback);
  } else {
    // A marker that is not there counts as removed.
    auto present = fs::lstat(marker);
    if (!present) return fail(kCannotResumeTransfers);
    if (present->exists && !fs::unlink(marker)) return fail(kCannotResumeTransfers);
  }
  return command::nothing();
}

}  // namespace

void register_router_commands(command::Catalogue& catalogue) {
  catalogue.add("mac_local_capabilities", Kind::Router, capabilities);
  catalogue.add("mac_local_permissions", Kind::Router, permissions, mac_local_games::producer);
  catalogue.add("mac_local_open_privacy", Kind::Router, open_privacy, mac_local_games::producer);
  catalogue.add("running_game_disconnect", Kind::Router, running_game_disconnect, running_game_windows::producer);
  catalogue.add("running_game_clear_show", Kind::Router, running_game_clear_show, running_game_windows::producer);
  catalogue.add("native_playback_set", Kind::Router, playback_set);
}

}  // namespace corvanta::app

#include "games/running_game_capture.hpp"

#include "games/native_bridge.hpp"
#include "games/producer_checks.hpp"
#include "games/running_game_records.hpp"
#include "platform/uuid.hpp"

namespace corvanta::running_game_windows {

namespace {

using command::Call;
using command::Kind;

bool is_viewer(std::string_view label) { return label.starts_with("viewer-"); }

Result<Json> select_audience(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const std::string control_id = TRY(call.arg<std::string>("controlId"));
  const std::string window_id = TRY(call.arg<std::string>("windowId"));
  if (call.window() != "main") return fail("Choose the audience window in Producer.");
  if (!uuid::parse(game)) return fail("Invalid local game.");
  const auto control = TRY(mac_local_games::validate_window(control_id));
  const auto audience = TRY(mac_local_games::validate_window(window_id));
  // Only the audience window is captured; the control window proves they belong to one game.
  if (control.pid != audience.pid || control.window_id == audience.window_id)
    return fail("Choose the game's separate audience window.");
  TRY(capture::native::call_unit(Json{{"action", "select"},
                                      {"game", game},
                                      {"pid", audience.pid},
                                      {"source", audience.window_id},
                                      {"identity", audience.id}}));
  return command::nothing();
}

Result<Json> forget_audience(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  if (call.window() != "main") return fail("Disconnect the game in Producer.");
  TRY(capture::native::call_unit(Json{{"action", "forget"}, {"game", game}}));
  return command::nothing();
}

Result<Json> publish(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const bool live = TRY(call.arg<bool>("live"));
  TRY(producer(call.window()));
  TRY(capture::native::call_unit(Json{{"action", "publish"}, {"game", game}, {"live", live}}));
  return command::nothing();
}

Result<Json> target(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const auto labels = TRY(call.arg<std::vector<std::string>>("labels"));
  const std::string session = TRY(call.arg<std::string>("sessionId"));
  TRY(producer(call.window()));
  bool usable = !labels.empty() && !session.empty();
  for (const auto& label : labels) usable = usable && is_viewer(label);
  if (!usable) return fail("Select an enabled Corva Viewer output.");
  Json list = Json::array();
  for (const auto& label : labels) list.push_back(label);
  TRY(capture::native::call_unit(Json{{"action", "target"}, {"game", game}, {"labels", list}, {"session", session}}));
  TRY(call.app().shell().emit("corva-running-output", Json(nullptr)));
  return command::nothing();
}

Result<Json> ready(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const bool established = TRY(call.opt<bool>("established")).value_or(false);
  TRY(producer(call.window()));
  const Json result =
      TRY(capture::native::call(nullptr, Json{{"action", "ready"}, {"game", game}, {"established", established}}));
  return Json(result.is_boolean() && result.get<bool>());
}

// Runs off the main thread: its request waits until the main thread has run it.
Result<Json> output(Call& call) {
  if (!is_viewer(call.window())) return fail("Open the Corva Viewer.");
  const Json result = TRY(capture::native::call(nullptr, Json{{"action", "output"}, {"label", call.window()}}));
  if (result.is_null()) return command::nothing();
  const Json* game = json::member(result, "game");
  if (!game || !game->is_string()) return fail("Unknown game output.");
  const Json* session = json::member(result, "session");
  if (!session || !session->is_string()) return fail("Unknown show.");
  return AudienceOutput{game->get<std::string>(), session->get<std::string>()}.to_json();
}

}  // namespace

void register_capture_commands(command::Catalogue& catalogue) {
  catalogue.add("mac_local_select_audience", Kind::Sync, select_audience);
  catalogue.add("mac_local_forget_audience", Kind::Sync, forget_audience);
  catalogue.add("running_game_publish", Kind::Sync, publish);
  catalogue.add("running_game_target", Kind::Sync, target);
  catalogue.add("running_game_ready", Kind::Sync, ready);
  catalogue.add("running_game_output", Kind::Async, output);
}

}  // namespace corvanta::running_game_windows

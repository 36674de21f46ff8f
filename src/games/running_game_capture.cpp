/*
 * Checks page input and turns it into capture requests, keeping nothing between calls. Selecting
 * an audience window ties a game id to a native window; view, publish, target and ready then refer
 * to that game by its id. Target also sends an event, and a viewer learns its game and session
 * through output, which looks them up by the viewer's own window label. Handlers that only need
 * success use call_unit, while view, ready and output interpret the reply themselves.
 */
#include "games/running_game_capture.hpp"

#include <cmath>
#include <limits>

#include "games/native_bridge.hpp"
#include "games/producer_checks.hpp"
#include "games/running_game_records.hpp"
#include "platform/uuid.hpp"

namespace corvanta::running_game_windows {

namespace {

using command::Call;
using command::Kind;

// The same prefix test that views and reads_output rely on; the two must agree, or target could
// accept a label that output then refuses.
bool is_viewer(std::string_view label) { return label.starts_with("viewer-"); }

Result<Json> select_audience(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const std::string control_id = TRY(call.arg<std::string>("controlId"));
  const std::string window_id = TRY(call.arg<std::string>("windowId"));
  TRY(selects_audience(call.window()));
  // The id is only tested for being a UUID; the request below sends the text as the page gave it.
  if (!uuid::parse(game)) return fail("Invalid local game.");
  // Both ids are looked up in current listings, so a window that has closed since the page listed
  // it stops the selection here. Each lookup makes its own "windows" request.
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
  TRY(forgets_audience(call.window()));
  TRY(capture::native::call_unit(Json{{"action", "forget"}, {"game", game}}));
  return command::nothing();
}

// A fraction of the viewport, or null when it is no finite number.
Json fraction(double part, double whole) {
  // Finite inputs can still overflow: 1e300 divided by 1e-300 is infinite, and JSON has no number
  // for that, hence the null.
  const double q = part / whole;
  return std::isfinite(q) ? Json(q) : Json(nullptr);
}

// The placement measured by the page, as fractions of the area it was measured in.
Result<Json> bounds_of(const Rect& rect) {
  constexpr const char* kUnavailable = "Viewer dimensions unavailable.";
  if (!rect.viewport) return fail(kUnavailable);
  const auto [vw, vh] = *rect.viewport;
  for (double v : {vw, vh, rect.x, rect.y, rect.width, rect.height})
    if (!std::isfinite(v)) return fail(kUnavailable);
  // Positive sizes keep the divisions below away from zero. x and y may be negative or lie past
  // the viewport, since a picture can be partly scrolled out of view; they are not clamped.
  if (!(rect.width > 0) || !(rect.height > 0) || !(vw > 0) || !(vh > 0)) return fail(kUnavailable);
  // In a 1600 by 900 viewport, a rect at x 400, y 90 with size 800 by 450 becomes x 0.25, y 0.1,
  // width 0.5, height 0.5. Horizontal values divide by the viewport's width and vertical ones by
  // its height.
  return Json{{"x", fraction(rect.x, vw)},
              {"y", fraction(rect.y, vh)},
              {"width", fraction(rect.width, vw)},
              {"height", fraction(rect.height, vh)},
              {"fill", rect.fill}};
}

// Reads a pixel count as int32_t and answers 0 for whatever does not fit: a missing member,
// another type, a fraction or a number out of range. So 640 and 640.0 give 640, while 640.5 and
// 3000000000 give 0.
int32_t pixels(const Json& result, std::string_view key) {
  const Json* v = json::member(result, key);
  if (!v || !v->is_number()) return 0;
  // Unsigned values go first because the general integer test below would match them too, and
  // reading a huge one as int64_t could turn it negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(u) : 0;
  }
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(i)
               : 0;
  }
  const double d = v->get<double>();
  // The range is tested before the cast, as converting a double that does not fit an int32_t is
  // undefined behaviour.
  if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int32_t>::min() ||
      d > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(d);
}

// Places the caller's picture of the game (or, without a placement, takes it away). The picture
// lies above the page in the calling window, so the capture layer gets that window's host.
Result<Json> view(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const std::optional<Rect> rect = TRY(call.opt<Rect>("rect"));
  TRY(views(call.window()));
  // Null bounds ask for the picture to be taken away. A placement that was sent but cannot be used
  // fails on the next line, so it is never mistaken for a removal.
  Json bounds = nullptr;
  if (rect) bounds = TRY(bounds_of(*rect));
  // The shared_ptr is held in a local until the handler ends, because the capture call receives
  // only the raw pointer.
  const std::shared_ptr<::corvanta::native::SurfaceHost> host = TRY(call.app().shell().surface_host(call.window()));
  const Json result = TRY(capture::native::call(
      host.get(), Json{{"action", "view"}, {"game", game}, {"label", call.window()}, {"bounds", bounds}}));
  // A reply that is no object is reported as a size of 0 by 0, not as an error.
  if (!result.is_object()) return Dimensions{}.to_json();
  return Dimensions{pixels(result, "width"), pixels(result, "height")}.to_json();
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
  // One label without the viewer prefix refuses the whole list, and so does an empty list or an
  // empty session; no partial target is sent.
  bool usable = !labels.empty() && !session.empty();
  for (const auto& label : labels) usable = usable && is_viewer(label);
  if (!usable) return fail("Select an enabled Corva Viewer output.");
  Json list = Json::array();
  for (const auto& label : labels) list.push_back(label);
  TRY(capture::native::call_unit(Json{{"action", "target"}, {"game", game}, {"labels", list}, {"session", session}}));
  // Sent only once the capture layer has accepted the target, so a viewer that asks on hearing it
  // finds the new state. The event carries null: the details come from output.
  TRY(call.app().shell().emit("corva-running-output", Json(nullptr)));
  return command::nothing();
}

Result<Json> ready(Call& call) {
  const std::string game = TRY(call.arg<std::string>("gameId"));
  const bool established = TRY(call.opt<bool>("established")).value_or(false);
  TRY(producer(call.window()));
  const Json result =
      TRY(capture::native::call(nullptr, Json{{"action", "ready"}, {"game", game}, {"established", established}}));
  // Only a literal true counts as ready; a reply of another type reads as false.
  return Json(result.is_boolean() && result.get<bool>());
}

// Runs off the main thread: its request waits until the main thread has run it.
Result<Json> output(Call& call) {
  TRY(reads_output(call.window()));
  // The label comes from the call itself and not from an argument, so a viewer can ask only about
  // its own window.
  const Json result = TRY(capture::native::call(nullptr, Json{{"action", "output"}, {"label", call.window()}}));
  // Null means this viewer has nothing to show and is a normal answer; an object lacking either
  // string is an error.
  if (result.is_null()) return command::nothing();
  const Json* game = json::member(result, "game");
  if (!game || !game->is_string()) return fail("Unknown game output.");
  const Json* session = json::member(result, "session");
  if (!session || !session->is_string()) return fail("Unknown show.");
  return AudienceOutput{game->get<std::string>(), session->get<std::string>()}.to_json();
}

}  // namespace

// Each rule here must stay the one its handler applies. The plain name producer means this
// namespace's rule, whose sentence differs from the one in mac_local_games.
void register_capture_commands(command::Catalogue& catalogue) {
  catalogue.add("mac_local_select_audience", Kind::Sync, select_audience, selects_audience);
  catalogue.add("mac_local_forget_audience", Kind::Sync, forget_audience, forgets_audience);
  catalogue.add("running_game_view", Kind::Sync, view, views);
  catalogue.add("running_game_publish", Kind::Sync, publish, producer);
  catalogue.add("running_game_target", Kind::Sync, target, producer);
  catalogue.add("running_game_ready", Kind::Sync, ready, producer);
  catalogue.add("running_game_output", Kind::Async, output, reads_output);
}

}  // namespace corvanta::running_game_windows

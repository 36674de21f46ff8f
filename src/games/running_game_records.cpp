#include "games/running_game_records.hpp"

#include "platform/json.hpp"

namespace corvanta::running_game_windows {

Result<Rect> Rect::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "Rect", {"x", "y", "width", "height", "scale", "pinned", "fill", "viewport"},
                                        {.allow_array = true}));
  Rect rect;
  rect.x = TRY(r.required<double>("x"));
  rect.y = TRY(r.required<double>("y"));
  rect.width = TRY(r.required<double>("width"));
  rect.height = TRY(r.required<double>("height"));
  rect.scale = TRY(r.required<double>("scale"));
  rect.pinned = TRY(r.optional<bool>("pinned")).value_or(false);
  rect.fill = TRY(r.optional<bool>("fill")).value_or(false);
  if (auto viewport = TRY(r.optional<std::vector<double>>("viewport"))) {
    if (viewport->size() != 2)
      return fail("invalid length " + std::to_string(viewport->size()) + ", expected a tuple of size 2");
    rect.viewport = std::pair((*viewport)[0], (*viewport)[1]);
  }
  return rect;
}

Json Dimensions::to_json() const { return Json{{"width", width}, {"height", height}}; }

Json AudienceOutput::to_json() const { return Json{{"gameId", game_id}, {"sessionId", session_id}}; }

}  // namespace corvanta::running_game_windows

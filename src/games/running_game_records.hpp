#pragma once
// The records the running-game commands share: a placement measured by a page inside its own
// window, a size in pixels, and the game a viewer window shows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::running_game_windows {

// Read from an object (members by name, others ignored, a repeated one refused) or from an array
// of five to eight values in field order. x, y, width and height are in the units of `viewport`,
// the area they were measured in.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0, scale = 0;
  bool pinned = false;
  bool fill = false;
  std::optional<std::pair<double, double>> viewport;
  static Result<Rect> read(const Json& v);
};

struct Dimensions {
  int32_t width = 0, height = 0;
  Json to_json() const;
};

// The published game a viewer window shows, and the show session it is published for.
struct AudienceOutput {
  std::string game_id, session_id;
  Json to_json() const;
};

}  // namespace corvanta::running_game_windows

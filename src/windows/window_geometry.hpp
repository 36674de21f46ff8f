#pragma once
// Saved placement of a viewer window or the hopper tool window, so it reopens where the producer
// left it: `viewer-windows/<label>.json` in the application data folder, one compact JSON record
// {"x","y","w","h"} in physical pixels (outer position, inner size). A file that is missing or
// unreadable counts as no saved placement, and so does anything but a plain file of a sane size
// at that name (a link, a folder, a FIFO). A placement is written whole to a temporary file and
// renamed over the old one, so a crash leaves the old record or the new one, never a torn one; the
// next save of that label sweeps a staged copy that a killed one left.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::window_geometry {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;

  Json to_json() const;
  static Result<Rect> read(const Json& v);
  bool operator==(const Rect&) const = default;
};

// The placement file's name of a window label: the label unchanged before ".json", for a label
// made only of the characters a window label may hold (letters, digits, "-", "_", ":"). A label
// holding anything else ("/" would reach into a sub-folder, "." could name "..") has none.
std::optional<std::string> file_name(std::string_view label);
// The folder of saved placements; not created here.
Result<std::string> folder(const AppHandle& app);
// Replaces the label's saved placement (the folder must exist).
Status save(const AppHandle& app, std::string_view label, const Rect& rect);
// The record as it stands in the file.
std::optional<Rect> saved(const AppHandle& app, std::string_view label);
// The saved placement ready to apply on the connected displays: nothing when its corner is on none
// of them (within the drag tolerance), else with its size raised to the floors.
std::optional<Rect> saved_for(const AppHandle& app, std::string_view label,
                              std::span<const shell::Display> displays);

}  // namespace corvanta::window_geometry

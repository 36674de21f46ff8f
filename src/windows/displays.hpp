#pragma once
// The connected displays as the web application sees them, and the rules that decide whether a
// saved window placement is still worth using or writing. Everything here is pure: the shell's
// records go in, the answer comes out, so the listing and the placement rules hold the same on
// every shell.
//
// A display is known to the web application by its signature "<name>@<x>,<y>:<width>x<height>"
// (physical pixels, minus sign when negative): it stays the same while the display keeps its name,
// place and size, so a viewer the producer put on "the projector" finds it again after a restart,
// and changes as soon as the displays are rearranged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "shell/shell.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::displays {

// The part of a display that system bars leave free, physical pixels.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WorkArea&) const = default;
};

// One connected display as the listing reads it. A display the platform gives no name has an
// empty `name`. A shell that reports no work area gives the whole display (record_of).
struct DisplayRecord {
  shell::Display display;
  WorkArea work;
};
DisplayRecord record_of(const shell::Display& d);

// One display of the answer to the web application; to_json() writes the keys in this order.
struct NativeDisplayInfo {
  std::string id;
  std::string label;
  uint64_t index = 0;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t avail_left = 0;
  int32_t avail_top = 0;
  uint32_t avail_width = 0;
  uint32_t avail_height = 0;
  double scale_factor = 1.0;
  bool is_primary = false;
  bool is_internal = false;

  Json to_json() const;
};

std::string monitor_signature(std::string_view name, int32_t x, int32_t y, uint32_t width, uint32_t height);

// The platform's main display among the shell's records: the first one it flags as primary.
std::optional<shell::Display> main_display(std::span<const shell::Display> displays);

// The answer in the platform's order, nothing sorted or removed. A display is primary when its
// name (or "Display" when it has none), position and size match those of `main`, so a mirrored
// twin of the main display is primary too; without a known main display none is.
std::vector<NativeDisplayInfo> describe(std::span<const DisplayRecord> displays,
                                        const std::optional<shell::Display>& main);
Json to_json(std::span<const NativeDisplayInfo> displays);

// Saved placements: which labels have a file, when a window's geometry is worth writing, and
// whether a saved one still lands on a connected display.
inline constexpr uint32_t kMinPlacementWidth = 320;
inline constexpr uint32_t kMinPlacementHeight = 180;

// Viewer windows (viewer::is_viewer_label, the bare "viewer-" included) and the hopper tool
// window, when window_geometry::file_name gives the label a file name (a "/" would name a file in
// a sub-folder nobody creates, so such a label has none).
bool has_placement_file(std::string_view label);

// The placement to write for a window in this state, or nothing: a window that is full screen,
// maximised, minimised or not resizable, or whose content is under 320 by 180, keeps the last
// placement it had in a normal state.
std::optional<window_geometry::Rect> placement_to_save(const shell::WindowState& state);

// The top-left corner lies on a display, or at most 99 pixels left of or above one (a window
// dragged slightly off the edge still counts). Only the corner is tested.
bool corner_on_display(int32_t x, int32_t y, std::span<const shell::Display> displays);

// The saved placement ready to apply: its size held to the display its corner is on (the first
// such display) and raised to the floors, or nothing when its corner is on no connected display.
std::optional<window_geometry::Rect> usable_placement(const window_geometry::Rect& saved,
                                                      std::span<const shell::Display> displays);

}  // namespace corvanta::displays

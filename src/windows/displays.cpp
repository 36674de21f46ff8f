/*
 * Turns the shell's display records into the list sent to the web application, and judges saved
 * window placements against connected displays. For the listing, record_of pairs a display with
 * its work area, describe adds label, signature and primary flag, and to_json writes the array.
 * For placements, has_placement_file and placement_to_save decide what is written, while
 * usable_placement finds the display through corner_on_display and then fits the size. Nothing is
 * remembered between calls, so the answer depends on the displays the caller passes in.
 */
#include "windows/displays.hpp"

#include <algorithm>
#include <limits>

#include "platform/json_record.hpp"
#include "windows/viewer_rules.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::displays {

namespace {

constexpr std::string_view kHopperLabel = "corva-hopper-tool";
// How far left of or above a display a saved corner may lie and still count as on it.
constexpr int64_t kCornerTolerance = 100;

// Sums of a coordinate and a length or tolerance, held at the largest 32-bit coordinate as the
// shell's own arithmetic would be, so a display reaching past it does not admit a corner there.
int64_t saturated(int64_t sum) { return std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()); }

// The list position plays no part here, unlike in describe's labels. A nameless display at 0,0 of
// 1920 by 1080 compares as "Display@0,0:1920x1080" even though its id reads "Display
// 1@0,0:1920x1080".
std::string comparison_signature(const shell::Display& d) {
  return monitor_signature(d.name.empty() ? "Display" : d.name, d.x, d.y, d.width, d.height);
}

}  // namespace

DisplayRecord record_of(const shell::Display& d) {
  if (d.work_area) return DisplayRecord{d, WorkArea{d.work_area->x, d.work_area->y, d.work_area->width, d.work_area->height}};
  return DisplayRecord{d, WorkArea{d.x, d.y, d.width, d.height}};
}

constexpr auto json_fields(std::type_identity<NativeDisplayInfo>) {
  using D = NativeDisplayInfo;
  return json::fields<D>("NativeDisplayInfo", {}, json::field("id", &D::id), json::field("label", &D::label),
                         json::field("index", &D::index), json::field("left", &D::left), json::field("top", &D::top),
                         json::field("width", &D::width), json::field("height", &D::height),
                         json::field("availLeft", &D::avail_left), json::field("availTop", &D::avail_top),
                         json::field("availWidth", &D::avail_width), json::field("availHeight", &D::avail_height),
                         json::field("scaleFactor", &D::scale_factor), json::field("isPrimary", &D::is_primary),
                         json::field("isInternal", &D::is_internal));
}

Json NativeDisplayInfo::to_json() const { return json::record_value(*this); }

std::string monitor_signature(std::string_view name, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  std::string out(name);
  out += '@';
  out += std::to_string(x);
  out += ',';
  out += std::to_string(y);
  out += ':';
  out += std::to_string(width);
  out += 'x';
  out += std::to_string(height);
  return out;
}

// Returns a copy, so the result does not point into the caller's list.
std::optional<shell::Display> main_display(std::span<const shell::Display> displays) {
  for (const auto& d : displays)
    if (d.primary) return d;
  return std::nullopt;
}

std::vector<NativeDisplayInfo> describe(std::span<const DisplayRecord> displays,
                                        const std::optional<shell::Display>& main) {
  const std::optional<std::string> main_signature =
      main ? std::optional<std::string>(comparison_signature(*main)) : std::nullopt;
  std::vector<NativeDisplayInfo> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const shell::Display& d = displays[i].display;
    const WorkArea& work = displays[i].work;
    NativeDisplayInfo info;
    info.label = d.name.empty() ? "Display " + std::to_string(i + 1) : d.name;
    info.id = monitor_signature(info.label, d.x, d.y, d.width, d.height);
    info.index = i;
    info.left = d.x;
    info.top = d.y;
    info.width = d.width;
    info.height = d.height;
    info.avail_left = work.x;
    info.avail_top = work.y;
    info.avail_width = work.width;
    info.avail_height = work.height;
    info.scale_factor = d.scale;
    // The record's own `primary` flag is not read; only the comparison with `main` counts. The
    // first half of the test keeps an absent main display from being dereferenced.
    info.is_primary = main_signature && comparison_signature(d) == *main_signature;
    out.push_back(std::move(info));
  }
  return out;
}

Json to_json(std::span<const NativeDisplayInfo> displays) {
  Json out = Json::array();
  for (const auto& d : displays) out.push_back(d.to_json());
  return out;
}

bool has_placement_file(std::string_view label) {
  // The hopper label must match whole, so "corva-hopper-tool2" has no file.
  return (label == kHopperLabel || viewer::is_viewer_label(label)) && window_geometry::file_name(label);
}

std::optional<window_geometry::Rect> placement_to_save(const shell::WindowState& state) {
  if (state.fullscreen || state.maximized || state.minimized || !state.resizable) return std::nullopt;
  // Each side is tested alone: 319 by 1000 is refused although its area is ample.
  if (state.width < kMinPlacementWidth || state.height < kMinPlacementHeight) return std::nullopt;
  return window_geometry::Rect{state.x, state.y, state.width, state.height};
}

bool corner_on_display(int32_t x, int32_t y, std::span<const shell::Display> displays) {
  return std::any_of(displays.begin(), displays.end(), [&](const shell::Display& d) {
    // Both comparisons are strict and the sums are made in 64 bits. For a display at x 1920, a
    // corner at 1821 gives 1921 and passes, while 1820 gives 1920 and fails. The right and bottom
    // edges get no tolerance.
    return d.x < saturated(int64_t{x} + kCornerTolerance) && d.y < saturated(int64_t{y} + kCornerTolerance) &&
           x < saturated(int64_t{d.x} + d.width) && y < saturated(int64_t{d.y} + d.height);
  });
}

std::optional<window_geometry::Rect> usable_placement(const window_geometry::Rect& saved,
                                                      std::span<const shell::Display> displays) {
  // Testing one display at a time applies the same corner rule but also tells which display
  // matched, as its size is needed below.
  const auto on = std::find_if(displays.begin(), displays.end(),
                               [&](const shell::Display& d) { return corner_on_display(saved.x, saved.y, {&d, 1}); });
  if (on == displays.end()) return std::nullopt;
  // No larger than the display its corner is on (a damaged file may say anything), no smaller
  // than the floors.
  auto fitted = [](uint32_t size, uint32_t display, uint32_t floor) {
    // The floor is applied last and wins: on a display 200 wide, a saved 4000 becomes 200 and then
    // 320. std::clamp would not do, since its behaviour is undefined when the lower limit exceeds
    // the upper.
    return std::max(std::min(size, display), floor);
  };
  // The corner is returned as saved, even when it lies slightly off the display.
  return window_geometry::Rect{saved.x, saved.y, fitted(saved.w, on->width, kMinPlacementWidth),
                               fitted(saved.h, on->height, kMinPlacementHeight)};
}

}  // namespace corvanta::displays

#include "windows/window_geometry.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "windows/displays.hpp"

namespace corvanta::window_geometry {

namespace {

// A placement is one short record; even with members other writers may add it stays far below
// this. Anything larger, a link, a folder or a FIFO in its place is no placement.
constexpr std::size_t kPlacementLimit = 64 * 1024;

}  // namespace

constexpr auto json_fields(std::type_identity<Rect>) {
  return json::fields<Rect>("Rect", {}, json::field("x", &Rect::x), json::field("y", &Rect::y),
                            json::field("w", &Rect::w), json::field("h", &Rect::h));
}

Result<Rect> Rect::read(const Json& v) { return json::read_record<Rect>(v); }

Json Rect::to_json() const { return json::record_value(*this); }

std::optional<std::string> file_name(std::string_view label) {
  const bool plain = !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
  });
  if (!plain) return std::nullopt;
  return std::string(label) + ".json";
}

Result<std::string> folder(const AppHandle& app) {
  return paths::join(TRY(app.app_data_dir()), "viewer-windows");
}

Status save(const AppHandle& app, std::string_view label, const Rect& rect) {
  const auto name = file_name(label);
  if (!name) return fail("Invalid window label.");
  const std::string dir = TRY(folder(app));
  // A save killed before its rename left a staged copy of this label's file.
  (void)fs::sweep_staged(dir, *name);
  return fs::atomic_replace(paths::join(dir, *name), json::compact(rect.to_json()));
}

std::optional<Rect> saved(const AppHandle& app, std::string_view label) {
  auto dir = folder(app);
  const auto name = file_name(label);
  if (!dir || !name) return std::nullopt;
  auto bytes = fs::read_kept_if_exists(paths::join(*dir, *name), {.max_bytes = kPlacementLimit});
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = json::parse(**bytes);
  if (!parsed) return std::nullopt;
  auto rect = Rect::read(*parsed);
  if (!rect) return std::nullopt;
  return *rect;
}

std::optional<Rect> saved_for(const AppHandle& app, std::string_view label,
                              std::span<const shell::Display> displays) {
  auto rect = saved(app, label);
  if (!rect) return std::nullopt;
  return displays::usable_placement(*rect, displays);
}

}  // namespace corvanta::window_geometry

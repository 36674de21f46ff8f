#include "windows/window_geometry.hpp"

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace corvanta::window_geometry {

Result<Rect> Rect::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "Rect", {"x", "y", "w", "h"}));
  return Rect{TRY(r.required<int32_t>("x")), TRY(r.required<int32_t>("y")), TRY(r.required<uint32_t>("w")),
              TRY(r.required<uint32_t>("h"))};
}

Result<std::string> folder(const AppHandle& app) {
  return paths::join(TRY(app.app_data_dir()), "viewer-windows");
}

Status save(const AppHandle& app, std::string_view label, const Rect& rect) {
  // The label is the file name: one that could leave the folder is never written.
  if (label.empty() || label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos ||
      label == "." || label == "..")
    return fail("Invalid window label.");
  const std::string path = paths::join(TRY(folder(app)), std::string(label) + ".json");
  return fs::atomic_replace(path, json::compact(rect.to_json()));
}

std::optional<Rect> saved(const AppHandle& app, std::string_view label) {
  auto dir = folder(app);
  if (!dir) return std::nullopt;
  auto bytes = fs::read_if_exists(paths::join(*dir, std::string(label) + ".json"));
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = json::parse(**bytes);
  if (!parsed) return std::nullopt;
  auto rect = Rect::read(*parsed);
  if (!rect) return std::nullopt;
  return *rect;
}

}  // namespace corvanta::window_geometry

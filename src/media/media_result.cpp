#include "media/media_result.hpp"

#include <fmt/format.h>

#include "media/media_names.hpp"
#include "platform/fs.hpp"
#include "platform/json_record.hpp"

namespace corvanta::media {

// Every member is written, null when not set; a request may leave any of them out.
constexpr auto json_fields(std::type_identity<MediaPathRequest>) {
  using R = MediaPathRequest;
  return json::fields<R>("MediaPathRequest", {.allow_array = true},
                         json::field("subfolder", &R::subfolder, json::kOptional),
                         json::field("url", &R::url, json::kOptional),
                         json::field("filename", &R::filename, json::kOptional),
                         json::field("assetKey", &R::asset_key, json::kOptional),
                         json::field("fileSizeBytes", &R::file_size_bytes, json::kOptional),
                         json::field("checksumSha256", &R::checksum_sha256, json::kOptional),
                         json::field("legacyPaths", &R::legacy_paths, json::kOptional));
}

constexpr auto json_fields(std::type_identity<MediaResult>) {
  using R = MediaResult;
  return json::fields<R>("MediaResult", {}, json::field("ok", &R::ok), json::field("reason", &R::reason),
                         json::field("path", &R::path), json::field("name", &R::name),
                         json::field("count", &R::count), json::field("bytes", &R::bytes),
                         json::field("exists", &R::exists));
}

std::string reason::http_status(unsigned status) { return fmt::format("HTTP {}", status); }

Result<MediaPathRequest> MediaPathRequest::read(const Json& v) {
  // The array form must carry every field: a shorter array is an old or broken caller, and
  // reading it would shift the meaning of the values it has.
  constexpr auto declared = json_fields(std::type_identity<MediaPathRequest>{});
  if (const std::size_t count = declared.keys().size(); v.is_array() && v.size() != count)
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), declared.name,
                            count));
  return json::read_record<MediaPathRequest>(v);
}

Json MediaPathRequest::to_json() const { return json::record_value(*this); }

Json MediaResult::to_json() const { return json::record_value(*this); }

MediaResult result_err(std::string_view reason) {
  MediaResult r;
  r.ok = false;
  r.reason = std::string(reason);
  return r;
}

MediaResult result_ok(const std::optional<std::string>& path) {
  MediaResult r;
  r.ok = true;
  if (!path) return r;
  r.path = lossy_utf8(*path);
  if (auto name = last_component(*path)) r.name = lossy_utf8(*name);
  auto st = fs::stat(*path);
  r.exists = st && st->exists;
  // Read again: the answer describes the file as it is now, not as it was a moment ago.
  auto again = fs::stat(*path);
  if (again && again->exists && again->kind == fs::Kind::file) r.bytes = again->size;
  return r;
}

std::optional<std::string> last_component(std::string_view path) {
  // Trailing separators and "." components do not name anything.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

}  // namespace corvanta::media

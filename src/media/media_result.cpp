#include "media/media_result.hpp"

#include <fmt/format.h>

#include "media/media_names.hpp"
#include "platform/fs.hpp"

namespace corvanta::media {

namespace {

constexpr std::string_view kRecord = "MediaPathRequest";
constexpr std::size_t kFieldCount = 7;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string reason::http_status(unsigned status) { return fmt::format("HTTP {}", status); }

Result<MediaPathRequest> MediaPathRequest::read(const Json& v) {
  // The array form must carry every field: a shorter array is an old or broken caller, and
  // reading it would shift the meaning of the values it has.
  if (v.is_array() && v.size() != kFieldCount)
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), kRecord,
                            kFieldCount));
  auto r = TRY(json::RecordReader::open(
      v, kRecord,
      {"subfolder", "url", "filename", "assetKey", "fileSizeBytes", "checksumSha256", "legacyPaths"},
      {.allow_array = true}));
  MediaPathRequest out;
  out.subfolder = TRY(r.optional<std::string>("subfolder"));
  out.url = TRY(r.optional<std::string>("url"));
  out.filename = TRY(r.optional<std::string>("filename"));
  out.asset_key = TRY(r.optional<std::string>("assetKey"));
  out.file_size_bytes = TRY(r.optional<std::uint64_t>("fileSizeBytes"));
  out.checksum_sha256 = TRY(r.optional<std::string>("checksumSha256"));
  out.legacy_paths = TRY(r.optional<std::vector<std::string>>("legacyPaths"));
  return out;
}

Json MediaPathRequest::to_json() const {
  Json out = Json::object();
  out["subfolder"] = or_null(subfolder);
  out["url"] = or_null(url);
  out["filename"] = or_null(filename);
  out["assetKey"] = or_null(asset_key);
  out["fileSizeBytes"] = or_null(file_size_bytes);
  out["checksumSha256"] = or_null(checksum_sha256);
  out["legacyPaths"] = or_null(legacy_paths);
  return out;
}

Json MediaResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["reason"] = or_null(reason);
  out["path"] = or_null(path);
  out["name"] = or_null(name);
  out["count"] = or_null(count);
  out["bytes"] = or_null(bytes);
  out["exists"] = or_null(exists);
  return out;
}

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

#pragma once
// The words every media command speaks. A request names one media item the way a show stores it
// (`MediaPathRequest`); an answer (`MediaResult`) is always the same seven keys in the same order,
// nulls included, so the web application and the export and transfer code can read any media
// reply with one decoder.
//
// A command answering a MediaResult fails in two ways: a refusal is a successful reply with `ok`
// false and a reason code the web application handles itself; anything else (a file-system
// error, an unavailable media folder, a broken index lock) rejects the promise with its text.
//
// Local media URLs. The web application stores these in place of a remote address once a file
// lives with us; they are opaque keys of the media index, never turned into paths:
//   corva-local://media/<a>/<b>      a file this program wrote into the media folder (an upload
//                                    or a release recording); checked like any local reference
//   corva-local://folder/<key>/<n>   a file found in a scanned game folder; trusted like a remote
//                                    address, only while its provenance record still matches

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::string_view kLocalMediaPrefix = "corva-local://media/";
inline constexpr std::string_view kLocalFolderPrefix = "corva-local://folder/";

// Reason codes of refusals.
namespace reason {
inline constexpr std::string_view missing_url = "missing_url";
inline constexpr std::string_view missing = "missing";
inline constexpr std::string_view media_outside_library = "media_outside_library";
inline constexpr std::string_view unsupported_url = "unsupported_url";
inline constexpr std::string_view bundled_asset_missing = "bundled_asset_missing";
inline constexpr std::string_view local_file_changed =
    "local_file_changed: Scan and review this local file before syncing a replacement.";
inline constexpr std::string_view empty_download = "empty_download";
inline constexpr std::string_view size_mismatch = "size_mismatch";
inline constexpr std::string_view checksum_mismatch = "checksum_mismatch";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view size_or_checksum_mismatch = "size_or_checksum_mismatch";
inline constexpr std::string_view source_missing = "source_missing";
// "HTTP 404" and the like.
std::string http_status(unsigned status);
}  // namespace reason

// One media item. Every field is optional. `file_size_bytes` 0 and an empty checksum mean "no
// expectation", exactly like absent values.
struct MediaPathRequest {
  std::optional<std::string> subfolder;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> asset_key;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> checksum_sha256;
  std::optional<std::vector<std::string>> legacy_paths;

  bool operator==(const MediaPathRequest&) const = default;

  // An object with any of the seven keys (others ignored, a key given twice refused, null as
  // absent) or an array of exactly seven values in field order.
  static Result<MediaPathRequest> read(const Json& v);
  // The object form, every key present (null for absent).
  Json to_json() const;
};

struct MediaResult {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> exists;

  bool operator==(const MediaResult&) const = default;

  // All seven keys in order; absent values are null.
  Json to_json() const;
};

MediaResult result_err(std::string_view reason);
// Without a path: ok and nothing else. With one: its text, last component, whether it exists
// (links followed) and, for a regular file, its size.
MediaResult result_ok(const std::optional<std::string>& path = std::nullopt);

// The last component of a path as text, or none ("/", a path ending in "..").
std::optional<std::string> last_component(std::string_view path);

}  // namespace corvanta::media

#pragma once
// The description of a media source (its size and SHA-256) with a cache of digests that outlives
// the process, so an unchanged video is hashed once, not on every run.
//
// A digest is keyed by (path, size, modification time in nanoseconds since the epoch); a file
// whose time is unreadable or before the epoch never takes part. The cache is one map per process
// behind one lock, held for loading, lookups and remembering, never while a file is hashed.
//
// media-state/digests-v1.jsonl under the application data folder (owner-only) holds one line per
// remembered digest, only ever appended, each a compact JSON object with the keys in this order:
//   {"p":"<path>","s":<size>,"m":<mtime ns, plain digits, up to 128 bits>,"d":"<64 hex digits>"}
// Readers also take other key orders, unknown keys, and the array form [p, s, m, d]; a line with
// a missing or repeated key, an `m` with a fraction or exponent, or a digest that is not 64 hex
// digits is skipped; the newest line for a key wins. The file is read once per process, lazily.
// Bounds: a file of more than 20,000 lines is dropped whole (cache emptied, file deleted) at
// load; when 20,000 entries are cached, the next remembered digest empties the cache and starts
// a new file holding only itself. Paths that are not UTF-8 are cached but never written.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "transfer/backup_source.hpp"
#include "transfer/cloud_upload_registry.hpp"

namespace corvanta::cloud_upload {

using u128 = unsigned __int128;

inline constexpr std::size_t kDigestLimit = 20'000;
inline constexpr std::string_view kCouldNotVerify = "Could not verify the media source";
inline constexpr std::string_view kDigestFolder = "media-state";
inline constexpr std::string_view kDigestFileName = "digests-v1.jsonl";

struct DigestKey {
  std::string path;
  std::uint64_t size = 0;
  u128 modified = 0;
  auto operator<=>(const DigestKey&) const = default;
};

struct Digests {
  std::set<std::string> loaded_files;
  std::map<DigestKey, std::string> entries;
};

namespace digests {
inline Guarded<Digests> DIGESTS;
}  // namespace digests

// One line of the digest file.
struct DigestLine {
  std::string p;
  std::uint64_t s = 0;
  u128 m = 0;
  std::string d;

  // nullopt for a line that is not one (see the header comment).
  static std::optional<DigestLine> parse(std::string_view line);
  // The compact object form, without the line feed.
  std::string text() const;
};

std::string u128_text(u128 v);

// Nanoseconds since the epoch; nothing for a time before it.
std::optional<u128> modified_nanos(std::int64_t mtime_ns);

// Records the digest in the cache and appends it to `digest_file` when one is given. Never fails.
void remember_digest(Guarded<Digests>& cache, const DigestKey& key, const std::string& digest,
                     const std::optional<std::string>& digest_file);

struct Description {
  std::uint64_t size = 0;
  std::string sha256;
};

using CheckProgress = std::function<void(std::uint64_t loaded, std::uint64_t total)>;

// Blocking: the cache lookup, else one checked read of the whole file. Stops with
// "Upload canceled." at the next chunk once `token` is aborted.
Result<Description> describe(const std::string& path, const CheckProgress& progress,
                             const std::optional<std::string>& digest_file, const Token& token = {},
                             Guarded<Digests>& cache = digests::DIGESTS);

// The command's reply {url, name, size, sha256}, under the request's cancel id.
Result<Json> native_media_describe_source(AppHandle& app, const media::MediaBackupSourceRequest& request);

void register_describe_commands(command::Catalogue& catalogue);

}  // namespace corvanta::cloud_upload

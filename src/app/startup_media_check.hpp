#pragma once
// The last pass of the start-up check: every media file below the media folder is read once, so a
// cue never fails mid-show on a file that is empty, unreadable or still syncing. A file that fails
// becomes a warning in the progress (the media library drops it again when it repairs the file);
// it never fails the check. Only a folder that cannot be listed does.
//
// The signature cache keeps later start-ups to one metadata read per file. Its file,
// `startup-files-0.2.496.json` in the shell's application data folder, is one compact JSON object
// mapping a file's full path (invalid UTF-8 replaced) to its signature "<length>:<sec>:<nsec>" of
// the last modification time; it holds only files that read cleanly in the last finished pass. It
// is replaced through a temporary file that is flushed before the rename, so a crash leaves the old
// cache or the new one, and the next pass sweeps a staged copy a killed one left; a cache that is
// missing, unreadable or malformed counts as empty.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/startup_state.hpp"
#include "platform/fs.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::startup_media {

inline constexpr std::string_view kCacheFileName = "startup-files-0.2.496.json";
inline constexpr std::size_t kReadBlock = 256 * 1024;

inline constexpr std::string_view kEmptyOrUnavailable =
    "This file is empty or unavailable. Download it or upload a replacement before playing this cue.";
inline constexpr std::string_view kChangedDuringCheck =
    "This file was empty or changed during its check. Let it finish syncing, then retry, or upload a "
    "replacement before playing this cue.";

// "<length>:<sec>:<nsec>", none for a modification time before the epoch.
std::optional<std::string> signature(const fs::Stat& st);

// Whether two path texts name the same path component by component (a trailing or doubled "/" and
// a "." component do not count).
bool same_path(std::string_view a, std::string_view b);

// Orders paths component by component, each component in byte order.
bool path_less(std::string_view a, std::string_view b);

// Appends every regular, non-hidden file below `folder`; links are skipped, never followed.
// "Cannot inspect <folder>: <error>" when a folder cannot be listed, the system error text when an
// entry cannot be examined.
Status collect_files(const std::string& folder, std::vector<std::string>& files);

// The signature to remember for one file, none to remember nothing, or the warning's message.
// Stops early (with an error the caller must not show) once `stop` is requested.
using Cache = std::unordered_map<std::string, std::string>;  // path text -> signature
Result<std::optional<std::string>> check_media_file(const std::string& path, const Cache& old_cache,
                                                   std::span<char> buffer, Guarded<StartupProgress>& progress,
                                                   std::stop_token stop = {});

// The pass over `media_folder`: `counted` items were checked before it. Fails only when the
// folder cannot be listed. A stop request ends it between two reads and leaves the cache alone;
// `stopped` (when given) then says so.
Status run_pass(const std::string& media_folder, const std::string& cache_file, Guarded<StartupProgress>& progress,
                std::uint64_t counted, std::stop_token stop = {}, bool* stopped = nullptr);

// Reads the cache file: empty when it is missing, unreadable or malformed; members that are not
// signature texts are dropped, and of duplicate members the last counts.
Cache read_cache(const std::string& cache_file);

// Drops every warning about `path`, keeping the order of the rest; nothing when the lock is
// poisoned.
void media_repaired(Guarded<StartupProgress>& progress, const std::string& path);

}  // namespace corvanta::startup_media

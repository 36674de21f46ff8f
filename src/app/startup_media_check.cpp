/*
 * Reads the media files below a folder to their end and remembers a signature of each good one, so
 * that the next pass can skip what has not changed. run_pass collects and sorts the paths, loads
 * the old cache, sends each file through check_media_file and builds a new cache from the files
 * that passed. A bad file becomes a warning in the shared progress, while a folder walk that fails
 * ends the pass with an error. A stop ends it early with ok and leaves the old cache file in
 * place.
 */
#include "app/startup_media_check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "media/media_names.hpp"
#include "media/media_resolve.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace corvanta::startup_media {

namespace {

// A stop request met in the middle of a file; never shown.
constexpr std::string_view kStopped = "startup check stopped";

// The cache of a pass over 20,000 files is a few megabytes; anything far beyond is not ours.
constexpr std::size_t kCacheLimit = std::size_t{64} << 20;

// "a/./b" and "a/b" give the same pieces, while "./a" keeps its dot and stays different from "a".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out = paths::components(path);
  // A "." means nothing except at the start of a relative path.
  if (!out.empty()) out.erase(std::remove(out.begin() + 1, out.end(), "."), out.end());
  return out;
}

// A path without a last name is shown whole. The conversion is needed because file names are plain
// bytes, while the record goes out as JSON.
std::string file_name(const std::string& path) {
  auto name = paths::file_name(path);
  return media::lossy_utf8(name ? *name : path);
}

// Used both to look up the old cache and to write the new one; the two have to agree or no entry
// would be found again.
std::string cache_key(const std::string& path) { return media::lossy_utf8(path); }

}  // namespace

// 1200 bytes changed at 5,000,000,007 ns give "1200:5:7", without padding. A time before 1970
// gives none: such a file can still pass, but it is not cached and is read again at each pass.
std::optional<std::string> signature(const fs::Stat& st) {
  if (st.mtime_ns < 0) return std::nullopt;
  return fmt::format("{}:{}:{}", st.size, st.mtime_ns / 1'000'000'000, st.mtime_ns % 1'000'000'000);
}

bool same_path(std::string_view a, std::string_view b) {
  const bool a_abs = a.starts_with('/'), b_abs = b.starts_with('/');
  // The leading slash is compared apart from the pieces, so "/a" and "a" stay different paths.
  return a_abs == b_abs && components(a) == components(b);
}

// Orders by pieces, not by text. "a/b" comes before "a-b" because "a" is less than "a-b", whereas
// plain text would put the "-" before the "/".
bool path_less(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

Status collect_files(const std::string& folder, std::vector<std::string>& files) {
  auto names = fs::list_dir(folder);
  if (!names) return fail(fmt::format("Cannot inspect {}: {}", folder, system_error_text(names.error())));
  for (const std::string& name : *names) {
    const std::string path = paths::join(folder, name);
    // lstat looks at a link itself. Links are then skipped, so the walk cannot leave the folder or
    // run in a circle through one.
    auto st = fs::lstat(path);
    if (!st) return fail(system_error_text(st.error()));
    // Gone between the listing and the look: nothing to check.
    if (!st->exists) continue;
    switch (st->kind) {
      case fs::Kind::symlink:
        break;
      case fs::Kind::dir:
        TRY(collect_files(path, files));
        break;
      case fs::Kind::file:
        // The dot rule holds for files only; a folder whose name starts with a dot is still
        // walked.
        if (!name.starts_with('.')) files.push_back(path);
        break;
      default:
        break;
    }
  }
  return ok();
}

// Answers the signature to cache, nothing when the file is good but has no signature, or an error
// text that becomes the warning.
Result<std::optional<std::string>> check_media_file(const std::string& path, const Cache& old_cache,
                                                   std::span<char> buffer, Guarded<StartupProgress>& progress,
                                                   std::stop_token stop) {
  auto st = fs::stat(path);
  if (!st) return fail("Cannot inspect this file: " + system_error_text(st.error()));
  if (!st->exists || st->kind != fs::Kind::file || st->size == 0) return fail(std::string(kEmptyOrUnavailable));
  // Taken before the file is opened; the signatures taken after the read are held against this
  // one.
  const std::optional<std::string> sig = signature(*st);

  // A placeholder's metadata says nothing about whether its bytes are here: always read it.
  if (!media::is_dataless(path) && sig && !old_cache.empty()) {
    auto cached = old_cache.find(cache_key(path));
    // A hit returns without opening the file, so its bytes are not added to the progress.
    if (cached != old_cache.end() && cached->second == *sig) return sig;
  }

  auto file = fs::current().open(path, O_RDONLY);
  if (!file) return fail("Cannot open this file: " + system_error_text(file.error()) +
                         ". Check access or upload a replacement.");
  auto opened = fs::current().fstat(*file);
  if (!opened) return fail(system_error_text(opened.error()));
  // Taken from the open file and not from the path, so it belongs to the very file that is read
  // below.
  const std::uint64_t expected = opened->size;
  std::uint64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(std::string(kStopped));
    auto n = fs::current().read(*file, buffer);
    if (!n) return fail("Cannot read this file: " + system_error_text(n.error()) +
                        ". Download it or upload a replacement.");
    if (*n == 0) break;
    total += *n;
    update_progress(progress, [&](StartupProgress& p) { p.bytes += *n; });
  }
  // Two looks are needed after the read. The open file shows a change made in place; the path
  // shows a replacement by rename, which the open file cannot see.
  auto after_open = fs::current().fstat(*file);
  if (!after_open) return fail(system_error_text(after_open.error()));
  auto after_path = fs::stat(path);
  if (!after_path) return fail(system_error_text(after_path.error()));
  const auto open_sig = signature(*after_open);
  // The word stands in for an absent file. An empty value would equal sig when the file had no
  // signature, and the loss would go unnoticed.
  const auto path_sig = after_path->exists ? signature(*after_path) : std::optional<std::string>("missing");
  // A file of 1000 bytes that ended after 900 fails on the size; one rewritten at the same length
  // fails on its time.
  if (total == 0 || total != expected || open_sig != sig || path_sig != sig)
    return fail(std::string(kChangedDuringCheck));
  return open_sig;
}

// An absent, oversized, unreadable or malformed cache gives an empty one, which costs a full read
// but is no error.
Cache read_cache(const std::string& cache_file) {
  Cache cache;
  auto bytes = fs::read_kept_if_exists(cache_file, {.max_bytes = kCacheLimit});
  if (!bytes || !*bytes) return cache;
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return cache;
  cache.reserve(parsed->size());
  for (auto& [key, value] : parsed->items())
    if (value.is_string()) cache.insert_or_assign(key, value.get<std::string>());
  return cache;
}

Status run_pass(const std::string& media_folder, const std::string& cache_file, Guarded<StartupProgress>& progress,
                std::uint64_t counted, std::stop_token stop, bool* stopped) {
  if (stopped) *stopped = false;
  std::vector<std::string> files;
  TRY(collect_files(media_folder, files));
  {
    // Each path is split once, not at every comparison of the sort.
    std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
    keyed.reserve(files.size());
    // std::move alone takes nothing: the string is emptied inside emplace_back, after
    // components(path) has been worked out, whatever the order of the arguments.
    for (std::string& path : files) keyed.emplace_back(components(path), std::move(path));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) files[k] = std::move(keyed[k].second);
  }

  // A pass killed while it replaced the cache left its staged copy (as large as the cache).
  if (auto name = paths::file_name(cache_file)) (void)fs::sweep_staged(fs::parent_dir(cache_file), *name);
  // Old entries are only looked up, not carried over, so files that are gone drop out of the new
  // cache.
  const Cache old_cache = read_cache(cache_file);
  // Written as text: the paths are unique, and a JSON object would look every key up again.
  std::string next = "{";
  // checked already stands at the entities counted before. 60 of them and 500 media files make a
  // total of 560.
  update_progress(progress, [&](StartupProgress& p) { p.total = files.size() + counted; });

  auto buffer = std::make_unique<char[]>(kReadBlock);
  for (const std::string& path : files) {
    if (stop.stop_requested()) {
      if (stopped) *stopped = true;
      return ok();
    }
    update_progress(progress, [&](StartupProgress& p) { p.detail = "Reading local media: " + file_name(path); });
    auto verdict = check_media_file(path, old_cache, std::span<char>(buffer.get(), kReadBlock), progress, stop);
    // A stop in the middle of a file comes back as a failed verdict. It has to be caught before
    // the verdict is used, or a sound file would get a warning.
    if (stop.stop_requested()) {
      if (stopped) *stopped = true;
      return ok();
    }
    if (!verdict) {
      update_progress(progress, [&](StartupProgress& p) {
        p.warnings.push_back({media::lossy_utf8(path), file_name(path), verdict.error()});
      });
    } else if (*verdict) {
      // The text starts as a single "{", so the first entry gets no comma and each later one does.
      if (next.size() > 1) next += ',';
      next += json::compact(Json(cache_key(path)));
      next += ':';
      next += json::compact(Json(**verdict));
    }
    // Warned files count as checked too, so a finished pass brings the count up to the total.
    update_progress(progress, [&](StartupProgress& p) { p.checked += 1; });
  }
  // A cache that cannot be written only costs the next start-up a full read.
  next += '}';
  (void)fs::durable_write(cache_file, next);
  return ok();
}

// Drops each warning of this file, however its path is spelled; without one nothing changes. Phase
// and counts stay as they are.
void media_repaired(Guarded<StartupProgress>& progress, const std::string& path) {
  update_progress(progress, [&](StartupProgress& p) {
    std::erase_if(p.warnings, [&](const StartupMediaWarning& w) { return same_path(w.path, path); });
  });
}

}  // namespace corvanta::startup_media

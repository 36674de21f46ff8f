#include "media/media_lookup.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "media/media_names.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace corvanta::media_lookup {

namespace {

using media::IndexMap;
using media::MediaPathRequest;
using media::Snapshot;
using MapLock = Guarded<std::monostate>::Lock;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Folders whose files are trusted only on a provenance record (or a verified content address):
// they hold downloaded show media, which a person may have swapped for something else.
bool sensitive_segment(std::string_view segment) {
  static constexpr std::array<std::string_view, 3> kNames{"intro video", "videos", "cloud media"};
  std::string lower = text::ascii_lower(segment);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// Components joined by '/', without empty and "." ones: "a//b/" and "a/./b" are one place.
std::string normalised(std::string_view text) {
  std::string out;
  for (std::string_view part : segments(text)) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

bool plain_components(std::string_view candidate) {
  if (candidate.empty() || candidate.front() == '/') return false;
  for (std::string_view part : segments(candidate))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The candidate as index keys and provenance records spell it.
std::string relative_name(std::string_view candidate) {
  std::string out = media::lossy_utf8(candidate);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

struct Attempt {
  Snapshot first;
  std::string root_canonical;
  std::optional<FileTime> root_created;
  bool disturbed = false;
};

enum class Step { next, restart, adopted };

struct Examined {
  Step step;
  std::string path;
};

// A digest counts as verified only if the file kept one stamp from before the check to after it;
// the cache answers for a stamp it has seen verified, so an unchanged file is read once.
bool digest_verified(const fs::File& file, const std::string& file_path, const std::string& checksum) {
  auto check = file_stamp(file);
  if (!check) return false;
  std::pair<std::string, std::string> key{file_path, text::ascii_lower(checksum)};
  bool cache_usable = true;
  std::optional<FileStamp> cached;
  {
    auto lock = media::verified_checksum::VERIFIED.lock("");
    if (!lock) {
      cache_usable = false;
    } else if (auto it = (*lock)->entries.find(key); it != (*lock)->entries.end()) {
      cached = it->second;
    }
  }
  if (cache_usable && cached && *cached == *check) {
    auto again = file_stamp(file);
    return again && *again == *check;
  }
  bool matched = media::checksum_open_file(file, checksum);
  auto again = file_stamp(file);
  bool verified = matched && again && *again == *check;
  if (cache_usable) {
    if (auto lock = media::verified_checksum::VERIFIED.lock("")) {
      auto& entries = (*lock)->entries;
      if (verified) {
        if (entries.size() >= VerificationCache::kLimit) entries.clear();
        entries.insert_or_assign(std::move(key), *check);
      } else {
        entries.erase(key);
      }
    }
  }
  return verified;
}

bool content_passes(const fs::File& file, const FileStamp& opening, const std::string& file_path,
                    const std::string& relative, const MediaPathRequest& request, const IndexMap& first,
                    const Services& services) {
  if (opening.length == 0) return false;
  if (request.file_size_bytes && *request.file_size_bytes != 0 && opening.length != *request.file_size_bytes)
    return false;
  const bool has_checksum = request.checksum_sha256 && !request.checksum_sha256->empty();
  if (has_checksum) {
    if (!media::is_hex_digest(*request.checksum_sha256)) return false;
    if (!digest_verified(file, file_path, *request.checksum_sha256)) return false;
  }
  const std::string url = request.url.value_or("");
  const auto parts = segments(relative);
  const bool sensitive = std::any_of(parts.begin(), parts.end(), sensitive_segment) ||
                         starts_with(url, media::kLocalFolderPrefix) || starts_with(url, "http");
  if (!sensitive) return true;
  // A file at its content address whose digest was just verified is the item by definition.
  if (parts.front() == "Cloud Media" && has_checksum) return true;
  return services.provenance(first, relative, file_path);
}

std::optional<std::string_view> entry(const IndexMap& index, const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Under the index lock: did anything the candidate's verdict rests on move since the attempt
// began? The index entries that name it, the media folder itself, and the file.
bool consistent(const std::string& media_folder, const std::vector<std::string>& aliases,
                const std::string& relative, const IndexMap& second, const Attempt& attempt,
                const std::string& file_path, const std::string& file_canonical, const FileStamp& opening) {
  std::vector<std::string> keys = aliases;
  keys.push_back("verified-source::" + relative);
  keys.push_back("verified-file::" + relative);
  for (const std::string& key : keys)
    if (entry(*attempt.first, key) != entry(second, key)) return false;
  auto root = fs::canonical_path(media_folder);
  if (!root || *root != attempt.root_canonical) return false;
  if (creation_time(media_folder) != attempt.root_created) return false;
  auto canonical = fs::canonical_path(file_path);
  if (!canonical || *canonical != file_canonical) return false;
  auto now = path_stamp(file_path);
  return now && *now == opening;
}

Result<Examined> examine(const std::string& media_folder, const std::string& candidate,
                         const std::vector<std::string>& aliases, const MediaPathRequest& request,
                         const Services& services, Attempt& attempt) {
  const Examined next{Step::next, {}};
  if (!plain_components(candidate)) return next;
  const std::string file_path = paths::join(media_folder, candidate);
  auto file_canonical = fs::canonical_path(file_path);
  if (!file_canonical || !fs::path_within(*file_canonical, attempt.root_canonical)) return next;
  if (!services.usable(file_path)) return next;
  // O_NONBLOCK: a FIFO put among the media must not hang the lookup; it has no stamp, so it is
  // skipped just below. Reads of a regular file are the same either way.
  auto file = fs::current().open(file_path, O_RDONLY | O_NONBLOCK);
  if (!file) return next;
  auto opening = file_stamp(*file);
  if (!opening) return next;
  const std::string relative = relative_name(candidate);
  const bool passed = content_passes(*file, *opening, file_path, relative, request, *attempt.first, services);
  auto after = file_stamp(*file);
  if (!after || *after != *opening) {
    attempt.disturbed = true;
    return next;
  }
  MapLock lock = TRY(media::MEDIA_MAP_LOCK.lock(media::kIndexLockUnavailable));
  Snapshot second = services.snapshot();
  if (!consistent(media_folder, aliases, relative, *second, attempt, file_path, *file_canonical, *opening))
    return Examined{Step::restart, {}};
  if (!passed || !services.usable(file_path)) return next;
  bool stale = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
    return entry(*second, alias) != std::string_view(relative);
  });
  if (stale) TRY(services.record(*second, relative));
  return Examined{Step::adopted, file_path};
}

}  // namespace

std::vector<std::string> candidates(const IndexMap& first, const MediaPathRequest& request) {
  const std::string url = request.url.value_or("");
  std::vector<std::string> raw;
  if (auto mapped = media::mapped_relative(first, url, request.asset_key)) raw.push_back(*mapped);
  if (starts_with(url, "https://") || starts_with(url, "http://")) {
    if (auto target = media::cloud_target("", url, request.checksum_sha256)) raw.push_back(target->relative);
  }
  if (request.asset_key && !media::is_blank(*request.asset_key)) raw.push_back(*request.asset_key);
  // The default places are built from the subfolder and the file name; a text holding U+0000
  // names no file, so neither place is tried rather than one its cleaned spelling happens to name.
  const bool nameable = paths::names_a_file(request.subfolder.value_or("")) &&
                        paths::names_a_file(request.filename.value_or(""));
  if (auto target = media::target_for("", request.subfolder, request.filename, url); target && nameable)
    raw.push_back(target->relative);
  if (nameable && request.filename && !media::is_blank(*request.filename)) {
    // Unlike target_for, a blank subfolder is taken as it is here (it cleans to "Media").
    std::string base(media::kGameMediaFolder);
    if (request.subfolder) {
      if (auto folder = media::safe_relative(*request.subfolder)) base = *folder;
    }
    raw.push_back(paths::join(base, fs::fit_name(media::safe_piece(*request.filename, "media"))));
  }
  if (request.legacy_paths) raw.insert(raw.end(), request.legacy_paths->begin(), request.legacy_paths->end());

  std::vector<std::string> out;
  for (const std::string& text : raw) {
    if (!media::safe_relative(text)) continue;  // also refuses a text holding U+0000
    std::string place = normalised(text);
    if (place.empty() || std::find(out.begin(), out.end(), place) != out.end()) continue;
    out.push_back(std::move(place));
  }
  return out;
}

Result<std::optional<std::string>> resolve(const std::string& media_folder, const std::vector<std::string>& aliases,
                                           const MediaPathRequest& request, const Services& services) {
  for (int attempt_no = 1; attempt_no <= kMaxAttempts; ++attempt_no) {
    Attempt attempt;
    std::vector<std::string> places;
    {
      MapLock lock = TRY(media::MEDIA_MAP_LOCK.lock(media::kIndexLockUnavailable));
      attempt.first = services.snapshot();
      places = candidates(*attempt.first, request);
      attempt.root_canonical = TRY(fs::canonical_path(media_folder));
      attempt.root_created = creation_time(media_folder);
    }
    bool restart = false;
    for (const std::string& place : places) {
      Examined examined = TRY(examine(media_folder, place, aliases, request, services, attempt));
      if (examined.step == Step::adopted) return std::optional<std::string>(std::move(examined.path));
      if (examined.step == Step::restart) {
        restart = true;
        break;
      }
    }
    if (!restart && !attempt.disturbed) return std::optional<std::string>();
  }
  return fail(std::string(kMediaChanged));
}

}  // namespace corvanta::media_lookup

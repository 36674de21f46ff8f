#pragma once
// The verified lookup: given a media item, find the file in the media folder that is provably the
// one the show expects, without fetching anything and without trusting a file that changed.
//
// One call runs at most three attempts. An attempt takes the index lock only to read a snapshot,
// build the candidate places and note the media folder's identity (canonical path and birth
// time), then releases it: the content checks (size, SHA-256, provenance) run without any lock,
// so hashing a large video never holds up the index. Each candidate is opened once and stamped
// (`FileStamp`); after its checks it is stamped again (a change marks the attempt disturbed), and
// under the index lock again the entries that matter, the folder and the file are compared with
// what the attempt started from (a change restarts the attempt). A candidate that passes is
// adopted: the request's aliases are pointed at it while the lock is still held. Nothing is ever
// deleted, moved or rewritten by a lookup.
//
// Verified digests are remembered per (path, digest) with the stamp the file had, so the same
// unchanged file is hashed once per process; the cache holds at most 512 entries and is emptied
// whole when full.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/media_index.hpp"
#include "media/media_result.hpp"
#include "media/media_stamp.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::media_lookup {

inline constexpr std::string_view kMediaChanged =
    "Media changed during verification. Wait for copying or setup to finish, then retry; existing files were "
    "kept.";
inline constexpr int kMaxAttempts = 3;

struct VerificationCache {
  static constexpr std::size_t kLimit = 512;
  // (file path as joined, expected digest in lower case) -> the stamp it was verified at.
  std::map<std::pair<std::string, std::string>, FileStamp> entries;
};

// What the engine needs from around it; reconcile_path supplies the real ones.
struct Services {
  std::function<media::Snapshot()> snapshot;
  std::function<bool(const std::string& file_path)> usable;
  // The provenance test for a sensitive candidate, against the attempt's first snapshot.
  std::function<bool(const media::IndexMap& first, const std::string& relative, const std::string& file_path)>
      provenance;
  // Points the request's aliases at `relative`, starting from the second snapshot, and writes
  // the index when that changed it. Called with the index lock held.
  std::function<Status(const media::IndexMap& second, const std::string& relative)> record;
};

// `request` is the working copy (its checksum already filled in from the URL where it names
// one); `aliases` are its index keys in order. Answers the adopted file's path (media folder
// joined with the candidate), none when no candidate passes, or a text that stops the caller.
Result<std::optional<std::string>> resolve(const std::string& media_folder, const std::vector<std::string>& aliases,
                                           const media::MediaPathRequest& request, const Services& services);

// The places the item's file may lie, in order and free of duplicates, each relative to the
// media folder with '/' between components.
std::vector<std::string> candidates(const media::IndexMap& first, const media::MediaPathRequest& request);

}  // namespace corvanta::media_lookup

namespace corvanta::media::verified_checksum {
inline Guarded<media_lookup::VerificationCache> VERIFIED;
}  // namespace corvanta::media::verified_checksum

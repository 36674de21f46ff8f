#pragma once
// Turning a music folder into its track index, and carrying track identities across rescans.
//
// A file is known by its size and a SHA-256 fingerprint. The quick fingerprint, stored in
// libraries.json and compared in later runs (so its bytes are part of the file format), is the
// digest of: the size as 8 bytes little-endian; the first 65,536 bytes (the whole file when
// shorter); and, only for files longer than that, the last 65,536 bytes (the two blocks overlap
// below 131,072 bytes). Each block is read until it is complete or the file ends, so a volume
// that answers short reads gives the same digest. The full fingerprint is plain SHA-256.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "music/music_library.hpp"
#include "platform/result.hpp"

namespace corvanta::music_library {

inline constexpr std::string_view kScanLimit = "The library exceeds the scan limit. Select a smaller folder.";
inline constexpr int kMaxScanDepth = 32;
inline constexpr std::size_t kMaxTracks = 200000;
inline constexpr std::size_t kFingerprintBlock = 65536;

// Only a regular file is opened (O_NONBLOCK, then fstat), so a FIFO with a media name never hangs
// a command. Errors are the system's text.
Result<std::string> fingerprint(const std::string& path, bool full);
// The same through the caller's buffer of kFingerprintBlock bytes.
Result<std::string> fingerprint(const std::string& path, bool full, std::span<char> buffer);

// A scan remembers the quick fingerprints of the files it read by their device, inode, size and
// modification and change times, so a rescan of an unchanged folder reads no content; a file is
// remembered only once it has been left alone this long (2 s; tests shorten it).
void set_fingerprint_settle_time(std::chrono::nanoseconds settle);

// The id a scan gives the file at `below` (its path below the root, raw bytes) in the library
// `library_id`: the library's id, a colon and the path. Where the path is valid UTF-8 without a
// backslash it stands as it is, so such an id is the id and the relative path as text; otherwise
// each backslash is written as two and each byte outside a well-formed sequence as "\xHH", so
// two files whose relative paths as text coincide (a backslash in a name against a folder, or
// different invalid bytes) keep ids of their own.
std::string scan_id(std::string_view library_id, std::string_view below);

// The same id given to another library: `id` was made by scan_id for `from`.
std::string rebased_scan_id(std::string_view id, std::string_view from, std::string_view to);

// Appends one Track per media file below `folder` (depth 0 is `root` itself) to `out`. Entries
// come in the order the file seam lists them; links are never followed; only regular files are
// indexed. At most `max_tracks` tracks, in one flat folder too, and kMaxScanDepth levels, else
// kScanLimit.
Status scan(const std::string& root, const std::string& library_id, const std::string& folder,
            std::vector<Track>& out, int depth, std::size_t max_tracks = kMaxTracks);

// A walk that finds an entry gone that its folder listed a moment before fails, whether the file
// was looked at or about to be fingerprinted: the walk cannot tell a deleted file from a folder
// being moved or unplugged under it, and an index built from what is left would save half the
// library as missing. The next refresh sees the folder as it then is.
//
// Brings `library` up to date with its folder: `online`, then (online only) a fresh scan without
// the forgotten paths, reconciled with the previous tracks and sorted by path. Answers the
// canonical root when the library is online, for the caller to grant to web content once it has
// accepted the result; nothing is granted here. When the root is gone or is another folder once
// the scan has failed or ended, the refresh fails with kDriveOffline and `library` keeps its
// tracks; any other scan failure is the system's text.
Result<std::optional<std::string>> refresh(Library& library);

// Whether a library root that nobody picked in the folder chooser (a record handed back by web
// content) must be kept out: the whole file system, a folder holding the application's data or
// lying inside it, or anything under the system's own folders. Scanning those walks the system,
// and granting them hands the program's data or the system's files to web content. Both paths
// are canonical.
bool refused_root(std::string_view canonical_root, std::string_view app_data_dir);

// Gives fresh tracks the ids of the previous tracks they are, and appends the previous tracks
// found nowhere as "missing". Indexed by path and by (fingerprint, size); the result is that of
// comparing each previous track with every fresh track in turn.
void reconcile_tracks(const std::vector<Track>& previous, std::vector<Track>& fresh);

// Whether `candidate` can be the file `expected` was: same size unless expected's is 0, then same
// fingerprint when expected has one, else same relative path.
bool expected_match(const Track& expected, const Track& candidate);

// Whether `root` names an existing folder (links followed).
bool is_folder(const std::string& root);

}  // namespace corvanta::music_library

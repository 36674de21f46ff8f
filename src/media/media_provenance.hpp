#pragma once
// Provenance: which source a verified file came from and the file's state when it was verified,
// kept in the media index (`verified-source::`, `verified-file::`, `verified-source-alias::`).
// A lookup or an export trusts an unchanged file on this record alone and hashes it again only
// when its stamp moved.
//
// The provenance stamp is "<length>:<modification time in ns>", for a non-empty regular file
// (links followed) whose modification time is not before the epoch. Sources are always the
// canonical URL of the request (`canonical_url`).

#include <optional>
#include <string>
#include <string_view>

#include "media/media_index.hpp"

namespace corvanta::media_provenance {

std::optional<std::string> stamp(const std::string& path);

// Whether an index key is one of the provenance records above rather than an alias of a
// reference; a record's value is a source or a stamp, never a file to act on.
bool is_record_key(std::string_view key);

// `verified-source-alias::<relative>::<source>`.
std::string alias_key(std::string_view relative, std::string_view source);

// The file at `path` was verified for `source`: drops the file's further-source records, sets its
// source and, when it has a stamp, its file record (an unstampable file keeps the old one).
void record(media::IndexMap& index, std::string_view relative, std::string_view source, const std::string& path);

// The same file also serves a further source; nothing when the file has no stamp.
void record_verified_alias(media::IndexMap& index, std::string_view relative, std::string_view source,
                           const std::string& path);

// The file is the verified file for `source` (as its own source or a further one) and unchanged.
bool matches(const media::IndexMap& index, std::string_view relative, std::string_view source,
             const std::string& path);

// The file is in the state the index recorded (both absent counts as unchanged).
bool unchanged(const media::IndexMap& index, std::string_view relative, const std::string& path);

}  // namespace corvanta::media_provenance

#pragma once
// How the media library spells things on disk. Every name it writes into the media folder comes
// from outside (a request's subfolder or file name, the last segment of a URL, a folder name the
// producer typed), so it passes through these rules first. The package export and the transfer
// code build the same names, so the rules are exact: changing one moves files.
//
// Two limits meet here. A clean name is at most 120 characters (code points, not bytes), which is
// what the web application shows and matches on. The file system takes at most 255 bytes per name,
// and 120 non-ASCII characters can exceed that; the names this library derives for disk
// (`filename_for`, subfolder components, folder names) are therefore cut to 255 bytes at a
// character boundary with their extension kept (fs::fit_name). `safe_piece` itself stays exact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace corvanta::media {

inline constexpr std::string_view kInvalidSubfolder = "The media subfolder is not valid.";
inline constexpr std::size_t kMaxPieceChars = 120;

// Where a download goes without a subfolder of its own.
inline constexpr std::string_view kGameMediaFolder = "Game Media";

// ---- text helpers shared by the library ----

// White space as Unicode defines it (the White_Space property: ASCII blanks, U+0085, no-break
// spaces, the U+2000 block, line and paragraph separators, ideographic space).
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Bytes that are not valid UTF-8 become U+FFFD, as a path shown to the web application.
std::string lossy_utf8(std::string_view bytes);
// Exactly 64 hexadecimal digits, either case.
bool is_hex_digest(std::string_view text);

// ---- the four name rules ----

// One clean file or folder name: forbidden and control characters become spaces, white space
// runs collapse to one space, the ends are trimmed, and the result is cut to 120 characters.
// An empty result, "." or ".." answers `fallback` unchanged.
std::string safe_piece(std::string_view text, std::string_view fallback);

// A subfolder text as a relative path of clean names joined by '/' (possibly empty), or
// kInvalidSubfolder for an absolute path, a leading "." component, ".." anywhere, or a text
// holding U+0000 (which names no file, see paths::names_a_file).
Result<std::string> safe_relative(std::string_view text);

// A non-empty regular file (links followed) whose length equals `expected_size` when that is
// given and not 0. Every error reads as false.
bool path_is_valid(const std::string& path, std::optional<std::uint64_t> expected_size);

// True without reading when no digest (or an empty one) is expected; false without reading for a
// digest that is not 64 hex digits; otherwise the file's streamed SHA-256 compared ignoring case.
bool checksum_matches(const std::string& path, std::optional<std::string_view> expected);

// The same check on a file already open, read from its current position to its end.
bool checksum_open_file(const fs::File& file, std::optional<std::string_view> expected);

// The same judgement on a digest already taken (64 lower-case hex digits), e.g. of a body hashed
// while it arrived.
bool digest_matches(std::string_view actual, std::optional<std::string_view> expected);

// ---- names the library derives ----

// Whether a name has an extension: a '.' after its first character with text after the last '.'.
bool has_extension(std::string_view name);

// The URL as the index keys know it: trimmed, quotes stripped from both ends, "&amp;" undone, cut
// at the first '#' and then the first '?', and "http://" spelled "https://".
std::string canonical_url(std::string_view url);

// The extension of the canonical URL's last '/'-separated component ("bin" when there is none),
// at most 8 characters in their own case.
std::string extension_from_url(std::string_view url);

// A safe file name with an extension: the given name when not blank, else the URL's last segment
// before its first '?', else "media.bin".
std::string filename_for(std::string_view url, const std::optional<std::string>& filename);

struct Target {
  std::string path;      // base folder joined with `relative`
  std::string relative;  // relative to the media folder, '/' between components
};

// The item's default place: the subfolder (when not blank) or "Game Media", and filename_for.
Result<Target> target_for(std::string_view base, const std::optional<std::string>& subfolder,
                          const std::optional<std::string>& filename, std::string_view url);

inline constexpr std::string_view kInvalidCloudIdentity = "Invalid cloud media identity";

// The content-addressed place "Cloud Media/<d0d1>/<digest>.<ext>". The digest is the given
// checksum, else the one the URL names, else the SHA-256 of the canonical URL.
Result<Target> cloud_target(std::string_view base, std::string_view url,
                            const std::optional<std::string>& checksum);

}  // namespace corvanta::media

namespace corvanta::media_cache {

// The SHA-256 a URL names through a "/sha256/<shard>/<digest>[.ext]" path, in lower case.
std::optional<std::string> content_hash(std::string_view url);

}  // namespace corvanta::media_cache

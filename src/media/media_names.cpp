/*
 * Turns text from outside into names and paths for the media folder, and judges files against an
 * expected size or digest. Free text is decoded to code points, cleaned by safe_piece and then cut
 * to the byte limit by fs::fit_name, in that order. URLs go through canonical_url before an
 * extension or a fallback digest is taken from them. target_for and cloud_target combine these
 * pieces into a path and its relative form. Nothing is remembered between calls.
 */
#include "media/media_names.hpp"

#include <fcntl.h>

#include <array>
#include <vector>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"

namespace corvanta::media {

namespace {

// One decoded character and where its bytes lie.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t size;
};

// Each character with where its bytes lie; a byte that starts no well-formed sequence stands
// alone as U+FFFD.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The index moves on by the length just decoded, so offset and size cover the input without
    // gaps. extension_from_url relies on this to cut bytes at a character's offset.
    const utf8::CodePoint at = utf8::decode_at(s, i);
    out.push_back({at.cp, i, at.length});
    i += at.length;
  }
  return out;
}

bool forbidden_in_name(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      // 127 to 159 are DEL and the C1 controls. U+0000 falls under 32 and would become a space, so
      // safe_relative has to refuse it before cleaning.
      return c < 32 || (c >= 127 && c <= 159);
  }
}

// The extension of a name without its dot, when it has one (see has_extension).
std::optional<std::string_view> extension_of(std::string_view name) {
  auto ext = paths::split_name(name).extension;
  if (!ext || ext->empty()) return std::nullopt;  // "a." keeps no extension worth the name
  return ext;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool is_unicode_space(char32_t c) { return utf8::is_white_space(c); }

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy_per_byte(bytes); }


// Both cases pass, so code that compares a digest or builds a path from it has to lower it first.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string safe_piece(std::string_view text, std::string_view fallback) {
  std::vector<char32_t> cleaned;
  // A blank is only noted, and written once a visible character follows. That collapses runs and
  // drops blanks at both ends: in "Intro:  Video" the colon and two spaces become one space,
  // written just before the V.
  bool pending_space = false;
  for (const Char& c : decode(text)) {
    char32_t cp = forbidden_in_name(c.cp) ? U' ' : c.cp;
    if (is_unicode_space(cp)) {
      pending_space = !cleaned.empty();
      continue;
    }
    if (pending_space) cleaned.push_back(U' ');
    pending_space = false;
    cleaned.push_back(cp);
  }
  // Tested after cleaning, so " .. " is caught once its blanks are gone, while "..." stays a name.
  if (cleaned.empty() || cleaned == std::vector<char32_t>{U'.'} ||
      cleaned == std::vector<char32_t>{U'.', U'.'})
    return std::string(fallback);
  // The cut is not trimmed again: a name cut right after a space keeps it.
  if (cleaned.size() > kMaxPieceChars) cleaned.resize(kMaxPieceChars);
  std::string out;
  for (char32_t cp : cleaned) utf8::append(out, cp);
  return out;
}

Result<std::string> safe_relative(std::string_view text) {
  if (text.empty()) return std::string();
  if (!paths::names_a_file(text)) return fail(std::string(kInvalidSubfolder));
  if (text.front() == '/') return fail(std::string(kInvalidSubfolder));
  std::vector<std::string_view> parts;
  // The bound is inclusive so that a trailing slash ends in one last empty part, which is dropped:
  // "a//b/" splits into "a", "", "b", "" and gives "a/b".
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(pos, slash - pos);
    if (part == "..") return fail(std::string(kInvalidSubfolder));
    if (part == ".") {
      // A "." that starts the path is a component of its own; anywhere else it is dropped.
      if (pos == 0) return fail(std::string(kInvalidSubfolder));
    } else if (!part.empty()) {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  // A component that cleans to nothing or to dots, such as " " or " .. ", comes out as "Media"
  // rather than vanishing or climbing a level.
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out += fs::fit_name(safe_piece(part, "Media"));
  }
  return out;
}

bool path_is_valid(const std::string& path, std::optional<std::uint64_t> expected_size) {
  auto st = fs::stat(path);
  // An empty file fails before sizes are compared, so an expected size of 0 can mean "not known"
  // without letting a zero-length file through.
  if (!st || !st->exists || st->kind != fs::Kind::file || st->size == 0) return false;
  if (expected_size && *expected_size != 0 && st->size != *expected_size) return false;
  return true;
}

bool checksum_matches(const std::string& path, std::optional<std::string_view> expected) {
  if (!expected || expected->empty()) return true;
  if (!is_hex_digest(*expected)) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  auto file = fs::current().open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return false;
  return checksum_open_file(*file, expected);
}

bool checksum_open_file(const fs::File& file, std::optional<std::string_view> expected) {
  if (!expected || expected->empty()) return true;
  if (!is_hex_digest(*expected)) return false;
  // A failed read yields no digest and counts as a mismatch.
  auto digest = hash::sha256_file_hex(file);
  return digest && digest_matches(*digest, expected);
}

bool digest_matches(std::string_view actual, std::optional<std::string_view> expected) {
  if (!expected || expected->empty()) return true;
  // Only the expected side is lowered; an upper-case `actual` would never match.
  return is_hex_digest(*expected) && actual == text::ascii_lower(*expected);
}

bool has_extension(std::string_view name) { return extension_of(name).has_value(); }

std::string canonical_url(std::string_view url) {
  std::string_view t = trim(url);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    // The output is not scanned again, so just one level of escaping is undone: "&amp;amp;" gives
    // "&amp;".
    if (t.substr(i, 5) == "&amp;") {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(t[i++]);
    }
  }
  if (auto hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  if (auto query = out.find('?'); query != std::string::npos) out.resize(query);
  if (starts_with(out, "http://")) out.replace(0, 7, "https://");
  return out;
}

std::string extension_from_url(std::string_view url) {
  std::string canonical = canonical_url(url);
  std::string_view last = canonical;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto ext = extension_of(last);
  if (!ext || !utf8::valid(*ext)) return "bin";
  // The limit counts characters but the cut needs bytes: chars[8].offset is where the ninth
  // character starts, so "abcdefghij" keeps "abcdefgh" and no multi-byte character is split.
  auto chars = decode(*ext);
  if (chars.size() <= 8) return std::string(*ext);
  return std::string(ext->substr(0, chars[8].offset));
}

std::string filename_for(std::string_view url, const std::optional<std::string>& filename) {
  std::string name;
  if (filename && !is_blank(*filename)) {
    name = *filename;
  } else {
    // The raw URL is used here, not the canonical one, so a '#' stays in the segment: "b.mp3#t=1"
    // keeps its whole text and already counts as having an extension.
    std::string_view before_query = url.substr(0, url.find('?'));
    std::string_view segment = before_query;
    if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment = segment.substr(slash + 1);
    name = segment.empty() ? "media.bin" : std::string(segment);
  }
  std::string safe = safe_piece(name, "media.bin");
  if (!has_extension(safe)) {
    safe.push_back('.');
    safe.append(extension_from_url(url));
  }
  // Fitted last, so the byte limit covers an extension appended above.
  return fs::fit_name(safe);
}

Result<Target> target_for(std::string_view base, const std::optional<std::string>& subfolder,
                          const std::optional<std::string>& filename, std::string_view url) {
  std::string folder(kGameMediaFolder);
  if (subfolder && !is_blank(*subfolder)) folder = TRY(safe_relative(*subfolder));
  std::string relative = paths::join(folder, filename_for(url, filename));
  return Target{paths::join(base, relative), relative};
}

Result<Target> cloud_target(std::string_view base, std::string_view url,
                            const std::optional<std::string>& checksum) {
  std::string digest;
  if (checksum && !checksum->empty()) {
    // A given checksum wins even when malformed: "abc" is refused below, not replaced by a digest
    // derived from the URL.
    digest = *checksum;
  } else if (auto named = media_cache::content_hash(url)) {
    digest = *named;
  } else {
    digest = hash::sha256_hex(canonical_url(url));
  }
  std::string ext = extension_from_url(url);
  // The extension enters the path without passing safe_piece, so anything but ASCII letters and
  // digits, such as "mp-3", is refused.
  bool ext_ok = !ext.empty();
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ext_ok = false;
  if (!is_hex_digest(digest) || !ext_ok) return fail(std::string(kInvalidCloudIdentity));
  std::string lower = text::ascii_lower(digest);
  std::string relative = "Cloud Media/" + lower.substr(0, 2) + "/" + lower + "." + text::ascii_lower(ext);
  return Target{paths::join(base, relative), relative};
}

}  // namespace corvanta::media

namespace corvanta::media_cache {

std::optional<std::string> content_hash(std::string_view url) {
  std::string_view text = url.substr(0, url.find_first_of("?#"));
  constexpr std::string_view kMarker = "/sha256/";
  auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  // Text from a second marker on is ignored. For "aa/<digest>.mp4" the steps below skip "aa", then
  // cut the segment at its first '.'.
  rest = rest.substr(0, rest.find(kMarker));
  // "<shard>/<digest>...": the shard folder is ignored, the digest is the next segment.
  auto slash = rest.find('/');
  // Without a shard folder there is no slash left, and the URL names no digest.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view segment = rest.substr(slash + 1);
  segment = segment.substr(0, segment.find('/'));
  segment = segment.substr(0, segment.find('.'));
  if (!media::is_hex_digest(segment)) return std::nullopt;
  return text::ascii_lower(segment);
}

}  // namespace corvanta::media_cache

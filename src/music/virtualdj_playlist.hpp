#pragma once
// The text of one VirtualDJ list file, as entries.
//
// Two formats come in. M3U/M3U8 text lists: one entry per line (LF or CRLF), Unicode white space
// trimmed, "#EXTINF:<duration>,<title>" naming the next entry, every other "#" line ignored.
// `.vdjfolder` lists: an XML document whose elements carry the entry in an attribute named
// FilePath (ASCII letters in any case, the last one of an element counting).
//
// List files come from outside, so the XML reader is held to what XML allows and nothing more:
// no entity is ever expanded, loaded or fetched. A document type that declares an entity is
// refused outright (so entity bombs and external entities cost nothing), and every attribute
// value is decoded by our own strict rule: the five predefined entities and character references
// to XML characters; any other '&', a reference to NUL or a surrogate, or a raw '<' is refused.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::virtualdj_playlist {

inline constexpr std::string_view kInvalidList = "Invalid VirtualDJ list: ";

struct Entry {
  std::string text;   // trimmed (M3U) or decoded (XML attribute)
  std::string title;  // from the #EXTINF line before it; always empty for vdjfolder lists
  bool operator==(const Entry&) const = default;
};

// `text` is the whole file (UTF-8). M3U parsing never fails. A vdjfolder document that is not
// well-formed fails with kInvalidList + the reader's description and offset; a refused attribute
// with its description alone.
Result<std::vector<Entry>> parse(std::string text, bool vdjfolder);

// An attribute value as XML decodes it, under the strict rule above (white space already
// normalised by the reader).
Result<std::string> decode_attribute(std::string_view raw);

}  // namespace corvanta::virtualdj_playlist

/*
 * Splits the text of one list file into entries, line by line for M3U and through pugixml for
 * vdjfolder. parse steps over leading byte order marks and picks the reader. The XML reader works
 * inside the buffer and overwrites it, so parse owns its copy of the text. References are left
 * alone by pugixml and resolved in decode_attribute; a failed check there or in the tree gives up
 * the whole list, not one entry.
 */
#include "music/virtualdj_playlist.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::virtualdj_playlist {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kExtinf = "#EXTINF:";

constexpr std::string_view kBadReference = "Invalid character reference in attribute value";
constexpr std::string_view kUnknownEntity = "Undeclared entity reference in attribute value";
constexpr std::string_view kRawLessThan = "Character '<' in attribute value";
constexpr std::string_view kRepeatedAttribute = "Repeated attribute name";

std::string_view without_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::vector<Entry> parse_m3u(std::string_view text) {
  std::vector<Entry> out;
  std::string pending;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no newline. Without this test end + 1 would wrap to 0 and the same
    // line would be read for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.starts_with(kExtinf)) {
      const std::string_view rest = line.substr(kExtinf.size());
      const std::size_t comma = rest.find(',');
      // A line without a comma also clears a title still waiting from an earlier #EXTINF.
      pending = comma == std::string_view::npos ? std::string() : std::string(rest.substr(comma + 1));
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    out.push_back(Entry{std::string(line), std::move(pending)});
    // A moved-from string has no promised content; clearing it keeps this title off the next
    // entry.
    pending.clear();
  }
  return out;
}

// A code point that XML allows in a document (production Char).
constexpr bool xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The reference starting after '&' in `ref` (up to and without its ';'), appended to `out`.
Status append_reference(std::string& out, std::string_view ref) {
  if (ref == "amp") out.push_back('&');
  else if (ref == "lt") out.push_back('<');
  else if (ref == "gt") out.push_back('>');
  else if (ref == "quot") out.push_back('"');
  else if (ref == "apos") out.push_back('\'');
  else if (ref.starts_with('#')) {
    std::string_view digits = ref.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
      base = 16;
      digits.remove_prefix(1);
    }
    // Eight digits reach past U+10FFFF in either base, so nothing longer can be valid.
    if (digits.empty() || digits.size() > 8) return fail(std::string(kBadReference));
    // Eight digits fit 32 bits in either base: FFFFFFFF is the largest value. For "x41" the loop
    // gives 4, then 4 * 16 + 1 = 65, the letter A.
    std::uint32_t cp = 0;
    for (char c : digits) {
      const int v = base == 16 ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return fail(std::string(kBadReference));
      cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(v);
    }
    if (!xml_char(cp)) return fail(std::string(kBadReference));
    utf8::append(out, static_cast<char32_t>(cp));
  } else {
    return fail(std::string(kUnknownEntity));
  }
  return ok();
}

bool has_entity_declaration(const pugi::xml_node& doctype) {
  return std::string_view(doctype.value()).find("<!ENTITY") != std::string_view::npos;
}

// pugixml accepts a repeated name, so it is looked for here: sorting brings equal names together.
// Case counts, so FilePath and filepath are two names.
Status check_attributes(const pugi::xml_node& element) {
  std::vector<std::string_view> names;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) names.emplace_back(a.name());
  if (names.size() < 2) return ok();
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return fail(std::string(kRepeatedAttribute));
  return ok();
}

Result<std::vector<Entry>> parse_vdjfolder(std::string& buffer, std::size_t start) {
  std::vector<Entry> out;
  const std::string_view body = std::string_view(buffer).substr(start);
  if (text::trim_white_space(body).empty()) return out;
  // The reader works on NUL-terminated stretches; a NUL inside would end the document early.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("{}NUL character at offset {}", kInvalidList, nul));

  pugi::xml_document doc;
  // Escapes are off so that decode_attribute sees the raw references. The document type is dropped
  // by default and must be asked for, or has_entity_declaration would have nothing to search.
  const unsigned options = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_doctype;
  // The nodes point into `buffer`, which must outlive `doc`. An error offset counts from after the
  // byte order marks.
  const pugi::xml_parse_result result =
      doc.load_buffer_inplace(buffer.data() + start, body.size(), options, pugi::encoding_utf8);
  if (!result) return fail(fmt::format("{}{} at offset {}", kInvalidList, result.description(), result.offset));

  int elements = 0;
  for (pugi::xml_node top = doc.first_child(); top; top = top.next_sibling()) {
    if (top.type() == pugi::node_doctype && has_entity_declaration(top))
      return fail(fmt::format("{}the document type declares an entity", kInvalidList));
    if (top.type() == pugi::node_element && ++elements > 1)
      return fail(fmt::format("{}more than one top-level element", kInvalidList));
  }

  // Document order without recursion: nesting depth is the file's to choose.
  pugi::xml_node node = doc.first_child();
  // The walk goes down to the first child, or else climbs to the nearest node with a next sibling.
  // With f holding a and c, and a holding b, the order is f, a, b, c; from c the climb passes the
  // document itself, whose parent is null, and the loop ends.
  while (node) {
    if (node.type() == pugi::node_element) {
      TRY(check_attributes(node));
      std::optional<std::string> path;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        // Other attributes are decoded too, so a bad reference in one of them also refuses the
        // list.
        std::string value = TRY(decode_attribute(a.value()));
        if (text::iequals_ascii(a.name(), "FilePath")) path = std::move(value);
      }
      // An empty FilePath is still an entry; only an element without the attribute gives none.
      if (path) out.push_back(Entry{std::move(*path), {}});
      if (pugi::xml_node child = node.first_child()) {
        node = child;
        continue;
      }
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return out;
}

}  // namespace

Result<std::string> decode_attribute(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t special = raw.find_first_of("&<");
    // Decoded characters go to `out` and are not scanned again: "&amp;lt;" ends as the text
    // "&lt;".
    out.append(raw.substr(0, special));
    if (special == std::string_view::npos) break;
    if (raw[special] == '<') return fail(std::string(kRawLessThan));
    raw.remove_prefix(special + 1);
    const std::size_t semicolon = raw.find(';');
    if (semicolon == std::string_view::npos) return fail(std::string(kUnknownEntity));
    TRY(append_reference(out, raw.substr(0, semicolon)));
    raw.remove_prefix(semicolon + 1);
  }
  return out;
}

Result<std::vector<Entry>> parse(std::string text, bool vdjfolder) {
  const std::size_t start = text.size() - without_boms(text).size();
  if (!vdjfolder) return parse_m3u(std::string_view(text).substr(start));
  return parse_vdjfolder(text, start);
}

}  // namespace corvanta::virtualdj_playlist

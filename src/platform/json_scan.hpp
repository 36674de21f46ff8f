#pragma once
// A scanner of JSON arrays that validates and splits without building trees: the store keeps each
// record as its compact bytes, so loading a file needs to know only where each element lies and
// whether its bytes are already the canonical compact form the store writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::json_scan {

struct Element {
  std::string_view text;  // the element's bytes as they stand in the input, without white space around
  // `text` is exactly json::compact(json::canonical(parse(text))); false is always safe (the caller
  // then parses and canonicalises this one element).
  bool canonical = false;
  // For an object element: the value token of its top-level member "id" (its key written without
  // escapes), as it stands in `text`; empty when there is none. Meant for canonical elements,
  // which hold a key once.
  std::string_view id;
};

// The elements of one JSON array text, accepted exactly as json::parse accepts; nullopt when
// json::parse would refuse the text or its value is not an array (the caller words the failure
// with json::parse).
std::optional<std::vector<Element>> split_array(std::string_view text);

// The length of the one value at the start of `text` (what follows it is not looked at), when
// json::parse would accept that value inside `depth` levels of arrays and objects already open
// and its bytes are exactly json::compact(json::canonical(parse(value))); nullopt otherwise. Lets
// a reader of a file that embeds canonical values in a fixed frame judge them in place.
std::optional<std::size_t> canonical_value(std::string_view text, int depth = 0);

// The value bytes of the top-level member `key` of a canonical compact object; nullopt when there
// is no such member or `object` is not an object.
std::optional<std::string_view> member(std::string_view object, std::string_view key);

// The text of a valid JSON string token (quotes included), decoded.
std::string string_value(std::string_view token);

}  // namespace corvanta::json_scan

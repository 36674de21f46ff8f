#pragma once
// A scanner of JSON arrays that validates and splits without building trees: the store keeps each
// record as its compact bytes, so loading a file needs to know only where each element lies and
// whether its bytes are already the canonical compact form the store writes.

#include <cstddef>
#include <optional>
#include <span>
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

// Receives the elements of one run of consecutive elements, in text order, on the thread that
// scans that run.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  virtual void take(const Element& element) = 0;
  // Forget every element taken: the text is being scanned again from its start.
  virtual void clear() = 0;
};

// split_array's answer, handed element by element to `sinks`, with the scan of a large text
// shared among threads: the text is cut into at most sinks.size() runs of whole elements (each of
// at least `min_run_bytes`), run k going to sinks[k] on a thread of its own (run 0 on the
// caller's). A cut is only a guess at where an element starts; the runs are used only when each
// one ends exactly where the next begins, which makes them the very elements one scan from the
// start finds. Otherwise every sink is cleared and the text is scanned once more on the caller's
// thread into sinks[0]. Returns the number of runs filled (the first ones of `sinks`), or nullopt
// exactly when split_array would; the sinks then hold an unspecified part of the elements.
// An exception thrown by a sink is thrown again here once every thread has finished.
std::optional<std::size_t> split_array_into(std::string_view text, std::span<ElementSink* const> sinks,
                                            std::size_t min_run_bytes = std::size_t{1} << 20);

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

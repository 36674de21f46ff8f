#pragma once
// A pull reader of JSON text for loaders that fill typed records straight from the bytes, with
// no tree in between (a list of 200,000 records is read in one pass, in the memory of the records
// themselves).
//
// It is a fast path beside json::parse, never a second grammar: it accepts only text that
// json::parse accepts, and reads it to the same values, but it may give up on valid text it does
// not handle itself (escapes in keys, deep nesting). Any failure, from bad syntax to a value of
// the wrong kind, just makes it stop (failed() turns true, with no message); the caller then
// reads the same text through json::parse and its record readers, which word the error with its
// line and column or its key. Errors stay rare, so they may cost the slower path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::json_stream {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  bool failed() const { return failed_; }

  // '[' or '{' (after white space).
  bool begin_array() { return open('['); }
  bool begin_object() { return open('{'); }
  // Inside an array: true when an element follows (its separator consumed); false at the
  // closing bracket (consumed) or on a failure.
  bool next_element(bool& first);
  // Inside an object: the next key, its colon consumed; nullopt at the closing brace (consumed)
  // or on a failure. The view lives as long as the text. A key with an escape gives up.
  std::optional<std::string_view> next_key(bool& first);

  // One value of a given kind; another kind is a failure.
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_bool(bool& out);
  // Any one value, checked strictly, then dropped.
  bool skip_value();
  // Only white space remains.
  bool at_end();

 private:
  bool stop() {
    failed_ = true;
    return false;
  }
  void skip_ws() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool open(char c);
  // The end of the string token starting at i_ (its opening quote), just past the closing quote;
  // sets `plain` when it holds no escape and only ASCII; 0 on a failure.
  std::size_t string_end(bool& plain);
  bool skip_lenient(int depth);

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool failed_ = false;
};

}  // namespace corvanta::json_stream

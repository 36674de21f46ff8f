// The pull reader reads plain records itself and gives up on everything else, never accepting
// what json::parse refuses.
#include "platform/json_stream.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace corvanta::json_stream {
namespace {

// Reads {"s": <string>, "n": <u64>, "b": <bool>, anything else skipped} and nothing after it.
bool read_record(std::string_view text, std::string& s, std::uint64_t& n, bool& b) {
  // Reader holds a pointer into text rather than a copy, so the bytes behind text have to outlive
  // it and the key views it returns.
  Reader in(text);
  if (!in.begin_object()) return false;
  bool first = true;
  while (auto key = in.next_key(first)) {
    bool good = *key == "s" ? in.read_string(s) : *key == "n" ? in.read_u64(n) : *key == "b" ? in.read_bool(b)
                                                                                             : in.skip_value();
    if (!good) return false;
  }
  // next_key ends the loop with nullopt both at the closing brace and on a failure, so failed()
  // tells the two apart; at_end() then refuses leftover bytes.
  return !in.failed() && in.at_end();
}

TEST(JsonStream, ReadsPlainRecordsAndDecodesLikeTheParser) {
  std::string s;
  std::uint64_t n = 0;
  bool b = false;
  // The escapes and the raw é make s a non-plain string, which read_string hands to json::parse,
  // while x goes through skip_value.
  ASSERT_TRUE(read_record(R"( {"s":"caf\u00e9 \"q\" é","x":[1,{"y":null},-2.5e3,"\\"],"n":18446744073709551615,"b":true} )",
                          s, n, b));
  EXPECT_EQ(s, *json::parse(R"("caf\u00e9 \"q\" é")"));
  EXPECT_EQ(n, 18446744073709551615ull);
  EXPECT_TRUE(b);
}

TEST(JsonStream, GivesUpOnWhatItDoesNotReadExactly) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Some of these are valid JSON, such as -1, 1.0 and the escaped key; the reader gives up on them
  // all the same.
  const std::vector<Case> cases{
      {"trailing comma", R"({"s":"a",})"},
      {"leading zero", R"({"n":01})"},
      {"negative", R"({"n":-1})"},
      {"fraction", R"({"n":1.0})"},
      {"exponent", R"({"n":1e2})"},
      {"too large", R"({"n":18446744073709551616})"},
      {"null string", R"({"s":null})"},
      {"escaped key", R"({"\u0073":"a"})"},
      {"bad skipped value", R"({"x":[1,]})"},
      {"bad literal", R"({"x":tru})"},
      {"control byte", "{\"s\":\"a\x01\"}"},
      {"bad utf-8", "{\"s\":\"\xC3\"}"},
      {"bad escape", R"({"s":"\q"})"},
      {"trailing bytes", R"({"s":"a"} x)"},
      {"cut off", R"({"s":"a")"},
      {"missing colon", R"({"s" "a"})"},
      {"literal run-on", R"({"b":truex})"},
  };
  for (const Case& c : cases) {
    // Fresh outputs for each case, because a failed read can leave them partly filled: the
    // trailing comma is met after s already holds "a".
    std::string s;
    std::uint64_t n = 0;
    bool b = false;
    EXPECT_FALSE(read_record(c.text, s, n, b)) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::json_stream

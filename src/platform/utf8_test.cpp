#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace corvanta::utf8 {
namespace {

// One rule of well-formedness: the text check and the JSON parser answer alike for each case.
TEST(Utf8, WellFormedSequencesOnlyAndTheParserAgrees) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x8E\xA4", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"overlong two", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"overlong four", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.bytes), c.ok);
    EXPECT_EQ(json::parse("\"" + c.bytes + "\"").has_value(), c.ok);
  }
  EXPECT_EQ(sequence_length("\xE2\x82", 0), -1);
  EXPECT_EQ(sequence_length("\xE2\x28\xA1", 0), 0);
  EXPECT_EQ(sequence_length("a\xF0\x9F\x8E\xA4", 1), 4);
}

}  // namespace
}  // namespace corvanta::utf8

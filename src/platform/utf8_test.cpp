/*
 * Holds the UTF-8 helpers to one rule of well-formedness, mostly through tables of byte strings
 * with the answer expected for each. The same broken inputs (overlong forms, surrogates, cut-off
 * sequences, values beyond U+10FFFF) return in several tables, because the helpers answer them
 * differently: a refusal, a length or a number of U+FFFD. Two tables also give their bytes to the
 * JSON parser and to text::lossy_utf8.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/text.hpp"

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
    // The quotes turn the bytes into a JSON string. No case holds a quote, a backslash or a
    // control character, so well-formedness alone decides the answer.
    EXPECT_EQ(json::parse("\"" + c.bytes + "\"").has_value(), c.ok);
  }
  // E2 asks for two more bytes and the text ends after one, so it is cut off (-1). In the next
  // check 28 is no continuation byte, so the sequence is malformed (0).
  EXPECT_EQ(sequence_length("\xE2\x82", 0), -1);
  EXPECT_EQ(sequence_length("\xE2\x28\xA1", 0), 0);
  EXPECT_EQ(sequence_length("a\xF0\x9F\x8E\xA4", 1), 4);
}

// A code point is read only where a well-formed sequence starts: an overlong form of a space,
// a surrogate or a value beyond U+10FFFF is one byte of U+FFFD, so no trim takes it for space.
TEST(Utf8, DecodeReadsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t cp;
    std::size_t length;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"no-break space", "\xC2\xA0", 0xA0, 2},
      {"ideographic space", "\xE3\x80\x80", 0x3000, 3},
      {"four bytes", "\xF0\x9F\x8E\xA4", 0x1F3A4, 4},
      {"overlong space C0 A0", "\xC0\xA0", 0xFFFD, 1},
      {"overlong space E0 80 A0", "\xE0\x80\xA0", 0xFFFD, 1},
      {"overlong space F0 80 80 A0", "\xF0\x80\x80\xA0", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"cut off", "\xE3\x80", 0xFFFD, 1},
      {"lone continuation", "\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodePoint at = decode_at(c.bytes, 0);
    EXPECT_EQ(at.cp, c.cp);
    EXPECT_EQ(at.length, c.length);
  }
  // C0, A0, E0, 80 and A0 each decode to U+FFFD, which is no white space, so both ends stay.
  EXPECT_EQ(trim_white_space("\xC0\xA0name\xE0\x80\xA0"), "\xC0\xA0name\xE0\x80\xA0");
  EXPECT_EQ(trim_white_space("\xC2\xA0name\xE3\x80\x80"), "name");
}

// The count stops at the first byte that cannot continue the sequence, or at the end of the text.
// E0, ED and F4 narrow the range of their second byte, so E0 80, ED A0 and F4 90 leave a start of
// one byte.
TEST(Utf8, MalformedLengthIsTheLongestGoodStart) {
  EXPECT_EQ(malformed_length("\xE2\x82", 0), 2u);
  // The literal is split because a hex escape takes in all hex digits that follow, and A is one.
  EXPECT_EQ(malformed_length("\xE2\x82" "A", 0), 2u);
  EXPECT_EQ(malformed_length("\xF0\x9F\x8E", 0), 3u);
  EXPECT_EQ(malformed_length("\xE0\x80\x80", 0), 1u);
  EXPECT_EQ(malformed_length("\xED\xA0\x80", 0), 1u);
  EXPECT_EQ(malformed_length("\xF4\x90\x80\x80", 0), 1u);
  EXPECT_EQ(malformed_length("\xC0\x80", 0), 1u);
  EXPECT_EQ(malformed_length("\x80", 0), 1u);
  EXPECT_EQ(malformed_length("\xFF", 0), 1u);
}

// The two lossy readings of path bytes differ only in how many U+FFFD a malformed stretch costs:
// one a byte here, one a maximal subpart in text::lossy_utf8.
TEST(Utf8, LossyPerByteReplacesEachByteThatStartsNoCharacter) {
#define R "\xEF\xBF\xBD"
  struct Case {
    const char* name;
    std::string bytes, per_byte, per_subpart;
  };
  // E2 82 is a good start of two bytes, so it costs two replacements here and one there. ED cannot
  // be followed by A0, so ED A0 80 costs three in both readings.
  const Case cases[] = {
      {"valid unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4"},
      {"cut-off three bytes", "a\xE2\x82", "a" R R, "a" R},
      {"cut-off four bytes then text", "\xF0\x9F\x8E" "b", R R R "b", R "b"},
      {"overlong", "\xC0\x80", R R, R R},
      {"surrogate", "\xED\xA0\x80", R R R, R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R, R R R R},
      {"lead bytes that start nothing", "\xF5\xFF\x80", R R R, R R R},
      {"a real U+FFFD stays", R, R, R},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_per_byte(c.bytes), c.per_byte) << c.name;
    EXPECT_EQ(text::lossy_utf8(c.bytes), c.per_subpart) << c.name;
  }
#undef R
}

TEST(Utf8, EncodeWritesTheShortestForm) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  // The values sit around the points where the length grows: U+07FF still fits two bytes, U+0800
  // needs three. The zero byte needs the counted constructor, since a plain literal would end at
  // it.
  const Case cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    char out[4] = {};
    const std::size_t n = encode(c.cp, out);
    EXPECT_EQ(std::string(out, n), c.bytes) << static_cast<std::uint32_t>(c.cp);
    std::string appended = "x";
    append(appended, c.cp);
    EXPECT_EQ(appended, "x" + c.bytes);
  }
}

// A cut in bytes never splits a character: it backs off to the start of the one it would cut.
TEST(Utf8, PrefixWithinStopsAtACharacterBoundary) {
  const std::string three = "\u65e5";      // 3 bytes
  const std::string four = "\U0001F3AC";   // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // With a limit of 6, "ab" and one 3-byte character take 5 bytes and the next would reach 8, so
  // the cut stays at 5. The cut-off E6 97 is stepped over bytewise, so a limit of 2 keeps E6.
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"inside a 3-byte character", "ab" + three + three, 6, "ab" + three},
      {"right after a 3-byte character", three + three, 6, three + three},
      {"inside a 4-byte character", "a" + four + four, 7, "a" + four},
      {"every byte of a 4-byte character short", four, 3, ""},
      {"only multi-byte characters", three + four + three + four, 13, three + four + three},
      {"a malformed byte counts as one", std::string("a\xff") + three, 3, "a\xff"},
      {"a cut-off sequence is not split further", std::string("a\xe6\x97"), 2, "a\xe6"},
      {"nothing", "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix_within(c.text, c.limit), c.expected) << c.name;
    EXPECT_LE(prefix_within(c.text, c.limit).size(), c.limit) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::utf8

/*
 * Holds the JSON layer to exact results: what parses and into which number kind, the wording and
 * position of errors, the compact, pretty and canonical forms, equality, hashes, and the reading
 * of typed values and records. Most tests are tables of input text and expected text, run through
 * must_parse or parse and then written back with compact, so a fault in either parser or writer
 * tends to show in several places. Messages are compared whole, so a changed word or column fails
 * a test. The tests keep no state between them and can run in any order.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "platform/hash.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta::json {
namespace {

using corvanta::testing::must_parse;

// Folds both outcomes into one string. Text that parses comes back as "parsed: " plus its compact
// form, so a wrongly accepted input shows what it was read as, and the long-string test can check
// successes and failures through the same call.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? "parsed: " + compact(*r) : r.error();
}

// --- parsing ---------------------------------------------------------------------------------

struct RoundTrip {
  // The input and the output expected for it. The canonical tests reuse this type, and there the
  // second field holds the canonical form.
  std::string_view text;
  std::string_view compact;
};

TEST(JsonParse, ValidTextReadsBackInCompactForm) {
  const RoundTrip cases[] = {
      {"null", "null"},
      {" \t\n\r true \r\n", "true"},
      {"false", "false"},
      {R"("abc")", R"("abc")"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF\"", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF\""},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1, [2, [3, []]], {}]", "[1,[2,[3,[]]],{}]"},
      {R"({"b": 1, "a": {"d": [], "c": null}})", R"({"b":1,"a":{"d":[],"c":null}})"},
      {R"({"a": 1, "a": 2})", R"({"a":1,"a":2})"},
      {R"({"": 0})", R"({"":0})"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // This has to be an ASSERT: the next line dereferences r, which holds no value when the parse
    // failed.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(compact(*r), c.compact) << c.text;
  }
}

// An input and the whole message expected for it, used both for parse errors and for typed
// reading, where the text is valid JSON of the wrong kind or range.
struct Fault {
  std::string_view text;
  std::string_view error;
};

TEST(JsonParse, MalformedTextGivesPositionedError) {
  const Fault cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1\n ", "EOF while parsing an object at line 3 column 1"},
      {"{\"a\": 1,", "EOF while parsing a value at line 1 column 8"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"// note\n1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF" "1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      // Malformed UTF-8 is reported at the closing quote of its string.
      {"[\"a\", \"\xFF\"]", "invalid unicode code point at line 1 column 9"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"[\n1,\n?]", "expected value at line 3 column 1"},
      {std::string_view("[1]\0", 4), "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The faults of a string are found wherever they stand in it, also past a stretch of plain text.
TEST(JsonParse, StringFaultsAreFoundAtEveryPlaceInALongString) {
  // Each fault is moved through offsets 0 to 23, so a scan that takes several bytes at once meets
  // it at each position within its stride as well as past the first stretch.
  for (std::size_t at = 0; at < 24; ++at) {
    const std::string before(at, 'a'), after(20, 'b');
    // The opening quote is column 1 and the filler takes the next `at` columns, so the special
    // byte is at at + 2. With at = 3, `"aaa` fills four columns and the byte is in column 5.
    const std::string column = std::to_string(at + 2);
    EXPECT_EQ(parse_error("\"" + before + "\x01" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // DEL (0x7f) lies above the control range that JSON forbids in strings, so it is accepted raw
    // and written back raw.
    EXPECT_EQ(parse_error("\"" + before + "\x7f" + after + "\""), "parsed: \"" + before + "\x7f" + after + "\"");
    const std::string bad = "\"" + before + "\xFF" + after + "\"";
    // Bad UTF-8 is reported at the closing quote, which is the last byte here, so the column is
    // the whole length: with at = 0 that is 1 + 1 + 20 + 1 = 23.
    EXPECT_EQ(parse_error(bad), "invalid unicode code point at line 1 column " + std::to_string(bad.size()));
    EXPECT_EQ(parse_error("\"" + before + "\xC3\xA9" + after + "\""), "parsed: \"" + before + "\xC3\xA9" + after + "\"");
    EXPECT_EQ(parse_error("\"" + before + "\\\"" + after + "\""), "parsed: \"" + before + "\\\"" + after + "\"");
    // The inner quote closes the string at column at + 2, which makes the first b, one column
    // later, a trailing character.
    EXPECT_EQ(parse_error("\"" + before + "\"" + after),
              "trailing characters at line 1 column " + std::to_string(at + 3));
    const std::string open = "\"" + before + after;
    EXPECT_EQ(parse_error(open), "EOF while parsing a string at line 1 column " + std::to_string(open.size()));
  }
}

TEST(JsonParse, NestingIsLimited) {
  // 128 open brackets are the deepest nesting accepted; the 129th is refused where it stands,
  // before any closing bracket is looked at.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int k = 0; k < 200; ++k) objects += "{\"a\":";
  // Each `{"a":` is five bytes, so 128 levels fill 640 columns and the brace of level 129 is at
  // column 641. Objects therefore count against the same limit as arrays, and the limit is
  // reported before the missing end of the text.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

// The kind is checked beside the written form because a number's kind decides how it compares and
// which typed reads accept it.
struct NumberCase {
  std::string_view text;
  Json::value_t kind;
  std::string_view compact;
};

TEST(JsonParse, NumbersKeepTheirKind) {
  using K = Json::value_t;
  // Whole numbers are unsigned when non-negative and signed when negative, as far as 64 bits
  // reach; one step beyond either end they become floats. A fraction or an exponent makes a float
  // even when the value is whole, so 1e2 is written 100.0. Too small a value becomes a zero that
  // keeps its sign, whereas too large a one is an error. The writer keeps 0.00001 and 1e15 in
  // positional form and switches to an exponent at 1e-6 and 1e16.
  const NumberCase cases[] = {
      {"0", K::number_unsigned, "0"},
      {"7", K::number_unsigned, "7"},
      {"-5", K::number_integer, "-5"},
      {"-0", K::number_float, "-0.0"},  // no integer holds a negative zero
      {"1.0", K::number_float, "1.0"},
      {"1e2", K::number_float, "100.0"},
      {"1E+2", K::number_float, "100.0"},
      {"-0.0", K::number_float, "-0.0"},
      {"0.1", K::number_float, "0.1"},
      {"123.456e1", K::number_float, "1234.56"},
      {"1E-7", K::number_float, "1e-7"},
      {"0.00001", K::number_float, "0.00001"},
      {"0.000001", K::number_float, "1e-6"},
      {"1e15", K::number_float, "1000000000000000.0"},
      {"1e16", K::number_float, "1e16"},
      {"12345678901234567e3", K::number_float, "1.2345678901234567e19"},
      {"5e-324", K::number_float, "5e-324"},
      {"1e-400", K::number_float, "0.0"},
      {"-1e-99999999999999999999", K::number_float, "-0.0"},
      {"0e99999", K::number_float, "0.0"},
      {"1.7976931348623157e308", K::number_float, "1.7976931348623157e308"},
      {"18446744073709551615", K::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", K::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", K::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", K::number_float, "-9.223372036854776e18"},
  };
  for (const auto& c : cases) {
    Json v = must_parse(c.text);
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(compact(v), c.compact) << c.text;
  }
  // The sign bit has to be asked for directly, since -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(must_parse("-0").get<double>()));
  // An integer too long for any float is out of range, not infinite.
  std::string huge(400, '9');
  EXPECT_EQ(parse_error(huge), "number out of range at line 1 column 400");
  // 300 nines still fit a double, whose largest value is about 1.8e308; they round to the double
  // that is written shortest as 1e300.
  EXPECT_EQ(compact(must_parse(std::string(300, '9'))), "1e300");
  // The two extreme integers have to come through exactly. The unsigned maximum would not survive
  // a detour through double, which has 53 bits of precision.
  EXPECT_EQ(must_parse("18446744073709551615").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(must_parse("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST(JsonParse, DuplicateKeysAreKeptInInputOrder) {
  Json v = must_parse(R"({"z": 1, "a": 2, "z": 3})");
  ASSERT_EQ(v.size(), 3u);
  // Access by key could not tell the two z members apart, so the test goes to the stored sequence.
  const auto* members = v.get_ref<const Json::object_t&>().data();  // by position, not key
  EXPECT_EQ(members[0].first, "z");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "z");
  EXPECT_EQ(members[2].second, 3);
  EXPECT_TRUE(has_duplicate_keys(v));
}

TEST(JsonParse, LargeObjectKeepsEveryMember) {
  std::string text = "{";
  // Builds the members without white space, and with a comma before each one but the first, so
  // that the text can be compared with compact's output at the end.
  for (int k = 0; k < 10000; ++k) text += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k);
  // Repeats the very first key after 10,000 distinct ones. The count must be 10,001, which shows
  // that the parser neither drops nor overwrites a repeat, and the duplicate check has to match
  // two members that far apart.
  text += ",\"k0\":-1}";
  Json v = must_parse(text);
  ASSERT_EQ(v.size(), 10001u);
  const auto* members = v.get_ref<const Json::object_t&>().data();  // by position, not key
  EXPECT_EQ(members[9999].first, "k9999");
  EXPECT_EQ(members[10000].first, "k0");
  EXPECT_TRUE(has_duplicate_keys(v));
  EXPECT_EQ(compact(v), text);
}

TEST(JsonDuplicates, FoundAtAnyDepth) {
  // Keys clash only within one object. The same name in a nested object, or in two elements of an
  // array, is no duplicate, as the two false cases show.
  EXPECT_TRUE(has_duplicate_keys(must_parse(R"([1, {"a": {"b": 1, "b": 2}}])")));
  EXPECT_FALSE(has_duplicate_keys(must_parse(R"({"a": {"b": 1}, "b": {"a": 2}})")));
  EXPECT_FALSE(has_duplicate_keys(must_parse(R"([{"a": 1}, {"a": 1}])")));
}

// --- writing ---------------------------------------------------------------------------------

TEST(JsonCompact, OnlyMandatoryEscapesAndRawUtf8) {
  Json v = std::string("\x01\x08\x0c\x1f\x7f/\"\\\xC3\xA9");
  EXPECT_EQ(compact(v), "\"\\u0001\\b\\f\\u001f\x7f/\\\"\\\\\xC3\xA9\"");
  // Keys go through the same escaping as string values.
  EXPECT_EQ(compact(Json{{"k\n", "v"}}), R"({"k\n":"v"})");
}

// Long plain stretches are passed over several bytes at a time, so every special byte is tried at
// every place in a string longer than that stride, alone and after another one.
TEST(JsonCompact, EscapesAreFoundAtEveryPlaceInALongString) {
  // Both are std::string rather than C strings, because one special is a NUL byte, which would end
  // a C string.
  struct Special {
    std::string raw;
    std::string written;
  };
  const Special specials[] = {{"\"", "\\\""},   {"\\", "\\\\"},      {"\n", "\\n"},
                              {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},  {std::string(1, '\0'), "\\u0000"},
                              {"\x7f", "\x7f"},     {"\xC3\xA9", "\xC3\xA9"}, {" ", " "}};
  for (const Special& special : specials) {
    for (std::size_t at = 0; at < 24; ++at) {
      // The filler on both sides adds up to 24 bytes. As the first special moves right, the gap to
      // the second shrinks from 24 bytes to 1, so the scan is also tested when it resumes after an
      // escape at different distances from the next one.
      const std::string before(at, 'a'), after(24 - at, 'b');
      const std::string text = before + special.raw + after + special.raw;
      const std::string want = "\"" + before + special.written + after + special.written + "\"";
      EXPECT_EQ(compact(Json(text)), want) << at;
      // Reading the written text back guards the parser at the same offsets, so the writer and the
      // parser cannot drift apart on an escape.
      EXPECT_EQ(must_parse(want), Json(text)) << at;
    }
  }
}

TEST(JsonCompact, FloatsAlwaysReadBackAsFloats) {
  // The ".0" is what keeps a whole float a float: written as a bare 1 it would be read back as an
  // unsigned integer.
  EXPECT_EQ(compact(Json(1.0)), "1.0");
  EXPECT_EQ(compact(Json(-1.5e300)), "-1.5e300");
  EXPECT_EQ(compact(Json(0.1 + 0.2)), "0.30000000000000004");
  // JSON has no text for NaN or infinity, so both are written as null; these are the floats that
  // do not read back as floats.
  EXPECT_EQ(compact(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(compact(Json(std::numeric_limits<double>::infinity())), "null");
  for (double d : {0.1, 1.0 / 3, 2.5e-8, 6.02214076e23, 1e21, -123456.789}) {
    Json back = must_parse(compact(Json(d)));
    EXPECT_TRUE(back.is_number_float()) << d;
    // Exact equality is intended: the written digits have to identify the double, not merely come
    // close to it.
    EXPECT_EQ(back.get<double>(), d);
  }
}

TEST(JsonCompact, IntegersBuiltInCodeKeepTheirSign) {
  // The largest uint64_t would come out as -1 if the writer passed it through a signed type, and
  // -3 as a huge number if it went through an unsigned one.
  EXPECT_EQ(compact(Json{{"a", -3}, {"b", uint64_t{18446744073709551615u}}, {"c", true}, {"d", nullptr}}),
            R"({"a":-3,"b":18446744073709551615,"c":true,"d":null})");
}

TEST(JsonPretty, TwoSpaceIndentation) {
  Json v = must_parse(R"({"a":[1,{"b":null}],"c":{},"d":[],"e":"x"})");
  // Empty arrays and objects stay on one line at any level, a colon is followed by one space, and
  // no newline ends the text.
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(pretty(Json(5)), "5");
  EXPECT_EQ(pretty(Json::array()), "[]");
  EXPECT_EQ(pretty(Json::object()), "{}");
}

// --- canonical form and equality ---------------------------------------------------------------

TEST(JsonCanonical, SortsByBytesAndLastDuplicateWins) {
  // Keys sort by unsigned bytes, not by letters: Z (5A), z (7A), DEL (7F), then é, which starts
  // with C3. A comparison with signed char would put é first. The empty key comes before all
  // others, and a key comes before its own extensions, as in a, aa. Objects inside arrays are
  // sorted as well, but the elements of an array keep their places.
  const RoundTrip cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":{"z":1},"b":0,"a":3})", R"({"a":3,"b":0})"},
      {R"({"aa":1,"b":2,"a":3,"":4})", R"({"":4,"a":3,"aa":1,"b":2})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"\x7f\":3,\"Z\":4}", "{\"Z\":4,\"z\":2,\"\x7f\":3,\"\xC3\xA9\":1}"},
      {R"([{"y":[{"d":1,"c":2}],"x":0}])", R"([{"x":0,"y":[{"c":2,"d":1}]}])"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"(["b","a"])", R"(["b","a"])"},
  };
  for (const auto& c : cases) {
    // The same table goes through canonical, canonical_compact, append_canonical and
    // canonical_equals, so the four have to agree on order and on which duplicate wins. A change
    // to the rules in one must be made in all of them.
    Json v = canonical(must_parse(c.text));
    EXPECT_EQ(compact(v), c.compact) << c.text;
    EXPECT_FALSE(has_duplicate_keys(v));
    // Written in canonical order straight from the value as parsed, with no sorted copy.
    EXPECT_EQ(canonical_compact(must_parse(c.text)), c.compact) << c.text;
    // The output string starts with a byte in it, to show that append_canonical adds to the text
    // it is given and does not clear it.
    std::string appended = "[";
    append_canonical(appended, must_parse(c.text));
    EXPECT_EQ(appended, "[" + std::string(c.compact)) << c.text;
    // Compared with bytes without writing them: only the canonical form itself is equal.
    const std::string form(c.compact);
    EXPECT_TRUE(canonical_equals(must_parse(c.text), form)) << c.text;
    // A longer text, a shorter one and an empty one catch a comparison that stops at the end of
    // either side. The source text is the last candidate; where it is already canonical, as with
    // ["b","a"], it would rightly compare equal, so the form with a comma added stands in for it.
    for (const std::string& other : {form + " ", form.substr(0, form.size() - 1), std::string(), " " + form,
                                     std::string(c.text) == form ? form + "," : std::string(c.text)})
      EXPECT_FALSE(canonical_equals(must_parse(c.text), other)) << c.text << " / " << other;
    std::string changed = form;
    // Flipping the lowest bit of the middle byte gives a text of the same length that is sure to
    // differ, so the length alone cannot settle the answer.
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(canonical_equals(must_parse(c.text), changed)) << c.text;
  }
}

// Two JSON texts and whether their values count as equal; each pair is tried in both directions.
struct EqualCase {
  std::string_view a, b;
  bool equal;
};

TEST(JsonEqual, SemanticEquality) {
  // The number kind is part of the value, so 1 and 1.0 differ, also deep inside an object. -1 and
  // 18446744073709551615 share the same 64 bits, which a comparison by plain cast would call
  // equal. Member order does not matter and the last duplicate counts, so {"a":1,"a":2} equals
  // {"a":2} although the member counts differ. An absent member is not the same as one that is
  // null.
  const EqualCase cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"0.0", "-0.0", true},
      {"-1", "18446744073709551615", false},
      {"null", "false", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"{}", "[]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":[{"x":1,"y":2.5}]})", R"({"a":[{"y":2.5,"x":1}]})", true},
      {R"({"a":[{"x":1}]})", R"({"a":[{"x":1.0}]})", false},
  };
  for (const auto& c : cases) {
    Json a = must_parse(c.a), b = must_parse(c.b);
    EXPECT_EQ(equal(a, b), c.equal) << c.a << " vs " << c.b;
    // The swapped call matters most where one side alone has a duplicate or an extra member, since
    // a comparison that walks just the first value could miss it.
    EXPECT_EQ(equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // A signed integer built in code equals the unsigned one read from text.
  EXPECT_TRUE(equal(Json(int64_t{5}), must_parse("5")));
  EXPECT_FALSE(equal(Json(int64_t{-5}), must_parse("5")));
}

// --- canonical hash ----------------------------------------------------------------------------

// printf '%s' '{"b":[1,-2,1.5,"x\n",null],"a":{"é":true,"z":{}}}' | sha256sum
constexpr std::string_view kKnownText = R"({"b":[1,-2,1.5,"x\n",null],"a":{"\u00e9":true,"z":{}}})";
constexpr std::string_view kKnownHash = "c8dede84cade39a5009ea5d33233306ce19f5ef4ffa0d8a60ec226a2456ed809";

TEST(JsonHash, KnownValueInHeldOrder) {
  Json v = must_parse(kKnownText);
  EXPECT_EQ(canonical_hash(v), kKnownHash);
  // The hash does not sort: a reordered value is different content.
  EXPECT_NE(canonical_hash(canonical(v)), kKnownHash);
}

TEST(JsonHash, PiecewiseHashMatchesWholeValue) {
  Json v = must_parse(kKnownText);
  // The caller supplies keys and punctuation through raw and must give exactly the bytes that
  // compact would write. One extra space after a colon would change the hash, with no error to
  // point it out.
  CompactHasher hasher;
  hasher.raw("{\"b\":");
  hasher.value(v["b"]);
  hasher.raw(",\"a\":");
  hasher.value(v["a"]);
  hasher.raw("}");
  EXPECT_EQ(hasher.finish(), kKnownHash);
}

TEST(JsonHash, LargeValueStreamsAcrossBlocks) {
  Json rows = Json::array();
  // The rows mix integers, strings and floats such as 0.0 and 0.5, and they add up to far more
  // than one 64-byte SHA-256 block. The reference is a single hash over the whole compact text.
  for (int k = 0; k < 5000; ++k) rows.push_back(Json{{"id", k}, {"name", "row " + std::to_string(k)}, {"w", k * 0.5}});
  EXPECT_EQ(canonical_hash(rows), hash::sha256_hex(compact(rows)));
}

TEST(JsonHash, LongStringsHashAsTheirCompactForm) {
  // String lengths just below, at and well above 4096 test that long strings are hashed whole
  // whatever the way they are split up.
  for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{40000}}) {
    std::string text(size, 'x');
    // The quote is written as two bytes, so the hashed form is longer than the string itself and
    // an escape falls in the middle of the long stretch. The second row has a string with no
    // escape, and comes after the first to show that nothing is lost or reordered behind a long
    // value.
    text[size / 2] = '"';
    const Json rows = Json::array({Json{{"id", "a"}, {"text", text}}, Json{{"id", "b"}, {"text", std::string(size, 'y')}}});
    EXPECT_EQ(canonical_hash(rows), hash::sha256_hex(compact(rows))) << size;
  }
}

TEST(JsonHash, FreeFormHashIsTheHashOfTheCanonicalForm) {
  const Json v = must_parse(kKnownText);
  EXPECT_EQ(free_form_hash(v), hash::sha256_hex(compact(canonical(v))));
  // The first is the canonical form itself, and the second changes the order inside the nested
  // object. The third holds a twice: its first copy has é false and must lose to the last copy, or
  // the hashes would differ.
  const std::vector<std::string_view> spellings{
      R"({"a":{"z":{},"\u00e9":true},"b":[1,-2,1.5,"x\n",null]})",
      R"({"a":{"\u00e9":true,"z":{}},"b":[1,-2,1.5,"x\n",null]})",
      R"({"b":[1,-2,1.5,"x\n",null],"a":{"z":{},"\u00e9":false},"a":{"z":{},"\u00e9":true}})",
  };
  for (std::string_view text : spellings) EXPECT_EQ(free_form_hash(must_parse(text)), free_form_hash(v)) << text;
  EXPECT_NE(free_form_hash(must_parse(R"({"a":{"z":{},"\u00e9":true},"b":[-2,1,1.5,"x\n",null]})")),
            free_form_hash(v))
      << "array order is content";
  // Arrays of rows, as the table sets hold them.
  const Json rows = must_parse(R"([{"b":1,"a":[{"d":2,"c":3}]},"s"])");
  // Sorting reaches the objects inside a nested array, while the elements of both arrays keep
  // their order.
  EXPECT_EQ(free_form_hash(rows), hash::sha256_hex(R"([{"a":[{"c":3,"d":2}],"b":1},"s"])"));
}

// --- descriptions and typed reading -----------------------------------------------------------

TEST(JsonDescribe, OneStyleForEveryKind) {
  // Strings are shown with their escapes, and arrays and objects by kind alone, without their
  // content. Floats are spelled out without an exponent, so 1e-7 reads 0.0000001 here although
  // compact writes 1e-7.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"{}", "map"},
      {"[1]", "sequence"},
  };
  for (const auto& [text, description] : cases) EXPECT_EQ(describe(must_parse(text)), description) << text;
}

// Gives "ok" when the read succeeds and the message otherwise. The type to read is a template
// argument and not a parameter, so each instantiation has the same signature and can be an entry
// in one table.
template <class T>
std::string read_error(std::string_view text) {
  auto r = read<T>(must_parse(text));
  return r ? "ok" : r.error();
}

TEST(JsonRead, TypeAndRangeFaults) {
  // Two faults are kept apart. "Invalid type" means the wrong kind of JSON value, which includes
  // 1.0 for an integer although it is whole. "Invalid value" means an integer outside the target's
  // range, such as 300 for u8. A vector passes on the message of its bad element without an index,
  // and an optional names the type it wraps.
  const std::pair<std::function<std::string(std::string_view)>, Fault> cases[] = {
      {read_error<std::string>, {"5", "invalid type: integer `5`, expected a string"}},
      {read_error<std::string>, {"null", "invalid type: null, expected a string"}},
      {read_error<bool>, {R"("x")", R"(invalid type: string "x", expected a boolean)"}},
      {read_error<bool>, {"0", "invalid type: integer `0`, expected a boolean"}},
      {read_error<double>, {"null", "invalid type: null, expected f64"}},
      {read_error<double>, {"[]", "invalid type: sequence, expected f64"}},
      {read_error<uint64_t>, {"-1", "invalid value: integer `-1`, expected u64"}},
      {read_error<uint64_t>, {"1.5", "invalid type: floating point `1.5`, expected u64"}},
      {read_error<uint64_t>, {"1.0", "invalid type: floating point `1.0`, expected u64"}},
      {read_error<uint64_t>, {R"("1")", R"(invalid type: string "1", expected u64)"}},
      {read_error<uint32_t>, {"4294967296", "invalid value: integer `4294967296`, expected u32"}},
      {read_error<uint16_t>, {"65536", "invalid value: integer `65536`, expected u16"}},
      {read_error<uint8_t>, {"300", "invalid value: integer `300`, expected u8"}},
      {read_error<int64_t>, {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"}},
      {read_error<int64_t>, {"{}", "invalid type: map, expected i64"}},
      {read_error<int32_t>, {"-2147483649", "invalid value: integer `-2147483649`, expected i32"}},
      {read_error<int32_t>, {"2147483648", "invalid value: integer `2147483648`, expected i32"}},
      {read_error<int32_t>, {"-1.5", "invalid type: floating point `-1.5`, expected i32"}},
      {read_error<std::vector<uint32_t>>, {"{}", "invalid type: map, expected a sequence"}},
      {read_error<std::vector<uint32_t>>, {R"([1, "x"])", R"(invalid type: string "x", expected u32)"}},
      {read_error<std::vector<uint32_t>>, {"[1, -1]", "invalid value: integer `-1`, expected u32"}},
      {read_error<std::optional<std::string>>, {"5", "invalid type: integer `5`, expected a string"}},
  };
  for (const auto& [reader, c] : cases) EXPECT_EQ(reader(c.text), c.error) << c.text;
}

TEST(JsonRead, ValuesAtTheEdgesOfTheirRange) {
  // These are the last values that fit; the table above has the first ones that do not, such as
  // 9223372036854775808 for i64.
  EXPECT_EQ(*read<uint64_t>(must_parse("18446744073709551615")), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*read<int64_t>(must_parse("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*read<int64_t>(must_parse("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*read<uint8_t>(must_parse("255")), 255);
  EXPECT_EQ(*read<int32_t>(must_parse("-2147483648")), std::numeric_limits<int32_t>::min());
  // Integers built in code are signed even when non-negative.
  EXPECT_EQ(*read<uint32_t>(Json(5)), 5u);
  // The opposite case: an unsigned source is accepted by a signed target as long as the value
  // fits, so range decides and not the stored kind.
  EXPECT_EQ(*read<int32_t>(Json(uint64_t{5})), 5);
  // Integers widen to double, but the reverse is refused, even for 1.0.
  EXPECT_EQ(*read<double>(must_parse("5")), 5.0);
  EXPECT_EQ(*read<double>(must_parse("-5")), -5.0);
  EXPECT_EQ(*read<std::string>(must_parse(R"("x")")), "x");
  // For an optional, null means no value, whereas false is a value and must not be mistaken for an
  // empty one. Reading into Json, below, keeps the null as it is.
  EXPECT_EQ(*read<std::optional<bool>>(must_parse("null")), std::nullopt);
  EXPECT_EQ(*read<std::optional<bool>>(must_parse("false")), std::optional<bool>(false));
  EXPECT_TRUE(read<Json>(must_parse("null"))->is_null());
  EXPECT_EQ(*read<std::vector<std::string>>(must_parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
}

// --- records -----------------------------------------------------------------------------------

std::string open_error(std::string_view text, std::vector<std::string_view> fields, RecordOptions opts = {}) {
  // Opens the record and reads no field, so the result shows what open itself refuses; missing or
  // ill-typed fields are reported later, by required and optional.
  Json v = must_parse(text);
  auto r = RecordReader::open(v, "Point", std::move(fields), opts);
  return r ? "ok" : r.error();
}

TEST(JsonRecord, OpenRefusesMalformedRecords) {
  const RecordOptions strict{.deny_unknown = true};
  const RecordOptions array{.allow_array = true};
  EXPECT_EQ(open_error(R"("x")", {"x", "y"}), R"(invalid type: string "x", expected struct Point)");
  EXPECT_EQ(open_error("null", {"x", "y"}), "invalid type: null, expected struct Point");
  EXPECT_EQ(open_error("[1,2]", {"x", "y"}), "invalid type: sequence, expected struct Point");
  // A repeated known field is refused even with default options, unlike duplicates in the
  // canonical form, where the last one wins.
  EXPECT_EQ(open_error(R"({"x":1,"y":2,"x":3})", {"x", "y"}), "duplicate field `x`");
  EXPECT_EQ(open_error(R"({"x":1,"z":2})", {"x", "y"}, strict), "unknown field `z`, expected `x` or `y`");
  EXPECT_EQ(open_error(R"({"z":2})", {"x"}, strict), "unknown field `z`, expected `x`");
  // The end of the message depends on the number of declared fields: a single name, two joined by
  // "or", a list from three on, and separate wording when there are none.
  EXPECT_EQ(open_error(R"({"x":1,"w":2})", {"x", "y", "z"}, strict),
            "unknown field `w`, expected one of `x`, `y`, `z`");
  EXPECT_EQ(open_error(R"({"w":2})", {}, strict), "unknown field `w`, there are no fields");
  // The first fault in member order is the one reported.
  EXPECT_EQ(open_error(R"({"w":0,"x":1,"x":2})", {"x"}, strict), "unknown field `w`, expected `x`");
  // An array with more elements than fields is refused on opening. One that is too short may still
  // open, since its missing tail can belong to optional fields.
  EXPECT_EQ(open_error("[1,2,3]", {"x", "y"}, array), "invalid length 3, expected struct Point with 2 elements");
  // Unknown members, repeated or not, are ignored unless the record refuses them.
  EXPECT_EQ(open_error(R"({"z":1,"z":2,"x":1})", {"x", "y"}), "ok");
}

TEST(JsonRecord, ObjectForm) {
  // Four states are set up here: y has the wrong kind, n is present but null, o is declared but
  // absent, and extra is present but not declared.
  Json v = must_parse(R"({"y": "2", "x": 1, "n": null, "extra": true})");
  auto r = RecordReader::open(v, "Point", {"x", "y", "n", "o"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->required<uint32_t>("x"), 1u);
  EXPECT_EQ(r->required<uint32_t>("y").error(), R"(invalid type: string "2", expected u32)");
  EXPECT_EQ(r->required<uint32_t>("o").error(), "missing field `o`");
  // A null member counts as present, so a required number complains of its type and not of a
  // missing field, and a required Json takes the null as its value.
  EXPECT_EQ(r->required<uint32_t>("n").error(), "invalid type: null, expected u32");
  EXPECT_TRUE(r->required<Json>("n")->is_null());
  // For optional, null and absent both give nullopt. A value of the wrong kind is still an error,
  // as y shows, and is not quietly treated as absent.
  EXPECT_EQ(*r->optional<uint32_t>("n"), std::nullopt);
  EXPECT_EQ(*r->optional<uint32_t>("o"), std::nullopt);
  EXPECT_EQ(*r->optional<uint32_t>("x"), std::optional<uint32_t>(1));
  EXPECT_EQ(r->optional<uint32_t>("y").error(), R"(invalid type: string "2", expected u32)");
  EXPECT_TRUE(r->has("x"));
  // has asks whether the member exists, not whether it holds a usable value or was declared: null
  // counts, and so does extra.
  EXPECT_TRUE(r->has("n"));
  EXPECT_FALSE(r->has("o"));
  EXPECT_TRUE(r->has("extra"));
}

TEST(JsonRecord, ArrayFormReadsFieldsInOrder) {
  Json v = must_parse(R"([3, "label"])");
  // The order of this list is what gives elements their meaning: element 0 is x, element 1 is
  // label, and z has no element because the array holds two. Reordering the names would change how
  // existing arrays are read.
  auto r = RecordReader::open(v, "Point", {"x", "label", "z"}, {.allow_array = true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->required<int32_t>("x"), 3);
  EXPECT_EQ(*r->required<std::string>("label"), "label");
  // In the array form a missing required field is reported as a length fault, 2 against 3
  // declared, while the object form below says "missing field" for the same z.
  EXPECT_EQ(r->required<int32_t>("z").error(), "invalid length 2, expected struct Point with 3 elements");
  EXPECT_EQ(*r->optional<int32_t>("z"), std::nullopt);
  EXPECT_FALSE(r->has("z"));
  // An undeclared name has no position in an array, so has gives false for it.
  EXPECT_FALSE(r->has("other"));
  // The object form stays accepted beside the array form.
  Json obj = must_parse(R"({"x": 4})");
  auto o = RecordReader::open(obj, "Point", {"x", "label", "z"}, {.allow_array = true});
  ASSERT_TRUE(o);
  EXPECT_EQ(*o->required<int32_t>("x"), 4);
  EXPECT_EQ(o->required<int32_t>("z").error(), "missing field `z`");
}

}  // namespace
}  // namespace corvanta::json

namespace corvanta::json {
namespace {

TEST(JsonMember, TheLastOfDuplicateMembersWins) {
  auto v = parse(R"({"cmd":"first","x":1,"cmd":"last"})");
  ASSERT_TRUE(v);
  ASSERT_NE(member(*v, "cmd"), nullptr);
  // A search that stopped at the first match would give "first". This agrees with the canonical
  // form and with equality, which let the last duplicate count too.
  EXPECT_EQ(*member(*v, "cmd"), "last");
  EXPECT_EQ(member(*v, "absent"), nullptr);
  // A value that is not an object gives a null pointer, the same as an absent key, so a caller
  // needs one check for both.
  EXPECT_EQ(member(Json::array({1}), "cmd"), nullptr);
}

}  // namespace
}  // namespace corvanta::json

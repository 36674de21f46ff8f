/*
 * Tests the JSON array scanner by holding it against json::parse, json::canonical and
 * json::compact, which serve as the reference for what is accepted and what counts as canonical.
 * Most checks go through expect_as_parser, which scans a text whole and again cut into runs, then
 * compares spans, flags and acceptance. Hand-written tables pin the edge cases, and a seeded
 * Generator supplies documents, odd spellings of them and damaged copies. Elements are views into
 * the scanned text, so a test must keep that text alive for as long as it reads them.
 */
#include "platform/json_scan.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvanta::json_scan {
namespace {

// These are the four bytes JSON allows between tokens. Form feed and vertical tab stay out, in
// line with the refused texts "[1\f]" and "[\x0B]" below.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Makes a text printable for failure messages: the byte C3 comes out as the four characters \xC3,
// and printable ASCII stays as it is.
std::string shown(std::string_view text) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 fail the c < 0x7F test as large values;
  // as a negative char they would reach %02X sign-extended and print more than two digits.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  // The limit applies to the escaped form, so a text of 100 control bytes already makes 400
  // characters and is cut, possibly in the middle of an escape.
  return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// The elements split_array_into hands its sinks when cut as finely as it will (runs of any size,
// sixteen sinks), joined in run order; nullopt as it answers.
struct Collected : ElementSink {
  // Views into the scanned text, not copies. One run fills one sink on one thread, so the vector
  // needs no lock.
  std::vector<Element> elements;
  void take(const Element& element) override { elements.push_back(element); }
  void clear() override { elements.clear(); }
};

std::optional<std::vector<Element>> split_in_runs(std::string_view text, std::size_t* runs_out = nullptr) {
  std::vector<Collected> sinks(16);
  std::vector<ElementSink*> targets;
  // The targets point into the vector, so `sinks` must not grow or move from here on.
  for (Collected& sink : sinks) targets.push_back(&sink);
  // A minimum run of one byte lets texts of a few dozen bytes be cut at all; with the default of 1
  // << 20 they would go through as a single run and the joining would stay untested.
  auto runs = split_array_into(text, targets, 1);
  if (!runs) return std::nullopt;
  // Written on success alone; a caller that starts its counter at 0 therefore still sees 0 after a
  // refusal.
  if (runs_out) *runs_out = *runs;
  std::vector<Element> out;
  for (std::size_t k = 0; k < *runs; ++k) out.insert(out.end(), sinks[k].elements.begin(), sinks[k].elements.end());
  // A wrong cut makes the scan start over into sinks[0], so this catches elements left behind in
  // the other sinks by the abandoned runs. EXPECT is used because the ASSERT macros return without
  // a value and do not compile in a function that returns one.
  for (std::size_t k = *runs; k < sinks.size(); ++k) EXPECT_TRUE(sinks[k].elements.empty());
  return out;
}

// Cut into runs, the text gives exactly what one scan gives: the same acceptance, the same spans,
// flags and id tokens.
void expect_runs_agree(std::string_view text) {
  SCOPED_TRACE(shown(text));
  const auto whole = split_array(text);
  const auto runs = split_in_runs(text);
  // This must be an ASSERT: the code below dereferences both optionals on the strength of it.
  ASSERT_EQ(runs.has_value(), whole.has_value());
  if (!whole) return;
  ASSERT_EQ(runs->size(), whole->size());
  for (std::size_t k = 0; k < whole->size(); ++k) {
    // Addresses are compared, not just contents: in [1,1] both elements read "1", and a span
    // pointing at the wrong one would pass a comparison of text.
    EXPECT_EQ((*runs)[k].text.data(), (*whole)[k].text.data()) << k;
    EXPECT_EQ((*runs)[k].text.size(), (*whole)[k].text.size()) << k;
    EXPECT_EQ((*runs)[k].canonical, (*whole)[k].canonical) << k;
    // Even an absent id has to carry the same pointer and length from both ways of scanning.
    EXPECT_EQ((*runs)[k].id.data(), (*whole)[k].id.data()) << k;
    EXPECT_EQ((*runs)[k].id.size(), (*whole)[k].id.size()) << k;
  }
}

// The scanner against the parser on one text: the same acceptance, the elements' spans exactly
// the elements (in order, with only white space and one comma between them), and each flag
// exactly whether the bytes are the canonical compact form.
void expect_as_parser(std::string_view text) {
  expect_runs_agree(text);
  SCOPED_TRACE(shown(text));
  auto parsed = json::parse(text);
  // A valid text whose value is no array, such as {} or 1, counts as refused here, because
  // split_array answers nullopt for it as well.
  const bool accepted = parsed && parsed->is_array();
  auto split = split_array(text);
  ASSERT_EQ(split.has_value(), accepted) << (parsed ? "parsed" : parsed.error());
  if (!accepted) return;
  ASSERT_EQ(split->size(), parsed->size());
  // `at` marks the end of the last span checked and moves forward with each element. Together with
  // the check after the loop this accounts for each byte of the text, so a span that is too short
  // leaves a stray byte in a gap.
  const char* at = text.data();
  for (size_t k = 0; k < split->size(); ++k) {
    const Element& element = (*split)[k];
    ASSERT_FALSE(element.text.empty());
    ASSERT_GE(element.text.data(), at);
    // Between the previous span (or the opening bracket) and this one: white space and one
    // separator only.
    const std::string_view gap(at, static_cast<size_t>(element.text.data() - at));
    size_t separators = 0;
    for (char c : gap) {
      // The one separator expected is the opening bracket before the first element and a comma
      // before later ones. In "[1 , 2]" the gaps are "[" and " , "; a second separator passes this
      // line but fails the count below.
      if (c == (k == 0 ? '[' : ',')) ++separators;
      else ASSERT_TRUE(is_ws(c)) << "gap " << shown(gap);
    }
    ASSERT_EQ(separators, 1u) << "gap " << shown(gap);
    at = element.text.data() + element.text.size();

    // The span must also stand as a JSON text of its own and give the same value as the element at
    // the same index of the whole array, repeated keys and order included, since compact is
    // applied without canonical.
    auto own = json::parse(element.text);
    ASSERT_TRUE(own.has_value()) << shown(element.text);
    EXPECT_EQ(json::compact(*own), json::compact((*parsed)[k]));
    const std::string canonical = json::compact(json::canonical(*own));
    // Checked in both directions. The interface lets a false flag cost no more than speed, but
    // these tests hold the scanner to the exact answer.
    EXPECT_EQ(element.canonical, canonical == element.text) << shown(element.text);
  }
  // With no elements `at` is still at the start of the text, so the rest would include the opening
  // bracket and fail the check for closers and white space.
  if (split->empty()) return;
  const std::string_view rest(at, static_cast<size_t>(text.data() + text.size() - at));
  size_t closers = 0;
  for (char c : rest) {
    if (c == ']') ++closers;
    else ASSERT_TRUE(is_ws(c)) << "after " << shown(rest);
  }
  ASSERT_EQ(closers, 1u);
}

// Repeats `open` and `close` around `inner`: a depth of 2 with {"a": and 1 and } gives
// {"a":{"a":1}}. The depth counts the levels added here, not those inside `inner`.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (int k = 0; k < depth; ++k) out += open;
  out += inner;
  for (int k = 0; k < depth; ++k) out += close;
  return out;
}

// --- fixed tables -----------------------------------------------------------------------------

struct Flagged {
  std::string text;
  std::vector<bool> canonical;  // per element
};

TEST(JsonScan, SplitsElementsAndJudgesTheirForm) {
  // The flags are written out by hand on purpose. expect_as_parser alone would still pass if the
  // scanner and json::compact changed together; these pin the stored form itself. An empty flag
  // list means the array has no elements.
  const Flagged cases[] = {
      {"[]", {}},
      {" \n[ \t]\r\n", {}},
      {R"([{"a":1,"b":"x"},{"id":"r2"}])", {true, true}},
      {R"( [ {"a":1} , 2 ,"s" ] )", {true, true, true}},
      {R"([{"a": 1}])", {false}},
      {R"([{"b":1,"a":2}])", {false}},
      {R"([{"a":1,"a":1}])", {false}},
      {R"([{"a":{"y":1,"x":2}}])", {false}},
      {R"([[{"y":1,"x":2}],[{"x":2,"y":1}]])", {false, true}},
      {R"([{"":0,"a":[],"ab":{},"b":null}])", {true}},
      {R"([{"Z":1,"a":2,"\u00e9":3}])", {false}},
      {"[{\"Z\":1,\"a\":2,\"\xC3\xA9\":3}]", {true}},
      {"[{\"\xC3\xA9\":1,\"z\":2}]", {false}},  // bytes from 0x80 sort after ASCII
      {R"([true,false,null])", {true, true, true}},
      // Numbers: the parser's integer range, then floats as compact() writes them.
      {"[0,-1,18446744073709551615,-9223372036854775808]", {true, true, true, true}},
      {"[18446744073709551616,-9223372036854775809,-0,1e2]", {false, false, false, false}},
      {"[0.5,1.25e-7,-2.5,1.0,1e16,0.00001,1e-5,1e+16,1E16]",
       {true, true, true, true, true, true, false, false, false}},
      {"[0.50,1000000000000000.0,10000000000000000.0,1e-400000000000,1e-400]",
       {false, true, false, false, false}},
      {"[123456789012345678901234567890,1.7976931348623157e308,5e-324]", {false, true, true}},
      // Strings: only compact()'s escapes, raw UTF-8.
      {R"(["a\"b\\c\n\t\r\b\f","\u0001\u001f","\u001F","\/","\u0041"])",
       {true, true, false, false, false}},
      // Long enough that the quote, the escapes and the bytes from 0x80 fall inside vector steps.
      {R"(["0123456789abcdef\"0123456789abcdef\\","0123456789abcdef0123456789\u0041bcdef"])",
       {true, false}},
      {"[\"0123456789abcdef\xC3\xA9\" , \"0123456789abcde\xF0\x9F\x98\x80\"]", {true, true}},
      {R"(["\u00e9","\ud83d\ude00","\u0008","\u000a"])", {false, false, false, false}},
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\"]", {true}},
      {R"([{"a\nb":1,"a\u0001":2}])", {false}},  // decoded "\n" sorts after "\x01"
      {R"([{"a\u0001":1,"a\nb":2}])", {true}},
      {R"([{"a\"":1,"a\\":2}])", {true}},
      {R"([{"a\\":1,"a\"":2}])", {false}},
      {R"([{"a\n":1,"a\n":2}])", {false}},
      {nested(127, "[", "1", "]"), {true}},
      {"[" + std::string(40, ' ') + "\"" + std::string(100, 'x') + "\"" + std::string(40, '\n') + "]",
       {true}},
  };
  for (const Flagged& c : cases) {
    SCOPED_TRACE(shown(c.text));
    expect_as_parser(c.text);
    auto split = split_array(c.text);
    ASSERT_TRUE(split.has_value());
    // Checked before the loop, which indexes the split by positions taken from the table.
    ASSERT_EQ(split->size(), c.canonical.size());
    for (size_t k = 0; k < c.canonical.size(); ++k) EXPECT_EQ((*split)[k].canonical, c.canonical[k]) << k;
  }
}

TEST(JsonScan, JudgesFloatSpellingsExactly) {
  // Around the limits of plain notation and of the digits that surely read back as themselves.
  const std::string_view floats[] = {
      "0.0", "-0.0", "0.00", "0.1", "0.10", "1.5", "1.50", "100.0", "100.00", "10.0e0", "-12.25",
      "0.00001", "0.000012", "0.000001", "0.0000010", "123456789012345.0", "1234567890123456.0",
      "12345678901234567.0", "1000000000000000.0", "9999999999999998.0", "9007199254740993.0",
      "12345678901234.5", "123456789012345.6", "0.123456789012345", "0.1234567890123456",
      "0.30000000000000004", "0.3000000000000000444", "1.7976931348623157e308", "2.2250738585072014e-308",
      "4.9e-324", "5e-324", "1e-7", "1.25e-7", "1.25E-7", "1.25e-07", "12.5e-8", "1e15", "1e16", "1e17",
      "-1e16", "1.0e16", "0.5e1", "5.0", "-5.0", "00.5",
  };
  // The list may hold texts that are not JSON, such as 00.5: expect_as_parser then requires that
  // both sides refuse it.
  for (std::string_view f : floats) expect_as_parser("[" + std::string(f) + "]");
  // Index 2 is 1234567890123456.0, which has sixteen digits before the point and is still written
  // in plain notation.
  EXPECT_TRUE((*split_array("[0.00001,123456789012345.0,1234567890123456.0,-12.25]"))[2].canonical);
  // Plain notation ends between 0.00001, which is canonical, and 0.000001, which is not.
  EXPECT_FALSE((*split_array("[0.000001]"))[0].canonical);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. It reads back as 9007199254740992,
  // so the bytes differ from what compact() writes.
  EXPECT_FALSE((*split_array("[9007199254740993.0]"))[0].canonical);
}

TEST(JsonScan, RefusesWhatTheParserRefuses) {
  // The entries are std::string because two of them contain a zero byte and need their length
  // given; a plain literal would end there.
  const std::string cases[] = {
      "", " ", "{}", "1", "\"[]\"", "null", "[", "]", "[1", "[1,", "[1,]", "[,1]", "[1 2]", "[1]x", "[1] [2]",
      "[1],", "\xEF\xBB\xBF[]", "[{]", "[{\"a\"}]", "[{\"a\":}]", "[{\"a\":1,}]", "[{,}]", "[{1:2}]",
      "[{\"a\" 1}]", "[{\"a\":1 \"b\":2}]", "[[1,]]", "[[]", "[{}", "[}", "[1}",
      // Literals and numbers.
      "[tru]", "[nul]", "[falsee]", "[True]", "[01]", "[-01]", "[00]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]",
      "[-a]", "[+1]", "[1.e5]", "[0x10]", "[1e400]", "[-1e400]", "[123456789e305]", "[NaN]", "[Infinity]",
      "[" + std::string(400, '9') + "]",
      // Strings: end of input, control bytes, escapes, surrogates, UTF-8.
      "[\"abc]", "[\"a\x01\"]", "[\"a\tb\"]", "[\"a\nb\"]", "[\"\\x\"]", "[\"\\u12\"]", "[\"\\u12G4\"]",
      "[\"\\\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\ud800x\"]",
      "[\"\\ud800\\ud800\"]", "[\"\\ud83d\\ude0\"]", "[\"\x80\"]", "[\"\xC0\xAF\"]", "[\"\xC3\"]",
      "[\"\xC3(\"]", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF8\x88\x80\x80\x80\"]", "[\"\xFF\"]", "[{\"\xC3\":1}]", "['a']",
      // The same faults where strings are read sixteen bytes at a time.
      "[\"" + std::string(50, 'a') + "\xC3\"]",
      "[\"" + std::string(40, 'a') + "\x01" + std::string(40, 'a') + "\"]",
      "[\"" + std::string(40, 'a') + "\\q" + std::string(40, 'a') + "\"]", "[\"" + std::string(60, 'a'),
      "[\"" + std::string(60, 'a') + "\\\"]",
      // Nesting beyond the parser's limit, in arrays and in objects.
      nested(129, "[", "", "]"), "[" + nested(128, "{\"a\":", "1", "}") + "]",
      // Bytes outside any token.
      std::string("[1\0]", 4), std::string("[1]\0", 4), "[\x0B]", "[1\f]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(shown(text));
    auto parsed = json::parse(text);
    // Guards the table itself: an entry the parser accepts as an array would make the two checks
    // below demand the wrong answer.
    EXPECT_FALSE(parsed && parsed->is_array()) << "the table holds a text the parser accepts";
    EXPECT_FALSE(split_array(text).has_value());
    EXPECT_FALSE(split_in_runs(text).has_value());
  }
  // Right at the limit both accept.
  expect_as_parser(nested(128, "[", "", "]"));
  // The outer bracket counts as a level, so 127 objects inside it make 128, the deepest nesting
  // accepted. The refused table has the same shape with 128 objects, one level more.
  expect_as_parser("[" + nested(127, "{\"a\":", "1", "}") + "]");
  // expect_as_parser would also be satisfied if both sides refused, so acceptance at the limit is
  // stated outright.
  EXPECT_TRUE(split_array(nested(128, "[", "", "]")).has_value());
}

// Cuts fall at each `},{`; one that is no element's start (inside a string, inside a nested
// array) is found out and the text is scanned again whole, with the same answer.
TEST(JsonScan, RunsJoinOnlyWhereElementsReallyStart) {
  // Three places read `},{` here and each is a true border, so the four objects come back in four
  // runs.
  const std::string rows = R"([{"a":1},{"b":"x"},{"c":[]},{"d":{}}])";
  struct Case {
    std::string text;
    // 0 stands for a refused text and 1 for an answer from a single scan. One wrong cut spoils the
    // whole attempt: the nested-array case also has a true border between {"c":3} and {"d":4}, yet
    // it expects 1 and not 2.
    std::size_t runs;  // how many runs the answer came in
  } cases[] = {
      {rows, 4},
      {R"([{"s":"},{"},{"t":"},{},{"}])", 1},             // cuts inside strings
      {R"([[{"a":1},{"b":2}],{"c":3},{"d":4}])", 1},       // a cut inside a nested array
      {R"([1,{"a":1},{"b":2}])", 2},                       // the first element is no object
      {R"([{"a":1}, {"b":2}])", 1},                        // no cut without compact separators
      {R"([{"a":1},{"b":2},{"c":3}] x)", 0},               // refused after the last run
      {R"([{"a":1},{"b":2,},{"c":3}])", 0},                // refused inside a middle run
      {R"([{"a":1},{"b":2}],{"c":3}])", 0},                // more after the array closes
      {R"([{"a":"\"},{\""},{"b":2}])", 1},                // an escaped quote before the cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The elements must be right whatever the number of runs; the count below then shows which way
    // the answer was reached.
    expect_runs_agree(c.text);
    std::size_t runs = 0;
    const auto got = split_in_runs(c.text, &runs);
    EXPECT_EQ(got.has_value(), c.runs != 0);
    if (got) {
      EXPECT_EQ(runs, c.runs);
    }
  }
}

// A sink that throws (say, out of memory) on a run that really starts an element makes the split
// throw, after every thread has finished.
TEST(JsonScan, AnExceptionInARunIsThrownToTheCaller) {
  struct Throwing : Collected {
    void take(const Element& element) override {
      // Matches the third element by its exact bytes. With four sinks and a minimum of one byte,
      // that element can fall to a thread other than the caller's, where an exception that is not
      // carried over would end the program.
      if (element.text == R"({"c":3})") throw std::length_error("too large");
      Collected::take(element);
    }
  };
  std::vector<Throwing> sinks(4);
  std::vector<ElementSink*> targets;
  for (Throwing& sink : sinks) targets.push_back(&sink);
  // EXPECT_THROW checks the type too, so the exception has to arrive as the std::length_error that
  // was thrown and not as a general one.
  EXPECT_THROW(split_array_into(R"([{"a":1},{"b":2},{"c":3},{"d":4}])", targets, 1), std::length_error);
}

TEST(JsonScan, ElementSpansPointIntoTheInput) {
  const std::string text = " [ {\"a\":[1, 2]}\n,\t\"x\"  ,-1.5e3 ] ";
  auto split = split_array(text);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), 3u);
  EXPECT_EQ((*split)[0].text, "{\"a\":[1, 2]}");
  // The space, the bracket and the second space take offsets 0 to 2, so the object starts at 3.
  EXPECT_EQ((*split)[0].text.data(), text.data() + 3);
  EXPECT_EQ((*split)[1].text, "\"x\"");
  EXPECT_EQ((*split)[2].text, "-1.5e3");
  // The space after the comma inside the array breaks the compact form, though the element is
  // valid and its span is exact.
  EXPECT_FALSE((*split)[0].canonical);
  EXPECT_TRUE((*split)[1].canonical);
  // -1.5e3 is valid, but compact() writes this size of number in plain notation.
  EXPECT_FALSE((*split)[2].canonical);
}

// Each object element's own "id" value, found on the way, so a reader need not scan it again.
TEST(JsonScan, ElementsTellTheirOwnIdToken) {
  // An empty second entry means no id. That cannot be confused with an id whose value is the empty
  // string, since its token would still have its two quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"a"})", R"("a")"},
      {R"({"a":{"id":"nested"},"id":7})", "7"},
      {R"({"a":[{"id":1}],"b":2})", ""},  // only nested
      {R"({"i\u0064":"escaped key"})", ""},
      {R"({"id":{"id":"x"}})", R"({"id":"x"})"},
      {R"({"id":"q\"uote"})", R"("q\"uote")"},
      {R"({ "id" : "spaced" })", R"("spaced")"},
      {R"(["id","a"])", ""},
      {R"("id")", ""},
      {"{}", ""},
  };
  std::string text = "[";
  // The text holds just the bracket before the first element, so a size above 1 means a comma is
  // due.
  for (const auto& [element, id] : cases) text += (text.size() > 1 ? "," : "") + std::string(element);
  text += "]";
  auto split = split_array(text);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), std::size(cases));
  for (std::size_t k = 0; k < split->size(); ++k) {
    const Element& element = (*split)[k];
    EXPECT_EQ(element.id, cases[k].second) << shown(element.text);
    if (!element.id.empty()) {
      // A view into the element itself.
      EXPECT_GE(element.id.data(), element.text.data());
      EXPECT_LE(element.id.data() + element.id.size(), element.text.data() + element.text.size());
    }
  }
}

// --- member and string_value ------------------------------------------------------------------

TEST(JsonScan, MemberFindsTopLevelValues) {
  // The value of "b" has "]}" and "}" inside strings, so its end can be found only by stepping
  // over strings as units; counting brackets alone would stop early. The keys are in sorted order,
  // as member expects a canonical object.
  const std::string object = R"({"a":1,"b":{"a":[1,"]}",{"c":2}],"z":"}"},"c\"d":"x\"y","e\nf":[],"g":-0.5})";
  struct Case {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  // Keys are looked up in decoded form: a real line feed finds "e\nf", while the backslash and n
  // as spelled in the text find nothing. "ab" and "e" check that neither a longer nor a shorter
  // key matches by its prefix.
  const Case cases[] = {
      {"a", "1"},
      {"b", R"({"a":[1,"]}",{"c":2}],"z":"}"})"},
      {"c\"d", R"("x\"y")"},
      {"e\nf", "[]"},
      {"g", "-0.5"},
      {"c", std::nullopt},  // only nested
      {"z", std::nullopt},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"e", std::nullopt},
      {"e\\nf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(member(object, c.key), c.value) << shown(c.key);

  // Here the escaped key spells its second character as a surrogate pair, and it must match the
  // four raw UTF-8 bytes of the lookup key.
  EXPECT_EQ(member(R"({"\u00e9\ud83d\ude00":true})", "\xC3\xA9\xF0\x9F\x98\x80"), "true");
  EXPECT_EQ(member(R"({"\u0001":null})", "\x01"), "null");
  EXPECT_EQ(member(R"({"":"empty"})", ""), "\"empty\"");
  // These inputs lie outside what member is meant for, or are objects without the key; the answer
  // must still be nullopt, even where the text stops inside a member.
  for (std::string_view not_object : {"", "[]", "[{\"a\":1}]", "\"a\"", "1", "{}", "{\"a\"", "{\"a\":"}) {
    EXPECT_EQ(member(not_object, "a"), std::nullopt) << shown(not_object);
  }
  EXPECT_EQ(member("{\"a\":", "a"), std::nullopt);
}

TEST(JsonScan, StringValueDecodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {"\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("\u0000")", std::string_view("\0", 1)},
  };
  for (const auto& [token, text] : cases) {
    EXPECT_EQ(string_value(token), text) << shown(token);
    // Comparing with the parser as well keeps the hand-written column honest.
    EXPECT_EQ(string_value(token), json::parse(token)->get<std::string>()) << shown(token);
  }
}

// --- generated documents ----------------------------------------------------------------------

class Generator {
 public:
  // The same seed repeats the same draws on a given standard library, so the seed in a failure
  // trace is enough to rebuild the document.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, as the distribution is undefined for an empty range;
  // mutate checks for an empty text for that reason.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  std::string text() {
    static const char32_t kPool[] = {'a', 'b', 'z', 'A', '0', ' ', '"', '\\', '/', '\n', '\t', 0x01, 0x1F,
                                     0x7F, 0xE9, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF, 'k', 'e', 'y'};
    std::string out;
    // One text in ten may reach 39 characters, enough to cross the scanner's sixteen-byte steps;
    // the others stay at five or fewer.
    const int length = chance(10) ? below(40) : below(6);
    for (int k = 0; k < length; ++k) utf8::append(out, kPool[below(std::size(kPool))]);
    return out;
  }

  std::string key() {
    // Drawing often from a short list makes repeated keys likely within one object, which
    // canonical() must reduce to one.
    if (chance(60)) {
      static const char* kKeys[] = {"id", "name", "order", "a", "b", "ab", "", "createdAt", "\xC3\xA9"};
      return kKeys[below(std::size(kKeys))];
    }
    return text();
  }

  Json number() {
    switch (below(9)) {
      case 0: return Json(static_cast<uint64_t>(below(1000)));
      case 1: return Json(static_cast<int64_t>(-below(1000) - 1));
      case 2: return Json(std::uniform_int_distribution<uint64_t>()(rng_));
      case 3: return Json(std::uniform_int_distribution<int64_t>(INT64_MIN, -1)(rng_));
      case 4: return Json(below(2000) / 8.0 - 100);
      // Eighths are exact in binary, so these have short decimal forms, from -100 to 149.875.
      case 5: return Json(std::uniform_real_distribution<double>(-1, 1)(rng_) *
                          std::pow(10.0, below(600) - 300));
      // Small multiples of 1e-7 fall on both sides of the point where plain notation gives way to
      // an exponent.
      case 6: return Json(static_cast<double>(below(100000)) * 1e-7);
      case 7: return Json(chance(50) ? 0.0 : -0.0);
      // Powers from 1e-20 to 1e19 cover the upper change of notation as well, at 1e16.
      default: return Json(std::pow(10.0, below(40) - 20));
    }
  }

  Json value(int depth) {
    // From depth 5 on, the draw is limited to kinds 0 to 4, which are scalars. This ends the
    // recursion and keeps documents far from the limit of 128 levels. Strings own two kinds and so
    // come up twice as often as null or booleans.
    const int kind = depth > 4 ? below(5) : below(7);
    switch (kind) {
      case 0: return Json(nullptr);
      case 1: return Json(chance(50));
      case 2: return number();
      case 3:
      case 4: return Json(text());
      case 5: {
        Json out = Json::array();
        for (int k = below(5); k > 0; --k) out.push_back(value(depth + 1));
        return out;
      }
      default: {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        // Built member by member so that repeated keys stay, as the parser keeps them.
        for (int k = below(6); k > 0; --k) members.emplace_back(key(), value(depth + 1));
        return out;
      }
    }
  }

  // One of the many spellings of `v`: random white space, escapes compact() would not write, and
  // other spellings of the same numbers.
  void write(std::string& out, const Json& v) {
    ws(out);
    if (v.is_array()) {
      out.push_back('[');
      bool first = true;
      for (const Json& element : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      ws(out);
      out.push_back(']');
    } else if (v.is_object()) {
      out.push_back('{');
      bool first = true;
      // Walks the stored members directly, so a repeated key is written as often as it occurs.
      for (const auto& [k, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        ws(out);
        write_string(out, k);
        ws(out);
        out.push_back(':');
        write(out, member);
      }
      ws(out);
      out.push_back('}');
    } else if (v.is_string()) {
      write_string(out, v.get_ref<const std::string&>());
    } else if (v.is_number_float() && chance(30)) {
      char buffer[40];
      static const char* kFormats[] = {"%.17g", "%.3e", "%.0f", "%g", "%.20E"};
      // The result may name another number than `v`: %.3e keeps four digits, and %.0f of a value
      // near 1e299 is cut to the 39 characters that fit. That does no harm, because callers
      // compare scanner and parser on the written text and not with `v`.
      std::snprintf(buffer, sizeof buffer, kFormats[below(std::size(kFormats))], v.get<double>());
      const std::string spelled = buffer;
      // printf may spell what JSON cannot ("1e+20" is fine, "inf" is not).
      out += json::parse(spelled) ? spelled : json::compact(v);
    } else if (v.is_number_integer() && chance(20)) {
      // Spells an integer as a float: 7 becomes 7.0 or 7e0.
      out += json::compact(v) + (chance(50) ? ".0" : "e0");
    } else {
      out += json::compact(v);
    }
    ws(out);
  }

  // Makes one to three random edits, each a replacement, an insertion or a removal. The result may
  // or may not still be JSON, so it suits checks that compare two readers, not ones that expect a
  // given answer.
  std::string mutate(std::string text) {
    static const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '1', '-', '+', 'e', '.',
                                  'u', 'd', ' ', '\n', 'n', 't', '\x01', '\x7F', '\x80', '\xC3', '\xED',
                                  '\xF0', '\xFF'};
    for (int k = 1 + below(3); k > 0; --k) {
      // Drawn anew in each round because the edits change the length. An empty text leaves
      // insertion at 0 as the one edit that has an effect.
      const size_t at = text.empty() ? 0 : static_cast<size_t>(below(static_cast<int>(text.size())));
      const char byte = kBytes[below(std::size(kBytes))];
      switch (below(3)) {
        case 0: if (!text.empty()) text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: if (!text.empty()) text.erase(at, 1); break;
      }
    }
    return text;
  }

 private:
  void ws(std::string& out) {
    // White space appears at about one place in twelve, which leaves many elements in compact form
    // so that both values of the flag occur.
    if (chance(92)) return;
    static const char kWs[] = {' ', '\n', '\t', '\r'};
    for (int k = 1 + below(3); k > 0; --k) out.push_back(kWs[below(4)]);
  }

  void hex_escape(std::string& out, uint32_t unit) {
    const char* digits = chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0xF]);
  }

  void write_string(std::string& out, const std::string& s) {
    if (chance(70)) {
      out += json::compact(Json(s));
      return;
    }
    out.push_back('"');
    for (size_t k = 0; k < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[k]);
      // The lead byte alone decides the length, so `s` must be valid UTF-8; the continuation bytes
      // are read below without a bounds check.
      const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
      // four bytes. For C3 A9 this gives 3, and the next line makes (3 << 6) | 0x29 = 0xE9.
      uint32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
      for (size_t m = 1; m < length; ++m) cp = (cp << 6) | (static_cast<unsigned char>(s[k + m]) & 0x3F);
      const bool must = c < 0x20 || c == '"' || c == '\\';
      if (chance(25)) {
        if (cp >= 0x10000) {
          // Splits a code point above 0xFFFF into two surrogates: 0x1F600 leaves 0xF600, whose
          // upper bits give 0xD83D and whose lower ten give 0xDE00.
          hex_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
          hex_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          hex_escape(out, cp);
        }
      } else if (c == '/' && chance(50)) {
        out += "\\/";
      } else if (must) {
        // compact() returns the character as a whole string token; dropping the first character
        // here and the last one below leaves just the escape.
        out += json::compact(Json(std::string(1, static_cast<char>(c)))).substr(1, std::string::npos);
        out.pop_back();
      } else {
        out.append(s, k, length);
      }
      k += length;
    }
    out.push_back('"');
  }

  // Each draw advances this one state, so adding or removing a draw anywhere changes what follows
  // for the same seed.
  std::mt19937_64 rng_;
};

TEST(JsonScan, GeneratedDocumentsAgreeWithTheParser) {
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    Json doc = Json::array();
    for (int k = gen.below(6); k > 0; --k) doc.push_back(gen.value(0));

    // The store's own form: every element canonical.
    const Json canonical = json::canonical(doc);
    const std::string stored = json::compact(canonical);
    auto split = split_array(stored);
    ASSERT_TRUE(split.has_value()) << shown(stored);
    ASSERT_EQ(split->size(), canonical.size());
    for (size_t k = 0; k < split->size(); ++k) {
      const Element& element = (*split)[k];
      EXPECT_TRUE(element.canonical) << shown(element.text);
      const Json& value = canonical[k];
      if (value.is_string()) {
        EXPECT_EQ(string_value(element.text), value.get<std::string>());
      }
      // The id noted during the scan and a separate lookup must agree; for elements that are no
      // objects both come out empty.
      EXPECT_EQ(element.id, member(element.text, "id").value_or("")) << shown(element.text);
      if (!value.is_object()) continue;
      for (const auto& [key, field] : value.get_ref<const Json::object_t&>()) {
        EXPECT_EQ(member(element.text, key), json::compact(field)) << shown(key);
        if (field.is_string()) {
          EXPECT_EQ(string_value(*member(element.text, key)), field.get<std::string>());
        }
      }
      // The generator cannot produce this key: its character pool has no m, i or s, and the fixed
      // list does not hold it.
      EXPECT_EQ(member(element.text, "\x01missing"), std::nullopt);
    }
    expect_as_parser(stored);
    // The document before canonical() may have unsorted or repeated keys, so this covers compact
    // bytes that are still not canonical.
    expect_as_parser(json::compact(doc));
    expect_as_parser(json::pretty(doc));

    std::string spelled;
    gen.write(spelled, doc);
    expect_as_parser(spelled);
    // Odd rounds damage the stored form and even ones the free spelling, so that some edits hit
    // text the scanner would otherwise flag as canonical.
    for (int k = 0; k < 6; ++k) expect_as_parser(gen.mutate(k % 2 ? stored : spelled));
    // A failed ASSERT inside expect_as_parser returns from that helper alone; without this line
    // the loop would run on through the remaining seeds.
    if (HasFatalFailure()) return;
  }
}

// A leading value judged in place: the full length for the store's own form whatever follows,
// and never a length whose bytes are not exactly the canonical compact form of what they parse to.
TEST(JsonScan, CanonicalValueAgreesWithTheParser) {
  // write() may put white space around the value, while canonical_value judges from the very first
  // byte; without stripping, a canonical value behind a space would be expected to pass.
  auto strip = [](std::string text) {
    while (!text.empty() && is_ws(text.back())) text.pop_back();
    size_t from = 0;
    while (from < text.size() && is_ws(text[from])) ++from;
    return text.substr(from);
  };
  int judged_other = 0;
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    const Json value = gen.value(0);
    const std::string stored = json::compact(json::canonical(value));
    // The tails are what can follow a value inside a larger text, including nothing. None of them
    // can extend a number, so the length must stay that of the value.
    for (const char* tail : {"", ",", "}", "]", ",\"x\":1}"})
      EXPECT_EQ(canonical_value(stored + tail), stored.size()) << shown(stored) << tail;

    std::string spelled;
    gen.write(spelled, value);
    spelled = strip(spelled);
    if (auto parsed = json::parse(spelled)) {
      const bool canonical = json::compact(json::canonical(*parsed)) == spelled;
      EXPECT_EQ(canonical_value(spelled + ","), canonical ? std::optional<size_t>(spelled.size()) : std::nullopt)
          << shown(spelled);
      judged_other += !canonical;
    }
    for (int k = 0; k < 6; ++k) {
      const std::string mutated = gen.mutate(k % 2 ? stored : spelled);
      const auto got = canonical_value(mutated);
      // A refusal proves nothing here, as the edited text may be broken. When a length does come
      // back, the bytes it covers must parse and be their own canonical form, whatever follows
      // them.
      if (!got) continue;
      const std::string lead = mutated.substr(0, *got);
      auto parsed = json::parse(lead);
      ASSERT_TRUE(parsed) << shown(mutated);
      EXPECT_EQ(json::compact(json::canonical(*parsed)), lead) << shown(mutated);
    }
  }
  // Makes sure the generator really produced spellings that are not canonical; otherwise the
  // refusing side of the comparison above could go untested unnoticed.
  EXPECT_GT(judged_other, 100);
}

// The levels already open count toward the parser's nesting limit, as when the value sits inside
// an envelope that json::parse reads whole.
TEST(JsonScan, CanonicalValueKeepsTheNestingLimit) {
  struct Case {
    int levels;  // of the value itself
    int open;    // around it
    bool accepted;
  };
  // The sum of the two counts decides: 126 levels inside 2 make 128 and pass, while 127 inside 2
  // make 129 and are refused.
  const Case cases[] = {{128, 0, true}, {129, 0, false}, {126, 2, true}, {127, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " in " + std::to_string(c.open));
    const std::string inner = nested(c.levels, "[", "1", "]");
    const std::string whole = nested(c.open, "[", inner, "]");
    EXPECT_EQ(json::parse(whole).has_value(), c.accepted);
    // The scanner sees just the inner value and is told the open levels as a number, whereas the
    // parser above reads the full envelope; both must draw the line at the same place.
    EXPECT_EQ(canonical_value(inner + ",", c.open).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace corvanta::json_scan

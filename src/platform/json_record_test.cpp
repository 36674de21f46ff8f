/*
 * Exercises the declared-field templates for writing, reading and pull reading on small record
 * types made for the purpose. Each type sits in the named namespace beside its own json_fields
 * function, where argument-dependent lookup finds it and ahead of the first use that needs it. The
 * tests write a record along two paths, as direct text and as a Json value made compact, and
 * expect the same bytes from both. They then read text back through read_record, checking the
 * value or the exact error message. The pull reader is held to read_record's result on the texts
 * it accepts, and must return false on the rest.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "tests/support/json_fixtures.hpp"

namespace corvanta::json_record_test {

// Small records covering every kind of field the declarations use.
struct Item {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Item&) const = default;
};

// Because Item is keyed, its errors carry their own prefix wherever it is nested, whatever the
// enclosing record's style. `size` may be absent and then stays 0, but is still written, since
// only an unset optional can be left out.
constexpr auto json_fields(std::type_identity<Item>) {
  return json::fields<Item>("Item", {.keyed = true}, json::field("name", &Item::name),
                            json::field("size", &Item::size, json::kOptional));
}

// The order of the json_fields list, not of these members, decides the written order and which
// error is reported first. The two lists agree here.
struct Sample {
  std::string text;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<std::string> note;   // null when unset
  std::optional<std::string> extra;  // left out when unset
  std::vector<std::string> tags;
  std::vector<Item> items;
  Json raw;
  // The narrowest integer in use: 255 must be written as a number, not as a character, and 256
  // must be refused on reading.
  std::uint8_t small = 0;
  bool operator==(const Sample&) const = default;
};

// The rules for `items` name only a label, so the field stays required and always written. An
// error in one of its elements then reads "item 1: ..." in place of the "key `items`: " prefix,
// while a value that is no list still gets the key prefix.
constexpr auto json_fields(std::type_identity<Sample>) {
  return json::fields<Sample>(
      "Sample", {.keyed = true}, json::field("text", &Sample::text), json::field("count", &Sample::count),
      json::field("delta", &Sample::delta), json::field("flag", &Sample::flag), json::field("ratio", &Sample::ratio),
      json::field("note", &Sample::note, json::kOptional), json::field("extra", &Sample::extra, json::kOmittedWhenAbsent),
      json::field("tags", &Sample::tags, json::kOptional), json::field("items", &Sample::items, {.element_label = "item"}),
      json::field("raw", &Sample::raw, json::kOptional), json::field("small", &Sample::small, json::kOptional));
}

// Plain messages, unknown members refused, the array form allowed.
struct Strict {
  std::string id;
  std::optional<std::string> label;
  std::vector<Item> parts;
  bool operator==(const Strict&) const = default;
};

// Not keyed, so an error in `id` is passed on bare. An error inside `parts` still shows Item's own
// key prefix, with neither an index nor `parts` before it, as no element label is given.
constexpr auto json_fields(std::type_identity<Strict>) {
  return json::fields<Strict>("Strict", {.allow_array = true, .deny_unknown = true}, json::field("id", &Strict::id),
                              json::field("label", &Strict::label, json::kOptional),
                              json::field("parts", &Strict::parts));
}

// A field with converters of its own, and a map, which is only written.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

Json point_json(const Point& p) { return Json::array({p.x, p.y}); }

// The checks run left to right, so the elements are looked at only once the value is known to be
// an array of two.
Result<Point> read_point(const Json& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
    return fail(std::string("Bad point."));
  return Point{v[0].get<int>(), v[1].get<int>()};
}

struct Shape {
  std::string name;
  Point at;
  bool operator==(const Shape&) const = default;
};

// read_with and write_with each return a changed copy, so the chain keeps both converters. They
// also set has_reader and has_writer, which pick the converters over the generic forms at compile
// time; Point has no json_fields of its own.
constexpr auto json_fields(std::type_identity<Shape>) {
  return json::fields<Shape>("Shape", {}, json::field("name", &Shape::name),
                             json::field("at", &Shape::at).read_with(read_point).write_with(point_json));
}

struct Index {
  std::map<std::string, std::vector<std::string>> ids;
};

constexpr auto json_fields(std::type_identity<Index>) {
  return json::fields<Index>("Index", {}, json::field("ids", &Index::ids));
}

// What the pull reader handles: texts, u64, booleans, lists and nested records.
struct Shelf {
  std::string name;
  std::vector<Item> items;
  std::vector<std::string> tags;
  bool open = false;
  bool operator==(const Shelf&) const = default;
};

// Bits follow this order: name 1, items 2, tags 4, open 8. The required mask is therefore 1 + 2 +
// 8 = 11, and a text giving only name and items reaches 3 and is refused at its end.
constexpr auto json_fields(std::type_identity<Shelf>) {
  return json::fields<Shelf>("Shelf", {}, json::field("name", &Shelf::name), json::field("items", &Shelf::items),
                             json::field("tags", &Shelf::tags, json::kOptional), json::field("open", &Shelf::open));
}

namespace {

using corvanta::testing::must_parse;

Sample filled() {
  Sample s;
  // The space after \x01 ends the hex escape; without it the letters c, a and f would be taken as
  // further hex digits.
  s.text = "line\n\"quoted\" \\ tab\t \x01 caf\xC3\xA9 \xF0\x9F\x8E\xB5";
  // This and the minimum below are the longest integers a record can hold, 20 characters each,
  // within the 24 that append() sets aside for digits.
  s.count = std::numeric_limits<std::uint64_t>::max();
  s.delta = std::numeric_limits<std::int64_t>::min();
  s.flag = true;
  s.ratio = 0.1;
  s.note = "n";
  // Set but empty, which differs from unset: kOmittedWhenAbsent leaves out only an optional
  // without a value, so `extra` must appear as "".
  s.extra = "";
  s.tags = {"a", "\x7f"};
  s.items = {{"one", 1}, {"", 0}};
  // `z` stands before `a` so that any sorting of members would show in the bytes.
  s.raw = must_parse(R"({"z":[1,-2,2.5e20,null,{"":"\u0000"}],"a":true})");
  s.small = 255;
  return s;
}

TEST(JsonRecordFields, WritesMembersInDeclarationOrderAndTheTextEqualsTheCompactValue) {
  struct Case {
    const char* what;
    Sample record;
    std::string_view bytes;
  };
  // In the empty record the two optionals part ways: `note` is written as null, while `extra` does
  // not appear at all. Both must come back unset.
  const Case cases[] = {
      {"empty", Sample{},
       R"({"text":"","count":0,"delta":0,"flag":false,"ratio":0.0,"note":null,"tags":[],"items":[],"raw":null,"small":0})"},
      {"filled", filled(),
       "{\"text\":\"line\\n\\\"quoted\\\" \\\\ tab\\t \\u0001 caf\xC3\xA9 \xF0\x9F\x8E\xB5\","
       "\"count\":18446744073709551615,\"delta\":-9223372036854775808,\"flag\":true,\"ratio\":0.1,\"note\":\"n\","
       "\"extra\":\"\",\"tags\":[\"a\",\"\x7f\"],\"items\":[{\"name\":\"one\",\"size\":1},{\"name\":\"\",\"size\":0}],"
       "\"raw\":{\"z\":[1,-2,2.5e20,null,{\"\":\"\\u0000\"}],\"a\":true},\"small\":255}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::record_text(c.record), c.bytes) << c.what;
    EXPECT_EQ(json::compact(json::record_value(c.record)), c.bytes) << c.what;
    auto back = json::read_record<Sample>(must_parse(c.bytes));
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(back) << c.what << ": " << back.error();
    EXPECT_EQ(*back, c.record) << c.what;
  }
}

TEST(JsonRecordFields, ConvertersAndMapsWriteAsDeclared) {
  const Shape shape{"sq", {3, -4}};
  EXPECT_EQ(json::record_text(shape), R"({"name":"sq","at":[3,-4]})");
  EXPECT_EQ(json::compact(json::record_value(shape)), R"({"name":"sq","at":[3,-4]})");
  // The text goes through read_point, so this also shows that the two converters agree on the
  // array form.
  EXPECT_EQ(json::read_record<Shape>(must_parse(R"({"name":"sq","at":[3,-4]})")), shape);
  // Shape is not keyed, so the converter's message arrives without a prefix.
  EXPECT_EQ(json::read_record<Shape>(must_parse(R"({"name":"sq","at":5})")).error(), "Bad point.");

  Index index;
  // Inserted as b, then a, but std::map iterates in key order, so `a` is written first. The quote
  // inside a list inside the map must still be escaped.
  index.ids = {{"b", {"2", "\""}}, {"a", {}}};
  EXPECT_EQ(json::record_text(index), R"({"ids":{"a":[],"b":["2","\""]}})");
  EXPECT_EQ(json::compact(json::record_value(index)), json::record_text(index));
  EXPECT_EQ(json::record_text(Index{}), R"({"ids":{}})");
}

TEST(JsonRecordFields, ReaderKeepsTheRecordReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An empty error means the text must be accepted. Fields are checked in declaration order and
  // the first failure wins, so each text is valid up to the field under test; `{"text":1}` reports
  // `text`, not the missing `count`. Optional reading excuses absence only: null passes for
  // `extra`, an std::optional, but not for `tags`, a plain list.
  const Case sample_cases[] = {
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"[]", "invalid type: sequence, expected struct Sample"},
      {R"({})", "missing field `text`"},
      {R"({"text":"t","count":1,"delta":0,"flag":false,"ratio":1,"items":[]})", ""},
      {R"({"text":1})", "key `text`: invalid type: integer `1`, expected a string"},
      {R"({"text":"t","text":"u"})", "duplicate field `text`"},
      {R"({"text":"t","count":-1})", "key `count`: invalid value: integer `-1`, expected u64"},
      {R"({"text":"t","count":1.5})", "key `count`: invalid type: floating point `1.5`, expected u64"},
      {R"({"text":"t","count":1,"delta":"d"})", "key `delta`: invalid type: string \"d\", expected i64"},
      {R"({"text":"t","count":1,"delta":0,"flag":null})", "key `flag`: invalid type: null, expected a boolean"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":"r"})",
       "key `ratio`: invalid type: string \"r\", expected f64"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"note":7})",
       "key `note`: invalid type: integer `7`, expected a string"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"extra":null})", "missing field `items`"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"tags":null,"items":[]})",
       "key `tags`: invalid type: null, expected a sequence"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"tags":["a",2],"items":[]})",
       "key `tags`: invalid type: integer `2`, expected a string"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"items":{}})",
       "key `items`: invalid type: map, expected a sequence"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"items":[{"name":"a"},{"size":1}]})",
       "item 1: missing field `name`"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"items":[{"name":"a","size":true}]})",
       "item 0: key `size`: invalid type: boolean `true`, expected u64"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"items":[],"small":256})",
       "key `small`: invalid value: integer `256`, expected u8"},
      {R"({"text":"t","count":1,"delta":0,"flag":true,"ratio":1,"items":[],"other":1})", ""},
  };
  for (const Case& c : sample_cases) {
    auto r = json::read_record<Sample>(must_parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
  // In array form the length must match the full field count, optional fields included: `label`
  // may be null but its place must be there, so one element or four are refused where three are
  // expected.
  const Case strict_cases[] = {
      {R"({"id":"a","parts":[]})", ""},
      {R"({"id":"a","label":null,"parts":[]})", ""},
      {R"({"id":"a","parts":[],"more":1})", "unknown field `more`, expected one of `id`, `label`, `parts`"},
      {R"({"id":2,"parts":[]})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"a","parts":"p"})", "invalid type: string \"p\", expected a sequence"},
      {R"({"id":"a","parts":[{"name":1}]})", "key `name`: invalid type: integer `1`, expected a string"},
      {R"({"id":"a"})", "missing field `parts`"},
      {R"(["a",null,[]])", ""},
      {R"(["a"])", "invalid length 1, expected struct Strict with 3 elements"},
      {R"(["a",null,[],4])", "invalid length 4, expected struct Strict with 3 elements"},
  };
  for (const Case& c : strict_cases) {
    auto r = json::read_record<Strict>(must_parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

TEST(JsonRecordFields, AbsentOptionalFieldsKeepTheirDefaults) {
  // Array elements map to fields by position: id, label, parts.
  auto strict = json::read_record<Strict>(must_parse(R"(["a"  ,  "l", [{"name":"n","size":2}]])"));
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(*strict, (Strict{"a", "l", {{"n", 2}}}));
  auto item = json::read_record<Item>(must_parse(R"({"name":"n"})"));
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->size, 0u);
}

// stream_record stops after the record's closing brace, so at_end() is needed to refuse trailing
// text. A failed read may leave the shelf partly filled, so it is dropped rather than returned.
std::optional<Shelf> streamed(std::string_view text) {
  json_stream::Reader in(text);
  Shelf shelf;
  if (!json::stream_record(in, shelf) || !in.at_end()) return std::nullopt;
  return shelf;
}

TEST(JsonRecordFields, PullReaderReadsWhatTheReaderReadsAndGivesUpOnEverythingElse) {
  // Between them these cover members out of declaration order, white space, escapes, an absent
  // `size` and unknown members, which are skipped because neither Shelf nor Item denies them.
  const std::string_view good[] = {
      R"({"name":"s","items":[],"open":false})",
      R"( { "open" : true , "items" : [ {"name":"a","size":3}, {"name":"b\n\u00e9"} ], "name" : "x", "tags":["t"] } )",
      R"({"name":"s","items":[{"name":"a","what":[1,{"x":null}]}],"open":true,"later":"skipped"})",
  };
  for (std::string_view text : good) {
    auto fast = streamed(text);
    auto slow = json::read_record<Shelf>(must_parse(text));
    // The slow reader is checked first because it can say why a text failed; the pull reader only
    // returns false.
    ASSERT_TRUE(slow) << text << ": " << slow.error();
    ASSERT_TRUE(fast) << text;
    EXPECT_EQ(*fast, *slow) << text;
  }
  const std::string_view refused[] = {
      R"({"name":"s","items":[]})",                            // `open` missing
      R"({"name":"s","name":"t","items":[],"open":true})",     // a key twice
      R"({"name":1,"items":[],"open":true})",                  // a wrong type
      R"({"name":"s","items":[{"size":1}],"open":true})",      // an element's required field
      R"({"name":"s","items":[{"name":"a","size":-1}],"open":true})",
      R"({"name":"s","items":[],"open":true,"tags":null})",
      R"(["s",[],[],true])",
      R"({"name":"s","items":[],"open":true)",
  };
  for (std::string_view text : refused) EXPECT_FALSE(streamed(text)) << text;

  // The text is well formed and read_record could take it, yet the pull reader gives up on
  // reaching `at`, whose has_reader flag makes it return false without trying the value.
  json_stream::Reader in(R"({"name":"sq","at":[1,2]})");
  Shape shape;
  EXPECT_FALSE(json::stream_record(in, shape)) << "a field with its own reader";
}

TEST(JsonRecordFields, StringAppenderWritesOnlyTheEscapesJsonRequires) {
  std::string all;
  // Covers every ASCII byte, control bytes and 0x7f included. Higher bytes are added below only as
  // whole UTF-8 sequences, one of two bytes and one of three.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC";
  // Starts non-empty to show that the text is appended and what was there is kept.
  std::string out = "x";
  json::append_string(out, all);
  EXPECT_EQ(out, "x" + json::compact(Json(all)));
  out.clear();
  // The input is already compact, so it must come back byte for byte: 1.0 and -0.0 keep their
  // fraction and sign, and `b` stays ahead of `a`.
  json::append_compact(out, must_parse(R"({"b":[1.0,-0.0,1e300],"a":"\u001f"})"));
  EXPECT_EQ(out, R"({"b":[1.0,-0.0,1e300],"a":"\u001f"})");
}

}  // namespace
}  // namespace corvanta::json_record_test

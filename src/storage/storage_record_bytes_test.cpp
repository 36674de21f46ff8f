// The activation marker's two forms pinned as literals: the file a later start reads and the
// compact form whose SHA-256 archive intents and the sealed rollback layout carry, so a change of
// one byte would orphan every intent written before it.
#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "storage/active_layout.hpp"

namespace corvanta::store_split_stage {
namespace {

// Checks both directions: each layout must give exactly the two texts, and each text must parse
// back to an equal layout.
TEST(StorageRecordBytes, ActiveLayoutForms) {
  ActiveLayout awkward;
  // Covers the escaping rules: quote, backslash and newline take their short escapes, byte 1
  // becomes a four-digit escape, and the accented letter stays raw UTF-8. The space after the byte
  // 1 escape also ends it; without the space, C, a and f would be read as further hex digits.
  awkward.backup_folder = "local-first-before-split-\"\\\n\x01 Caf\xC3\xA9";
  awkward.state = "\xE2\x98\x95";
  // The largest u32. The reading test below shows the next number, 4294967296, being refused.
  awkward.version = 4294967295u;
  // Byte order: upper case before lower case, and UTF-8 after ASCII.
  awkward.initial_entities = {"team", "Team", "\xC3\x89quipe", "Z"};
  // Only the folder is set, so the expected version 2, state active and empty entity list also pin
  // the defaults of ActiveLayout.
  ActiveLayout empty;
  empty.backup_folder = "local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a";
  // The name only labels failures. The file text is the indented form and the compact text is the
  // one that gets hashed.
  const struct {
    const char* name;
    ActiveLayout layout;
    std::string_view file;
    std::string_view compact;
  } cases[] = {
      {"awkward", awkward,
       "{\n  \"version\": 4294967295,\n  \"state\": \"\xE2\x98\x95\",\n"
       "  \"backup_folder\": \"local-first-before-split-\\\"\\\\\\n\\u0001 Caf\xC3\xA9\",\n"
       "  \"initial_entities\": [\n    \"Team\",\n    \"Z\",\n    \"team\",\n    \"\xC3\x89quipe\"\n  ]\n}",
       R"({"version":4294967295,"state":"☕","backup_folder":"local-first-before-split-\"\\\n\u0001 Café",)"
       R"("initial_entities":["Team","Z","team","Équipe"]})"},
      {"no entities", empty,
       "{\n  \"version\": 2,\n  \"state\": \"active\",\n"
       "  \"backup_folder\": \"local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a\",\n"
       "  \"initial_entities\": []\n}",
       R"({"version":2,"state":"active","backup_folder":"local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a",)"
       R"("initial_entities":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_form(c.layout), c.file) << c.name;
    EXPECT_EQ(hash_form(c.layout), c.compact) << c.name;
    // The hash is taken over the compact form, so the indentation of the file does not affect it.
    EXPECT_EQ(layout_hash(c.layout), hash::sha256_hex(c.compact)) << c.name;
    auto from_file = parse_layout(c.file);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(from_file) << c.name << ": " << from_file.error();
    EXPECT_EQ(*from_file, c.layout) << c.name;
    auto from_compact = parse_layout(c.compact);
    ASSERT_TRUE(from_compact) << c.name << ": " << from_compact.error();
    EXPECT_EQ(*from_compact, c.layout) << c.name;
  }
  // A fixed digest: the identity written into intents before this build must still match.
  EXPECT_EQ(layout_hash(empty), hash::sha256_hex(
                                    R"({"version":2,"state":"active","backup_folder":"local-first-before-split-)"
                                    R"(0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a","initial_entities":[]})"));
}

// Shows what the parser tolerates and the exact message for each thing it refuses.
TEST(StorageRecordBytes, ActiveLayoutReading) {
  // Members in any order, others ignored, repeated entity names collapsed.
  auto loose = parse_layout(
      R"({"initial_entities":["b","a","b"],"x":{"y":1},"backup_folder":"f","state":"s","version":0})");
  ASSERT_TRUE(loose) << loose.error();
  // The names b, a, b come back as a, b, and the unknown member x is gone. Version 0 and state s
  // are accepted, so parsing checks types and ranges and leaves the meaning of the values to its
  // callers.
  EXPECT_EQ(hash_form(*loose), R"({"version":0,"state":"s","backup_folder":"f","initial_entities":["a","b"]})");
  // Each text breaks one rule: a missing field, a number outside u32, a wrong type, a repeated
  // field, or an array in place of the object. The array is refused although its elements follow
  // the field order.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"state":"s","backup_folder":"f","initial_entities":[]})", "missing field `version`"},
      {R"({"version":2,"backup_folder":"f","initial_entities":[]})", "missing field `state`"},
      {R"({"version":2,"state":"s","initial_entities":[]})", "missing field `backup_folder`"},
      {R"({"version":2,"state":"s","backup_folder":"f"})", "missing field `initial_entities`"},
      {R"({"version":-2,"state":"s","backup_folder":"f","initial_entities":[]})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"version":4294967296,"state":"s","backup_folder":"f","initial_entities":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":2,"state":null,"backup_folder":"f","initial_entities":[]})",
       "invalid type: null, expected a string"},
      {R"({"version":2,"state":"s","backup_folder":"f","initial_entities":"Team"})",
       R"(invalid type: string "Team", expected a sequence)"},
      {R"({"version":2,"state":"s","backup_folder":"f","initial_entities":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version":2,"state":"s","state":"t","backup_folder":"f","initial_entities":[]})",
       "duplicate field `state`"},
      {R"([2,"s","f",[]])", "invalid type: sequence, expected struct ActiveLayout"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_layout(text);
    // A text that parses has no error to read, so the test stops here before asking for one.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(StorageRecordBytes, StagingMarker) {
  // The members are written in alphabetical order, not in the order of the initializer: 40 is
  // given second but appears as rowCount, after partitionCount. The last count is the largest
  // 64-bit unsigned value, which would lose its exact digits if it passed through a double.
  EXPECT_EQ(staging_marker(StagingCounts{3, 40, 18446744073709551615u}),
            "{\n  \"entityCount\": 3,\n  \"partitionCount\": 18446744073709551615,\n  \"rowCount\": 40,\n"
            "  \"state\": \"verified-staging-not-active\",\n  \"version\": 2\n}");
}

}  // namespace
}  // namespace corvanta::store_split_stage

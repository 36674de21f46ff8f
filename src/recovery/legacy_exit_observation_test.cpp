/*
 * Checks how an observation is read from JSON, written back, and compared with the original retry
 * texts. A table feeds JSON texts to the reader and expects either one fixed record or the start
 * of an error message. The other tests cover absent values, the round trip through to_json, and
 * the exact comparison in require_original. Nothing here touches the disk.
 */
#include "recovery/legacy_exit_observation.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace corvanta::legacy_exit {
namespace {

// One row of the reader table. An empty error means success, and such a row must spell the record
// with marker "m", queue "[]" and map "{}", since the loop compares with those fixed values.
struct ReadCase {
  const char* name;
  const char* json;
  // The reader's message (a prefix), or empty when the record is read.
  const char* error;
};

TEST(Observation, ReaderTable) {
  const std::vector<ReadCase> cases = {
      {"object", R"({"marker":"m","pair":{"queue":"[]","map":"{}"}})", ""},
      {"array form", R"(["m",{"queue":"[]","map":"{}"}])", ""},
      {"keys in another order", R"({"pair":{"map":"{}","queue":"[]"},"marker":"m"})", ""},
      {"missing marker", R"({"pair":{"queue":null,"map":null}})", "missing field `marker`"},
      {"array of one", R"([null])", "invalid length 1"},
      {"array of three", R"([null,{"queue":null,"map":null},1])", "invalid length 3"},
      {"extra top-level key", R"({"marker":null,"pair":{"queue":null,"map":null},"x":1})",
       "unknown field `x`"},
      {"marker a number", R"({"marker":1,"pair":{"queue":null,"map":null}})", "invalid type: integer `1`"},
      {"marker an object", R"({"marker":{},"pair":{"queue":null,"map":null}})", "invalid type: map"},
      {"not a record", R"("m")", "invalid type: string"},
      {"pair missing queue", R"({"marker":null,"pair":{"map":null}})", "Incomplete WebView readback."},
      {"pair with a third key", R"({"marker":null,"pair":{"queue":null,"map":null,"x":null}})",
       "Incomplete WebView readback."},
      {"pair with queue twice", R"({"marker":null,"pair":{"queue":null,"queue":null}})",
       "Incomplete WebView readback."},
      {"pair an array", R"({"marker":null,"pair":[null,null]})", "Incomplete WebView readback."},
      {"pair null", R"({"marker":null,"pair":null})", "Incomplete WebView readback."},
      {"queue a number", R"({"marker":null,"pair":{"queue":1,"map":null}})", "Invalid WebView readback."},
      {"map a list", R"({"marker":null,"pair":{"queue":null,"map":[]}})", "Invalid WebView readback."},
      {"map a boolean", R"({"marker":null,"pair":{"queue":"[]","map":true}})", "Invalid WebView readback."},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.json);
    // Every row has to be well-formed JSON, even the one with a key given twice, so that the
    // refusal comes from the reader and not from the parser.
    ASSERT_TRUE(value) << value.error();
    auto read = Observation::read(*value);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->marker, std::optional<std::string>("m"));
      EXPECT_EQ(read->pair, (Legacy{.queue = "[]", .map = "{}"}));
    } else {
      ASSERT_FALSE(read);
      // A prefix is enough because the record reader's messages may carry more detail after these
      // words.
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
}

TEST(Observation, AbsentValuesAreReadAndWrittenAsNull) {
  auto read = Observation::read(*json::parse(R"({"marker":null,"pair":{"queue":null,"map":null}})"));
  ASSERT_TRUE(read) << read.error();
  // A default observation has no marker and no texts, so nulls must read as absent and not as
  // empty strings.
  EXPECT_EQ(*read, Observation{});
  EXPECT_EQ(json::compact(to_json(*read)), R"({"marker":null,"pair":{"queue":null,"map":null}})");
  // Mixes present and absent values: the missing map must be written as null, not left out, or
  // reading it back would fail on the key count.
  const Observation full{.marker = "exit", .pair = {.queue = "[1]", .map = std::nullopt}};
  EXPECT_EQ(json::compact(to_json(full)), R"({"marker":"exit","pair":{"queue":"[1]","map":null}})");
  EXPECT_EQ(Observation::read(to_json(full)).value(), full);
}

TEST(Observation, ThePairMustBeTheOriginalExactly) {
  const Legacy original{.queue = "[]", .map = std::nullopt};
  EXPECT_TRUE(require_original(original, original));
  // Three near misses: no queue at all, a queue that is equal as JSON but not as text, and an
  // empty map where the original has none.
  for (const Legacy& other : {Legacy{}, Legacy{.queue = "[ ]"}, Legacy{.queue = "[]", .map = ""}}) {
    auto refused = require_original(other, original);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kLegacyDataChanged);
  }
}

}  // namespace
}  // namespace corvanta::legacy_exit

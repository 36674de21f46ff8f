// The bytes of the recovery records and the messages of their readers, pinned as literals: the
// browser's readback, the exit plan a command replies with, and the selection file, whose
// canonical bytes are the only ones accepted on reading.

#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"
#include "recovery/store_recovery_broker.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta {
namespace {

using corvanta::testing::kEscapes;
using corvanta::testing::kEscapesJson;
using corvanta::testing::kNonAscii;
using corvanta::testing::must_parse;

using legacy_exit::LegacyExit;
using legacy_exit::Observation;
using store_recovery_broker::Selection;
using store_replica_journal::Legacy;

// Rows run in both directions: a value must write to exactly these bytes, and the same bytes must
// read back to an equal value. Text that was not there is written as null with its key kept,
// because the reader refuses an observation whose key is missing.
TEST(RecoveryRecordBytes, ObservationsAreWrittenAsBefore) {
  struct Case {
    const char* what;
    Observation observation;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing read", Observation{}, R"({"marker":null,"pair":{"queue":null,"map":null}})"},
      {"filled", Observation{kNonAscii, Legacy{kEscapes, "{}"}},
       R"({"marker":"Café € 🎵","pair":{"queue":)" + kEscapesJson + R"(,"map":"{}"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::compact(legacy_exit::to_json(c.observation)), c.bytes);
    EXPECT_EQ(Observation::read(must_parse(c.bytes)), c.observation);
  }
}

TEST(RecoveryRecordBytes, TheObservationReaderKeepsItsMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Besides the object form, a two-element array is read by position, marker first and pair
  // second. The row with a numeric marker and a pair lacking its map expects the marker's message,
  // which pins the order of the checks. Inside the pair, a missing key and a value of the wrong
  // type get different messages.
  const Case cases[] = {
      {R"([null,{"queue":null,"map":"{}"}])", ""},
      {R"(1)", "invalid type: integer `1`, expected struct Observation"},
      {R"({"pair":{"queue":null,"map":null}})", "missing field `marker`"},
      {R"({"marker":null})", "missing field `pair`"},
      {R"([null])", "invalid length 1, expected struct Observation with 2 elements"},
      {R"({"marker":true,"pair":{"queue":null,"map":null}})", "invalid type: boolean `true`, expected a string"},
      {R"({"marker":null,"pair":{"queue":null,"map":null},"x":1})", "unknown field `x`, expected `marker` or `pair`"},
      {R"({"marker":null,"marker":null,"pair":{"queue":null,"map":null}})", "duplicate field `marker`"},
      {R"({"marker":1,"pair":{"queue":null}})", "invalid type: integer `1`, expected a string"},
      {R"({"marker":null,"pair":{"queue":null}})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":{"queue":null,"map":7}})", "Invalid WebView readback."},
  };
  for (const Case& c : cases) {
    auto r = Observation::read(must_parse(c.text));
    // Success becomes an empty string, so one comparison covers both outcomes, and a row that
    // expects an error also fails when its text is accepted.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

// Keys come out sorted by name, so map stands before queue here, while an observation writes queue
// first.
TEST(RecoveryRecordBytes, TheExitPlanIsWrittenInCanonicalOrder) {
  const LegacyExit exit{.id = "0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90",
                        .receipt = std::string(64, 'e'),
                        .original = Legacy{R"([{"id":"x"}])", kNonAscii},
                        .target = Legacy{}};
  // The queue is text that happens to hold JSON, so it is written as a quoted, escaped string and
  // not as a nested array.
  EXPECT_EQ(json::compact(legacy_exit::to_json(exit)),
            R"({"id":"0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90","original":{"map":"Café € 🎵","queue":"[{\"id\":\"x\"}]"},)"
            R"("receipt":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","target":{"map":null,"queue":null}})");
  // An empty id or receipt stays an empty string; only the absent texts become null.
  EXPECT_EQ(json::compact(legacy_exit::to_json(LegacyExit{})),
            R"({"id":"","original":{"map":null,"queue":null},"receipt":"","target":{"map":null,"queue":null}})");
}

TEST(RecoveryRecordBytes, TheSelectionsCanonicalBytesAreAsBefore) {
  struct Case {
    const char* what;
    Selection selection;
    std::string bytes;
  };
  // Fields follow a fixed order that is not alphabetical, and an absent folder is written as null.
  const Case cases[] = {
      {"preparing", Selection{1, "i", "r", "b", std::nullopt, "preparing", "p"},
       R"({"version":1,"id":"i","receipt":"r","browser":"b","folder":null,"phase":"preparing","prepared_process":"p"})"},
      {"texts needing escapes", Selection{255, kEscapes, "", kNonAscii, kNonAscii, "flat", kEscapes},
       R"({"version":255,"id":)" + kEscapesJson + R"(,"receipt":"","browser":"Café € 🎵","folder":"Café € 🎵",)"
       R"("phase":"flat","prepared_process":)" + kEscapesJson + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways of producing the bytes must agree, since a selection file is accepted only in its
    // canonical form.
    EXPECT_EQ(store_recovery_broker::canonical_bytes(c.selection), c.bytes);
    EXPECT_EQ(json::compact(store_recovery_broker::to_json(c.selection)), c.bytes);
  }
}

}  // namespace
}  // namespace corvanta

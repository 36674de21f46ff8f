// The store replies' records as the web application receives them, pinned as literals: the
// measurement envelope (two members written only when set), a file row and the store information.
#include <gtest/gtest.h>

#include "local_store/local_store_commands.hpp"
#include "local_store/store_measurements.hpp"
#include "platform/json.hpp"

namespace corvanta::store_measurements {
namespace {

// Compares the whole compact text, so member order, escapes and number format are all pinned. An
// unset value, error or bytes is written as null, while an unset durable or revision leaves its
// key out. False and 0 count as set: the third case still ends in "durable":false,"revision":0.
// Among the numbers, 3.0 keeps its fraction and 0.000001 becomes 1e-6.
TEST(LocalStoreRecordBytes, Envelope) {
  const struct {
    const char* name;
    // Filled by position in the rows below: value, error, elapsed time, bytes, durable, revision.
    // Reordering the members of Measured would shift these.
    Measured<Json> measured;
    std::string_view bytes;
  } cases[] = {
      {"everything set", {Json{{"ok", true}, {"n", "\xC3\xA9\"\n"}}, std::nullopt, 1.25, 40, true, 7},
       R"({"measurementSchema":"corva-native-store-v1","value":{"ok":true,"n":"é\"\n"},"error":null,)"
       R"("elapsedMs":1.25,"bytes":40,"durable":true,"revision":7})"},
      {"failed", {std::nullopt, "Lock \"failed\"\t\xE2\x98\x95", 0.5, std::nullopt, std::nullopt, std::nullopt},
       R"({"measurementSchema":"corva-native-store-v1","value":null,"error":"Lock \"failed\"\t☕",)"
       R"("elapsedMs":0.5,"bytes":null})"},
      {"integral time, not durable, revision zero", {Json(1), std::nullopt, 3.0, 0, false, 0},
       R"({"measurementSchema":"corva-native-store-v1","value":1,"error":null,"elapsedMs":3.0,"bytes":0,)"
       R"("durable":false,"revision":0})"},
      {"only a revision", {Json(nullptr), std::nullopt, 0.000001, std::nullopt, std::nullopt, 12},
       R"({"measurementSchema":"corva-native-store-v1","value":null,"error":null,"elapsedMs":1e-6,)"
       R"("bytes":null,"revision":12})"},
  };
  // The case name is streamed so that a failure tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(json::compact(envelope(c.measured)), c.bytes) << c.name;
}

TEST(LocalStoreRecordBytes, StoreInformation) {
  using local_store::LocalStoreInfo;
  EXPECT_EQ(json::compact(to_json(FileSize{"Team.json", 120})), R"({"name":"Team.json","bytes":120})");
  EXPECT_EQ(json::compact(to_json(FileSize{"\xC3\xA9\\\x1f.json", 0})), R"({"name":"é\\\u001f.json","bytes":0})");

  // Default construction alone must give this text. Unlike durable and revision in the envelope,
  // unset writer fields stay as null.
  LocalStoreInfo empty;
  EXPECT_EQ(json::compact(to_json(empty)),
            R"({"ok":true,"path":"","entityFiles":0,"layoutVersion":1,"bytes":0,"files":[],)"
            R"("writer":{"revision":0,"pendingEntities":[],"lastFlushAt":null,"lastError":null,)"
            R"("consecutiveFailures":0,"liveShow":null}})");

  // Every field now differs from its default, so a member that is dropped or swapped shows up in
  // the text.
  LocalStoreInfo full;
  full.ok = false;
  full.path = "/home/p/Caf\xC3\xA9 \"data\"";
  full.entity_files = 3;
  full.layout_version = 2;
  // The largest unsigned 64-bit value; passing through a double would round it and change the last
  // digits.
  full.bytes = 18446744073709551615u;
  full.files = {{"global/GameSession.json", 900}, {"index/Team.json", 12}};
  full.writer.revision = 5;
  // Names differing only in case must both survive, in this order.
  full.writer.pending_entities = {"Team", "team"};
  full.writer.last_flush_at = 1767225600000u;
  full.writer.last_error = "disk \"full\"";
  full.writer.consecutive_failures = 2;
  full.writer.live_show = "s1";
  EXPECT_EQ(json::compact(to_json(full)),
            R"({"ok":false,"path":"/home/p/Café \"data\"","entityFiles":3,"layoutVersion":2,)"
            R"("bytes":18446744073709551615,"files":[{"name":"global/GameSession.json","bytes":900},)"
            R"({"name":"index/Team.json","bytes":12}],"writer":{"revision":5,"pendingEntities":["Team","team"],)"
            R"("lastFlushAt":1767225600000,"lastError":"disk \"full\"","consecutiveFailures":2,"liveShow":"s1"}})");
}

}  // namespace
}  // namespace corvanta::store_measurements

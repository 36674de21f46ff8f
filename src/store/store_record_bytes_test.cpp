// The store's records pinned as literals: the show archive (whose bytes are fingerprinted, so its
// canonical form may never move), the writer's health and change notices, and the repair report.
#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "store/store_repair.hpp"
#include "store/store_show_archive.hpp"
#include "store/store_writer.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta {
namespace {

using corvanta::testing::must_parse;

// Each archive reaches the same literal by separate routes: serialise, to_json with compact, and
// the two hashing calls. It is then read back and written again, so a change in any one route
// shows up as a mismatch.
TEST(StoreRecordBytes, ShowArchive) {
  using store_show_archive::Archive;
  Archive awkward;
  // The largest u32. It must survive both writing and reading back, while the refusal test below
  // uses 4294967296, one more.
  awkward.version = 4294967295u;
  awkward.show_id = "s\"\\\n\x01 Caf\xC3\xA9";
  // Entities in byte order, row members sorted with the last duplicate winning, number kinds kept.
  awkward.records["\xC3\x89quipe"] = must_parse(R"([{"\u00e9":1,"e":-1,"a":[{"z":null,"b":1.0}]}])");
  // The repeated id comes out once, as "u", and the empty row keeps its place in the array.
  awkward.records["Team"] = must_parse(R"([{"id":"t","id":"u","score":2},{}])");
  // An entity without rows still keeps its key, written as "Empty":[].
  awkward.records["Empty"] = Json::array();
  Archive nothing;
  // Version is left unset, so the expected "version":1 pins the default of Archive.
  nothing.show_id = "";
  const struct {
    const char* name;
    Archive archive;
    std::string_view bytes;
  } cases[] = {
      {"awkward", awkward,
       R"({"version":4294967295,"show_id":"s\"\\\n\u0001 Café","records":{"Empty":[],)"
       R"("Team":[{"id":"u","score":2},{}],"Équipe":[{"a":[{"b":1.0,"z":null}],"e":-1,"é":1}]}})"},
      {"nothing", nothing, R"({"version":1,"show_id":"","records":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_show_archive::serialise(c.archive), c.bytes) << c.name;
    EXPECT_EQ(json::compact(store_show_archive::to_json(c.archive)), c.bytes) << c.name;
    // The expected digest is taken from the literal, not from serialise, so both cannot drift
    // together unnoticed.
    EXPECT_EQ(store_show_archive::fingerprint(c.archive), hash::sha256_hex(c.bytes)) << c.name;
    json::CompactHasher labelled;
    // Bytes fed in beforehand must count: hash_into adds to a running hash and may neither restart
    // nor finish it.
    labelled.raw("label:");
    store_show_archive::hash_into(c.archive, labelled);
    EXPECT_EQ(labelled.finish(), hash::sha256_hex("label:" + std::string(c.bytes))) << c.name;
    auto back = store_show_archive::read_archive(must_parse(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(store_show_archive::serialise(*back), c.bytes) << c.name;
  }
}

TEST(StoreRecordBytes, ShowArchiveRefusals) {
  // Messages are compared whole, so their wording is pinned too. 1.0 is refused although its value
  // is whole, and a repeated show_id is an error, unlike a repeated member inside a row.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version":4294967296,"show_id":"s","records":{}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.0,"show_id":"s","records":{}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1,"show_id":null,"records":{}})", "invalid type: null, expected a string"},
      {R"({"version":1,"show_id":"s","records":null})", "invalid type: null, expected a map"},
      {R"({"version":1,"show_id":"s","records":{"A":"x"}})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"version":1,"show_id":"s","show_id":"t","records":{}})", "duplicate field `show_id`"},
      {R"("archive")", R"(invalid type: string "archive", expected struct Archive)"},
  };
  for (const auto& [text, message] : cases) {
    auto r = store_show_archive::read_archive(must_parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(StoreRecordBytes, WriterNotices) {
  using store_writer::Change;
  using store_writer::Health;
  // Storing finished Json lets one table hold both notice types. The cases keep 0 apart from null
  // in lastFlushAt, and need revision 18446744073709551615 printed exactly, which a double would
  // round. Change rows keep their given member order (id, b, a), where the archive sorts them.
  const struct {
    const char* name;
    Json value;
    std::string_view bytes;
  } cases[] = {
      {"health, nothing set", to_json(Health{}),
       R"({"revision":0,"pendingEntities":[],"lastFlushAt":null,"lastError":null,)"
       R"("consecutiveFailures":0,"liveShow":null})"},
      {"health, everything set",
       to_json(Health{18446744073709551615u, {"Team", "\xC3\x89quipe"}, 0, "disk \"full\"\n\x02", 4294967295u,
                      "s\xC3\xA9"}),
       R"({"revision":18446744073709551615,"pendingEntities":["Team","Équipe"],"lastFlushAt":0,)"
       R"("lastError":"disk \"full\"\n\u0002","consecutiveFailures":4294967295,"liveShow":"sé"})"},
      {"change, put", to_json(Change{"Team", "put", must_parse(R"([{"id":"t1","b":1,"a":"\u00e9\""}])"), {}, "w\\1", 9}),
       R"({"entity":"Team","action":"put","records":[{"id":"t1","b":1,"a":"é\""}],"ids":[],"source":"w\\1",)"
       R"("revision":9})"},
      {"change, delete", to_json(Change{"\xC3\x89quipe", "delete", Json::array(), {"a", "\t"}, std::nullopt, 0}),
       R"({"entity":"Équipe","action":"delete","records":[],"ids":["a","\t"],"source":null,"revision":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.value), c.bytes) << c.name;
}

TEST(StoreRecordBytes, RepairReport) {
  using store_repair::RepairReport;
  using store_repair::RepairState;
  // The reports are built by hand and no repair runs. An absent receipt must appear as null rather
  // than be left out, and no_backup is spelled noBackup.
  const struct {
    const char* name;
    RepairReport report;
    std::string_view bytes;
  } cases[] = {
      {"healthy", RepairReport{RepairState::healthy, 12, std::nullopt},
       R"({"state":"healthy","rows":12,"receipt":null})"},
      {"repaired", RepairReport{RepairState::repaired, 3, "/d/local-first-recovery/Caf\xC3\xA9-\"x\"/receipt.json"},
       R"({"state":"repaired","rows":3,"receipt":"/d/local-first-recovery/Café-\"x\"/receipt.json"})"},
      {"no backup", RepairReport{RepairState::no_backup, 0, std::nullopt},
       R"({"state":"noBackup","rows":0,"receipt":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(store_repair::to_json(c.report)), c.bytes) << c.name;
}

}  // namespace
}  // namespace corvanta

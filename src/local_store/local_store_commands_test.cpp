// The entity and store commands, run through their catalogue entries over a temporary home.

#include "local_store/local_store_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local_store/local_store_test_fixture.hpp"
#include "platform/fs.hpp"

namespace corvanta::local_store {
namespace {

using namespace testing;

// The names come in the object's own iteration order, so comparing the result with a vector checks
// the order of a reply's keys as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

// The envelope with neither `durable` nor `revision`. Failed entity commands answer these five
// keys, but so does a successful `native_local_store_info`, so the tests that use it check `error`
// as well.
const std::vector<std::string> kFailedEnvelope{"measurementSchema", "value", "error", "elapsedMs", "bytes"};

// Entity commands take their fields under one `request` argument. The store commands below take
// theirs at the top level and are invoked without this helper.
Json request(Json fields) { return Json{{"request", std::move(fields)}}; }

// The stat result is dereferenced unchecked, so this is meant for paths whose file the test has
// just had written.
std::uint64_t size_of(const std::string& path) { return fs::stat(path)->size; }

// One entity goes through its whole life in one process, so each revision depends on the steps
// before it: put 1, patch 2, compare-patch 3, delete 4, clear 5. Inserting or reordering a write
// shifts the later numbers and the event indexes at the end.
TEST(EntityCommands, PutAllQueryPatchComparePatchDeleteClear) {
  TempHome home;
  Process p;
  const std::string file = p.data() + "/local-first/Team.json";
  // The six rows differ in `game_session_id` on purpose: a matching string, a number, null, no
  // member, another string and an array. The query below depends on this spread.
  const Json records = Json::array({
      Json{{"id", "a"}, {"game_session_id", "g1"}, {"name", "Owls"}},
      Json{{"id", "b"}, {"game_session_id", 7}},
      Json{{"id", "c"}, {"game_session_id", nullptr}},
      Json{{"id", "d"}},
      Json{{"id", "e"}, {"game_session_id", "g2"}},
      Json{{"id", "f"}, {"game_session_id", Json::array({1})}},
  });

  const Json put = p.reply("native_local_entity_put",
                           request({{"entity", "Team"}, {"records", records}, {"source", "web"}}));
  EXPECT_EQ(keys(put), (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes",
                                                 "durable", "revision"}));
  EXPECT_EQ(put["measurementSchema"], "corva-native-store-v1");
  EXPECT_EQ(put["error"], nullptr);
  EXPECT_EQ(keys(put["value"]), (std::vector<std::string>{"count", "entity", "ok", "path"}));
  EXPECT_EQ(put["value"]["ok"], true);
  EXPECT_EQ(put["value"]["entity"], "Team");
  // `count` is the number of rows the entity holds after the write, not the number touched: the
  // delete below removes two of these six and answers 4.
  EXPECT_EQ(put["value"]["count"], 6u);
  EXPECT_EQ(put["value"]["path"], file);
  EXPECT_EQ(put["durable"], true);  // outside a live show every put is written at once
  EXPECT_EQ(put["revision"], 1u);
  // The size is compared straight after the put, while the file is still the one this reply
  // measured. A later write would change it.
  EXPECT_EQ(put["bytes"], size_of(file));
  EXPECT_TRUE(put["elapsedMs"].is_number_float());

  // Reads carry `revision` but not `durable`, and they do not advance the revision: it is still 1
  // here and after the query.
  const Json all = p.reply("native_local_entity_all", request({{"entity", "Team"}}));
  EXPECT_EQ(keys(all), (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes",
                                                 "revision"}));
  EXPECT_EQ(all["value"].size(), 6u);
  EXPECT_EQ(all["value"][0]["name"], "Owls");
  EXPECT_EQ(all["revision"], 1u);
  EXPECT_EQ(all["bytes"], size_of(file));

  // Candidates: the matching string, and show fields that are present but no string (not null).
  const Json query = p.reply("native_local_entity_query",
                             request({{"entity", "Team"}, {"field", "game_session_id"}, {"value", "g1"}}));
  std::vector<std::string> ids;
  for (const Json& r : query["value"]) ids.push_back(r["id"]);
  // Row b holds 7 and f holds [1], so both are kept beside the exact match a. Row c is null, d
  // lacks the field and e holds the string g2, so they drop out. The answer is therefore wider
  // than an equality match.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_EQ(query["revision"], 1u);
  EXPECT_FALSE(query.contains("durable"));

  const Json patch = p.reply("native_local_entity_patch",
                             request({{"entity", "Team"}, {"id", "a"}, {"patch", {{"name", "Larks"}}}}));
  EXPECT_EQ(patch["error"], nullptr);
  EXPECT_EQ(patch["value"]["id"], "a");
  EXPECT_EQ(patch["value"]["name"], "Larks");
  EXPECT_EQ(patch["revision"], 2u);

  // Only row e has `game_session_id` g2, so exactly one row is updated. The reply counts updated
  // rows and does not return them.
  const Json compare = p.reply("native_local_entity_compare_patch",
                               request({{"entity", "Team"}, {"where", {{"game_session_id", "g2"}}},
                                        {"patch", {{"name", "Wrens"}}}}));
  EXPECT_EQ(compare["value"], (Json{{"updated", 1}}));

  const Json removed = p.reply("native_local_entity_delete", request({{"entity", "Team"}, {"ids", {"b", "c"}}}));
  EXPECT_EQ(removed["value"]["count"], 4u);
  // Revision 4 also shows that the compare-patch took revision 3, which its own reply was not
  // checked for.
  EXPECT_EQ(removed["revision"], 4u);

  const Json cleared = p.reply("native_local_entity_clear", request({{"entity", "Team"}}));
  EXPECT_EQ(cleared["value"]["count"], 0u);
  EXPECT_EQ(cleared["durable"], true);
  EXPECT_EQ(p.reply("native_local_entity_all", request({{"entity", "Team"}}))["value"], Json::array());

  // Every write sent its notice and then the health, before it answered.
  p.settle();
  const auto changes = p.events(kChangeEvent);
  // Five writes give five notices, while the reads between them give none. The size is asserted
  // before indexing because the lines below read up to index 4.
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0]["action"], "put");
  EXPECT_EQ(changes[0]["source"], "web");
  EXPECT_EQ(changes[3]["action"], "delete");
  EXPECT_EQ(changes[3]["ids"], (Json{"b", "c"}));
  EXPECT_EQ(changes[4]["action"], "clear");
  // `change` publishes health once per call, so five writes give five events. The flush thread
  // also publishes after each cycle, so the exact count relies on no cycle ending during the test.
  EXPECT_EQ(p.events(kHealthEvent).size(), 5u);
}

// A malformed request makes the invocation itself fail, so the message is read with `error_of`.
// Store failures differ: they resolve normally and carry their message in the envelope's `error`.
TEST(EntityCommands, AMalformedRequestRejectsBeforeAnyStoreWork) {
  TempHome home;
  Process p;
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Builds the full rejection text around a reason. When the `request` key itself is missing, the
  // reason names the command again, so the expected text contains the command name twice.
  const auto fault = [](std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `request` for command `{}`: {}", command, reason);
  };
  // The cases cover the missing outer key, missing fields, wrong types of a field, a wrong element
  // inside `ids`, and a `request` that is a string instead of an object. The reason quotes the
  // offending value, so changing an input means changing its expected text too.
  const std::vector<Case> cases{
      // The record's fields at the top level instead of under `request`.
      {"native_local_entity_put", Json{{"entity", "Team"}, {"records", Json::array()}},
       fault("native_local_entity_put", "command native_local_entity_put missing required key request")},
      {"native_local_entity_put", request({{"records", Json::array()}}),
       fault("native_local_entity_put", "missing field `entity`")},
      {"native_local_entity_put", request({{"entity", "Team"}, {"records", "x"}}),
       fault("native_local_entity_put", "invalid type: string \"x\", expected a sequence")},
      {"native_local_entity_put", request({{"entity", "Team"}, {"records", Json::array()}, {"durable", "yes"}}),
       fault("native_local_entity_put", "invalid type: string \"yes\", expected a boolean")},
      {"native_local_entity_all", request({{"entity", 5}}),
       fault("native_local_entity_all", "invalid type: integer `5`, expected a string")},
      {"native_local_entity_all", request("Team"),
       fault("native_local_entity_all", "invalid type: string \"Team\", expected struct EntityNameRequest")},
      {"native_local_entity_query", request({{"entity", "Team"}, {"field", "id"}}),
       fault("native_local_entity_query", "missing field `value`")},
      {"native_local_entity_patch", request({{"entity", "Team"}, {"id", "a"}}),
       fault("native_local_entity_patch", "missing field `patch`")},
      {"native_local_entity_compare_patch", request({{"entity", "Team"}, {"patch", Json::object()}}),
       fault("native_local_entity_compare_patch", "missing field `where`")},
      {"native_local_entity_delete", request({{"entity", "Team"}, {"ids", {1}}}),
       fault("native_local_entity_delete", "invalid type: integer `1`, expected a string")},
      {"native_local_entity_clear", Json::object(),
       fault("native_local_entity_clear", "command native_local_entity_clear missing required key request")},
  };
  // The arguments are printed on failure because several cases share one command, and its name
  // alone would not tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(error_of(p.invoke(c.command, c.args)), c.error) << c.args.dump();
  // Unknown keys are ignored and null reads as absent.
  const Json ok = p.reply("native_local_entity_put",
                          request({{"entity", "Team"}, {"records", Json::array()}, {"extra", 1}, {"source", nullptr},
                                   {"durable", nullptr}}));
  EXPECT_EQ(ok["error"], nullptr);
  // Only that last call reached the store.
  p.settle();
  // A put with no records still sends a change notice, so the single event belongs to the accepted
  // call and the refused puts, patches, delete and clear added none.
  EXPECT_EQ(p.events(kChangeEvent).size(), 1u);
}

TEST(EntityCommands, AnInvalidNameResolvesWithTheMessageForReadsAndWrites) {
  TempHome home;
  Process p;
  // Each name breaks one rule of `validate_entity`: 97 bytes is one over the limit of 96, the
  // empty name is too short, and a dot, an inner space and a non-ASCII letter are outside the
  // allowed characters. Trimming touches only the ends, so the space in "Te am" stays and is
  // refused.
  const std::vector<std::string> names{std::string(97, 'a'), "", "Team.json", "Te am", "T\xC3\xA9"};
  for (const std::string& name : names) {
    // Two reads and two writes take the same names, because the message must not depend on which
    // path validates the name.
    for (const auto& [command, fields] : std::vector<std::pair<std::string, Json>>{
             {"native_local_entity_all", {{"entity", name}}},
             {"native_local_entity_query", {{"entity", name}, {"field", "id"}, {"value", "x"}}},
             {"native_local_entity_put", {{"entity", name}, {"records", Json::array()}}},
             {"native_local_entity_clear", {{"entity", name}}},
         }) {
      const Json reply = p.reply(command, request(fields));
      EXPECT_EQ(keys(reply), kFailedEnvelope) << command << " " << name;
      EXPECT_EQ(reply["error"], "Invalid local entity name.");
      EXPECT_EQ(reply["value"], nullptr);
      EXPECT_EQ(reply["bytes"], nullptr);
    }
  }
}

TEST(EntityCommands, ANameWithWhiteSpaceAroundItWorksLikeTheTrimmedName) {
  TempHome home;
  Process p;
  const Json put = p.reply("native_local_entity_put",
                           request({{"entity", "  Team\t"}, {"records", {Json{{"id", "a"}}}}, {"durable", false}}));
  // The reply names the trimmed entity, and the size below is that of `Team.json`, so the white
  // space reaches neither the reply nor the file name.
  EXPECT_EQ(put["value"]["entity"], "Team");
  EXPECT_EQ(put["bytes"], size_of(p.data() + "/local-first/Team.json"));
  EXPECT_EQ(put["durable"], true) << "durable reports what the store did, not what was asked";
  const Json all = p.reply("native_local_entity_all", request({{"entity", " Team "}}));
  EXPECT_EQ(all["value"].size(), 1u);
  EXPECT_EQ(all["bytes"], put["bytes"]);
}

TEST(EntityCommands, AQueryOutsideTheThreeFieldsIsRefused) {
  TempHome home;
  Process p;
  struct Case {
    std::string field;
    std::string value;
    bool accepted;
  };
  // Unlike entity names, fields are matched exactly: case counts and white space at the ends is
  // not trimmed, so " id" is refused. The value only has to be non-empty, which is why a single
  // space is accepted.
  const std::vector<Case> cases{
      {"id", "a", true},          {"session_id", "s", true}, {"game_session_id", " ", true},
      {"id", "", false},          {"ID", "a", false},        {" id", "a", false},
      {"session_id ", "s", false}, {"name", "a", false},     {"Game_session_id", "g", false},
  };
  for (const Case& c : cases) {
    const Json reply =
        p.reply("native_local_entity_query", request({{"entity", "Team"}, {"field", c.field}, {"value", c.value}}));
    // Nothing was ever put into Team, so the accepted cases also show that querying an entity
    // without stored rows is not an error.
    EXPECT_EQ(reply["error"], c.accepted ? Json(nullptr) : Json("Invalid local scoped query.")) << c.field;
  }
}

TEST(EntityCommands, AClosingWriterResolvesWithItsMessage) {
  TempHome home;
  Process p;
  // The writer has to be opened first: `close` on a process without a writer answers success and
  // marks nothing, and the put below would then open a fresh writer and succeed.
  ASSERT_TRUE(store(p.app()));
  ASSERT_TRUE(close(p.app()));
  const Json put = p.reply("native_local_entity_put", request({{"entity", "Team"}, {"records", Json::array()}}));
  EXPECT_EQ(put["error"], "Local store is closing; retry after reopening Producer.");
  EXPECT_EQ(keys(put), kFailedEnvelope);
}

TEST(StoreCommands, HealthAndFlushAnswerTheHealthFlushPublishesIt) {
  TempHome home;
  Process p;
  const Json health = p.reply("native_local_store_health", Json::object());
  EXPECT_EQ(keys(health), (std::vector<std::string>{"revision", "pendingEntities", "lastFlushAt", "lastError",
                                                    "consecutiveFailures", "liveShow"}));
  // The health's revision counts reports, not writes: no entity has been written here, yet the
  // first report is already number 1.
  EXPECT_EQ(health["revision"], 1u);
  p.settle();
  EXPECT_TRUE(p.events(kHealthEvent).empty()) << "health answers; it sends nothing";
  const Json flushed = p.reply("native_local_store_flush", Json::object());
  EXPECT_EQ(keys(flushed), keys(health));
  p.settle();
  const auto published = p.events(kHealthEvent);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["revision"], 2u) << "each report is counted";
}

// Refusals of the saving-mode commands reject the invocation instead of resolving with an
// envelope. The third argument of `invoke` is the label of the calling window.
TEST(StoreCommands, OpenShowAndSetLiveAcceptOnlyTheProducer) {
  TempHome home;
  Process p;
  EXPECT_EQ(error_of(p.invoke("native_local_store_open_show", {{"showId", "s1"}}, "viewer-1")),
            "Only Producer can open the local saving mode.");
  // The show id is blank as well, yet the answer is about the window, which fixes the order: the
  // caller is checked before the id.
  EXPECT_EQ(error_of(p.invoke("native_local_store_set_live", {{"showId", "  "}, {"live", true}}, "viewer-1")),
            "Only Producer can change the local saving mode.");
  // Only the `store` call whose writer wins the offer starts a flush thread, so a count of zero
  // means no writer was opened.
  EXPECT_EQ(p.state().flush_threads_started(), 0) << "refused before the store is opened";
  // A show id of white space alone counts as no show for the live mode, whereas
  // `native_local_store_open_show` accepts an empty id.
  EXPECT_EQ(error_of(p.invoke("native_local_store_set_live", {{"showId", " \t"}, {"live", true}})),
            "Open a show before changing saving mode.");
  EXPECT_EQ(error_of(p.invoke("native_local_store_set_live", {{"showId", "s1"}})),
            "invalid args `live` for command `native_local_store_set_live`: command native_local_store_set_live "
            "missing required key live");

  const Json live = p.reply("native_local_store_set_live", {{"showId", "s1"}, {"live", true}});
  EXPECT_EQ(live["liveShow"], "s1");
  const Json off = p.reply("native_local_store_set_live", {{"showId", "s1"}, {"live", false}});
  EXPECT_EQ(off["liveShow"], nullptr);
}

TEST(StoreCommands, OpenShowRecordsTheShowAndReopensAClosedWriter) {
  TempHome home;
  Process p;
  // A live show must exist first, or the null `liveShow` after opening s2 would prove nothing.
  ASSERT_TRUE(p.invoke("native_local_store_set_live", {{"showId", "s1"}, {"live", true}}));
  // Another show ends the live show and becomes the open one.
  const Json opened = p.reply("native_local_store_open_show", {{"showId", "s2"}});
  EXPECT_EQ(opened["liveShow"], nullptr);
  // This is the same shared writer the commands work on, so its guarded state can be inspected
  // directly.
  std::shared_ptr<Store> writer = store(p.app()).value();
  {
    // The guard holds the writer's lock, so it lives in its own block: the commands that follow
    // need that lock and could not proceed while it was held.
    auto guard = writer->lock().value();
    EXPECT_EQ(guard->open_show, "s2");
    EXPECT_TRUE(guard->show_used);
  }
  // The same show again answers the current health and leaves the live show alone.
  ASSERT_TRUE(p.invoke("native_local_store_set_live", {{"showId", "s2"}, {"live", true}}));
  // Opening s2 while s2 is already open keeps it live. Only a different show, as with s1 above, or
  // a closed writer ends the live show.
  EXPECT_EQ(p.reply("native_local_store_open_show", {{"showId", "s2"}})["liveShow"], "s2");

  // After close even the same show goes through again, which clears closing.
  ASSERT_TRUE(close(p.app()));
  const Json reopened = p.reply("native_local_store_open_show", {{"showId", "s2"}});
  // The id is the same as before, but on a closed writer the call does the full reopening, which
  // also forgets the live show.
  EXPECT_EQ(reopened["liveShow"], nullptr);
  // A put is what a closing writer refuses, so its success is the proof that the closing mark was
  // cleared.
  const Json put = p.reply("native_local_entity_put", request({{"entity", "Team"}, {"records", Json::array()}}));
  EXPECT_EQ(put["error"], nullptr);
  // An empty show id is accepted as the open show.
  EXPECT_TRUE(p.invoke("native_local_store_open_show", {{"showId", ""}}));
  // The empty id is stored as a present but empty value, which differs from the unset state that
  // `reopen` leaves behind.
  EXPECT_EQ(writer->lock().value()->open_show, "");
}

// Repair differs from the saving-mode commands: a call from the wrong window resolves, with the
// refusal in `error` and null for both `value` and `bytes`.
TEST(StoreCommands, RepairRefusalsResolveInsideTheEnvelope) {
  TempHome home;
  Process p;
  const Json viewer = p.reply("native_local_store_repair", {{"entity", "Team"}, {"fresh", false}}, "viewer-1");
  EXPECT_EQ(keys(viewer), kFailedEnvelope);
  EXPECT_EQ(viewer["error"], "Open Repair Local Data in the main Producer window.");
  EXPECT_EQ(viewer["value"], nullptr);
  EXPECT_EQ(viewer["bytes"], nullptr);
  // The window is checked before the store is opened, so the refusal starts no flush thread.
  EXPECT_EQ(p.state().flush_threads_started(), 0);
  EXPECT_EQ(p.reply("native_local_store_repair", {{"entity", "Te.am"}, {"fresh", true}})["error"],
            "Invalid local entity name.");
}

TEST(StoreCommands, RepairRestoresAFlatEntityFromItsBackup) {
  TempHome home;
  Process p;
  const std::string file = p.data() + "/local-first/Team.json";
  // Claiming makes the flat folder and takes the instance lock without opening the writer, so the
  // damaged file is in place before the store first reads it.
  ASSERT_TRUE(claim_instance(p.app()));
  write_file(file, "[{\"id\":\"a\"}");  // cut short
  // The backup is the same single row with its closing bracket, so a repair from it must report
  // one row.
  write_file(file + ".bak", "[{\"id\":\"a\"}]");
  const Json repaired = p.reply("native_local_store_repair", {{"entity", "Team"}, {"fresh", false}});
  EXPECT_EQ(repaired["error"], nullptr);
  EXPECT_EQ(repaired["value"]["state"], "repaired");
  EXPECT_EQ(repaired["value"]["rows"], 1u);
  EXPECT_TRUE(repaired["value"]["receipt"].is_string());
  EXPECT_EQ(repaired["bytes"], size_of(file));
  // A repair is neither a put nor a read, so its envelope carries no `durable` and no `revision`,
  // even on success.
  EXPECT_FALSE(repaired.contains("durable"));
  EXPECT_FALSE(repaired.contains("revision"));
  p.settle();
  const auto changes = p.events(kChangeEvent);
  ASSERT_EQ(changes.size(), 1u);
  // The notice asks windows to reload the entity, since a repair may replace its whole content.
  EXPECT_EQ(changes[0]["action"], "reload");
  EXPECT_TRUE(p.events(kHealthEvent).empty()) << "repair reports through its notices only";

  // The second run finds the restored file readable, so it reports the same row count but makes no
  // receipt.
  const Json healthy = p.reply("native_local_store_repair", {{"entity", "Team"}, {"fresh", false}});
  EXPECT_EQ(healthy["value"], (Json{{"state", "healthy"}, {"rows", 1}, {"receipt", nullptr}}));
}

// The order matters: a failed activation is remembered first, then the flat library is damaged and
// repaired, and only the next entity command may migrate it. On this identity the partitioned
// layout is used, so the repair has to work before that layout exists.
TEST(StoreCommands, RepairBeforeMigrationWorksOnTheFlatLibraryAndRetriesTheLayout) {
  TempHome home;
  Process p("com.corvanta.desktop");
  ASSERT_TRUE(claim_instance(p.app()));
  // A failed activation, remembered.
  const std::string intent = p.data() + "/local-first-exit-pending.json";
  // A pending exit file makes the activation fail. It is removed again below, so the second
  // failure can only come from the remembered outcome.
  write_file(intent, "{}");
  ASSERT_FALSE(store(p.app()));
  ASSERT_TRUE(fs::unlink(intent));
  // `active_storage_root` keeps the first outcome, failure included, and does not look at the disk
  // again, so the call still fails although the cause is gone.
  ASSERT_FALSE(store(p.app()));

  const std::string flat = p.data() + "/local-first/User.json";
  write_file(flat, "not json");
  write_file(flat + ".bak", "[{\"id\":\"u\"}]");
  const Json repaired = p.reply("native_local_store_repair", {{"entity", "User"}, {"fresh", false}});
  EXPECT_EQ(repaired["error"], nullptr);
  EXPECT_EQ(repaired["value"]["state"], "repaired");
  // The size is that of the entity's file in the active layout, which does not exist yet.
  EXPECT_EQ(repaired["bytes"], nullptr);
  EXPECT_FALSE(fs::stat(p.data() + "/local-first-v2")->exists) << "the repair itself activates nothing";

  // The remembered failure is gone: the next command activates, migrating the repaired library.
  const Json all = p.reply("native_local_entity_all", request({{"entity", "User"}}));
  EXPECT_EQ(all["error"], nullptr);
  ASSERT_EQ(all["value"].size(), 1u);
  // The id u existed only in the backup file, so finding it here shows that the migration ran
  // after the repair and copied the repaired rows.
  EXPECT_EQ(all["value"][0]["id"], "u");
  EXPECT_EQ(all["bytes"], size_of(p.data() + "/local-first-v2/global/User.json"));
}

TEST(StoreCommands, InfoListsEveryRegularFileOfAFlatStoreLargestFirst) {
  TempHome home;
  Process p;
  // Team gets a longer row than User so that the order by size is certain and does not fall back
  // to the order by name.
  ASSERT_TRUE(p.invoke("native_local_entity_put",
                       request({{"entity", "Team"}, {"records", {Json{{"id", "a"}, {"name", "long enough"}}}}})));
  ASSERT_TRUE(p.invoke("native_local_entity_put", request({{"entity", "User"}, {"records", {Json{{"id", "u"}}}}})));
  write_file(p.data() + "/local-first/sub/ignored.json", "[]");  // folders are not listed

  const Json info = p.reply("native_local_store_info", Json::object());
  // This success has the same five keys as a failure. The envelope's own `bytes` is null because
  // no single entity was measured; the total stands inside `value`.
  EXPECT_EQ(keys(info), kFailedEnvelope);
  EXPECT_EQ(info["error"], nullptr);
  EXPECT_EQ(info["bytes"], nullptr);
  const Json& v = info["value"];
  EXPECT_EQ(keys(v), (std::vector<std::string>{"ok", "path", "entityFiles", "layoutVersion", "bytes", "files",
                                               "writer"}));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["path"], p.data() + "/local-first");
  EXPECT_EQ(v["layoutVersion"], 1u);
  std::vector<std::string> names;
  std::uint64_t total = 0;
  // Starting from the largest value lets the first file pass the comparison. Equal sizes are
  // allowed, so the check asks for a non-increasing order, not a strictly falling one.
  std::uint64_t previous = UINT64_MAX;
  for (const Json& f : v["files"]) {
    names.push_back(f["name"]);
    EXPECT_LE(f["bytes"].get<std::uint64_t>(), previous);
    previous = f["bytes"];
    total += f["bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Team.json", "User.json", ".corvanta-instance.lock"}));
  // The count takes in each listed file, the instance lock included, so two entities give 3.
  EXPECT_EQ(v["entityFiles"], 3u);
  EXPECT_EQ(v["bytes"], total);
  EXPECT_TRUE(v["writer"].contains("pendingEntities"));
}

// The listing is called directly on a hand-made tree, without a process, so the sizes and the
// order of discovery are fully known.
TEST(StoreCommands, InfoNamesThePartsOfAPartitionedStoreByArea) {
  TempHome home;
  const std::string root = home.root() + "/store";
  // `layout.json` together with `index/` or `shows/` is what marks the root as partitioned. It is
  // not listed itself.
  write_file(root + "/layout.json", "{}");
  write_file(root + "/global/User.json", "[1]");
  write_file(root + "/index/GameSession.json", "[1234]");
  // Names are cut at the first dot: this file appears as GameSession, and `Team.json.bak` below
  // appears as a second Team row that only its number tells apart.
  write_file(root + "/shows/s-61/GameSession.abc.json", "[123]");
  write_file(root + "/shows/s-62/Team.json", "[12345]");
  write_file(root + "/shows/s-62/Team.json.bak", "[1]");
  // At 17 bytes this would head the list if files directly under a partitioned root were counted.
  write_file(root + "/not-listed.json", "[1,2,3,4,5,6,7,8]");
  // A link is not a regular file even when it points to one, so it gets neither a row nor a
  // number.
  ASSERT_TRUE(fs::current().symlink(root + "/global/User.json", root + "/global/Link.json"));

  std::vector<std::pair<std::string, std::uint64_t>> rows;
  for (const auto& f : list_store_files(root)) rows.emplace_back(f.name, f.bytes);
  // Found in the order global, index, then each show folder; numbered as found; sorted by size.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"Team (show file 4)", 7},
                      {"GameSession (index file 2)", 6},
                      {"GameSession (show file 3)", 5},
                      {"Team (show file 5)", 3},
                      {"User (global file 1)", 3},
                  }));
  EXPECT_TRUE(list_store_files(home.root() + "/does-not-exist").empty());

  // Not partitioned on disk (no layout.json): whole names, bad UTF-8 replaced.
  const std::string flat = home.root() + "/flat";
  // The byte FF can never occur in valid UTF-8, and a reply must be valid text, so the listing
  // puts the replacement character U+FFFD (bytes EF BF BD) in its place.
  write_file(flat + "/Bad\xFF.json", "[]");
  // A `shows/` folder without `layout.json` does not make the root partitioned, and the flat
  // listing does not descend into folders, so only one row is expected.
  write_file(flat + "/shows/s-61/Team.json", "[]");
  const auto flat_rows = list_store_files(flat);
  ASSERT_EQ(flat_rows.size(), 1u);
  EXPECT_EQ(flat_rows[0].name, "Bad\xEF\xBF\xBD.json");
}

TEST(StoreCommands, InfoOnThePartitionedLayoutReportsVersionTwo) {
  TempHome home;
  Process p("com.corvanta.desktop");
  ASSERT_TRUE(p.invoke("native_local_entity_put",
                       request({{"entity", "Team"}, {"records", {Json{{"id", "a"}, {"game_session_id", "g1"}}}}})));
  const Json info = p.reply("native_local_store_info", Json::object());
  ASSERT_EQ(info["error"], nullptr);
  EXPECT_EQ(info["value"]["layoutVersion"], 2u);
  EXPECT_EQ(info["value"]["path"], p.data() + "/local-first-v2");
  // The number in a listed name depends on what else is found first, so only the part before it is
  // compared.
  bool manifest = false;
  for (const Json& f : info["value"]["files"])
    manifest = manifest || f["name"].get<std::string>().starts_with("Team (index file");
  EXPECT_TRUE(manifest) << info.dump();
}

TEST(EntityCommands, OnThePartitionedLayoutAShowScopedEntityHasNoSizeButItsManifestPath) {
  TempHome home;
  Process p("com.corvanta.desktop");
  const Json put = p.reply("native_local_entity_put",
                           request({{"entity", "Team"}, {"records", {Json{{"id", "a"}, {"game_session_id", "g1"}}}}}));
  ASSERT_EQ(put["error"], nullptr);
  // `path` answers none for a show-scoped entity, because its rows are spread over show folders
  // and no single file has its size. The reply's own path still names the index file.
  EXPECT_EQ(put["bytes"], nullptr);
  EXPECT_EQ(put["value"]["path"], p.data() + "/local-first-v2/index/Team.json");
  const Json global = p.reply("native_local_entity_put",
                              request({{"entity", "GameSession"}, {"records", {Json{{"id", "g1"}}}}}));
  // GameSession is global in the scope table, so one file holds it and a size can be given again.
  EXPECT_EQ(global["bytes"], size_of(p.data() + "/local-first-v2/global/GameSession.json"));
  // A query of one show before the entity is cached in a new process reads it from disk.
  const Json query = p.reply("native_local_entity_query",
                             request({{"entity", "Team"}, {"field", "game_session_id"}, {"value", "g1"}}));
  EXPECT_EQ(query["value"].size(), 1u);
}

}  // namespace
}  // namespace corvanta::local_store

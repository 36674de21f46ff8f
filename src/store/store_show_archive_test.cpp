/*
 * Runs the archive steps over one small in-memory library and checks the exact bytes, rows and
 * refusal messages they give. library() is the common input and s1_archive() the record expected
 * for show s1, so the two have to agree row for row. The refusal tests are tables of cases
 * compared by exact message through error_of, which also pins which check answers first when
 * several could. Round trips are compared by record id rather than by position, because a restore
 * appends the archive's rows after the remaining ones and so changes their order.
 */
#include "store/store_show_archive.hpp"

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta::store_show_archive {
namespace {

using corvanta::testing::must_parse;

// The real scope table, not a test one, so an entity name used in a fixture has to be classified
// there or the plan refuses it with "Unclassified entity".
const ScopeTable kScopes = store_split_scopes::scopes();

// A success becomes the text `<success>`, so a case that expected a refusal fails with a readable
// mismatch instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

// Two shows; Team rows of s1, s2, one without a show, one with an empty show field and one naming
// a show that does not exist; StackRiskSession reaches its show through session_id.
TableSet library() {
  // Built anew on each call, so a test may erase or add rows without affecting another.
  return {
      {"AppSettings", must_parse(R"([{"id":"a1","theme":"dark"}])")},
      {"GameSession", must_parse(R"([{"id":"s1","name":"One"},{"id":"s2","name":"Two"}])")},
      {"ScoreEvent", must_parse(R"([{"game_session_id":"s2","id":"e1"}])")},
      {"StackRiskSession", must_parse(R"([{"id":"k1","session_id":"s1"}])")},
      {"Team", must_parse(R"([{"game_session_id":"s1","id":"t1","score":1.5},
                     {"game_session_id":"s2","id":"t2"},
                     {"id":"t3"},
                     {"game_session_id":"","id":"t4"},
                     {"game_session_id":"s9","id":"t5"},
                     {"game_session_id":"s1","id":"t6","score":2}])")},
  };
}

// Builds an archive from JSON text keyed by entity. The version keeps its default of 1, and
// nothing is verified here, so a test can build an invalid record as easily as a valid one.
Archive archive_of(std::string show, std::string_view records) {
  Archive a;
  a.show_id = std::move(show);
  // Held in a variable because begin() and end() must come from the same value; parsing once for
  // each would give iterators into two different objects.
  const Json parsed = must_parse(records);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) a.records[it.key()] = it.value();
  return a;
}

// The rows of library() that belong to s1, in library order. Tests compare serialised bytes, so t1
// must stay before t6, and a change to an s1 row there needs the same change here.
Archive s1_archive() {
  return archive_of("s1", R"({"GameSession":[{"id":"s1","name":"One"}],
                              "StackRiskSession":[{"id":"k1","session_id":"s1"}],
                              "Team":[{"game_session_id":"s1","id":"t1","score":1.5},
                                      {"game_session_id":"s1","id":"t6","score":2}]})");
}

// Row indexes of every entity equal, the order of rows aside.
void expect_same_library(const TableSet& a, const TableSet& b) {
  // Equal sizes plus every entity of `a` found in `b` means both hold the same entities. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [entity, rows] : a) {
    ASSERT_TRUE(b.contains(entity)) << entity;
    // by_id refuses a repeated id, so a duplicated row cannot be hidden by the index. With equal
    // sizes and each id found on the other side, rows match one to one.
    auto x = by_id(rows);
    auto y = by_id(b.at(entity));
    ASSERT_TRUE(x && y) << entity;
    ASSERT_EQ(x->size(), y->size()) << entity;
    for (const auto& [id, row] : *x) {
      ASSERT_TRUE(y->contains(id)) << entity << " " << id;
      EXPECT_TRUE(json::equal(row, y->at(id))) << entity << " " << id;
    }
  }
}

// ---- the record, its bytes and its fingerprint ----

TEST(ShowArchive, SerialisesInMemberOrderWithSortedRowsAndEntities) {
  Archive a;
  a.show_id = "s1";
  // Built out of order on purpose: entities and row members come out sorted.
  a.records["Team"] = must_parse(R"([{"z":1,"id":"t1","game_session_id":"s1"}])");
  a.records["GameSession"] = must_parse(R"([{"name":"One","id":"s1"}])");
  const std::string expected =
      R"({"version":1,"show_id":"s1","records":{"GameSession":[{"id":"s1","name":"One"}],)"
      R"("Team":[{"game_session_id":"s1","id":"t1","z":1}]}})";
  // The direct text, the compacted JSON value and the streamed digest must all describe the same
  // bytes; if one drifted, a stored fingerprint would no longer match its file.
  EXPECT_EQ(serialise(a), expected);
  EXPECT_EQ(json::compact(to_json(a)), expected);
  // Hashed from the literal rather than from serialise(a), so a mistake shared by the two
  // functions cannot cancel itself out.
  EXPECT_EQ(fingerprint(a), hash::sha256_hex(expected));
}

TEST(ShowArchive, FingerprintFollowsContentNotInsertionOrder) {
  const Archive base = s1_archive();
  Archive reordered;
  reordered.show_id = "s1";
  reordered.records["Team"] = must_parse(R"([{"score":1.5,"id":"t1","game_session_id":"s1"},
                                    {"score":2,"game_session_id":"s1","id":"t6"}])");
  reordered.records["StackRiskSession"] = must_parse(R"([{"session_id":"s1","id":"k1"}])");
  reordered.records["GameSession"] = must_parse(R"([{"name":"One","id":"s1"}])");
  // Only the order of entities and of row members differs between the two. The order of rows
  // within Team is the same, since that order is part of the bytes.
  EXPECT_EQ(fingerprint(reordered), fingerprint(base));

  // The lambdas capture nothing, so they convert to plain function pointers and the cases fit in a
  // simple array.
  struct Change {
    const char* name;
    void (*apply)(Archive&);
  };
  // "number kind" turns 2 into 2.0: the same value, yet it must give another fingerprint. "empty
  // entity" adds a ScoreEvent key without rows, which is not the same record as having no such
  // key.
  const Change changes[] = {
      {"row value", [](Archive& a) { a.records["Team"][0]["score"] = 1.25; }},
      {"number kind", [](Archive& a) { a.records["Team"][1]["score"] = 2.0; }},
      {"member name", [](Archive& a) {
         a.records["Team"][0].erase("score");
         a.records["Team"][0]["scores"] = 1.5;
       }},
      {"extra row", [](Archive& a) { a.records["Team"].push_back(must_parse(R"({"id":"t9"})")); }},
      {"show id", [](Archive& a) { a.show_id = "s2"; }},
      {"empty entity", [](Archive& a) { a.records["ScoreEvent"] = Json::array(); }},
  };
  for (const Change& c : changes) {
    // A fresh copy for each case, so the changes do not pile up and each must alter the
    // fingerprint by itself.
    Archive changed = base;
    c.apply(changed);
    EXPECT_NE(fingerprint(changed), fingerprint(base)) << c.name;
    EXPECT_EQ(fingerprint(changed), hash::sha256_hex(serialise(changed))) << c.name;
  }
}

TEST(ShowArchive, ReadsBackWhatItWrote) {
  const Archive a = s1_archive();
  auto back = read_archive(must_parse(serialise(a)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->show_id, "s1");
  // Comparing the serialised text covers the records too, with their rows and number forms, which
  // the two field checks above do not.
  EXPECT_EQ(serialise(*back), serialise(a));
  // Unknown members are ignored.
  auto extra = read_archive(must_parse(R"({"records":{},"note":"x","show_id":"s1","version":1})"));
  // This text also lists its members in another order than serialise writes them, so reading goes
  // by name and not by position.
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_TRUE(extra->records.empty());
}

TEST(ShowArchive, RefusesMalformedArchiveFiles) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text has one defect, so its message can come from nowhere else. The duplicate cases rely
  // on the parsed value keeping both members; had they been merged, both texts would read as valid
  // archives.
  const Case cases[] = {
      {R"({"show_id":"s1","records":{}})", "missing field `version`"},
      {R"({"version":1,"records":{}})", "missing field `show_id`"},
      {R"({"version":1,"show_id":"s1"})", "missing field `records`"},
      {R"({"version":-1,"show_id":"s1","records":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"show_id":7,"records":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"version":1,"show_id":"s1","records":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":1,"show_id":"s1","records":{"Team":{}}})", "invalid type: map, expected a sequence"},
      {R"({"version":1,"show_id":"s1","records":{"Team":[],"Team":[{"id":"t1"}]}})",
       "duplicate field `Team`"},
      {R"({"version":1,"version":1,"show_id":"s1","records":{}})", "duplicate field `version`"},
      {R"([1,"s1",{}])", "invalid type: sequence, expected struct Archive"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_archive(must_parse(c.text))), c.message) << c.text;
}

// ---- verify_archive and by_id ----

TEST(ShowArchive, VerifiesOneSelfContainedShow) {
  EXPECT_TRUE(verify_archive(s1_archive(), kScopes));
  // A show-scoped entity may be present without rows.
  Archive empty_team = s1_archive();
  // Accepted because Team is show-scoped. An equally empty AppSettings is refused in the table
  // below, since the entity itself is global.
  empty_team.records["Team"] = Json::array();
  EXPECT_TRUE(verify_archive(empty_team, kScopes));

  struct Case {
    const char* name;
    void (*apply)(Archive&);
    const char* message;
  };
  // A missing GameSession entity and one with an empty array get different messages. A row without
  // an id, or with a repeated one, is refused by the plan before its show is considered.
  const Case cases[] = {
      {"version 2 before anything else",
       [](Archive& a) {
         // Three things are wrong at once here; only the version message may come out, which
         // proves the version is looked at first.
         a.version = 2;
         a.show_id = "not a show";
         a.records.clear();
       },
       "Unknown local archive version."},
      {"invalid show id", [](Archive& a) { a.show_id = "bad id"; }, "Invalid logical show identifier."},
      {"no GameSession", [](Archive& a) { a.records.erase("GameSession"); }, "Missing archived show."},
      {"two shows",
       [](Archive& a) { a.records["GameSession"].push_back(must_parse(R"({"id":"s2"})")); },
       "Archive must contain exactly its own show."},
      {"another show", [](Archive& a) { a.records["GameSession"] = must_parse(R"([{"id":"s2"}])"); },
       "Archive must contain exactly its own show."},
      {"no show row", [](Archive& a) { a.records["GameSession"] = Json::array(); },
       "Archive must contain exactly its own show."},
      {"id not a string", [](Archive& a) { a.records["GameSession"] = must_parse(R"([{"id":1}])"); },
       "Archive must contain exactly its own show."},
      {"row of another show",
       [](Archive& a) { a.records["Team"].push_back(must_parse(R"({"game_session_id":"s2","id":"t2"})")); },
       "Archive contains unrelated or global records."},
      {"row of no show", [](Archive& a) { a.records["Team"].push_back(must_parse(R"({"id":"t3"})")); },
       "Archive contains unrelated or global records."},
      {"empty global entity", [](Archive& a) { a.records["AppSettings"] = Json::array(); },
       "Archive contains unrelated or global records."},
      {"repeated id",
       [](Archive& a) { a.records["Team"].push_back(must_parse(R"({"game_session_id":"s1","id":"t1"})")); },
       "Duplicate record id in Team."},
      {"unknown entity", [](Archive& a) { a.records["Nope"] = Json::array(); }, "Unclassified entity: Nope."},
      {"row without id", [](Archive& a) { a.records["Team"].push_back(must_parse(R"({"game_session_id":"s1"})")); },
       "Missing or invalid record id; no migration planned."},
  };
  for (const Case& c : cases) {
    // Starts from a valid archive each time, so the applied change alone causes the refusal.
    Archive a = s1_archive();
    c.apply(a);
    EXPECT_EQ(error_of(verify_archive(a, kScopes)), c.message) << c.name;
  }
}

TEST(ShowArchive, IndexesRowsById) {
  auto index = by_id(must_parse(R"([{"id":"b","v":1},{"id":"a"}])"));
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->size(), 2u);
  // The input lists "b" first; the index is a std::map, so it is walked in id order and not in row
  // order.
  EXPECT_EQ(index->begin()->first, "a");
  EXPECT_EQ(index->at("b"), must_parse(R"({"id":"b","v":1})"));

  // The second row also has a `v` member, yet it is still a duplicate: the id alone decides, not
  // the content.
  EXPECT_EQ(error_of(by_id(must_parse(R"([{"id":"a"},{"id":"a","v":2}])"))), "Duplicate record in archive image.");
  // An empty id, a missing id, a row that is no object and rows that are no array share one
  // message.
  for (const char* bad : {R"([{"id":""}])", R"([{"v":1}])", R"([7])", R"({"id":"a"})"})
    EXPECT_EQ(error_of(by_id(must_parse(bad))), "Missing or invalid record id; no migration planned.") << bad;
}

// ---- one show ----

TEST(ShowArchive, PreparesOneShowAndTheLibraryWithoutIt) {
  auto prepared = prepare_archive(library(), kScopes, "s1");
  ASSERT_TRUE(prepared) << prepared.error();
  // ScoreEvent holds only a row of s2, so it must be absent from this archive; an empty ScoreEvent
  // array would already change the bytes.
  EXPECT_EQ(serialise(prepared->archive), serialise(s1_archive()));

  TableSet expected = library();
  expected["GameSession"] = must_parse(R"([{"id":"s2","name":"Two"}])");
  // An entity that loses its last row stays in the library as an empty array. Dropping the key
  // would make the two table sets unequal.
  expected["StackRiskSession"] = Json::array();
  // The empty-field row and the row naming no existing show are not the show's.
  expected["Team"] = must_parse(R"([{"game_session_id":"s2","id":"t2"},{"id":"t3"},
                           {"game_session_id":"","id":"t4"},{"game_session_id":"s9","id":"t5"}])");
  EXPECT_EQ(prepared->remaining, expected);
}

TEST(ShowArchive, ArchiveAndRestoreGiveTheLibraryBack) {
  const TableSet before = library();
  for (const char* show : {"s1", "s2"}) {
    auto prepared = prepare_archive(before, kScopes, show);
    ASSERT_TRUE(prepared) << prepared.error();
    auto restored = prepare_restore(prepared->remaining, kScopes, prepared->archive);
    ASSERT_TRUE(restored) << restored.error();
    // Compared by id because the order differs: after s1 is taken out and restored, GameSession
    // lists s2 before s1.
    expect_same_library(before, *restored);
  }
  // Restored rows follow the remaining ones.
  auto prepared = prepare_archive(before, kScopes, "s1");
  // Both results are used unchecked from here on, since the loop above has already asserted that
  // the same calls succeed for s1.
  auto restored = prepare_restore(prepared->remaining, kScopes, prepared->archive);
  EXPECT_EQ(restored->at("GameSession"), must_parse(R"([{"id":"s2","name":"Two"},{"id":"s1","name":"One"}])"));
  EXPECT_EQ(restored->at("Team").back(), must_parse(R"({"game_session_id":"s1","id":"t6","score":2})"));
}

TEST(ShowArchive, RefusesToArchiveWhatIsNotThere) {
  struct Case {
    const char* name;
    TableSet tables;
    const char* show;
    const char* message;
  };
  // Only AppSettings is left, so the refusal comes from the missing GameSession and not from rows
  // whose show is gone.
  TableSet no_shows = library();
  no_shows.erase("GameSession");
  no_shows.erase("ScoreEvent");
  no_shows.erase("StackRiskSession");
  no_shows.erase("Team");
  TableSet bad_plan = library();
  bad_plan["Nope"] = Json::array();
  TableSet duplicate = library();
  // This t1 names no show while the other t1 belongs to s1. They would land in different parts,
  // but an id must be unique across the whole entity.
  duplicate["Team"].push_back(must_parse(R"({"id":"t1"})"));
  const Case cases[] = {
      {"invalid show id", library(), "s 1", "Invalid logical show identifier."},
      {"unknown show", library(), "s3", "Show is not present in the active library."},
      {"no library", no_shows, "s1", "Show library is unavailable."},
      {"unsound library", bad_plan, "s1", "Unclassified entity: Nope."},
      {"repeated id", duplicate, "s1", "Duplicate record id in Team."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(prepare_archive(c.tables, kScopes, c.show)), c.message) << c.name;
}

// ---- restore ----

TEST(ShowArchive, RestoreRefusesToOverwrite) {
  // The show's own record is still in the library.
  EXPECT_EQ(error_of(prepare_restore(library(), kScopes, s1_archive())),
            "Restore would overwrite existing GameSession record.");

  auto prepared = prepare_archive(library(), kScopes, "s1");
  ASSERT_TRUE(prepared);
  TableSet taken = prepared->remaining;
  // The show's own record is gone from this library, so the check gets as far as Team. The row in
  // the way is a global one with other content; sharing the id t6 is enough.
  taken["Team"].push_back(must_parse(R"({"id":"t6"})"));
  EXPECT_EQ(error_of(prepare_restore(taken, kScopes, prepared->archive)),
            "Restore would overwrite existing Team record.");

  Archive invalid = prepared->archive;
  // The library could take this archive back, so the refusal shows that a restore verifies the
  // archive itself first.
  invalid.version = 0;
  EXPECT_EQ(error_of(prepare_restore(prepared->remaining, kScopes, invalid)),
            "Unknown local archive version.");
  TableSet unsound = prepared->remaining;
  unsound["Nope"] = Json::array();
  EXPECT_EQ(error_of(prepare_restore(unsound, kScopes, prepared->archive)), "Unclassified entity: Nope.");
}

TEST(ShowArchive, RestoreCreatesEntitiesTheLibraryLacks) {
  TableSet tables = {{"GameSession", must_parse(R"([{"id":"s2"}])")}};
  auto restored = prepare_restore(tables, kScopes, s1_archive());
  ASSERT_TRUE(restored) << restored.error();
  // GameSession was there already; StackRiskSession and Team are created from the archive, which
  // makes three.
  EXPECT_EQ(restored->size(), 3u);
  EXPECT_EQ(restored->at("StackRiskSession"), must_parse(R"([{"id":"k1","session_id":"s1"}])"));
  // Ids may only clash within one entity: t1 of another entity is no conflict.
  tables["ScoreEvent"] = must_parse(R"([{"id":"t1"}])");
  EXPECT_TRUE(prepare_restore(tables, kScopes, s1_archive()));
}

// ---- several shows ----

TEST(ShowArchive, PreparesSeveralShowsInTheOrderAsked) {
  const TableSet before = library();
  // Asked for in descending order on purpose, so archives returned in sorted order would fail the
  // checks below.
  auto prepared = prepare_archives(before, kScopes, {"s2", "s1"});
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->archives.size(), 2u);
  EXPECT_EQ(prepared->archives[0].show_id, "s2");
  EXPECT_EQ(prepared->archives[1].show_id, "s1");
  EXPECT_EQ(serialise(prepared->archives[1]), serialise(s1_archive()));
  EXPECT_EQ(serialise(prepared->archives[0]),
            serialise(archive_of("s2", R"({"GameSession":[{"id":"s2","name":"Two"}],
                                          "ScoreEvent":[{"game_session_id":"s2","id":"e1"}],
                                          "Team":[{"game_session_id":"s2","id":"t2"}]})")));
  // Both shows are gone, yet the entity remains with no rows.
  EXPECT_EQ(prepared->remaining.at("GameSession"), Json::array());
  EXPECT_EQ(prepared->remaining.at("Team"),
            must_parse(R"([{"id":"t3"},{"game_session_id":"","id":"t4"},{"game_session_id":"s9","id":"t5"}])"));

  // Each archive alone agrees with the single-show preparation.
  auto single = prepare_archive(before, kScopes, "s2");
  ASSERT_TRUE(single);
  EXPECT_EQ(fingerprint(single->archive), fingerprint(prepared->archives[0]));

  // Restores one archive at a time, each onto the result of the one before, so the second must
  // also fit a library that already holds the first show's rows.
  TableSet back = prepared->remaining;
  for (const Archive& a : prepared->archives) {
    auto restored = prepare_restore(back, kScopes, a);
    ASSERT_TRUE(restored) << restored.error();
    back = std::move(*restored);
  }
  expect_same_library(before, back);
}

TEST(ShowArchive, RefusesABadListOfShows) {
  struct Case {
    const char* name;
    std::vector<std::string> shows;
    const char* message;
  };
  // In "repeated among others" the two s1 are not neighbours, so comparing adjacent ids would miss
  // them. In the last two cases a valid s1 comes first, and the whole call is still refused.
  const Case cases[] = {
      {"empty", {}, "Choose each show to archive once."},
      {"repeated", {"s1", "s1"}, "Choose each show to archive once."},
      {"repeated among others", {"s1", "s2", "s1"}, "Choose each show to archive once."},
      {"invalid id", {"s1", "no way"}, "Invalid logical show identifier."},
      {"unknown show", {"s1", "s3"}, "Show is not present in the active library."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(prepare_archives(library(), kScopes, c.shows)), c.message) << c.name;

  // The library is not empty, but it has no GameSession entity, and that is what makes it
  // unavailable.
  TableSet no_shows = {{"AppSettings", Json::array()}};
  EXPECT_EQ(error_of(prepare_archives(no_shows, kScopes, {"s1"})), "Show library is unavailable.");
}

}  // namespace
}  // namespace corvanta::store_show_archive

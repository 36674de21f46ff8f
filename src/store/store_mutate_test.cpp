// Mutations: staging of each form, the persistence decision, the notice and the undo of a failed
// immediate write.

#include <gtest/gtest.h>

#include <limits>

#include "platform/fs_fault.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

// The parse result is unwrapped without a check, so the literals passed here have to be valid
// JSON.
Json parse(std::string_view text) { return json::parse(text).value(); }

// An identical record is dropped in stage_put, so nothing is staged, yet the call still runs to
// its end. With no live show decide() picks at_once, apply() takes the new revision, and the
// notifier gets a notice with an empty record list. A caller can therefore count on one revision
// and one notice per accepted put, whether or not a record changed.
TEST_F(WriterTest, PutOfIdenticalRecordsStagesNothingAndLeavesTheFile) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"t1","name":"A"})")}));
  const std::uint64_t before = revision(*store, "Team");
  // The recording file system goes in after the first put, so the calls checked below belong to
  // the second put alone.
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  notices.seen.clear();
  // Member order does not matter for equality.
  WriteOutcome out = must(*store, "Team", put({parse(R"({"name":"A","id":"t1"})")}));
  EXPECT_EQ(out.revision, before + 1);
  EXPECT_TRUE(out.durable);
  ASSERT_EQ(notices.seen.size(), 1u);
  EXPECT_EQ(notices.seen[0].records, Json::array());
  EXPECT_EQ(notices.seen[0].revision, before + 1);
  EXPECT_TRUE(fault.calls_of({fs::Op::rename, fs::Op::write}).empty());
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"t1","name":"A"}])");
  EXPECT_FALSE(fs::exists(flat_file("Team") + ".bak").value());
}

TEST_F(WriterTest, PutAppendsReplacesAndIgnoresRecordsWithoutId) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a","v":1})"), parse(R"({"id":"b","v":1})")}));
  notices.seen.clear();
  // Stored positions are a=0 and b=1. The first n is new and gets position 2, b finds its slot 1,
  // and the second n finds 2 again through the ids already seen in this put. Records for which
  // id() gives nothing are skipped before they can take a position.
  WriteOutcome out = must(*store, "Team",
                          put({parse(R"({"id":"n","v":1})"), parse(R"({"v":9})"),
                               parse(R"({"id":"  ","v":9})"), parse(R"({"id":"b","v":2})"),
                               parse(R"({"id":"n","v":2})")}));
  // The repeated new id lands once, holding the later record; the blank and missing ids are
  // ignored.
  EXPECT_EQ(rows(*store, "Team"),
            parse(R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"n","v":2}])"));
  // The count is taken after the change is applied: two stored records plus one appended make 3.
  EXPECT_EQ(json::compact(out.value),
            R"({"count":3,"entity":"Team","ok":true,"path":")" + flat_file("Team") + R"("})");
  ASSERT_EQ(notices.seen.size(), 1u);
  EXPECT_EQ(notices.seen[0].action, "put");
  // Staged values are kept in a map by position, so the notice lists b (1) before n (2) although n
  // came first in the call.
  EXPECT_EQ(notices.seen[0].records, parse(R"([{"id":"b","v":2},{"id":"n","v":2}])"));
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"n","v":2}])");
}

TEST_F(WriterTest, PutWritesMembersInAscendingOrder) {
  auto store = flat();
  // The record is made canonical before it is staged, which sorts nested objects as well: the
  // members of a come out as b, y.
  must(*store, "Team", put({parse(R"({"z":1,"id":"t","a":{"y":1,"b":2}})")}));
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"a":{"b":2,"y":1},"id":"t","z":1}])");
}

TEST_F(WriterTest, QuickpickGameKeepsLinkedAndNewerRecords) {
  // Two questions decide a case. If just one side has a non-empty studio_game_id, that side wins
  // whatever the revisions say. Otherwise the stored record stays only if its revision is strictly
  // higher, so 5 against 5 is replaced. A revision that is not a non-negative integer counts as 0:
  // "7" loses to 3, while -1 against 0 is a tie and lets the new record in.
  struct Case {
    const char* stored;
    const char* incoming;
    bool replaced;
  } cases[] = {
      {R"({"id":"q","studio_game_id":"x","revision":5})", R"({"id":"q","revision":9})", false},
      {R"({"id":"q","studio_game_id":"x","revision":5})", R"({"id":"q","studio_game_id":"","revision":9})", false},
      {R"({"id":"q","studio_game_id":"x","revision":5})", R"({"id":"q","studio_game_id":"y","revision":4})", false},
      {R"({"id":"q","studio_game_id":"x","revision":5})", R"({"id":"q","studio_game_id":"y","revision":5})", true},
      {R"({"id":"q","studio_game_id":"x","revision":5})", R"({"id":"q","studio_game_id":"y","revision":6})", true},
      {R"({"id":"q","revision":9})", R"({"id":"q","studio_game_id":"y","revision":1})", true},
      {R"({"id":"q","revision":3})", R"({"id":"q","revision":2})", false},
      {R"({"id":"q","revision":3})", R"({"id":"q","revision":"7"})", false},  // not a number: 0
      {R"({"id":"q","revision":-1})", R"({"id":"q","revision":0,"v":1})", true},
  };
  for (const Case& c : cases) {
    // All cases use the id q, so a record left from the case before would take part in the
    // comparison and change the result.
    renew();
    auto store = flat();
    must(*store, "QuickpickGame", put({parse(c.stored)}));
    must(*store, "QuickpickGame", put({parse(c.incoming)}));
    Json want = Json::array({json::canonical(parse(c.replaced ? c.incoming : c.stored))});
    EXPECT_EQ(rows(*store, "QuickpickGame"), want) << c.stored << " <- " << c.incoming;
    // The same rule holds for a patch of the same record.
    renew();
    store = flat();
    must(*store, "QuickpickGame", put({parse(c.stored)}));
    Json p = parse(c.incoming);
    p.erase("id");
    // In the first case the merged record would keep studio_game_id x and carry revision 9 against
    // 5, so the patch would be accepted where the table, written for a put, says it is refused.
    if (!parse(c.incoming).contains("studio_game_id") && parse(c.stored).contains("studio_game_id"))
      continue;  // a patch keeps the stored member, so that case is a different one
    must(*store, "QuickpickGame", patch("q", p));
    Json merged = parse(c.stored);
    for (auto& [k, v] : p.items()) merged[k] = v;
    // A refused patch is no error: stage_patch stages the stored record itself in place of the
    // merged one, so the call succeeds and the row keeps its old value.
    want = Json::array({json::canonical(c.replaced ? merged : parse(c.stored))});
    EXPECT_EQ(rows(*store, "QuickpickGame"), want) << "patch " << c.stored << " <- " << c.incoming;
  }
}

// Revision 5 is staged over the stored 1, then 3 is compared with the staged 5 and dropped.
// Compared with the stored 1 it would win and overwrite the newer 5 within the same call.
TEST_F(WriterTest, QuickpickRuleComparesWithAValueStagedEarlierInThePut) {
  auto store = flat();
  must(*store, "QuickpickGame", put({parse(R"({"id":"q","revision":1})")}));
  must(*store, "QuickpickGame",
       put({parse(R"({"id":"q","revision":5})"), parse(R"({"id":"q","revision":3})")}));
  EXPECT_EQ(rows(*store, "QuickpickGame"), parse(R"([{"id":"q","revision":5}])"));
}

TEST_F(WriterTest, PatchKeepsIdAndReplacesNestedMembersWhole) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"t1","meta":{"a":1,"b":2},"score":1})")}));
  notices.seen.clear();
  // The id in the patch is skipped, so a patch can't rename a record. The member meta is set as
  // one value, which is why a and b are gone afterwards and not merged with c.
  WriteOutcome out = must(*store, "Team", patch("t1", parse(R"({"id":"other","score":3,"meta":{"c":3}})")));
  const Json want = parse(R"({"id":"t1","meta":{"c":3},"score":3})");
  EXPECT_EQ(out.value, want);
  EXPECT_EQ(rows(*store, "Team"), Json::array({want}));
  ASSERT_EQ(notices.seen.size(), 1u);
  // A patch is announced as a put with the full record after the change, so a listener needs no
  // separate handling for partial updates.
  EXPECT_EQ(notices.seen[0].action, "put");
  EXPECT_EQ(notices.seen[0].records, Json::array({want}));
  EXPECT_TRUE(notices.seen[0].ids.empty());
}

TEST_F(WriterTest, PatchTargetsTheFirstRecordWithTheId) {
  auto store = flat();
  // The duplicate ids are written straight to the file because a put can't create them: it sends a
  // repeated id to the slot that already holds it. The index reports both the first and the last
  // slot of an id; patch takes the first, put the last.
  write_text(flat_file("Team"), R"([{"id":"d","n":1},{"id":"d","n":2}])");
  must(*store, "Team", patch("d", Json{{"n", 9}}));
  EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"d","n":9},{"id":"d","n":2}])"));
  // A put replaces the later one.
  must(*store, "Team", put({parse(R"({"id":"d","n":7})")}));
  EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"d","n":9},{"id":"d","n":7}])"));
}

// All these refusals come out of staging, before apply() touches the entry. That is why the
// revision stays and no notice leaves. The conditions are checked before the patch, so a call with
// both of them invalid reports the conditions.
TEST_F(WriterTest, RefusedMutationsChangeNothing) {
  struct Case {
    Mutation mutation;
    std::string message;
  } cases[] = {
      {patch("t1", Json::array()), "Invalid patch"},
      {patch("nobody", Json::object()), "Record unavailable"},
      {patch(" t1", Json::object()), "Record unavailable"},  // ids match byte for byte
      {compare_patch(Json::array(), Json::object()), "Invalid conditions"},
      {compare_patch(Json::array(), Json(1)), "Invalid conditions"},
      {compare_patch(Json::object(), Json("x")), "Invalid patch"},
  };
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"t1"})")}));
  const std::uint64_t before = revision(*store, "Team");
  notices.seen.clear();
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(store->mutate("Team", c.mutation, false, std::nullopt, notices.fn())),
              c.message);
  }
  // An entity without records gives the same answer as an unknown id, because the lookup finds no
  // slot.
  EXPECT_EQ(error_of(store->mutate("Empty", patch("x", Json::object()), false, std::nullopt, {})),
            "Record unavailable");
  EXPECT_EQ(revision(*store, "Team"), before);
  EXPECT_TRUE(notices.seen.empty());
  // A refused request is not a storage failure: mutate() records a failure in the health state
  // only when the immediate write fails.
  EXPECT_EQ(health_of(*store).last_error, std::nullopt);
}

// Empty conditions match all four entries, including the bare string, which is counted but left
// unchanged because it has no members to set. With a condition present, a non-object can't match.
// The numbers 1 and 1.0 differ both as bytes and as values, so each condition finds one record.
// The id z in the patch is ignored.
TEST_F(WriterTest, ComparePatchCountsMatchingRecords) {
  struct Case {
    const char* where;
    std::uint64_t updated;
    const char* after;
  } cases[] = {
      {"{}", 4, R"([{"id":"a","k":1,"x":true},{"id":"b","k":2,"x":true},"loose",{"id":"c","k":1.0,"x":true}])"},
      {R"({"k":1})", 1, R"([{"id":"a","k":1,"x":true},{"id":"b","k":2},"loose",{"id":"c","k":1.0}])"},
      {R"({"k":1.0})", 1, R"([{"id":"a","k":1},{"id":"b","k":2},"loose",{"id":"c","k":1.0,"x":true}])"},
      {R"({"missing":1})", 0, R"([{"id":"a","k":1},{"id":"b","k":2},"loose",{"id":"c","k":1.0}])"},
  };
  for (const Case& c : cases) {
    renew();
    auto store = flat();
    write_text(flat_file("Round"), R"([{"id":"a","k":1},{"id":"b","k":2},"loose",{"id":"c","k":1.0}])");
    WriteOutcome out = must(*store, "Round", compare_patch(parse(c.where), parse(R"({"x":true,"id":"z"})")));
    EXPECT_EQ(json::compact(out.value), R"({"updated":)" + std::to_string(c.updated) + "}") << c.where;
    EXPECT_EQ(json::compact(rows(*store, "Round")), c.after) << c.where;
  }
}

TEST_F(WriterTest, DeleteAndClearReportRemovedIdsAndWriteAtOnce) {
  auto store = flat();
  write_text(flat_file("Team"), R"([{"id":"a"},{"n":1},{"id":"b"},{"id":"a"}])");
  notices.seen.clear();
  // A delete that finds nothing is still an accepted change: it takes revision 1, is durable and
  // sends a notice with no ids.
  WriteOutcome none = must(*store, "Team", del({"zz"}));
  EXPECT_TRUE(none.durable);
  EXPECT_EQ(none.revision, 1u);
  EXPECT_TRUE(notices.seen.at(0).ids.empty());
  EXPECT_EQ(notices.seen.at(0).action, "delete");

  WriteOutcome gone = must(*store, "Team", del({"a"}));
  // One id is reported per removed record, not per distinct id, so the two records named a give
  // two entries.
  EXPECT_EQ(notices.seen.at(1).ids, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(notices.seen.at(1).records, Json::array());
  EXPECT_EQ(gone.value["count"], 2);
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"n":1},{"id":"b"}])");

  must(*store, "Team", clear());
  EXPECT_EQ(notices.seen.at(2).ids, (std::vector<std::string>{"b"}));  // records without id give none
  EXPECT_EQ(notices.seen.at(2).action, "clear");
  EXPECT_EQ(read_text(flat_file("Team")), "[]");
  // Positions shift after a removal; later puts still find their records.
  must(*store, "Team", put({parse(R"({"id":"p"})"), parse(R"({"id":"q"})")}));
  // Removing p moves q from position 1 to 0. The removal marks the index stale and the next put
  // rebuilds it before looking up q; an index still holding the old positions would not lead to
  // the right row.
  must(*store, "Team", del({"p"}));
  must(*store, "Team", put({parse(R"({"id":"q","v":1})")}));
  EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"q","v":1}])"));
}

TEST_F(WriterTest, RevisionExhaustedChangesNothing) {
  auto store = flat();
  (*store->lock())->revisions["Team"] = std::numeric_limits<std::uint64_t>::max();
  // The limit is checked before anything is applied. Adding one to the highest value would wrap to
  // 0, and later notices would then seem older than those already sent.
  EXPECT_EQ(error_of(store->mutate("Team", put({parse(R"({"id":"a"})")}), false, std::nullopt,
                                   notices.fn())),
            "Local store revision exhausted");
  EXPECT_EQ(rows(*store, "Team"), Json::array());
  EXPECT_TRUE(notices.seen.empty());
}

TEST_F(WriterTest, RevisionOutlivesTheCachedEntry) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  must(*store, "Team", put({parse(R"({"id":"b"})")}));
  (*store->lock())->entries.erase("Team");  // as repair drops an entity
  // The last revision is also kept per entity outside the cached entry, so numbering goes on at 2
  // after the entry is dropped, and the clear below gets 3 instead of a number used before.
  EXPECT_EQ(revision(*store, "Team"), 2u);
  EXPECT_EQ(must(*store, "Team", clear()).revision, 3u);
}

// The set of show ids is computed anew from the rows after an accepted GameSession change, so it
// shrinks on delete as well as growing on put. The pointer is swapped for a new set, so a holder
// of the earlier one keeps a stable view.
TEST_F(WriterTest, GameSessionChangesReplaceTheKnownShows) {
  auto store = flat();
  KnownShows before = (*store->lock())->known_shows;
  must(*store, "GameSession", put({parse(R"({"id":"s1"})"), parse(R"({"id":"s2"})")}));
  KnownShows after = (*store->lock())->known_shows;
  EXPECT_EQ(*after, (std::set<std::string>{"s1", "s2"}));
  EXPECT_TRUE(before->empty());  // the old set was replaced, not changed
  must(*store, "GameSession", del({"s1"}));
  EXPECT_EQ(*(*store->lock())->known_shows, (std::set<std::string>{"s2"}));
}

// During the live show L, which changes wait for the flush.
// A new show id must be able to become a folder; stored ids are never judged.
TEST_F(WriterTest, NewShowIdsThePartitionPlanRefusesAreRefusedAtPut) {
  const std::string invalid = "Invalid logical show identifier.";
  const std::string collision = "Case-insensitive path collision; no migration planned.";
  // These ids reach the store through the file and so bypass the check. Two of them would be
  // refused if they were new, but they are merely registered, with the result ignored, so that new
  // ids can be compared with them.
  write_text(flat_file("GameSession"), R"([{"id":"Quiz"},{"id":"../old"},{"id":"AUX"}])");
  auto store = flat();
  struct Case {
    std::vector<Json> records;
    std::string error;  // empty: accepted
  };
  // The check covers positions beyond the stored rows and runs before anything is applied, so one
  // refused id turns down the whole put: fine is not stored when a/b comes with it. New ids are
  // registered as they pass, which is how NEW collides with new. The length limit lies between 96
  // and 97 characters.
  const std::vector<Case> cases{
      {{Json{{"id", "../x"}}}, invalid},
      {{Json{{"id", "nul"}}}, invalid},
      {{Json{{"id", std::string(97, 's')}}}, invalid},
      {{Json{{"id", "quiz"}}}, collision},                       // a stored id's case twin
      {{Json{{"id", "new"}}, Json{{"id", "NEW"}}}, collision},   // two new ones
      {{Json{{"id", "fine"}}, Json{{"id", "a/b"}}}, invalid},    // a good one does not carry a bad one
      {{Json{{"id", "../old"}, {"title", "kept"}}}, ""},         // stored: still takes changes
      {{Json{{"id", std::string(96, 's')}}, Json{{"id", "a:b"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records.front().dump());
    const std::string before = read_text(flat_file("GameSession"));
    const std::uint64_t revision_before = revision(*store, "GameSession");
    notices.seen.clear();
    auto r = store->mutate("GameSession", put(c.records), false, std::nullopt, notices.fn());
    // The accepted cases change the store, so the checks that nothing moved apply to refused ones
    // alone.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
      continue;
    }
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(read_text(flat_file("GameSession")), before);
    EXPECT_EQ(revision(*store, "GameSession"), revision_before);
    EXPECT_TRUE(notices.seen.empty());
  }
  // Other entities naming such a show are not this rule's business.
  must(*store, "Team", put({Json{{"id", "t"}, {"game_session_id", "../x"}}}));
}

TEST_F(WriterTest, LiveShowDefersOnlyItsFastChangingState) {
  // The column at_once is the choice expected from decide(). The durable flag is tested first and
  // overrules the rest. After that, one durable change among the staged values is enough for an
  // immediate write. The identical put stages no value, so no durable change is found and it is
  // deferred, which still marks the entity pending.
  struct Case {
    const char* name;
    const char* entity;
    Mutation mutation;
    bool durable_flag;
    bool at_once;
  } cases[] = {
      {"own route", "GameSession", patch("L", parse(R"({"viewer_route":"b"})")), false, false},
      {"own binding", "GameSession", patch("L", parse(R"({"viewer_binding_x":1})")), false, false},
      {"own bookkeeping", "GameSession", patch("L", parse(R"({"updated_date":"t"})")), false, false},
      {"own title", "GameSession", patch("L", parse(R"({"title":"new"})")), false, true},
      {"other show's route", "GameSession", patch("O", parse(R"({"viewer_route":"b"})")), false, true},
      {"new round", "RoundState", put({parse(R"({"id":"r2","game_session_id":"L"})")}), false, true},
      {"round score", "RoundState", patch("r1", parse(R"({"score":2})")), false, true},
      {"round phase", "RoundState", patch("r1", parse(R"({"phase":"b"})")), false, false},
      {"round phase, durable flag", "RoundState", patch("r1", parse(R"({"phase":"b"})")), true, true},
      {"cue with its command", "GameModuleAV", patch("m1", parse(R"({"intro_source":"y","intro_command_id":"c2"})")), false, false},
      {"source alone", "GameModuleAV", patch("m1", parse(R"({"intro_source":"y"})")), false, true},
      {"source, no command", "GameModuleAV", patch("m2", parse(R"({"intro_source":"y"})")), false, true},
      {"team name", "Team", patch("t1", parse(R"({"name":"b"})")), false, true},
      {"identical put", "RoundState", put({parse(R"({"id":"r1","game_session_id":"L","phase":"a","score":1})")}), false, false},
  };
  for (const Case& c : cases) {
    renew();
    auto store = flat();
    must(*store, "GameSession", put({parse(R"({"id":"L","title":"t","viewer_route":"a"})"),
                                     parse(R"({"id":"O","viewer_route":"a"})")}));
    must(*store, "RoundState", put({parse(R"({"id":"r1","game_session_id":"L","phase":"a","score":1})")}));
    must(*store, "GameModuleAV",
         put({parse(R"({"id":"m1","game_session_id":"L","intro_source":"x","intro_command_id":"c1"})"),
              parse(R"({"id":"m2","game_session_id":"L","intro_source":"x"})")}));
    must(*store, "Team", put({parse(R"({"id":"t1","game_session_id":"L","name":"a"})")}));
    // The records are stored before the show goes live, so they were written at once and the file
    // text read next is a full baseline.
    ASSERT_TRUE(store->set_live("L", true));
    const std::string before = read_text(flat_file(c.entity));

    WriteOutcome out = must(*store, c.entity, c.mutation, c.durable_flag);
    EXPECT_EQ(out.durable, c.at_once) << c.name;
    const auto pending = health_of(*store).pending_entities;
    // No case changes sound_owner, so the in-memory choice can't occur and pending is exactly the
    // opposite of written at once.
    EXPECT_EQ(std::find(pending.begin(), pending.end(), c.entity) != pending.end(), !c.at_once)
        << c.name;
    if (c.at_once) {
      EXPECT_EQ(read_text(flat_file(c.entity)), serialise(store->read_snapshot(c.entity)->rows))
          << c.name;
    } else {
      EXPECT_EQ(read_text(flat_file(c.entity)), before) << c.name;
      ASSERT_TRUE(store->flush(false));
      EXPECT_EQ(read_text(flat_file(c.entity)), serialise(store->read_snapshot(c.entity)->rows))
          << c.name;
    }
  }
}

TEST_F(WriterTest, SoundOwnerChangeIsKeptInMemoryOnly) {
  auto store = flat();
  must(*store, "GameSession", put({parse(R"({"id":"s1","sound_owner":"a","title":"t"})")}));
  const std::string on_disk = read_text(flat_file("GameSession"));
  notices.seen.clear();
  // Changing updated_date along with sound_owner keeps the change in memory. It is a normal change
  // for listeners, with a new revision and a notice, but apply() leaves pending unset.
  WriteOutcome out = must(*store, "GameSession",
                          patch("s1", parse(R"({"sound_owner":"b","updated_date":"x"})")));
  EXPECT_FALSE(out.durable);
  EXPECT_EQ(out.revision, 2u);
  EXPECT_EQ(notices.seen.size(), 1u);
  EXPECT_TRUE(health_of(*store).pending_entities.empty());
  EXPECT_EQ(read_text(flat_file("GameSession")), on_disk);
  // The entity isn't pending, so the flush has no reason to write it and the new owner stays off
  // the disk.
  ASSERT_TRUE(store->flush(false));
  EXPECT_EQ(read_text(flat_file("GameSession")), on_disk);
  // It reaches the disk with the next write for another reason.
  must(*store, "GameSession", patch("s1", parse(R"({"title":"u"})")));
  EXPECT_EQ(read_text(flat_file("GameSession")),
            R"([{"id":"s1","sound_owner":"b","title":"u","updated_date":"x"}])");

  // Not volatile: another member changed too, or only updated_date, or the durable flag.
  for (const char* p : {R"({"sound_owner":"c","title":"v"})", R"({"updated_date":"y"})"})
    EXPECT_TRUE(must(*store, "GameSession", patch("s1", parse(p))).durable) << p;
  EXPECT_TRUE(must(*store, "GameSession", patch("s1", parse(R"({"sound_owner":"d"})")), true).durable);
}

TEST_F(WriterTest, FailedImmediateWriteRestoresEverything) {
  auto store = flat();
  must(*store, "GameSession", put({parse(R"({"id":"L"})")}));
  must(*store, "RoundState", put({parse(R"({"id":"r1","game_session_id":"L","phase":"a"})"),
                                  parse(R"({"id":"r2","game_session_id":"L","phase":"a"})")}));
  ASSERT_TRUE(store->set_live("L", true));
  // A deferred change first, so that there is pending state to keep.
  must(*store, "RoundState", patch("r1", parse(R"({"phase":"b"})")));
  const Json rows_before = rows(*store, "RoundState");
  const std::uint64_t revision_before = revision(*store, "RoundState");
  const std::string file_before = read_text(flat_file("RoundState"));
  notices.seen.clear();

  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  fault.set_disk_full(true);
  // The put replaces r2 and appends r3, so the roll-back has to do both of its jobs: put the old
  // r2 back in its slot and cut the list to its former two rows.
  auto r = store->mutate("RoundState",
                         put({parse(R"({"id":"r2","game_session_id":"L","phase":"c"})"),
                              parse(R"({"id":"r3","game_session_id":"L"})")}),
                         true, "tab-1", notices.fn());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  EXPECT_TRUE(notices.seen.empty());
  EXPECT_EQ(rows(*store, "RoundState"), rows_before);
  EXPECT_EQ(revision(*store, "RoundState"), revision_before);
  with_entry(*store, "RoundState", [](const Entry& e) {
    EXPECT_TRUE(e.pending);
    // During the call r2 and r3 were added to the touched ids. The earlier r1 must survive the
    // roll-back, since its deferred change still waits for a flush.
    EXPECT_EQ(e.touched, (std::set<std::string>{"r1"}));
  });
  Health h = health_of(*store);
  EXPECT_EQ(h.last_error, r.error());
  EXPECT_EQ(h.consecutive_failures, 1u);
  fault.set_disk_full(false);
  EXPECT_EQ(read_text(flat_file("RoundState")), file_before);

  // The same put again goes through, staged against the restored rows.
  WriteOutcome again = must(*store, "RoundState",
                            put({parse(R"({"id":"r2","game_session_id":"L","phase":"c"})"),
                                 parse(R"({"id":"r3","game_session_id":"L"})")}),
                            true);
  // The failed call gave its revision back, so the retry gets the same number and listeners see no
  // gap.
  EXPECT_EQ(again.revision, revision_before + 1);
  EXPECT_EQ(again.value["count"], 3);
  EXPECT_EQ(health_of(*store).consecutive_failures, 0u);
  EXPECT_EQ(health_of(*store).last_error, std::nullopt);
}

TEST_F(WriterTest, FailedCleanImmediateWriteLeavesTheEntityClean) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  // This failure hits a delete, which is undone differently from a put: the whole list from before
  // the removal is put back instead of single slots.
  fault.fail_nth(fs::Op::open, 1, ENOSPC, ".tmp");
  ASSERT_FALSE(store->mutate("Team", del({"a"}), false, std::nullopt, notices.fn()));
  EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"a"}])"));
  with_entry(*store, "Team", [](const Entry& e) {
    EXPECT_FALSE(e.pending);
    EXPECT_TRUE(e.touched.empty());
  });
}

// The folder flush fails after the rename: the file already holds what the caller was told
// failed. Memory is rolled back and pending is as it was before the call; the cache no longer
// vouches for the file, so the next write rewrites what memory holds, and a close (nothing being
// unsaved) drops the entity so that its next use reads what the disk holds.
class DirSyncFails : public fs::FaultFs {
 public:
  explicit DirSyncFails(std::string dir) : dir_(std::move(dir)) {}
  std::atomic<bool> armed{true};
  // Only a sync of the folder itself fails. Syncs of other files go on to the base class, so the
  // new file is written and renamed before the error appears.
  Status fsync(const fs::File& file) override {
    if (armed && file.path() == dir_) return fail(file.path() + ": Input/output error");
    return FaultFs::fsync(file);
  }

 private:
  std::string dir_;
};

TEST_F(WriterTest, WriteFailingAfterTheRenameLeavesPendingAsItWas) {
  for (bool write_again : {true, false}) {
    SCOPED_TRACE(write_again ? "written again" : "closed");
    renew();
    auto store = flat();
    must(*store, "Team", put({parse(R"({"id":"a","v":1})"), parse(R"({"id":"b"})")}));
    ASSERT_TRUE(store->flush(true));  // the backups are fresh: the next write rotates none
    {
      // The fault lasts until the end of this block, so the later write or close runs without it.
      DirSyncFails fault(flat_root);
      fs::ScopedFs scoped(fault);
      auto r = store->mutate("Team", patch("a", parse(R"({"v":2})")), false, std::nullopt, notices.fn());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), flat_root + ": Input/output error");
    }
    // The new bytes landed, but memory keeps the old record and nothing is pending.
    EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"a","v":2},{"id":"b"}])");
    EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"a","v":1},{"id":"b"}])"));
    EXPECT_TRUE(health_of(*store).pending_entities.empty());
    if (write_again) {
      // The patch touches b alone, yet a must be back to 1 in the file. This shows that the whole
      // content is written from memory and the bytes left by the failed call are not built upon.
      must(*store, "Team", patch("b", parse(R"({"v":3})")));
      EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"a","v":1},{"id":"b","v":3}])");
    } else {
      ASSERT_TRUE(store->close());
      // The opposite ending: after the close the rows come from the disk, so the change reported
      // as failed shows up with v at 2.
      EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"a","v":2},{"id":"b"}])"));
    }
  }
}

TEST_F(WriterTest, PartitionedPutCommitsTheShowPart) {
  auto store = partitioned();
  // The show is stored first so that s1 is among the known shows when the Team rows are written;
  // t1 refers to it and t2 to no show.
  must(*store, "GameSession", put({parse(R"({"id":"s1"})")}));
  WriteOutcome out = must(*store, "Team", put({parse(R"({"id":"t1","game_session_id":"s1"})"),
                                               parse(R"({"id":"t2"})")}));
  EXPECT_TRUE(out.durable);
  EXPECT_EQ(out.value["path"], split_root + "/index/Team.json");
  EXPECT_TRUE(fs::exists(split_root + "/index/Team.json").value());
  auto shows = fs::list_dir(split_root + "/shows/s-7331");
  ASSERT_TRUE(shows) << error_of(shows);
  EXPECT_EQ(shows->size(), 1u);
  // A fresh writer reads back exactly the committed rows.
  auto fresh = Store::partitioned(split_root, store_split_scopes::scopes(), {}, options());
  auto r = fresh->read_snapshot("Team");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(rows_of(*r), parse(R"([{"game_session_id":"s1","id":"t1"},{"id":"t2"}])"));
}

}  // namespace
}  // namespace corvanta::store_writer::testing

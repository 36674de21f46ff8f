// The writer's records, health and lifecycle: ids, loading, snapshots, candidate reads, close and
// the maintenance gate.

#include "store/store_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "platform/fs_fault.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

// The gate tests expect this text for a writer of the other layout, one that has had a live show,
// even if it is off air again, and one with an open show.
constexpr std::string_view kShowUsed = "Quit and reopen Release Q. Use Diagnostics before opening a show.";
// Expected while a last error stands, an entry is pending or a flush is still writing.
constexpr std::string_view kNotIdle = "Local saves are busy or incomplete. Check storage and retry.";

// An id counts only in an object, as a string with at least one character that is not white space.
// The blank check knows Unicode spaces, so a lone ideographic space gives no id, but it trims
// nothing: " a " stays " a ", and a no-break space before "x" is kept.
TEST(StoreWriterId, FollowsTheRecordIdRule) {
  struct Case {
    Json record;
    std::optional<std::string> want;
  } cases[] = {
      {Json{{"id", "a"}}, "a"},
      {Json{{"id", " a "}}, " a "},  // used as stored, untrimmed
      {Json{{"id", "  "}}, std::nullopt},
      {Json{{"id", "\t\n"}}, std::nullopt},
      {Json{{"id", "\xE3\x80\x80"}}, std::nullopt},  // ideographic space
      {Json{{"id", "\xC2\xA0x"}}, "\xC2\xA0x"},
      {Json{{"id", ""}}, std::nullopt},
      {Json{{"id", 5}}, std::nullopt},
      {Json{{"id", nullptr}}, std::nullopt},
      {Json{{"name", "x"}}, std::nullopt},
      {Json::array({"id", "a"}), std::nullopt},
      {Json("a"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id(c.record), c.want) << c.record.dump();
}

// Empty optionals are written as null and not left out, so a reader of the JSON finds the same six
// keys in both cases.
TEST(StoreWriterHealth, WritesSixKeysInOrderWithNulls) {
  Health h;
  EXPECT_EQ(json::compact(to_json(h)),
            R"({"revision":0,"pendingEntities":[],"lastFlushAt":null,"lastError":null,)"
            R"("consecutiveFailures":0,"liveShow":null})");
  // The members are filled by position, so a change to their order in Health has to be carried
  // over here.
  h = Health{7, {"A", "b"}, 12, "bad", 2, "s1"};
  EXPECT_EQ(json::compact(to_json(h)),
            R"({"revision":7,"pendingEntities":["A","b"],"lastFlushAt":12,"lastError":"bad",)"
            R"("consecutiveFailures":2,"liveShow":"s1"})");
}

// The order compares bytes and ignores the alphabet's case rules: 'T' is 0x54, '_' is 0x5F and 't'
// is 0x74, which gives Team, _x, team. Zed has an entry but is not pending, so it is left out.
TEST(StoreWriterHealth, ListsPendingEntitiesInByteOrder) {
  Data data;
  data.entries["team"].pending = true;
  data.entries["Zed"].pending = false;
  data.entries["Team"].pending = true;
  data.entries["_x"].pending = true;
  data.health.revision = 4;
  Health h = health(data);
  EXPECT_EQ(h.pending_entities, (std::vector<std::string>{"Team", "_x", "team"}));
  EXPECT_EQ(h.revision, 4u);
  // health() works the list out from the pending flags and returns it in a copy; the list inside
  // Data stays empty.
  EXPECT_TRUE(data.health.pending_entities.empty());
}

// A delete names its rows in ids and leaves records empty. A change without a source still writes
// the key, as null.
TEST(StoreWriterChange, WritesItsKeysInOrder) {
  Change c{"Team", "delete", Json::array(), {"a", "b"}, std::nullopt, 3};
  EXPECT_EQ(json::compact(to_json(c)),
            R"({"entity":"Team","action":"delete","records":[],"ids":["a","b"],"source":null,)"
            R"("revision":3})");
}

// Each status() report takes a new revision, while health() only reads the current one. The health
// check between the two reports must therefore not add to the difference of one.
TEST_F(WriterTest, StatusCountsReportsAndHealthDoesNot) {
  auto store = flat();
  auto first = store->status();
  ASSERT_TRUE(first);
  EXPECT_EQ(health_of(*store).revision, first->revision);
  auto second = store->status();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, first->revision + 1);
}

TEST_F(WriterTest, StatusRevisionStaysAtItsLargestValue) {
  auto store = flat();
  {
    // The guard lives only in this block, because status() needs the same lock.
    auto g = store->lock();
    ASSERT_TRUE(g);
    (*g)->health.revision = std::numeric_limits<std::uint64_t>::max();
  }
  auto h = store->status();
  ASSERT_TRUE(h);
  // The count stops at the maximum; adding one to an unsigned value there would wrap it to 0 and
  // make a new report look older than the last.
  EXPECT_EQ(h->revision, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(WriterTest, FlatLayoutHasNoScopeAndNothingRequired) {
  // Built directly because the fixture's flat() creates the folder first, and the next check needs
  // it absent.
  auto store = Store::flat(flat_root);  // touches no file
  EXPECT_FALSE(fs::exists(flat_root).value());
  auto s = store->scope("Anything");
  // Two layers are checked: the call succeeds for a name no scope table knows, and the optional
  // inside it is empty.
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
  EXPECT_TRUE(store->verify_required("Anything"));
  EXPECT_EQ(store->entity_path("Team").value(), flat_root + "/Team.json");
  // A missing file loads as an empty entity.
  EXPECT_EQ(rows(*store, "Team"), Json::array());
  // The helper also gives 0 when a read fails, so it is the rows check above that shows the load
  // succeeded.
  EXPECT_EQ(revision(*store, "Team"), 0u);
}

// GameSession lies under global, while Team, which is split by show, has its entity path under
// index. Names are matched with their case, so "team" is unclassified although "Team" is known.
TEST_F(WriterTest, PartitionedPathsFollowTheScope) {
  auto store = partitioned();
  EXPECT_EQ(store->entity_path("GameSession").value(), split_root + "/global/GameSession.json");
  EXPECT_EQ(store->entity_path("Team").value(), split_root + "/index/Team.json");
  EXPECT_EQ(store->scope("Team").value(), Scope::ByGameSession);
  EXPECT_EQ(error_of(store->entity_path("team")), "Unclassified local entity: team.");
}

// The read of an unknown entity fails, yet GameSession is in the cache afterwards: the shows are
// loaded before the requested name is turned down. The refused name itself leaves no entry behind.
TEST_F(WriterTest, PartitionedLoadReadsGameSessionFirst) {
  auto store = partitioned();
  EXPECT_EQ(error_of(store->read_snapshot("Nope")), "Unclassified local entity: Nope.");
  auto g = store->lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->entries.contains("GameSession"));
  EXPECT_FALSE((*g)->entries.contains("Nope"));
}

TEST_F(WriterTest, UnreadableGameSessionFailsEveryPartitionedLoad) {
  auto store = partitioned();
  const std::string path = split_root + "/global/GameSession.json";
  // An object that is never closed, so parsing fails. Only the start of the message is compared,
  // because the parser's own wording follows it.
  write_text(path, "{");
  auto session = store->read_snapshot("GameSession");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("Saved data " + path + " is unreadable: "))
      << session.error();
  // The error is passed on word for word, so it names the GameSession file and not the entity that
  // was asked for.
  EXPECT_EQ(error_of(store->read_snapshot("Team")), session.error());
  EXPECT_EQ(error_of(store->read_snapshot("AppSettings")), session.error());
}

TEST_F(WriterTest, RequiredEntityMustHaveItsFile) {
  auto store = partitioned({"GameSession", "Team"});
  // With GameSession required as well, its file has to exist, or the load would stop there and
  // never reach the check on Team. An empty array is enough.
  write_text(split_root + "/global/GameSession.json", "[]");
  EXPECT_EQ(error_of(store->read_snapshot("Team")),
            "Saved data Team is missing from the active partitioned layout.");
  EXPECT_EQ(error_of(store->verify_required("Team")),
            "Saved data Team is missing from the active partitioned layout.");
  // HopperState has no file either; it passes only because it is not in the required set.
  EXPECT_TRUE(store->verify_required("HopperState"));  // not required
  auto g = store->lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE((*g)->entries.contains("Team"));
}

// A missing show file beside rows of shows was lost, unless those rows were put by this writer:
// only what the trace files held when the writer first read them counts, also once they have
// left the cache.
TEST_F(WriterTest, ShowRowsThisWriterPutAreNoTraceOfALostShowFile) {
  const std::string lost =
      "Saved data " + flat_file("GameSession") + " is missing and recovery files exist.";
  {
    // No show is put here, so the rows of both entities name s1 while no GameSession file exists.
    // The block ends this writer before the next one opens the same folder.
    auto store = flat();
    must(*store, "Team", put({Json{{"id", "t1"}, {"game_session_id", "s1"}}}));
    must(*store, "HopperState", put({Json{{"id", "h1"}, {"game_session_id", "s1"}}}));
    {
      // Whatever leaves the cache, the writer still knows what the files held when first read.
      auto guard = store->lock();
      // Emptying the cache makes the next read work from disk, where the trace files now do hold
      // rows of s1. It succeeds only because the writer remembers that they held none at first.
      ASSERT_TRUE(guard);
      (*guard)->entries.clear();
    }
    EXPECT_EQ(rows(*store, "GameSession"), Json::array());
  }
  // Rows on disk when the next writer opens, and no show file: the shows were lost.
  auto next = flat();
  EXPECT_EQ(error_of(next->read_snapshot("GameSession")), lost);
  // Also once the trace files were read first, and even after this writer cleared them.
  auto third = flat();
  // The clear has to read Team before emptying it, so the old rows are noted as a trace before
  // they go.
  must(*third, "Team", clear());
  EXPECT_EQ(error_of(third->read_snapshot("GameSession")), lost);
}

TEST_F(WriterTest, LoadsRecordsCanonicalAndSnapshotsShareThem) {
  auto store = flat();
  // Keys are out of order at both depths. Loading sorts them inside each record, {"z":1,"a":2}
  // becoming {"a":2,"z":1}, but keeps the order of the rows.
  write_text(flat_file("Team"), R"([{"name":"A","id":"t1"},{"id":"t2","b":{"z":1,"a":2}}])");
  auto a = store->read_snapshot("Team");
  auto b = store->read_snapshot("Team");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->rows.size(), 2u);
  EXPECT_EQ(json::compact(a->rows[0]->tree()), R"({"id":"t1","name":"A"})");
  EXPECT_EQ(json::compact(a->rows[1]->tree()), R"({"b":{"a":2,"z":1},"id":"t2"})");
  // Shared, not copied.
  EXPECT_EQ(a->rows[0].get(), b->rows[0].get());
}

TEST_F(WriterTest, SnapshotIsNotChangedByALaterMutation) {
  auto store = flat();
  must(*store, "Team", put({Json{{"id", "t1"}, {"v", 1}}}));
  auto before = store->read_snapshot("Team");
  ASSERT_TRUE(before);
  must(*store, "Team", patch("t1", Json{{"v", 2}}));
  // The snapshot is turned into JSON only after the patch, so a patch that edited the shared
  // record in place would show v as 2 here.
  EXPECT_EQ(rows_of(*before), Json::parse(R"([{"id":"t1","v":1}])"));
  EXPECT_EQ(rows(*store, "Team"), Json::parse(R"([{"id":"t1","v":2}])"));
}

// Snapshots share the cache's list of rows until it changes. Each kind of change, accepted or
// failed and rolled back, leaves every snapshot taken before it as it was, while a fresh one sees
// the change; two reads with no change between them share one list.
TEST_F(WriterTest, EveryKindOfChangeLeavesEarlierSnapshotsAsTheyWere) {
  const Json seeded = Json::parse(R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"c","v":3}])");
  struct Case {
    const char* name;
    Mutation change;
    bool fails;  // the immediate write fails, so memory is rolled back
    // Null for a change that fails; the loop then expects the seeded rows again.
    const char* after;
  };
  const std::vector<Case> cases = {
      {"patch", patch("b", Json{{"v", 9}}), false, R"([{"id":"a","v":1},{"id":"b","v":9},{"id":"c","v":3}])"},
      {"put of a new id", put({Json{{"id", "d"}}}), false,
       R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"c","v":3},{"id":"d"}])"},
      {"delete", del({"a", "c"}), false, R"([{"id":"b","v":2}])"},
      {"clear", clear(), false, "[]"},
      {"failed patch", patch("b", Json{{"v", 9}}), true, nullptr},
      {"failed put of a new id", put({Json{{"id", "d"}}}), true, nullptr},
      {"failed delete", del({"a"}), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that files of the previous one cannot be loaded.
    renew();
    auto store = flat();
    must(*store, "Team", put(std::vector<Json>(seeded.begin(), seeded.end())), true);
    auto first = store->read_snapshot("Team");
    auto second = store->read_snapshot("Team");
    ASSERT_TRUE(first && second);
    // Without this check the case would prove little: if every read made its own copy, the
    // snapshots would survive any change anyway.
    EXPECT_TRUE(first->rows.shares_with(second->rows));
    {
      // The fake file system is in force only inside this block, so the reads after it meet no
      // fault.
      fs::FaultFs fault;
      fs::ScopedFs scoped(fault);
      // The first open of a .tmp path fails with ENOSPC, which stops the write before it can
      // replace the entity's file.
      if (c.fails) fault.fail_nth(fs::Op::open, 1, ENOSPC, ".tmp");
      // Called directly because must() reports a failed mutation as a test failure, and here some
      // are meant to fail.
      auto r = store->mutate("Team", c.change, false, std::nullopt, {});
      ASSERT_EQ(static_cast<bool>(r), !c.fails);
    }
    EXPECT_EQ(rows_of(*first), seeded);
    EXPECT_EQ(rows_of(*second), seeded);
    EXPECT_EQ(rows(*store, "Team"), c.after ? Json::parse(c.after) : seeded);
  }
}

// A failed load leaves no entry, so a later read goes back to the file instead of taking the
// entity for empty.
TEST_F(WriterTest, UnreadableFileIsNotCached) {
  auto store = flat();
  write_text(flat_file("Team"), "[1,");
  auto r = store->read_snapshot("Team");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Saved data " + flat_file("Team") + " is unreadable: "));
  auto g = store->lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE((*g)->entries.contains("Team"));
}

// The result may hold more than the exact matches. For game_session_id "s1", row a and the row
// with id 5 match, and c stays because its 7 is not a string; b differs, and d, e and "loose" name
// no show. For id "b", "loose" and the row with id 5 stay because neither has a usable id to
// compare.
TEST_F(WriterTest, CandidateReadFiltersCachedRows) {
  auto store = flat();
  write_text(flat_file("Round"),
             R"([{"id":"a","game_session_id":"s1"},{"id":"b","game_session_id":"s2"},)"
             R"({"id":"c","game_session_id":7},{"id":"d","game_session_id":null},{"id":"e"},)"
             R"("loose",{"id":5,"game_session_id":"s1"}])");
  struct Case {
    std::string field, value, want;
  } cases[] = {
      {"game_session_id", "s1",
       R"([{"game_session_id":"s1","id":"a"},{"game_session_id":7,"id":"c"},)"
       R"({"game_session_id":"s1","id":5}])"},
      {"session_id", "s1", "[]"},
      {"id", "b", R"([{"game_session_id":"s2","id":"b"},"loose",{"game_session_id":"s1","id":5}])"},
  };
  for (const Case& c : cases) {
    auto r = store->read_candidates_snapshot("Round", c.field, c.value);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(json::compact(rows_of(*r)), c.want) << c.field;
  }
  // Three refusals: a field that is not supported, an empty value for a supported one, and "Id",
  // since field names are matched with their case.
  for (auto [field, value] : {std::pair{"title", "x"}, {"id", ""}, {"Id", "a"}})
    EXPECT_EQ(error_of(store->read_candidates_snapshot("Round", field, value)),
              "Invalid local scoped query.");
}

TEST_F(WriterTest, CandidateReadOfUncachedShowEntityReadsPartsOnly) {
  auto store = partitioned();
  must(*store, "GameSession", put({Json{{"id", "s1"}}, Json{{"id", "s2"}}}));
  must(*store, "Team", put({Json{{"id", "t1"}, {"game_session_id", "s1"}},
                            Json{{"id", "t2"}, {"game_session_id", "s2"}}}));
  // A fresh writer over the same files: Team is not cached there.
  auto fresh = Store::partitioned(split_root, store_split_scopes::scopes(), {}, options());
  // The files hold rows of both shows, but only that of s2 comes back. With no cached entry to
  // take a revision from, the snapshot reports 0, and the read does not create an entry.
  auto r = fresh->read_candidates_snapshot("Team", "game_session_id", "s2");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(json::compact(rows_of(*r)), R"([{"game_session_id":"s2","id":"t2"}])");
  EXPECT_EQ(r->revision, 0u);
  auto g = fresh->lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE((*g)->entries.contains("Team"));
}

TEST_F(WriterTest, ClosingRefusesMutationsAndASecondCloseDoesNothing) {
  auto store = flat();
  must(*store, "Team", put({Json{{"id", "t1"}}}));
  ASSERT_TRUE(store->close());
  EXPECT_EQ(error_of(store->mutate("Team", put({Json{{"id", "t2"}}}), false, std::nullopt, {})),
            "Local store is closing; retry after reopening Producer.");
  EXPECT_TRUE(store->read_snapshot("Team"));  // reads still work
  // No fault is set; the fake file system is here to record calls, and the list must stay empty
  // for opens, renames and folder listings.
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  auto again = store->close();
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE(fault.calls_of({fs::Op::open, fs::Op::rename, fs::Op::list_dir}).empty());
}

TEST_F(WriterTest, CloseOfARetiredWriterWritesNothing) {
  auto store = flat();
  // The second argument, true, retires the writer. Closing it then succeeds without a single file
  // call, so it cannot touch files that the maintenance work now owns.
  auto gate = store->maintenance_kind(Layout::flat, true, [](Data&) -> Status { return ok(); });
  ASSERT_TRUE(gate) << error_of(gate);
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  auto h = store->close();
  ASSERT_TRUE(h) << error_of(h);
  EXPECT_TRUE(fault.calls().empty());
}

// A close fails only while accepted changes cannot be written, and then says what to do.
TEST_F(WriterTest, FailedCloseSaysWhatToDoAndClearsClosing) {
  auto store = flat();
  must(*store, "RoundState", put({Json{{"id", "r1"}, {"game_session_id", "L"}, {"phase", 0}}}));
  // While L is live, a change to its rows is accepted without being durable. That leaves the patch
  // below only in memory and gives close() something it has to write.
  ASSERT_TRUE(store->set_live("L", true));
  ASSERT_FALSE(must(*store, "RoundState", patch("r1", Json{{"phase", 1}})).durable);
  write_text(flat_file("Notes"), "{");  // not what holds the close
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    fault.set_disk_full(true);
    auto closed = store->close();
    ASSERT_FALSE(closed);
    const std::string what_to_do =
        "Unsaved changes could not be written, so Corvanta stays open to keep them. Free disk space or "
        "make the data folder writable, then quit again. Cause: ";
    EXPECT_TRUE(closed.error().starts_with(what_to_do)) << closed.error();
    EXPECT_NE(closed.error().find("No space left on device"), std::string::npos) << closed.error();
    Health h = health_of(*store);
    // The health report keeps the full text the caller got. The change stays pending, so nothing
    // is dropped by the failed close.
    EXPECT_EQ(h.last_error, closed.error());
    EXPECT_EQ(h.consecutive_failures, 1u);
    EXPECT_EQ(h.pending_entities, (std::vector<std::string>{"RoundState"}));
  }
  // Not closing any more: mutations are accepted, and the next close writes them all.
  must(*store, "RoundState", patch("r1", Json{{"phase", 2}}));
  auto closed = store->close();
  ASSERT_TRUE(closed) << error_of(closed);
  EXPECT_EQ(closed->last_error, std::nullopt);
  // The phase went from 0 through 1 to 2; the file ends with the last value, which covers both the
  // change held back earlier and the one made since.
  EXPECT_EQ(read_text(flat_file("RoundState")), R"([{"game_session_id":"L","id":"r1","phase":2}])");
}

TEST_F(WriterTest, MaintenanceGateRefusesUnlessIdleAndUnused) {
  auto run = [](Store& store, Layout needed) {
    return store.maintenance_kind(needed, false, [](Data&) -> Result<int> { return 1; });
  };
  {
    auto store = flat();
    // A wrong layout is answered with the same text as a used show, so the message alone does not
    // tell the two apart.
    EXPECT_EQ(error_of(run(*store, Layout::partitioned)), kShowUsed);
    EXPECT_EQ(run(*store, Layout::flat).value(), 1);
  }
  {
    // A show made live and taken off air again still counts as used.
    auto store = flat();
    ASSERT_TRUE(store->set_live("s1", true));
    ASSERT_TRUE(store->set_live("s1", false));
    EXPECT_EQ(error_of(run(*store, Layout::flat)), kShowUsed);
  }
  {
    // In the next statement the temporary guard lasts until the semicolon, so the lock is free
    // again when the gate asks for it.
    auto store = flat();
    (*store->lock())->open_show = "s1";
    EXPECT_EQ(error_of(run(*store, Layout::flat)), kShowUsed);
  }
  {
    auto store = flat();
    (*store->lock())->health.last_error = "disk";
    EXPECT_EQ(error_of(run(*store, Layout::flat)), kNotIdle);
  }
  {
    auto store = flat();
    // The read puts Team in the cache; without it entries.at() below would throw.
    ASSERT_TRUE(store->read_snapshot("Team"));
    (*store->lock())->entries.at("Team").pending = true;
    EXPECT_EQ(error_of(run(*store, Layout::flat)), kNotIdle);
  }
  {
    auto store = partitioned();
    EXPECT_EQ(error_of(run(*store, Layout::flat)), kShowUsed);
    EXPECT_EQ(run(*store, Layout::partitioned).value(), 1);
  }
}

TEST_F(WriterTest, MaintenanceGateRefusesWhileABackgroundFlushWrites) {
  auto store = flat();
  ASSERT_TRUE(store->read_snapshot("Team"));
  (*store->lock())->entries.at("Team").pending = true;
  // Holds the flush at its write-back. The lock is free at that point, which is why the test can
  // clear the pending flag and call the gate meanwhile.
  pause.arm("flush.write_back");
  Background flusher(pause, [&] { (void)store->flush(false); });
  // The gate must not be tried before the flush has got this far, or it might find the writer
  // idle. If an assertion ends the test here, Background's destructor releases the pause and joins
  // the thread.
  ASSERT_TRUE(pause.wait_reached());
  (*store->lock())->entries.at("Team").pending = false;  // only `busy` is left to refuse
  auto r = store->maintenance_kind(Layout::flat, true, [](Data&) -> Status { return ok(); });
  pause.release();
  flusher.join();
  EXPECT_EQ(error_of(r), kNotIdle);
  // The gate was asked to retire the writer, but a refusal comes before that step, so the writer
  // goes on working.
  EXPECT_TRUE(store->require_active());
}

TEST_F(WriterTest, RetiringGateRetiresEvenWhenTheWorkFails) {
  auto store = flat();
  bool ran = false;
  auto r = store->maintenance_kind(Layout::flat, true, [&](Data& data) -> Status {
    ran = true;
    // The flag is set before the work starts, and a failure of the work does not take it back.
    EXPECT_TRUE(data.retired);
    return fail("work failed");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(error_of(r), "work failed");
  EXPECT_EQ(error_of(store->require_active()), kRetired);
  // Asking whether the writer is retired still gets an answer; the calls below are refused, as is
  // a second gate.
  EXPECT_EQ(store->retired().value(), true);
  EXPECT_EQ(error_of(store->status()), kRetired);
  EXPECT_EQ(error_of(store->read_snapshot("Team")), kRetired);
  EXPECT_EQ(error_of(store->flush(true)), kRetired);
  EXPECT_EQ(error_of(store->set_live("s1", true)), kRetired);
  EXPECT_EQ(error_of(store->mutate("Team", clear(), false, std::nullopt, {})), kRetired);
  EXPECT_EQ(error_of(store->maintenance_kind(Layout::flat, false,
                                            [](Data&) -> Status { return ok(); })),
            kRetired);
}

TEST_F(WriterTest, NonRetiringGateLeavesTheWriterRunning) {
  auto store = flat();
  // The gate hands the work's own result back to the caller, here a string.
  auto r = store->maintenance_kind(Layout::flat, false, [](Data& data) -> Result<std::string> {
    return std::string(data.retired ? "retired" : "running");
  });
  EXPECT_EQ(r.value(), "running");
  EXPECT_TRUE(store->require_active());
  EXPECT_EQ(store->retired().value(), false);
  EXPECT_TRUE(store->status());
}

TEST_F(WriterTest, AThrowingNotifierPoisonsTheLock) {
  auto store = flat();
  // The exception reaches the caller of mutate() and leaves the lock poisoned. From then on even
  // close() and retired() fail, so a notifier must not throw.
  auto throwing = [](const Change&) { throw std::runtime_error("window gone"); };
  EXPECT_THROW((void)store->mutate("Team", put({Json{{"id", "t1"}}}), false, std::nullopt, throwing),
               std::runtime_error);
  EXPECT_EQ(error_of(store->status()), kLockFailed);
  EXPECT_EQ(error_of(store->read_snapshot("Team")), kLockFailed);
  EXPECT_EQ(error_of(store->close()), kLockFailed);
  EXPECT_EQ(error_of(store->retired()), kLockFailed);
}

}  // namespace
}  // namespace corvanta::store_writer::testing

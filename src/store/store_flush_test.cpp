// Flush and write-back: what a flush writes and records, the backup cadence, and how a flush
// writing outside the lock meets the mutations, close and set_live that run meanwhile.

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs_fault.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

// Takes the parsed value without looking at a failure, so it suits only JSON that the test itself
// spells out correctly.
Json parse(std::string_view text) { return json::parse(text).value(); }

// Flush tests need a store with accepted but unwritten changes. The helper builds that state and
// can be called again on the same store for a further round of changes.
class FlushTest : public WriterTest {
 protected:
  // Takes show L live and leaves a deferred change of each entity pending.
  void pending(Store& store, const std::vector<std::string>& entities, int value = 1) {
    // Only the first call seeds records and goes live. A later call such as pending(store,
    // {"RoundState"}, 2) just patches, so its entities must have been named in the first call or
    // r1 is missing.
    if (!health_of(store).live_show) {
      for (const std::string& e : entities)
        must(store, e, put({parse(R"({"id":"r1","game_session_id":"L","phase":0})")}));
      // An ASSERT in a helper returns from the helper alone; the calling test runs on after the
      // failure is recorded.
      ASSERT_TRUE(store.set_live("L", true));
    }
    // While L is live a change of `phase` is deferred, which the missing `durable` proves. A
    // change of `score` is not, and the test of immediate writes relies on that difference.
    for (const std::string& e : entities)
      ASSERT_FALSE(must(store, e, patch("r1", Json{{"phase", value}})).durable) << e;
  }
};

// With no pending entry and no forced flush, collect_flush returns an empty batch. flush_all then
// answers with the current health before it sets `busy` or reaches settle_flush, so neither
// success nor failure is recorded.
TEST_F(FlushTest, NothingPendingChangesNothing) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  Health before = health_of(*store);
  // Installed after the put, so the recorded calls are those of the flush alone.
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  clock->advance(5s);
  auto h = store->flush(false);
  ASSERT_TRUE(h) << error_of(h);
  EXPECT_EQ(*h, before);
  EXPECT_TRUE(fault.calls().empty());
}

TEST_F(FlushTest, WritesPendingEntitiesAndRecordsTheTime) {
  auto store = flat();
  pending(*store, {"RoundState", "HopperState"});
  // The names come back sorted, not in the order the helper was given them.
  EXPECT_EQ(health_of(*store).pending_entities,
            (std::vector<std::string>{"HopperState", "RoundState"}));
  // A distinctive wall time, down to the last millisecond, shows that the flush recorded this
  // clock reading.
  clock->set_wall_ms(1'800'000'000'123);
  auto h = store->flush(false);
  ASSERT_TRUE(h) << error_of(h);
  EXPECT_TRUE(h->pending_entities.empty());
  EXPECT_EQ(h->last_flush_at, 1'800'000'000'123u);
  // The file holds the complete record, not just the patched field, and its keys are written in
  // sorted order.
  EXPECT_EQ(read_text(flat_file("HopperState")), R"([{"game_session_id":"L","id":"r1","phase":1}])");
  // settle_flush clears `touched` only when the revision still equals the one in the snapshot;
  // nothing changed during this flush, so it does.
  with_entry(*store, "RoundState", [](const Entry& e) { EXPECT_TRUE(e.touched.empty()); });
}

// In the flat layout preload_all walks the root folder and loads regular files with the extension
// json. The other three names each miss one of these conditions.
TEST_F(FlushTest, ForcedFlushLoadsAndCheckpointsEverySavedFile) {
  auto store = flat();
  write_text(flat_file("Notes"), R"([{"id":"n"}])");
  write_text(flat_root + "/notes.txt", "[]");
  // A folder with a matching name: only the check of the file kind keeps it out.
  ASSERT_TRUE(fs::make_dirs(flat_root + "/Sub.json"));
  write_text(flat_root + "/Old.json.bak", "[]");
  auto h = store->flush(true);
  ASSERT_TRUE(h) << error_of(h);
  auto g = store->lock();
  ASSERT_TRUE(g);
  std::vector<std::string> cached;
  for (const auto& [name, entry] : (*g)->entries) cached.push_back(name);
  EXPECT_EQ(cached, (std::vector<std::string>{"Notes"}));
  // Notes was never changed, so the flush writes no rows for it. The backup comes from the
  // checkpoint that a full flush makes of clean entries too.
  EXPECT_EQ(read_text(flat_file("Notes") + ".bak"), R"([{"id":"n"}])");
}

TEST_F(FlushTest, ForcedFlushCheckpointsAPartitionedLayout) {
  auto store = partitioned();
  must(*store, "GameSession", put({parse(R"({"id":"s1"})")}));
  must(*store, "Team", put({parse(R"({"id":"t","game_session_id":"s1"})")}));
  must(*store, "AppSettings", put({parse(R"({"id":"x"})")}));
  // A second store over the same folder starts with nothing cached, so the entries found below can
  // only have come from the preload of the forced flush.
  auto fresh = Store::partitioned(split_root, store_split_scopes::scopes(), {}, options());
  ASSERT_TRUE(fresh->flush(true));
  auto g = fresh->lock();
  ASSERT_TRUE(g);
  for (const char* name : {"GameSession", "Team", "AppSettings"})
    EXPECT_TRUE((*g)->entries.contains(name)) << name;
  // Nothing of HopperState was saved: with no file, `.bak` or `.bak.1`, preload_all skips it
  // instead of caching an empty entity.
  EXPECT_FALSE((*g)->entries.contains("HopperState"));
  EXPECT_EQ(read_text(split_root + "/index/Team.json.bak"), read_text(split_root + "/index/Team.json"));
  EXPECT_EQ(read_text(split_root + "/global/AppSettings.json.bak"), R"([{"id":"x"}])");
}

TEST_F(FlushTest, ForcedFlushFailsOnAMissingFileWithRecoveryFiles) {
  auto store = partitioned();
  // A backup without its main file is enough for preload_all to attempt the load, and that load
  // fails.
  write_text(split_root + "/global/AppSettings.json.bak", "[]");
  const std::string want =
      "Saved data " + split_root + "/global/AppSettings.json is missing and recovery files exist.";
  // No entry is pending, so the batch is empty and flush_all itself records and returns the
  // preload error, without a write-back.
  EXPECT_EQ(error_of(store->flush(true)), want);
  EXPECT_EQ(health_of(*store).last_error, want);
  // Nothing of it is unsaved: the close passes it over.
  auto closed = store->close();
  ASSERT_TRUE(closed) << error_of(closed);
  EXPECT_EQ(closed->last_error, std::nullopt);
}

// A stray unreadable file fails the forced flush, but only after every pending change was
// written; a close, which fails only for unwritten changes, passes it over.
TEST_F(FlushTest, UnreadableFileStillLetsPendingChangesReachTheDisk) {
  auto store = flat();
  pending(*store, {"RoundState"});
  write_text(flat_file("Notes"), "{");
  auto flushed = store->flush(true);
  ASSERT_FALSE(flushed);
  // Only the start of the message is compared; what follows the colon is the detail of the parse
  // failure.
  EXPECT_TRUE(flushed.error().starts_with("Saved data " + flat_file("Notes") + " is unreadable: "))
      << flushed.error();
  // collect_flush keeps the load error in the batch and still gathers the pending entries, so
  // RoundState is written before settle_flush reports the failure.
  EXPECT_EQ(read_text(flat_file("RoundState")), R"([{"game_session_id":"L","id":"r1","phase":1}])");
  Health h = health_of(*store);
  EXPECT_TRUE(h.pending_entities.empty());
  EXPECT_EQ(h.last_error, flushed.error());
  EXPECT_EQ(h.consecutive_failures, 1u);

  pending(*store, {"RoundState"}, 2);
  auto closed = store->close();
  ASSERT_TRUE(closed) << error_of(closed);
  EXPECT_EQ(read_text(flat_file("RoundState")), R"([{"game_session_id":"L","id":"r1","phase":2}])");
  EXPECT_EQ(closed->last_error, std::nullopt);
  EXPECT_EQ(read_text(flat_file("Notes")), "{");
}

// settle_flush goes through all items but calls failure once at the end. Two failed writes
// therefore raise the counter to 1, not 2.
TEST_F(FlushTest, TwoFailingEntitiesCountAsOneFailure) {
  auto store = flat();
  pending(*store, {"RoundState", "HopperState"});
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  fault.set_disk_full(true);
  auto r = store->flush(false);
  ASSERT_FALSE(r);
  Health h = health_of(*store);
  EXPECT_EQ(h.last_error, r.error());
  EXPECT_EQ(h.consecutive_failures, 1u);
  // A failed write leaves its entry pending, so neither change is lost.
  EXPECT_EQ(h.pending_entities, (std::vector<std::string>{"HopperState", "RoundState"}));
  // The message is that of the failed item settled last; the test accepts either name rather than
  // depend on the order.
  EXPECT_TRUE(r.error().find("HopperState") != std::string::npos ||
              r.error().find("RoundState") != std::string::npos)
      << r.error();
  // Once the disk has room the next flush writes both and clears the failure.
  fault.set_disk_full(false);
  ASSERT_TRUE(store->flush(false));
  h = health_of(*store);
  EXPECT_EQ(h.last_error, std::nullopt);
  EXPECT_EQ(h.consecutive_failures, 0u);
}

// Nothing of a clean entity is unsaved when its backups cannot be rotated: it leaves the cache
// (its next use reads the file again) rather than becoming pending and holding every close.
TEST_F(FlushTest, FailedCheckpointOfACleanEntityDropsItFromTheCache) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  // The second put rotates first, so `.bak` holds only record a while the file holds a and b. That
  // difference gives the forced flush below something to checkpoint.
  must(*store, "Team", put({parse(R"({"id":"b"})")}));
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    fault.fail_nth(fs::Op::open, 1, EIO, "Team.json.json.");
    auto flushed = store->flush(true);
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().find("Input/output error"), std::string::npos) << flushed.error();
  }
  EXPECT_TRUE(health_of(*store).pending_entities.empty());
  // The entry was clean and its revision unchanged, so settle_flush erased it after the failed
  // checkpoint.
  EXPECT_FALSE((*store->lock())->entries.contains("Team"));
  auto again = store->read_snapshot("Team");
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(rows_of(*again), parse(R"([{"id":"a"},{"id":"b"}])"));
  EXPECT_EQ(again->revision, 2u) << "the revision outlives the cache entry";

  // The same fault never holds a close.
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  // Unlike the single fault above, this one hits every matching open from the first on.
  fault.fail_from(fs::Op::open, 1, EIO, "Team.json.json.");
  auto closed = store->close();
  ASSERT_TRUE(closed) << error_of(closed);
  EXPECT_FALSE((*store->lock())->entries.contains("Team"));
}

TEST_F(FlushTest, BackupsRotateAtMostOncePerMinute) {
  auto store = flat();
  const std::string file = flat_file("Team");
  auto write = [&](int v) { must(*store, "Team", put({Json{{"id", "a"}, {"v", v}}})); };
  auto content = [](int v) { return R"([{"id":"a","v":)" + std::to_string(v) + "}]"; };
  write(1);  // a new file: nothing to keep yet
  EXPECT_FALSE(fs::exists(file + ".bak").value());
  clock->advance(1s);
  write(2);  // no checkpoint in this process yet: rotate first
  EXPECT_EQ(read_text(file + ".bak"), content(1));
  EXPECT_FALSE(fs::exists(file + ".bak.1").value());
  clock->advance(10s);
  write(3);
  EXPECT_EQ(read_text(file + ".bak"), content(1));
  clock->advance(49s);  // 59 s after the checkpoint
  write(4);
  EXPECT_EQ(read_text(file + ".bak"), content(1));
  // The cadence compares with >=, so exactly 60 seconds is already enough.
  clock->advance(1s);  // 60 s
  write(5);
  // The checkpoint runs before the new bytes are installed, so the backup receives version 4, not
  // 5. Versions 2 and 3 were replaced between checkpoints and never reach a backup.
  EXPECT_EQ(read_text(file + ".bak"), content(4));
  EXPECT_EQ(read_text(file + ".bak.1"), content(1));
  EXPECT_EQ(read_text(file), content(5));
}

TEST_F(FlushTest, FirstWriteOfAnExistingFileRotatesItsBackups) {
  write_text(flat_file("Team"), R"([{"id":"a","v":0}])");
  write_text(flat_file("Team") + ".bak", R"([{"id":"a","v":-1}])");
  auto store = flat();
  must(*store, "Team", put({Json{{"id", "a"}, {"v", 1}}}));
  // A store that has just opened has no checkpoint time, so its first write rotates at once:
  // version 0 moves to `.bak` and version -1 to `.bak.1`.
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"a","v":0}])");
  EXPECT_EQ(read_text(flat_file("Team") + ".bak.1"), R"([{"id":"a","v":-1}])");
  clock->advance(10s);
  must(*store, "Team", put({Json{{"id", "a"}, {"v", 2}}}));
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"a","v":0}])");
}

TEST_F(FlushTest, MutationDuringAPausedWriteStaysPending) {
  auto store = flat();
  pending(*store, {"RoundState"});
  must(*store, "RoundState", put({parse(R"({"id":"r2","game_session_id":"L","phase":0})")}));
  pending(*store, {"RoundState"}, 2);  // the new record was written at once, with everything
  // The hook sits at the start of write_back: the snapshot is taken, `busy` is set and the lock is
  // free, but no file has been written yet.
  pause.arm("flush.write_back");
  // Starts as a failure, so a flush that never ran cannot pass the checks below.
  Result<Health> flushed = fail("not run");
  Background flusher(pause, [&] { flushed = store->flush(false); });
  ASSERT_TRUE(pause.wait_reached());
  // Deferred changes go on while the flush writes.
  must(*store, "RoundState", patch("r2", Json{{"phase", 5}}));
  pause.release();
  flusher.join();
  ASSERT_TRUE(flushed) << error_of(flushed);
  // The patch moved the revision past the one in the snapshot, so settle_flush leaves the entry
  // pending although its write succeeded.
  EXPECT_EQ(flushed->pending_entities, (std::vector<std::string>{"RoundState"}));
  with_entry(*store, "RoundState", [](const Entry& e) {
    EXPECT_TRUE(e.pending);
    // `touched` must survive as well, since the next write is told from it which records changed.
    EXPECT_TRUE(e.touched.contains("r2"));
  });
  // The flush wrote its snapshot; the next one writes the newer rows.
  EXPECT_EQ(read_text(flat_file("RoundState")).find("\"phase\":5"), std::string::npos);
  ASSERT_TRUE(store->flush(false));
  EXPECT_NE(read_text(flat_file("RoundState")).find("\"phase\":5"), std::string::npos);
}

TEST_F(FlushTest, SuccessWithAnotherEntityPendingKeepsTheEarlierFailure) {
  auto store = flat();
  pending(*store, {"RoundState", "HopperState"});
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    fault.set_disk_full(true);
    ASSERT_FALSE(store->flush(false));
  }
  ASSERT_TRUE(store->flush(false));  // both written, the failure cleared
  pending(*store, {"RoundState"}, 2);
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    fault.set_disk_full(true);
    ASSERT_FALSE(store->flush(false));
  }
  const Health again = health_of(*store);
  EXPECT_EQ(again.consecutive_failures, 1u);
  pause.arm("flush.write_back");
  clock->set_wall_ms(1'900'000'000'000);
  Result<Health> flushed = fail("not run");
  Background flusher(pause, [&] { flushed = store->flush(false); });
  ASSERT_TRUE(pause.wait_reached());
  // HopperState is clean and not in this batch. Changing it now means the flush ends without an
  // error while something is still unsaved.
  must(*store, "HopperState", patch("r1", Json{{"phase", 9}}));
  pause.release();
  flusher.join();
  ASSERT_TRUE(flushed) << error_of(flushed);
  EXPECT_EQ(flushed->last_flush_at, 1'900'000'000'000u);
  // The time of the flush is recorded, but the earlier error and its count stay while an entity is
  // pending.
  EXPECT_EQ(flushed->last_error, again.last_error);
  EXPECT_EQ(flushed->consecutive_failures, 1u);
  EXPECT_EQ(flushed->pending_entities, (std::vector<std::string>{"HopperState"}));
}

TEST_F(FlushTest, ImmediateWriteWaitsForTheRunningFlushAndStagesAgain) {
  auto store = flat();
  pending(*store, {"RoundState"});
  pause.arm("flush.write_back");
  Background flusher(pause, [&] { (void)store->flush(false); });
  ASSERT_TRUE(pause.wait_reached());
  // Counted before the writer starts, so one sleeper more can only be the writer.
  const int sleepers = pause.sleepers();
  Result<WriteOutcome> written = fail("not run");
  Background writer(pause, [&] {
    written = store->mutate("RoundState", patch("r1", Json{{"score", 3}}), false, std::nullopt, {});
  });
  ASSERT_TRUE(pause.wait_sleepers(sleepers + 1));  // the score change waits for the flush
  pause.release();
  flusher.join();
  writer.join();
  ASSERT_TRUE(written) << error_of(written);
  EXPECT_TRUE(written->durable);
  // Both changes are present: phase 1 from the flush and score 3 from the write that waited for
  // it.
  EXPECT_EQ(read_text(flat_file("RoundState")),
            R"([{"game_session_id":"L","id":"r1","phase":1,"score":3}])");
  EXPECT_TRUE(health_of(*store).pending_entities.empty());
}

TEST_F(FlushTest, CloseWaitsForARunningWriteBack) {
  auto store = flat();
  pending(*store, {"RoundState"});
  pause.arm("flush.write_back");
  Background flusher(pause, [&] { (void)store->flush(false); });
  ASSERT_TRUE(pause.wait_reached());
  const int sleepers = pause.sleepers();
  // Atomic because the closing thread sets it while this thread reads it.
  std::atomic<bool> closed{false};
  Result<Health> result = fail("not run");
  Background closer(pause, [&] {
    result = store->close();
    closed = true;
  });
  ASSERT_TRUE(pause.wait_sleepers(sleepers + 1));
  EXPECT_FALSE(closed);  // asleep until the write-back ends
  // The lock can be taken here because the write-back runs without it; `busy` alone holds the
  // close back.
  EXPECT_TRUE((*store->lock())->busy);
  pause.release();
  flusher.join();
  closer.join();
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_TRUE(result->pending_entities.empty());
  EXPECT_TRUE((*store->lock())->closing);
}

TEST_F(FlushTest, SetLiveWaitsForARunningWriteBack) {
  auto store = flat();
  pending(*store, {"RoundState"});
  pause.arm("flush.write_back");
  Background flusher(pause, [&] { (void)store->flush(false); });
  ASSERT_TRUE(pause.wait_reached());
  const int sleepers = pause.sleepers();
  Result<Health> result = fail("not run");
  Background live(pause, [&] { result = store->set_live("M", true); });
  ASSERT_TRUE(pause.wait_sleepers(sleepers + 1));
  // Going live with L in the helper made the first checkpoint; a second one now would mean that
  // set_live had not waited.
  EXPECT_EQ(live_checkpoints().size(), 1u);  // only L's so far
  pause.release();
  flusher.join();
  live.join();
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_EQ(result->live_show, "M");
  EXPECT_EQ(live_checkpoints().size(), 2u);
}

// An unforced flush lets deferred changes through, as the paused write above shows. A forced one
// sets `forced_flush` too, and the same kind of change has to wait.
TEST_F(FlushTest, ForcedFlushHoldsOffDeferredMutations) {
  auto store = flat();
  pending(*store, {"RoundState"});
  pause.arm("flush.write_back");
  Background flusher(pause, [&] { (void)store->flush(true); });
  ASSERT_TRUE(pause.wait_reached());
  const int sleepers = pause.sleepers();
  Result<WriteOutcome> written = fail("not run");
  Background writer(pause, [&] {
    written = store->mutate("RoundState", patch("r1", Json{{"phase", 7}}), false, std::nullopt, {});
  });
  ASSERT_TRUE(pause.wait_sleepers(sleepers + 1));
  pause.release();
  flusher.join();
  writer.join();
  ASSERT_TRUE(written) << error_of(written);
  // Waiting does not turn the change into an immediate write: it is accepted after the flush,
  // still deferred, and leaves the entity pending again.
  EXPECT_FALSE(written->durable);
  EXPECT_EQ(health_of(*store).pending_entities, (std::vector<std::string>{"RoundState"}));
}

}  // namespace
}  // namespace corvanta::store_writer::testing

// Repair through the writer: the cache, the revisions and the reload notice around the
// file-level repairs, on real stores in temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "platform/fs_fault.hpp"
#include "store/store_files.hpp"
#include "store/store_repair.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

using store_repair::RepairReport;
using store_repair::RepairState;

const Json kT1 = rec(Json{{"id", "t1"}, {"v", 1}});
const Json kT2 = rec(Json{{"id", "t2"}, {"v", 2}});

// Adds to the writer fixture a repair call whose notices land in notices.seen, and two looks at
// the writer's state under its lock that load nothing, so a test can tell a dropped cache entry
// from one read again.
class RepairThroughWriter : public WriterTest {
 protected:
  Result<RepairReport> repair(Store& store, std::string_view entity, bool fresh = false) {
    return store_writer::repair(store, entity, fresh, notices.fn());
  }

  bool cached(Store& store, const std::string& entity) {
    auto g = store.lock();
    return g && (*g)->entries.contains(entity);
  }

  // Looks in the revisions map and not in the cached entry, so the number can still be checked
  // after a repair has dropped the entry. Gives nothing for a failed lock or an entity without a
  // number.
  std::optional<std::uint64_t> stored_revision(Store& store, const std::string& entity) {
    auto g = store.lock();
    if (!g) return std::nullopt;
    auto it = (*g)->revisions.find(entity);
    if (it == (*g)->revisions.end()) return std::nullopt;
    return it->second;
  }

  // Compares the whole notice, so an extra or missing field fails as well. Without any notice the
  // assertion ends just this helper, before back() would touch an empty list; the calling test
  // goes on.
  void expect_reload_notice(const std::string& entity, std::uint64_t revision) {
    ASSERT_FALSE(notices.seen.empty());
    const Change& c = notices.seen.back();
    EXPECT_EQ(to_json(c), (Json{{"entity", entity},
                                {"action", "reload"},
                                {"records", Json::array()},
                                {"ids", Json::array()},
                                {"source", nullptr},
                                {"revision", revision}}));
  }
};

// A repair that finds nothing wrong leaves the bytes alone and makes no recovery folder, yet it
// drops the cached rows and raises the revision from 1 to 2.
TEST_F(RepairThroughWriter, AHealthyEntityIsStillReloadedWithANewRevision) {
  auto store = flat();
  must(*store, "Team", put({kT1, kT2}));
  ASSERT_EQ(revision(*store, "Team"), 1u);
  const std::string before = read_text(flat_file("Team"));
  // The put above has left its own notice; cleared, so that the count of one below belongs to the
  // repair alone.
  notices.seen.clear();

  auto report = repair(*store, "Team");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (RepairReport{RepairState::healthy, 2, std::nullopt}));
  EXPECT_EQ(read_text(flat_file("Team")), before);
  EXPECT_FALSE(fs::stat(data_dir + "/local-first-recovery")->exists);
  ASSERT_EQ(notices.seen.size(), 1u);
  expect_reload_notice("Team", 2);
  // Has to come before rows(), which loads the entity and would put it back into the cache.
  EXPECT_FALSE(cached(*store, "Team"));
  EXPECT_EQ(stored_revision(*store, "Team"), 2u);
  // The next read loads from disk and keeps the raised revision.
  EXPECT_EQ(rows(*store, "Team"), Json::array({kT1, kT2}));
  EXPECT_EQ(revision(*store, "Team"), 2u);

  // An entity never loaded starts at revision 1.
  report = repair(*store, "ScoreEvent");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::no_backup);
  expect_reload_notice("ScoreEvent", 1);
}

// The backup lags one save behind the file, so the repair gives back [t1] and the row t2 is lost.
// The two puts took revisions 1 and 2, which makes the reload 3.
TEST_F(RepairThroughWriter, RestoresADamagedFileAndServesTheRestoredRows) {
  auto store = flat();
  must(*store, "Team", put({kT1}));
  must(*store, "Team", put({kT2}));  // Team.json.bak now holds [t1]
  write_text(flat_file("Team"), "[{\"id\":");

  auto report = repair(*store, "Team");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_EQ(report->rows, 1u);
  EXPECT_TRUE(report->receipt->starts_with(data_dir + "/local-first-recovery/Team-"));
  expect_reload_notice("Team", 3);
  EXPECT_EQ(rows(*store, "Team"), Json::array({kT1}));
  // Saving goes on from the restored content.
  must(*store, "Team", put({kT2}));
  EXPECT_EQ(store_files::read(flat_file("Team")).value(), Json::array({kT1, kT2}));
}

// The test writes no backup, so with fresh set the unreadable file gives way to an empty list
// instead of restored rows.
TEST_F(RepairThroughWriter, FreshResetsGameSessionThroughTheWriter) {
  auto store = flat();
  write_text(flat_file("GameSession"), "damaged");
  auto report = repair(*store, "GameSession", true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_EQ(rows(*store, "GameSession"), Json::array());
}

TEST_F(RepairThroughWriter, UnsavedChangesAreRefusedBeforeAnyFileIsTouched) {
  auto store = flat();
  must(*store, "Team", put({kT1}));
  // Marks the entry as unsaved by hand; the flag alone has to be enough for the refusal.
  with_entry(*store, "Team", [](Entry& e) { e.pending = true; });
  write_text(flat_file("Team"), "damaged");
  // A readable backup, so that a repair could go ahead and the refusal can come from the pending
  // entry alone.
  write_text(flat_file("Team") + ".bak", "[]");
  notices.seen.clear();

  EXPECT_EQ(error_of(repair(*store, "Team")), "Flush pending changes before repairing this entity.");
  EXPECT_EQ(read_text(flat_file("Team")), "damaged");
  EXPECT_FALSE(fs::stat(data_dir + "/local-first-recovery")->exists);
  EXPECT_TRUE(notices.seen.empty());
  EXPECT_TRUE(cached(*store, "Team"));
  EXPECT_EQ(stored_revision(*store, "Team"), 1u);
}

TEST_F(RepairThroughWriter, AFailedRepairChangesNeitherCacheNorRevisions) {
  auto store = flat();
  must(*store, "Team", put({kT1}));
  write_text(flat_file("Team"), "damaged");
  write_text(flat_file("Team") + ".bak", "[]");
  notices.seen.clear();
  fs::FaultFs faults;
  // Fails just the first read of the backup with a permission error; the damaged Team.json itself
  // can still be read.
  faults.fail_nth(fs::Op::read_all, 1, EACCES, "Team.json.bak");
  Result<RepairReport> report;
  {
    // The faults hold within these braces; report lives outside them, so the checks run on the
    // real file system again.
    fs::ScopedFs scoped(faults);
    report = repair(*store, "Team");
  }
  EXPECT_EQ(error_of(report), "Cannot read " + flat_file("Team") + ".bak: Permission denied");
  EXPECT_TRUE(notices.seen.empty());
  EXPECT_TRUE(cached(*store, "Team"));
  EXPECT_EQ(stored_revision(*store, "Team"), 1u);

  auto split = partitioned();
  EXPECT_EQ(error_of(repair(*split, "Nope")), "Unclassified local entity: Nope.");
}

// The number cannot be raised past the largest 64-bit value, and this shows after the files were
// dealt with. The repair then reports an error and sends no notice, but the cached rows are gone
// all the same.
TEST_F(RepairThroughWriter, AnExhaustedRevisionFailsAfterTheRepair) {
  auto store = flat();
  must(*store, "Team", put({kT1}));
  {
    auto g = store->lock();
    ASSERT_TRUE(g);
    (*g)->entries.at("Team").revision = std::numeric_limits<std::uint64_t>::max();
    (*g)->revisions["Team"] = std::numeric_limits<std::uint64_t>::max();
  }
  notices.seen.clear();
  EXPECT_EQ(error_of(repair(*store, "Team")), "Local store revision exhausted");
  EXPECT_TRUE(notices.seen.empty());
  // The cache no longer claims to describe the files.
  EXPECT_FALSE(cached(*store, "Team"));
}

TEST_F(RepairThroughWriter, PartitionedLayoutRepairsManifestsAndGlobalFilesInTheirPlaces) {
  auto store = partitioned();
  const Json show = rec(Json{{"id", "s1"}});
  const Json a = rec(Json{{"game_session_id", "s1"}, {"id", "a1"}});
  const Json b = rec(Json{{"game_session_id", "s1"}, {"id", "b1"}});
  must(*store, "GameSession", put({show}));
  must(*store, "Team", put({a}));
  must(*store, "AppSettings", put({rec(Json{{"id", "x1"}})}));
  // Rows put after this line are missing from the checkpoints, which is why b1 and x2 do not come
  // back below.
  ASSERT_TRUE(store->flush(true));  // checkpoints: index/Team.json.bak holds [a1]
  must(*store, "Team", put({b}));
  must(*store, "AppSettings", put({rec(Json{{"id", "x2"}})}));
  write_text(split_root + "/index/Team.json", "damaged");
  write_text(split_root + "/global/AppSettings.json", "damaged");

  auto report = repair(*store, "Team");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_EQ(report->rows, 1u);
  // Team's receipt lies under the data folder, the one for the global file below under the split
  // root.
  EXPECT_TRUE(report->receipt->starts_with(data_dir + "/local-first-recovery/Team-"));
  EXPECT_EQ(rows(*store, "Team"), Json::array({a}));

  report = repair(*store, "AppSettings");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_TRUE(report->receipt->starts_with(split_root + "/local-first-recovery/AppSettings-"));
  EXPECT_EQ(rows(*store, "AppSettings"), Json::array({rec(Json{{"id", "x1"}})}));
}

TEST_F(RepairThroughWriter, ARestoredShowListPlacesTheNextChangeInItsShow) {
  auto store = partitioned();
  must(*store, "GameSession", put({rec(Json{{"id", "s1"}}), rec(Json{{"id", "s2"}})}));
  ASSERT_TRUE(store->flush(true));  // the checkpoint keeps both shows
  // Taken out after the checkpoint, so the live list and the backup differ by s2.
  must(*store, "GameSession", Mutation{Mutation::Delete{{"s2"}}});
  must(*store, "Team", put({rec(Json{{"game_session_id", "s1"}, {"id", "a1"}})}));
  write_text(split_root + "/global/GameSession.json", "damaged");

  // Only s1 is known now; the repair brings s2 back from the checkpoint.
  auto report = repair(*store, "GameSession");
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->state, RepairState::repaired);
  ASSERT_EQ(report->rows, 2u);

  // Team stayed cached through the repair; its next row for s2 belongs to s2's part at once, not
  // only after something reloads the shows.
  must(*store, "Team", put({rec(Json{{"game_session_id", "s2"}, {"id", "b1"}})}));
  EXPECT_TRUE(std::filesystem::is_directory(split_root + "/shows/" + *store_split_scopes::show_folder("s2")));
  EXPECT_NE(json::compact(rows(*store, "GameSession")).find(R"("id":"s2")"), std::string::npos);
}

TEST_F(RepairThroughWriter, WaitsForARunningFlush) {
  auto store = flat();
  must(*store, "Team", put({kT1}));
  // Holds the flush in the middle of its write-back, so that the repair is sure to meet one that
  // is running.
  pause.arm("flush.write_back");
  Result<Health> flushed;
  Result<RepairReport> report;
  {
    Background flush(pause, [&] { flushed = store->flush(true); });
    ASSERT_TRUE(pause.wait_reached());
    std::thread repairing([&] { report = repair(*store, "Team"); });
    // The repair sleeps on the running write-back instead of repairing underneath it.
    EXPECT_TRUE(pause.wait_sleepers(1));
    // The one notice is from the put; a reload notice from the repair would make it two.
    EXPECT_EQ(notices.seen.size(), 1u) << "repaired during the write-back";
    // The flush is joined first, since the repair sleeps until the write-back is over.
    flush.join();
    repairing.join();
  }
  ASSERT_TRUE(flushed) << flushed.error();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::healthy);
  // Revision 2 follows the put's 1: the flush between them raises nothing.
  expect_reload_notice("Team", 2);
}

}  // namespace
}  // namespace corvanta::store_writer::testing

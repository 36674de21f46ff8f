// The live show switch and the live checkpoint folders.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs_fault.hpp"
#include "store/store_test_files.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

// Only for literals known to be valid JSON: the result is unwrapped without a look at its error.
Json parse(std::string_view text) { return json::parse(text).value(); }

class LiveTest : public WriterTest {
 protected:
  // Takes a folder name as live_checkpoints() gives it. The store puts its copies under the parent
  // of its root, so this path holds only while the fixture's roots sit directly in data_dir.
  std::string checkpoint_dir(const std::string& id) {
    return data_dir + "/local-first-checkpoints/" + id;
  }
};

TEST_F(LiveTest, TakingTheSameShowLiveAgainDoesNothing) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  auto first = store->set_live("s1", true);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->live_show, "s1");
  ASSERT_EQ(live_checkpoints().size(), 1u);

  // No failure is set up here; the fault layer only records the calls made through it.
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  auto second = store->set_live("s1", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, health_of(*store));
  EXPECT_EQ(second->revision, first->revision);
  // set_live returns before its flush when the show is already live, so not one file call is made,
  // not even a read.
  EXPECT_TRUE(fault.calls().empty());
  EXPECT_EQ(live_checkpoints().size(), 1u);

  // Going straight from one live show to another needs no off-air step and takes a second copy.
  auto other = store->set_live("s2", true);
  ASSERT_TRUE(other) << error_of(other);
  auto folders = live_checkpoints();
  ASSERT_EQ(folders.size(), 2u);
  // The folders are named by random ids, so the one for s2 can be told only by its description.
  int with_s2 = 0;
  for (const std::string& folder : folders)
    with_s2 += read_text(checkpoint_dir(folder) + "/checkpoint.json").find(R"("showId":"s2")") !=
               std::string::npos;
  EXPECT_EQ(with_s2, 1);
}

TEST_F(LiveTest, OffAirClearsTheLiveShowWithoutACheckpoint) {
  auto store = flat();
  ASSERT_TRUE(store->set_live("s1", true));
  // Going off air ignores the id: "other" was never live, yet s1 is cleared.
  auto off = store->set_live("other", false);
  ASSERT_TRUE(off) << error_of(off);
  EXPECT_EQ(off->live_show, std::nullopt);
  EXPECT_EQ(live_checkpoints().size(), 1u);
  // set_live raises this flag when a show goes live and does not lower it again when the show
  // ends.
  EXPECT_TRUE((*store->lock())->show_used);
}

TEST_F(LiveTest, CheckpointHoldsEveryCachedEntityAndItsDescriptionLast) {
  auto store = flat();
  write_text(flat_file("Zeta"), R"([{"id":"z"}])");  // on disk only: the forced flush loads it
  must(*store, "Alpha", put({parse(R"({"id":"a","v":1})")}));
  must(*store, "GameSession", put({parse(R"({"id":"s1"})")}));
  ASSERT_TRUE(store->read_snapshot("Missing"));  // cached, but it has no file
  ASSERT_TRUE(store->set_live("s1", true));
  auto folders = live_checkpoints();
  ASSERT_EQ(folders.size(), 1u);
  const std::string dir = checkpoint_dir(folders[0]);
  // Missing is cached but has no bytes to copy, so it is absent from the list as well as from the
  // folder.
  EXPECT_EQ(read_text(dir + "/checkpoint.json"),
            R"({"entities":["Alpha","GameSession","Zeta"],"showId":"s1","version":1})");
  EXPECT_EQ(read_text(dir + "/Alpha.json"), R"([{"id":"a","v":1}])");
  EXPECT_EQ(read_text(dir + "/Zeta.json"), R"([{"id":"z"}])");
  // The exact listing also shows that no temporary file is left behind.
  EXPECT_EQ(fs::list_dir(dir).value(),
            (std::vector<std::string>{"Alpha.json", "GameSession.json", "Zeta.json",
                                      "checkpoint.json"}));
}

// In this layout a show-scoped entity is copied from its cached rows, not from one file's bytes.
// Taking s1 live filters nothing: the row of s2 and the row without a show are copied too, in the
// order they were put.
TEST_F(LiveTest, CheckpointOfAShowScopedEntityHoldsAllItsRowsInOrder) {
  auto store = partitioned();
  must(*store, "GameSession", put({parse(R"({"id":"s1"})"), parse(R"({"id":"s2"})")}));
  must(*store, "Team", put({parse(R"({"id":"t1","game_session_id":"s2"})"),
                            parse(R"({"id":"t2"})"),
                            parse(R"({"id":"t3","game_session_id":"s1"})")}));
  ASSERT_TRUE(store->set_live("s1", true));
  auto folders = live_checkpoints();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(read_text(checkpoint_dir(folders[0]) + "/Team.json"),
            R"([{"game_session_id":"s2","id":"t1"},{"id":"t2"},{"game_session_id":"s1","id":"t3"}])");
  EXPECT_EQ(read_text(checkpoint_dir(folders[0]) + "/checkpoint.json"),
            R"({"entities":["GameSession","Team"],"showId":"s1","version":1})");
}

TEST_F(LiveTest, FailedCheckpointLeavesTheLiveShowUnchanged) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a"})")}));
  ASSERT_TRUE(store->set_live("s1", true));
  fs::FaultFs fault;
  fs::ScopedFs scoped(fault);
  // Every open below the checkpoint folder fails from the first one on. Making the folder is no
  // open, so it succeeds and the failure hits the first file written into it.
  fault.fail_from(fs::Op::open, 1, ENOSPC, "/local-first-checkpoints/");
  auto r = store->set_live("s2", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  Health h = health_of(*store);
  // The live show is assigned only after the copy succeeds, so s1 stays live.
  EXPECT_EQ(h.live_show, "s1");
  EXPECT_EQ(h.last_error, r.error());
  EXPECT_EQ(h.consecutive_failures, 1u);
  EXPECT_EQ(live_checkpoints().size(), 2u);  // the folder stays, without its description
}

TEST_F(LiveTest, FailedForcedFlushIsReturnedAndLeavesTheShowOffAir) {
  auto store = flat();
  // An unfinished document cannot be parsed, so the forced flush fails when it loads this entity,
  // before any checkpoint folder is made.
  write_text(flat_file("Notes"), "{");
  auto r = store->set_live("s1", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Saved data " + flat_file("Notes") + " is unreadable"));
  EXPECT_EQ(health_of(*store).live_show, std::nullopt);
  EXPECT_TRUE(live_checkpoints().empty());
  // The flag is set ahead of the flush, so it stays set though the show never went live.
  EXPECT_TRUE((*store->lock())->show_used);
}

// Taking a show live, ended at every call that changes the disk (power-loss mode): the store
// holds what it held, and a live checkpoint folder is either complete, its description naming
// only copies that are there in full, or without its description (a copy that was cut off).
TEST_F(LiveTest, EveryDiskChangeLeavesTheStoreAndACompleteOrUndescribedCopy) {
  const Json alpha = parse(R"([{"id":"a"}])");
  const Json shows = parse(R"([{"id":"s1"}])");
  // Each run must begin from the same disk, or change n would fall on a different step from the
  // one counted.
  auto start = [&] {
    renew();
    write_text(flat_file("Alpha"), json::compact(alpha));
    write_text(flat_file("GameSession"), json::compact(shows));
  };
  // The result is dropped because a run may be cut off anywhere; the checks look only at what is
  // on disk afterwards.
  auto work = [&] { (void)Store::flat(flat_root)->set_live("s1", true); };
  start();
  // One complete run gives the number of disk changes, and the loop then stops at each in turn.
  const int changes = store_testing::count_changes(work);
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("disk change " + std::to_string(n));
    start();
    ASSERT_TRUE(store_testing::crash_at_change(n, work));
    for (const std::string& folder : live_checkpoints()) {
      const std::string dir = checkpoint_dir(folder);
      // Two layers: the outer result is a failed read, the inner one is empty when the file does
      // not exist.
      auto description = fs::read_if_exists(dir + "/checkpoint.json");
      ASSERT_TRUE(description) << description.error();
      if (!*description) continue;
      auto parsed = json::parse(**description);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ((*parsed)["showId"], "s1");
      for (const Json& entity : (*parsed)["entities"]) {
        const std::string name = entity.get<std::string>();
        // Byte equality is right here because a flat entity is copied from the bytes its file
        // holds, and this run changes no record.
        EXPECT_EQ(read_text(dir + "/" + name + ".json"), read_text(flat_file(name))) << name;
      }
    }
    auto store = flat();
    EXPECT_EQ(rows(*store, "Alpha"), alpha);
    EXPECT_EQ(rows(*store, "GameSession"), shows);
  }
}

TEST_F(LiveTest, RootWithoutAParentHasNowhereForCheckpoints) {
  // An empty catalogue loads nothing, so no file under "/" is touched.
  auto store = Store::partitioned("/", {}, {}, options());
  // Trimming trailing slashes stops at one character, so "/" reaches the check and is refused
  // before any folder is made.
  EXPECT_EQ(error_of(store->set_live("s1", true)), "Missing store parent");
  EXPECT_EQ(health_of(*store).last_error, "Missing store parent");
}

}  // namespace
}  // namespace corvanta::store_writer::testing

/*
 * Checks backup rotation at two levels. The first tests drive store_files directly on a CachedFile
 * for one flat file, setting its bytes by hand and looking at the files a checkpoint leaves. The
 * later ones go through Disk, where commits replace generation files and a checkpoint both rotates
 * the manifest backups and prunes what they stop naming. Injected rename failures show that the
 * state in memory moves on only after the installs succeed.
 */
#include "store/store_checkpoint.hpp"

#include <gtest/gtest.h>

#include "platform/fs_fault.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

class CheckpointTest : public SplitRoot {
 protected:
  // Appending .bak to this path gives the same name as the code's swap of the extension for
  // json.bak.
  std::string team() const { return path("global/Team.json"); }
};

TEST_F(CheckpointTest, BackupsComeFromMemoryNewestFirst) {
  store_files::CachedFile cached;
  for (const char* content : {"[1]", "[2]", "[3]"}) {
    // The file itself is never read: only what the cache holds goes into the backups.
    cached.current_bytes = content;
    ASSERT_TRUE(store_files::checkpoint_cached(team(), cached));
    EXPECT_EQ(cached.checkpoint_bytes, content);
    EXPECT_TRUE(cached.checkpoint_time);
  }
  // On the third pass the remembered "[2]" goes to .bak.1 before "[3]" replaces .bak, and "[1]"
  // drops out.
  EXPECT_EQ(read_text(team() + ".bak"), "[3]");
  EXPECT_EQ(read_text(team() + ".bak.1"), "[2]");
  EXPECT_FALSE(fs::exists(team()).value());
}

TEST_F(CheckpointTest, MissingFileHasNothingToKeep) {
  store_files::CachedFile cached;
  ASSERT_TRUE(store_files::checkpoint_cached(team(), cached));
  EXPECT_TRUE(fs::list_dir(path("global"))->empty());
  EXPECT_FALSE(cached.checkpoint_time);
}

TEST_F(CheckpointTest, FailedCheckpointLeavesTheStateToRepeat) {
  store_files::CachedFile cached;
  cached.current_bytes = "[1]";
  ASSERT_TRUE(store_files::checkpoint_cached(team(), cached));
  cached.current_bytes = "[2]";
  fs::FaultFs faults;
  faults.fail_nth(fs::Op::rename, 2, EIO);  // .bak.1 goes in, .bak does not
  {
    fs::ScopedFs scoped(faults);
    ASSERT_FALSE(store_files::checkpoint_cached(team(), cached));
  }
  // checkpoint_bytes advances only after both installs. Had it moved to "[2]" early, the retry
  // would write "[2]" into both backups and lose "[1]".
  EXPECT_EQ(cached.checkpoint_bytes, "[1]");
  ASSERT_TRUE(store_files::checkpoint_cached(team(), cached));
  EXPECT_EQ(read_text(team() + ".bak"), "[2]");
  EXPECT_EQ(read_text(team() + ".bak.1"), "[1]");
}

TEST_F(CheckpointTest, ReadCachedTellsLostFromNeverWritten) {
  auto fresh = store_files::read_cached(team());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->current_bytes);
  EXPECT_TRUE(fresh->rows.empty());

  // A backup without its file marks the data as lost, so the read must fail rather than return an
  // empty table.
  write_text(team() + ".bak", "[{\"id\":\"x\"}]");
  auto lost = store_files::read_cached(team());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Saved data " + team() + " is missing and recovery files exist.");

  write_text(team(), "[{\"id\":\"y\"}]");
  auto both = store_files::read_cached(team());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->current_bytes, "[{\"id\":\"y\"}]");
  EXPECT_EQ(both->checkpoint_bytes, "[{\"id\":\"x\"}]");
  EXPECT_EQ(both->rows, Json::parse("[{\"id\":\"y\"}]"));

  // Valid JSON that is not an array is no checkpoint either; the read still succeeds, and the next
  // checkpoint would leave .bak.1 alone.
  write_text(team() + ".bak", "{\"not\":\"an array\"}");
  auto damaged_backup = store_files::read_cached(team());
  ASSERT_TRUE(damaged_backup) << damaged_backup.error();
  EXPECT_FALSE(damaged_backup->checkpoint_bytes);

  write_text(team(), "[1,");
  auto unreadable = store_files::read_cached(team());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Saved data " + team() + " is unreadable: ")) << unreadable.error();
}

TEST_F(CheckpointTest, GenerationsExpireByReferenceOnly) {
  set_shows({"s1"});
  Disk d = commit_fresh(rows({row("a1", "s1", 1)}));
  ASSERT_TRUE(d.checkpoint());  // .bak now names g1
  const std::string g1 = *generation_files().begin();

  ASSERT_TRUE(d.commit(rows({row("a1", "s1", 2)})));
  EXPECT_TRUE(generation_files().contains(g1)) << "the newer backup still names it";
  ASSERT_TRUE(d.checkpoint());  // .bak.1 names g1 now
  EXPECT_TRUE(generation_files().contains(g1));
  // Before this call .bak.1 names g1 while .bak and the manifest name its successor. Rotation puts
  // the successor in both backups, so g1, taken from the outgoing .bak.1, is unlinked.
  ASSERT_TRUE(d.checkpoint());  // no backup names g1 any more
  EXPECT_FALSE(generation_files().contains(g1));
  EXPECT_EQ(generation_files().size(), 1u);
  EXPECT_EQ(generation_files(), named_files());

  // Expiring a file that is already gone is no error.
  Part gone;
  gone.show_id = "s1";
  gone.generation = uuid::new_v4();
  ASSERT_TRUE(d.prune_expired({gone}));
  // The path is built before the unlink, so a malformed generation is an error and not a file
  // already gone.
  gone.generation = "NOT-A-UUID";
  EXPECT_EQ(error_of(d.prune_expired({gone})), "Invalid partition manifest path.");
}

TEST_F(CheckpointTest, ReloadedBackupsProtectTheirGenerations) {
  set_shows({"s1"});
  Disk d = commit_fresh(rows({row("a1", "s1", 1)}));
  ASSERT_TRUE(d.checkpoint());
  const std::string g1 = *generation_files().begin();
  Disk reopened = load().disk;
  EXPECT_TRUE(reopened.protected_generations.contains(
      reopened.manifest.parts.at(0).generation));
  // This commit expires g1, which now only .bak names; it survives because loading rebuilt the
  // protected set from the backups on disk.
  ASSERT_TRUE(reopened.commit(rows({row("a1", "s1", 2)})));
  EXPECT_TRUE(generation_files().contains(g1));
  EXPECT_EQ(load().rows, rows({row("a1", "s1", 2)}));
}

TEST_F(CheckpointTest, FailedManifestCheckpointKeepsEveryNamedGeneration) {
  set_shows({"s1"});
  Disk d = commit_fresh(rows({row("a1", "s1", 1)}));
  ASSERT_TRUE(d.checkpoint());
  ASSERT_TRUE(d.commit(rows({row("a1", "s1", 2)})));
  ASSERT_TRUE(d.checkpoint());
  ASSERT_TRUE(d.commit(rows({row("a1", "s1", 3)})));
  const auto backups = std::make_pair(d.backup, d.backup_1);
  fs::FaultFs faults;
  faults.fail_nth(fs::Op::rename, 1, EIO, ".bak");
  {
    fs::ScopedFs scoped(faults);
    ASSERT_FALSE(d.checkpoint());
  }
  // The failure returns before the backups rotate in memory and before pruning, so no generation
  // is unlinked and the retry starts from the same state.
  EXPECT_EQ(std::make_pair(d.backup, d.backup_1), backups);
  for (const std::string& f : named_files()) EXPECT_TRUE(generation_files().contains(f)) << f;
  ASSERT_TRUE(d.checkpoint());
  for (const std::string& f : named_files()) EXPECT_TRUE(generation_files().contains(f)) << f;
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing

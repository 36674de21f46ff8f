// The migration and the open path end to end, over real folders.

#include "recovery/store_split_stage.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "storage/stage_support.hpp"
#include "recovery/stage_test_fixture.hpp"
#include "store/store_split_disk.hpp"
#include "tests/support/child.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

using store_split_disk::Disk;
using store_split_scopes::Partition;

// Runs `step` in a forked child with `failpoint` armed and answers the child's exit status.
int in_child(const char* failpoint, const std::function<void()>& step) {
  // Arming happens inside the child, so the parent's own failpoints stay unarmed and the same test
  // can call activate() again afterwards without being ended.
  return corvanta::testing::run_in_child([&] {
    failpoint::arm(failpoint);
    step();
  });
}

// The exit code has a meaning only after a normal exit, so WIFEXITED is asked first. A child
// killed by a signal answers false, which keeps an accidental crash from passing for the
// failpoint.
bool crashed(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == failpoint::kDefaultExitCode;
}

using StageTest = DataDir;

// Follows one migration of the sample from the returned path down to file modes. The steps build
// on each other: the layout marker read midway names the backup folder that the later checks
// inspect.
TEST_F(StageTest, SampleLibraryMigratesWithEveryRowInItsPartition) {
  put_sample();
  const Tree before = tree(flat);
  const TableSet original = flat_tables();

  auto active = activate();
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(*active, root);
  EXPECT_EQ(tree(flat), before);
  EXPECT_TRUE(same_tables(verified_tables(), original));

  // Rows sit in the part of the show they name; rows naming no show, or a show that has no
  // GameSession record, stay in the entity's global part.
  auto team = Disk::load(root, "Team", Scope::ByGameSession);
  // The comparison above looks at whole tables; loading Team through Disk exposes the part each
  // row was filed under.
  ASSERT_TRUE(team) << team.error();
  std::map<Partition, std::vector<std::string>> ids;
  for (const auto& [key, part_rows] : team->disk.parts)
    for (const Json& row : *part_rows) ids[key].push_back(row["id"].get<std::string>());
  // The id `venue:show-c` contains a colon: the partition key keeps a show id as written, while
  // the folder on disk uses the `s-<hex>` form.
  const std::map<Partition, std::vector<std::string>> want = {
      {Partition::global("Team"), {"t4", "t5"}},
      {Partition::show("show-a", "Team"), {"t1"}},
      {Partition::show("show-b", "Team"), {"t2"}},
      {Partition::show("venue:show-c", "Team"), {"t3"}},
  };
  EXPECT_EQ(ids, want);

  auto layout = active_marker(root);
  ASSERT_TRUE(layout) << layout.error();
  // RoundState is listed although it has no rows and therefore no partition. An entity counts as
  // initial because the flat store had a table for it, not because the table held anything.
  EXPECT_EQ(layout->initial_entities,
            (std::set<std::string>{"AppSettings", "GameSession", "RoundState", "ScoreEvent", "Team", "User"}));
  const std::string backup = data + "/" + layout->backup_folder;
  // The backup is a byte copy of exactly the inventory: rotations included, locks left out.
  Tree copied = tree(backup);
  // Compared for equality with the sample's file list, so an extra file in the backup fails the
  // test just as a missing or altered one does.
  Tree expected;
  for (const auto& [name, bytes] : sample_flat_files()) expected[name] = bytes;
  EXPECT_EQ(copied, expected);

  const std::string inner = slurp(in_root(".installation-id"));
  // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters, so this also rules out a
  // trailing newline.
  EXPECT_EQ(inner.size(), 36u);
  EXPECT_EQ(slurp(data + "/local-first-v2.installed"), inner);
  // A finished migration leaves no staging folder, and its single backup is the one the layout
  // marker names.
  EXPECT_TRUE(entries_with(data, std::string(kStagingPrefix)).empty());
  EXPECT_EQ(entries_with(data, std::string(kBackupPrefix)), std::vector<std::string>{layout->backup_folder});
  // Rendering the parsed marker again must give the very bytes on disk, so the file has one
  // canonical form and parsing loses nothing.
  EXPECT_EQ(slurp(in_root("layout.json")), file_form(*layout));

  // User data stays the user's: folders 0700, files 0600.
  for (const std::string& path : {backup, root, in_root("global"), in_root("index")})
    EXPECT_EQ(fs::lstat(path)->mode, 0700u) << path;
  for (const std::string& path : {backup + "/Team.json", in_root("layout.json"), in_root(".installation-id"),
                                  data + "/local-first-v2.installed", in_root("global/GameSession.json")})
    EXPECT_EQ(fs::lstat(path)->mode, 0600u) << path;
}

// A folder holding only the instance lock has an empty inventory. That is a valid store with no
// tables, not a reason to refuse, and it still gets a backup folder and a layout marker.
TEST_F(StageTest, EmptyFlatStoreMigratesToAnEmptyPartitionedStore) {
  put(in_flat(".corvanta-instance.lock"), "");
  auto active = activate();
  ASSERT_TRUE(active) << active.error();
  EXPECT_TRUE(verified_tables().empty());
  auto layout = active_marker(root);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(layout->initial_entities.empty());
  EXPECT_TRUE(tree(data + "/" + layout->backup_folder).empty());
  for (const char* dir : {"global", "index"}) {
    // Lock entries may exist below these folders; any other file would be data that no flat row
    // accounts for.
    for (const auto& [rel, content] : tree(in_root(dir))) EXPECT_TRUE(rel.starts_with(".locks")) << rel;
  }
}

TEST_F(StageTest, SecondLaunchOpensWithoutMigratingAgain) {
  put_sample();
  ASSERT_TRUE(activate());
  const Tree after_first = tree(data);

  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    auto again = activate();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, root);
  }
  // Comparing trees alone would miss a file rewritten with the same bytes, or one created and
  // removed again, so the recorded calls are checked as well.
  EXPECT_TRUE(recorder.calls_of({fs::Op::mkdir, fs::Op::rename, fs::Op::link, fs::Op::unlink, fs::Op::write})
                  .empty());
  EXPECT_EQ(tree(data), after_first);
}

// Checks the exact bytes of the staging marker for an empty and a filled store. The child must be
// ended at `stage.staged`, since a completed migration leaves no staging folder to look into.
TEST_F(StageTest, StagingMarkerCountsWhatWasStaged) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  struct Case {
    bool sample;
    std::string marker;
  };
  // Sample: 6 tables, 3 + 5 + 2 + 1 rows; parts: the three global entities, Team's global part
  // and its three shows, ScoreEvent's show-a part (an empty show-scoped table has no part).
  for (const Case& c : {Case{false, "{\n  \"entityCount\": 0,\n  \"partitionCount\": 0,\n  \"rowCount\": 0,\n"
                                    "  \"state\": \"verified-staging-not-active\",\n  \"version\": 2\n}"},
                        Case{true, "{\n  \"entityCount\": 6,\n  \"partitionCount\": 8,\n  \"rowCount\": 11,\n"
                                   "  \"state\": \"verified-staging-not-active\",\n  \"version\": 2\n}"}}) {
    (void)fs::remove_all(data);
    // Each case starts from a fresh data folder; otherwise the staging folder of the case before
    // would break the count of one below.
    ASSERT_TRUE(fs::make_dirs(flat));
    if (c.sample) put_sample();
    ASSERT_TRUE(crashed(in_child("stage.staged", [&] { (void)activate(); })));
    auto staging = entries_with(data, std::string(kStagingPrefix));
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(slurp(data + "/" + staging[0] + "/layout.json"), c.marker);
    // The temporary name has already been renamed to layout.json at this point, while the
    // partitioned store itself does not exist yet.
    EXPECT_FALSE(present(data + "/" + staging[0] + "/.layout-staging.tmp"));
    EXPECT_FALSE(present(root));
  }
}

// The child ends once the backup files are copied but before they are verified and before a
// staging folder exists, so the attempt leaves a backup that nothing refers to.
TEST_F(StageTest, AnAbandonedAttemptIsLeftAndTheNextStartsAfresh) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  put_sample();
  ASSERT_TRUE(crashed(in_child("stage.backup_copied", [&] { (void)activate(); })));
  const auto first = entries_with(data, std::string(kBackupPrefix));
  ASSERT_EQ(first.size(), 1u);

  auto active = activate();
  ASSERT_TRUE(active) << active.error();
  const auto backups = entries_with(data, std::string(kBackupPrefix));
  // The next attempt neither reuses nor deletes the abandoned copy: one backup from the crash and
  // one from the successful run make two.
  EXPECT_EQ(backups.size(), 2u);
  auto layout = active_marker(root);
  ASSERT_TRUE(layout);
  EXPECT_NE(layout->backup_folder, first[0]);
  EXPECT_TRUE(same_tables(verified_tables(), flat_tables()));
}

// Ends the child between the rename and the recording of the identity, the window in which the
// store is visible but has neither its inner id nor its marker.
TEST_F(StageTest, ACrashAfterTheRenameIsCompletedByTheNextOpen) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  put_sample();
  ASSERT_TRUE(crashed(in_child("stage.renamed", [&] { (void)activate(); })));
  EXPECT_FALSE(present(data + "/local-first-v2.installed"));
  EXPECT_FALSE(present(in_root(".installation-id")));

  auto active = activate();
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(slurp(data + "/local-first-v2.installed"), slurp(in_root(".installation-id")));
  // Still one backup: the second call opened the renamed store and did not migrate again.
  EXPECT_EQ(entries_with(data, std::string(kBackupPrefix)).size(), 1u);
  EXPECT_TRUE(same_tables(verified_tables(), flat_tables()));
}

// Refusals that can be known from the flat store alone leave nothing behind: no byte backup, no
// staging folder. They repeat at every launch until the store is repaired.
TEST_F(StageTest, ARefusedFlatStoreLeavesNoCopyBehind) {
  // `arrange` damages an otherwise valid flat store in one way, and `error` is the complete
  // message expected for it.
  struct Case {
    const char* name;
    std::function<void(DataDir&)> arrange;
    std::string error;
  };
  // The returned function captures name and bytes by value, because it runs long after this
  // helper's parameters are gone.
  auto file = [](std::string name, std::string bytes) {
    return [name, bytes](DataDir& d) { put(d.flat + "/" + name, bytes); };
  };
  const std::vector<Case> cases = {
      {"sub-folder", [](DataDir& d) { ASSERT_TRUE(fs::make_dirs(d.flat + "/old")); },
       "Unexpected directory or link in the flat store; refusing migration."},
      {"link to a file",
       [](DataDir& d) {
         // The link leads to an existing file with valid content, so the refusal can only come
         // from its being a link.
         put(d.data + "/elsewhere.json", "[]");
         ASSERT_EQ(::symlink((d.data + "/elsewhere.json").c_str(), (d.flat + "/User.json").c_str()), 0);
       },
       "Unexpected directory or link in the flat store; refusing migration."},
      {"unknown entity", file("Nope.json", "[]"), "Unclassified flat entity: Nope."},
      {"upper-case extension", file("Team.JSON", "[]"), "Noncanonical flat JSON filename; refusing migration."},
      {"duplicate id", file("AppSettings.json", R"([{"id":"a"},{"id":"a"}])"), "Duplicate record id in AppSettings."},
      {"row without id", file("AppSettings.json", R"([{"name":"a"}])"),
       "Missing or invalid record id; no migration planned."},
      {"bad show id", file("Team.json", R"([{"id":"t","game_session_id":"a/b"}])"),
       "Invalid show identifier in game_session_id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(data);
    ASSERT_TRUE(fs::make_dirs(flat));
    // A valid GameSession table is present in every case, which leaves the arranged entry as the
    // one thing to refuse.
    put(in_flat("GameSession.json"), R"([{"id":"s1"}])");
    c.arrange(*this);
    // Taken after the damage is arranged and over the whole data folder, so a backup or staging
    // folder that held files would show up in the comparison.
    const Tree before = tree(data);
    EXPECT_EQ(error_of(activate()), c.error);
    EXPECT_EQ(tree(data), before);
  }

  (void)fs::remove_all(data);
  ASSERT_TRUE(fs::make_dirs(flat));
  put(in_flat("Team.json"), "[{");
  const Tree before = tree(data);
  // Only the start of the message is fixed here; what follows the colon is the detail of the read
  // failure.
  EXPECT_TRUE(error_of(activate()).starts_with("Saved data " + in_flat("Team.json") + " is unreadable: "));
  EXPECT_EQ(tree(data), before);
}

// The link leads to a real directory, so a check that followed links would accept it.
TEST_F(StageTest, AFlatStoreThatIsALinkIsRefused) {
  ASSERT_TRUE(fs::remove_all(flat));
  ASSERT_TRUE(fs::make_dirs(data + "/real"));
  ASSERT_EQ(::symlink((data + "/real").c_str(), flat.c_str()), 0);
  EXPECT_EQ(error_of(activate()), "Migration requires a real flat-store directory.");
  EXPECT_TRUE(entries_with(data, std::string(kBackupPrefix)).empty());
}

// The marker testifies that a partitioned store once existed here. Migrating again would bring
// back the old flat rows in place of whatever that store held, so the call refuses and writes no
// backup.
TEST_F(StageTest, AMarkerWithoutItsStoreStartsNoMigration) {
  put_sample();
  put(data + "/local-first-v2.installed", "0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a");
  EXPECT_EQ(error_of(activate()), kMissingOrRedirected);
  EXPECT_TRUE(entries_with(data, std::string(kBackupPrefix)).empty());
}

// The layout marker and the identity are intact here; a missing `index` folder alone is enough to
// keep the store closed.
TEST_F(StageTest, OpeningRefusesAStoreWithoutItsFolders) {
  put_sample();
  ASSERT_TRUE(activate());
  ASSERT_TRUE(fs::remove_all(in_root("index")));
  EXPECT_EQ(error_of(activate()), "Active partitioned storage directories are missing.");
}

TEST_F(StageTest, EveryOpenComparesTheFlatStoreWithItsBackup) {
  struct Case {
    const char* name;
    std::function<void(DataDir&)> change;
    std::string error;
  };
  // The two messages separate two kinds of difference. With the same file names but other bytes
  // the byte comparison fails; when the set of names differs, as with an added notes.txt or a
  // removed rotation, the file lists already disagree.
  const std::vector<Case> cases = {
      {"one byte changed", [](DataDir& d) { put(d.flat + "/AppSettings.json", R"([{"id":"settings","theme":"dork","volume":0.75}])"); },
       "Flat-store backup byte verification failed; migration stopped."},
      {"one byte appended", [](DataDir& d) { put(d.flat + "/Team.json.bak.1", "[] "); },
       "Flat-store backup byte verification failed; migration stopped."},
      {"an extra file", [](DataDir& d) { put(d.flat + "/notes.txt", "x"); },
       "The flat store changed or the backup is incomplete; migration stopped."},
      {"a file removed", [](DataDir& d) { ASSERT_TRUE(fs::unlink(d.flat + "/Team.json.bak")); },
       "The flat store changed or the backup is incomplete; migration stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(data);
    ASSERT_TRUE(fs::make_dirs(flat));
    put_sample();
    ASSERT_TRUE(activate());
    // The change comes after a successful migration, so the refusal below is the open path's and
    // not the migration's.
    c.change(*this);
    EXPECT_EQ(error_of(activate()), c.error);
  }
}

TEST_F(StageTest, OpeningCompletesAMissingOrHalfWrittenIdentity) {
  put_sample();
  ASSERT_TRUE(activate());
  const std::string inner = slurp(in_root(".installation-id"));

  // With only the outer marker lost, the id inside the store is kept and copied out again.
  ASSERT_TRUE(fs::unlink(data + "/local-first-v2.installed"));
  ASSERT_TRUE(activate());
  EXPECT_EQ(slurp(data + "/local-first-v2.installed"), inner);

  // With both halves gone there is nothing to copy from, so a new id is written to both places.
  ASSERT_TRUE(fs::unlink(data + "/local-first-v2.installed"));
  ASSERT_TRUE(fs::unlink(in_root(".installation-id")));
  ASSERT_TRUE(activate());
  const std::string fresh = slurp(in_root(".installation-id"));
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(slurp(data + "/local-first-v2.installed"), fresh);
}

// The folder is first given a proper identity and opened once, which shows that its presence does
// no harm. Only the foreign id written afterwards causes the refusal.
TEST_F(StageTest, ASwappedJournalFolderKeepsTheStoreClosed) {
  put_sample();
  ASSERT_TRUE(activate());
  ASSERT_TRUE(fs::make_dirs(in_root("replica-v1")));
  ASSERT_TRUE(record_installation(in_root("replica-v1")));
  ASSERT_TRUE(activate());
  put(in_root("replica-v1/.installation-id"), "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  EXPECT_EQ(error_of(activate()), kIdentityChanged);
}

TEST_F(StageTest, PendingIntentsGuardTheMigrationAndTheOpen) {
  put_sample();
  put(data + "/local-first-archive-pending.json", "");
  // Before a partitioned store exists, the intent's presence is enough to refuse: the file is
  // empty, yet the message is not a parse error.
  EXPECT_EQ(error_of(activate()), "Finish pending archive recovery first.");
  EXPECT_TRUE(entries_with(data, std::string(kBackupPrefix)).empty());
  ASSERT_TRUE(fs::unlink(data + "/local-first-archive-pending.json"));

  ASSERT_TRUE(activate());
  // On an existing store the open carries the transaction instead of refusing outright: an
  // intent that cannot be read keeps the store closed with the reader's message.
  put(data + "/local-first-archive-pending.json", "");
  // This is the JSON reader's message for empty input, which shows that the open path does read
  // the intent.
  EXPECT_EQ(error_of(activate()), "EOF while parsing a value at line 1 column 0");
  ASSERT_TRUE(fs::unlink(data + "/local-first-archive-pending.json"));
  ASSERT_TRUE(fs::make_dirs(data + "/local-first-archive-pending.json"));
  EXPECT_EQ(error_of(activate()), "Invalid pending transaction file.");
  ASSERT_TRUE(fs::remove_all(data + "/local-first-archive-pending.json"));
  // Once the intent is removed the store opens again, so the refusals above left no lasting mark.
  ASSERT_TRUE(activate());

  // A rollback intent closes the library for good, whatever lies under that name.
  ASSERT_EQ(::symlink("/nonexistent", (data + "/local-first-exit-pending.json").c_str()), 0);
  // The link's target is not meant to exist. A check that followed it would find nothing and open
  // the store, so the name itself has to count.
  EXPECT_EQ(error_of(activate()), legacy_exit::kRollbackIncomplete);
}

// The intent is a directory here, and the unchanged tree shows that the refusal comes before any
// backup is written.
TEST_F(StageTest, ARollbackIntentStopsAMigrationBeforeItStarts) {
  put_sample();
  ASSERT_TRUE(fs::make_dirs(data + "/local-first-exit-pending.json"));
  const Tree before = tree(data);
  EXPECT_EQ(error_of(activate()), legacy_exit::kRollbackIncomplete);
  EXPECT_EQ(tree(data), before);
}

TEST_F(StageTest, TheNoReplaceRenameNeverPutsAFolderOverAnother) {
  ASSERT_TRUE(fs::make_dirs(data + "/from"));
  put(data + "/from/a", "1");
  ASSERT_TRUE(fs::make_dirs(data + "/empty"));
  put(data + "/file", "x");
  // The empty folder is the telling case: a plain POSIX rename would silently replace it with the
  // source folder. Both targets must give "File exists" and leave the source where it was.
  for (const char* target : {"/empty", "/file"}) {
    Status st = detail::rename_noreplace(data + "/from", data + target);
    EXPECT_EQ(error_of(st), data + "/from -> " + data + target + ": File exists");
    EXPECT_EQ(slurp(data + "/from/a"), "1");
  }
  ASSERT_TRUE(detail::rename_noreplace(data + "/from", data + "/to"));
  EXPECT_EQ(slurp(data + "/to/a"), "1");
  EXPECT_FALSE(present(data + "/from"));

  // The step is visible to a fault wrapper, which can stop it.
  fs::FaultFs faults;
  // The rename looks up its target through the current file system first. Failing that lstat stops
  // the step, and the source stays in place.
  faults.fail_nth(fs::Op::lstat, 1, EIO, "/again");
  fs::ScopedFs scoped(faults);
  EXPECT_EQ(error_of(detail::rename_noreplace(data + "/to", data + "/again")),
            data + "/again: Input/output error");
  EXPECT_TRUE(present(data + "/to/a"));
}

TEST_F(StageTest, AFileSystemFailureDuringMigrationLeavesTheStoreUnmigrated) {
  put_sample();
  const Tree before = tree(flat);
  {
    fs::FaultFs faults;
    // Fails the first fsync of the new store's layout marker, which comes after the backup and the
    // staged split but before the rename that would make the store visible.
    faults.fail_nth(fs::Op::fsync, 1, ENOSPC, "active-data/layout.json");
    fs::ScopedFs scoped(faults);
    const std::string error = error_of(activate());
    EXPECT_TRUE(error.ends_with("No space left on device")) << error;
  }
  EXPECT_FALSE(present(root));
  EXPECT_EQ(tree(flat), before);
  // The fault wrapper is out of scope by now, so this call is a plain new attempt beside the
  // folders the failed one left.
  auto active = activate();
  ASSERT_TRUE(active) << active.error();
  EXPECT_TRUE(same_tables(verified_tables(), flat_tables()));
}

}  // namespace
}  // namespace corvanta::store_split_stage::testing

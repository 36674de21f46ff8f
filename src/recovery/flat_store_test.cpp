/*
 * Checks the steps that read the flat store before a migration: listing it, comparing it with its
 * backup, finding that backup through the marker and loading the tables. An Inventory, the set of
 * file names, ties them together: inventory takes it, and verify_backup and load_flat then hold
 * the folder against it. Cases damage the folders, so the tests rebuild or repair them between
 * cases.
 */
#include "storage/flat_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "storage/stage_support.hpp"
#include "recovery/stage_test_fixture.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

class FlatTest : public DataDir {
 public:
  std::string backup() const { return data + "/backup"; }
  // A backup folder equal to the sample flat store.
  void put_sample_and_backup() {
    put_sample();
    for (const auto& [name, bytes] : sample_flat_files()) put(backup() + "/" + name, bytes);
  }
  // Built from the sample's own map and not from the disk, which makes it an independent
  // expectation for inventory.
  Inventory sample_inventory() const {
    Inventory out;
    for (const auto& [name, bytes] : sample_flat_files()) out.insert(name);
    return out;
  }
};

TEST_F(FlatTest, InventoryListsPlainFilesOnly) {
  put_sample();
  auto files = inventory(flat);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, sample_inventory());

  struct Case {
    const char* name;
    std::function<void(FlatTest&)> arrange;
  };
  const std::vector<Case> refused = {
      {"sub-folder", [](FlatTest& t) { ASSERT_TRUE(fs::make_dirs(t.in_flat("old"))); }},
      {"link to a file",
       [](FlatTest& t) { ASSERT_EQ(::symlink("Team.json", t.in_flat("Alias.json").c_str()), 0); }},
      {"lock file that is a folder",
       [](FlatTest& t) {
         // The lock's name is accepted only for a file; a folder in its place is refused like any
         // other.
         ASSERT_TRUE(fs::unlink(t.in_flat(".corvanta-instance.lock")));
         ASSERT_TRUE(fs::make_dirs(t.in_flat(".corvanta-instance.lock")));
       }},
      {"lock folder that is a link",
       [](FlatTest& t) {
         ASSERT_TRUE(fs::remove_all(t.in_flat(".locks")));
         // The link has a real folder as its target, so it is refused for being a link and not for
         // dangling.
         ASSERT_TRUE(fs::make_dirs(t.data + "/locks-elsewhere"));
         ASSERT_EQ(::symlink((t.data + "/locks-elsewhere").c_str(), t.in_flat(".locks").c_str()), 0);
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(flat);
    // Rebuilt from nothing for each case, since a replaced lock or an added folder would make the
    // next case fail for the wrong reason.
    put_sample();
    c.arrange(*this);
    EXPECT_EQ(error_of(inventory(flat)), "Unexpected directory or link in the flat store; refusing migration.");
  }
}

TEST_F(FlatTest, VerifyBackupCatchesEveryDifference) {
  put_sample_and_backup();
  // The untouched pair must pass, so each failure below comes from the one change its case makes.
  ASSERT_TRUE(verify_backup(flat, backup(), sample_inventory()));

  struct Case {
    const char* name;
    std::function<void(FlatTest&)> change;
    std::string error;
  };
  const std::string bytes_failed = "Flat-store backup byte verification failed; migration stopped.";
  const std::string set_failed = "The flat store changed or the backup is incomplete; migration stopped.";
  // Which message appears depends on the kind of difference: the same names with other bytes fail
  // the byte check, while a name on one side only fails the set check. Even an empty x.tmp counts
  // as such a name.
  const std::vector<Case> cases = {
      {"a changed byte in the flat store", [](FlatTest& t) { put(t.in_flat("RoundState.json"), "[}"); }, bytes_failed},
      {"a changed byte in the backup", [](FlatTest& t) { put(t.backup() + "/RoundState.json", "{]"); }, bytes_failed},
      {"an appended byte", [](FlatTest& t) { put(t.in_flat("User.json"), "[ ]\n"); }, bytes_failed},
      {"an extra file in the flat store", [](FlatTest& t) { put(t.in_flat("x.tmp"), ""); }, set_failed},
      {"an extra file in the backup", [](FlatTest& t) { put(t.backup() + "/x.tmp", ""); }, set_failed},
      {"a file missing from the backup",
       [](FlatTest& t) { ASSERT_TRUE(fs::unlink(t.backup() + "/Team.json.bak")); }, set_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(flat);
    (void)fs::remove_all(backup());
    put_sample_and_backup();
    c.change(*this);
    EXPECT_EQ(error_of(verify_backup(flat, backup(), sample_inventory())), c.error);
  }

  // A difference past the first 64 KiB chunk is found too.
  (void)fs::remove_all(flat);
  (void)fs::remove_all(backup());
  // The files have equal length and differ only at offset 150 * 1024 = 153600, inside the third 64
  // KiB chunk (131072 to 196607). A comparison that stopped after the first chunk would accept
  // them.
  std::string big(200 * 1024, 'a');
  put(in_flat("Big.bin"), big);
  big[150 * 1024] = 'b';
  put(backup() + "/Big.bin", big);
  // Both folders were cleared, so the inventory passed here names this one file.
  EXPECT_EQ(error_of(verify_backup(flat, backup(), {"Big.bin"})), bytes_failed);
}

// The listing and the opening of a file are two steps: a FIFO or a link swapped in between is
// refused by the opening itself, at once, in the byte comparison and in the backup copy alike.
TEST_F(FlatTest, AFileSwappedAfterTheListingIsRefusedWhenOpened) {
  put_sample_and_backup();
  const std::string team = in_flat("Team.json");
  // The size of the genuine file, taken from the sample because the path no longer holds that file
  // when the probe is set up.
  const std::uint64_t size = sample_flat_files().at("Team.json").size();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The wanted texts carry the path and the reason the opening failed, not the inventory's
  // message, which proves that the refusal came from the opening. ELOOP is what open reports for a
  // link when told not to follow it.
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(team.c_str(), 0600), 0); }, team + ": Not a regular file"},
      {"a link to the backup's copy",
       [&] { ASSERT_EQ(::symlink((backup() + "/Team.json").c_str(), team.c_str()), 0); },
       fs::errno_message(team, ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real file must go first, as mkfifo and symlink fail on an existing name.
    ASSERT_TRUE(fs::unlink(team));
    c.arrange();
    // Runs in a child process so that an opening that blocks on the FIFO ends as exit code -1 and
    // does not hang the whole test run.
    const int code = exit_code_in_child([&] {
      SwappedAfterProbe swapped(team, size);
      fs::ScopedFs scoped(swapped);
      const bool compared = error_of(verify_backup(flat, backup(), sample_inventory())) == c.want;
      const bool copied = error_of(detail::copy_new(team, data + "/copied")) == c.want;
      // The child reports only through its exit code, so both answers are folded into it. A
      // refused copy must also leave no target file behind.
      return compared && copied && !present(data + "/copied") ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: another answer; -1: the opening blocked";
    ASSERT_TRUE(fs::unlink(team));
    // Puts the plain file back, because the next case begins by unlinking it.
    put(team, sample_flat_files().at("Team.json"));
  }
}

TEST_F(FlatTest, BackupForFollowsTheMarker) {
  put_sample();
  const std::string name = "local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a";
  for (const auto& [file, bytes] : sample_flat_files()) put(data + "/" + name + "/" + file, bytes);
  ActiveLayout layout;
  // The marker holds a bare folder name, which backup_for resolves against the data folder and not
  // against the root where the marker lies.
  layout.backup_folder = name;
  put(in_root("layout.json"), file_form(layout));
  EXPECT_EQ(*backup_for(flat, root), data + "/" + name);

  // backup_for does more than look up a path: it compares the contents too, so a flat file changed
  // after the backup makes it fail.
  put(in_flat("Team.json.bak.1"), "[1]");
  EXPECT_EQ(error_of(backup_for(flat, root)), "Flat-store backup byte verification failed; migration stopped.");
  EXPECT_EQ(error_of(backup_for(flat, data + "/nowhere")), "Partitioned storage has no valid activation marker.");
}

TEST_F(FlatTest, LoadFlatReadsEntityFilesOnly) {
  put_sample();
  auto tables = load_flat(flat, sample_inventory(), scopes);
  ASSERT_TRUE(tables) << tables.error();
  std::vector<std::string> names;
  for (const auto& [entity, rows] : *tables) names.push_back(entity);
  EXPECT_EQ(names, (std::vector<std::string>{"AppSettings", "GameSession", "RoundState", "ScoreEvent", "Team", "User"}));
  EXPECT_EQ(tables->at("Team").size(), 5u);
  EXPECT_TRUE(tables->at("User").empty());

  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string error;
  };
  // A name that differs from .json only in case stops the load, so a table cannot be dropped
  // unnoticed. Files with other endings are skipped even when they hold junk.
  const std::vector<Case> cases = {
      {"upper-case extension", "GameSession.JSON", "[]", "Noncanonical flat JSON filename; refusing migration."},
      {"mixed-case extension", "Team.Json", "[]", "Noncanonical flat JSON filename; refusing migration."},
      {"unknown entity", "Teams.json", "[]", "Unclassified flat entity: Teams."},
      {"stem not UTF-8", "\xff.json", "[]", "Invalid flat entity filename."},
      {"leftovers are skipped", "Team.json.0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a.tmp", "junk", ""},
      {"no extension", "README", "junk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inventory files = sample_inventory();
    // The name goes into the inventory as well as onto the disk, so a refusal cannot come from a
    // mismatch between the two.
    files.insert(c.file);
    put(in_flat(c.file), c.bytes);
    auto got = load_flat(flat, files, scopes);
    if (c.error.empty())
      EXPECT_TRUE(same_tables(got.value_or(TableSet{}), *tables)) << error_of(got);
    else
      EXPECT_EQ(error_of(got), c.error);
    ASSERT_TRUE(fs::unlink(in_flat(c.file)));
  }

  // A table that appeared after the inventory was taken means the folder is moving.
  Inventory without_app = sample_inventory();
  // AppSettings.json stays on disk and is only missing from the inventory, just as if it had been
  // created after the listing.
  without_app.erase("AppSettings.json");
  EXPECT_EQ(error_of(load_flat(flat, without_app, scopes)), "Flat store inventory changed.");
  // Without rows the same unlisted table is accepted, as leaving it out loses no data.
  put(in_flat("AppSettings.json"), "[]");
  EXPECT_TRUE(load_flat(flat, without_app, scopes));
}

}  // namespace
}  // namespace corvanta::store_split_stage::testing

/*
 * Tests the strict check of a flat copy on small hand-made folders, and the whole rehearsal on a
 * real library from the shared fixture. File system overrides do what plain calls cannot: record
 * the mode of every creation, fail a chosen operation, or change the live library at the last
 * moment. Most rehearsal tests end by looking for leftover scratch folders, since removal is
 * promised on failure as much as on success.
 */
#include "recovery/legacy_exit_rehearsal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/fs_fault.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::put;

TEST(VerifyCopy, Table) {
  // The members are given with "theme" first, while the files below have "id" first. The exact
  // copy passes only because copy_bytes() puts members in byte order.
  const TableSet tables = {
      {"AppSettings", Json::array({Json{{"theme", "dark"}, {"id", "settings"}}})},
      {"GameSession", Json::array()},
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
    std::string error;
  };
  // Each change starts from a correct two-file copy. The last one keeps the rows equal and alters
  // only the member order, which shows that bytes are compared and not values.
  const std::vector<Case> cases = {
      {"exact copy", [](const std::string&) {}, "<success>"},
      {"a plain instance lock is not counted", [](const std::string& d) { put(d + "/.corvanta-instance.lock", ""); },
       "<success>"},
      {"an instance lock folder",
       [](const std::string& d) { std::filesystem::create_directory(d + "/.corvanta-instance.lock"); },
       std::string(kUnexpectedLock)},
      {"an instance lock link",
       [](const std::string& d) { std::filesystem::create_symlink(d + "/GameSession.json", d + "/.corvanta-instance.lock"); },
       std::string(kUnexpectedLock)},
      {"a second hard link",
       [](const std::string& d) { std::filesystem::create_hard_link(d + "/AppSettings.json", d + "/../elsewhere"); },
       std::string(kSharedFile)},
      {"a foreign file", [](const std::string& d) { put(d + "/Notes.txt", ""); }, std::string(kUnexpectedFile)},
      {"a file of an entity not in the tables", [](const std::string& d) { put(d + "/Team.json", "[]"); },
       std::string(kUnexpectedFile)},
      {"a folder", [](const std::string& d) { std::filesystem::create_directory(d + "/.locks"); },
       std::string(kIrregularFile)},
      {"a link in an entity's place",
       [](const std::string& d) {
         // The link still leads to the right content, outside the folder, so only its kind can
         // cause the refusal.
         std::filesystem::rename(d + "/GameSession.json", d + "/../outside.json");
         std::filesystem::create_symlink(d + "/../outside.json", d + "/GameSession.json");
       },
       std::string(kIrregularFile)},
      {"a missing file", [](const std::string& d) { std::filesystem::remove(d + "/GameSession.json"); },
       std::string(kIncompleteCopy)},
      {"a changed byte", [](const std::string& d) { put(d + "/AppSettings.json", R"([{"id":"settings","theme":"dork"}])"); },
       std::string(kCopyReadback)},
      {"the same rows in another spelling",
       [](const std::string& d) { put(d + "/AppSettings.json", R"([{"theme":"dark","id":"settings"}])"); },
       std::string(kCopyReadback)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir tmp{"copy"};
    // One level below the temporary folder, so that a case can place a file beside the copy
    // through "..".
    const std::string dir = tmp / "local-first";
    ASSERT_TRUE(fs::make_dirs(dir));
    put(dir + "/AppSettings.json", R"([{"id":"settings","theme":"dark"}])");
    put(dir + "/GameSession.json", "[]");
    c.change(dir);
    EXPECT_EQ(error_of(verify_copy(dir, tables)), c.error);
  }
  // The path itself is wrong here: once nothing is there, once a plain file is. Both give the same
  // answer, before any entry is listed.
  corvanta::testing::TempDir tmp{"copy"};
  EXPECT_EQ(error_of(verify_copy(tmp / "missing", tables)), kRedirectedCandidate);
  put(tmp / "file", "");
  EXPECT_EQ(error_of(verify_copy(tmp / "file", tables)), kRedirectedCandidate);
}

// Every folder and file a rehearsal creates, with the mode it was asked for.
class CreationModes : public fs::FaultFs {
 public:
  Result<fs::File> open(const std::string& path, int flags, fs::Mode mode) override {
    // An open without O_CREAT makes no file, so its mode says nothing and is left out.
    if ((flags & O_CREAT) != 0) record(path, mode);
    return FaultFs::open(path, flags, mode);
  }
  Status mkdir(const std::string& path, fs::Mode mode) override {
    record(path, mode);
    return FaultFs::mkdir(path, mode);
  }
  std::vector<std::pair<std::string, fs::Mode>> created;

 private:
  void record(const std::string& path, fs::Mode mode) {
    // Keeps scratch paths only. The test can therefore take any recorded name as proof that the
    // step happened in the scratch folder and not in the live library.
    if (path.find(kScratchPrefix) != std::string::npos) created.emplace_back(path, mode);
  }
};

TEST_F(Rollback, ARehearsalPassesOnAPrivateCopyAndLeavesNothingBehind) {
  const std::string copy = export_copy();
  const std::string id = id_of(copy);
  const auto before = library({paths::file_name(copy).value()});
  CreationModes modes;
  // Starts as a failure, so the result cannot pass unless the call below really assigned it.
  Result<std::string> rehearsed = fail("not run");
  {
    fs::ScopedFs scoped(modes);
    rehearsed = rehearse(id);
  }
  ASSERT_TRUE(rehearsed) << rehearsed.error();
  EXPECT_EQ(*rehearsed, id);
  EXPECT_EQ(library({paths::file_name(copy).value()}), before);
  EXPECT_TRUE(named(std::string(kScratchPrefix)).empty());

  // The scratch store held the account's rows: nothing of it was ever open to others. The
  // scratch copy was migrated (the byte backup and the journal were made in it) and its files
  // were made anew, never linked to the copy.
  bool migrated = false, journal = false;
  for (const auto& [path, mode] : modes.created) {
    // The mask keeps the group and other bits: 0700 gives 0, while 0755 would leave 0055 and fail.
    EXPECT_EQ(mode & 0077, 0u) << path << " " << std::oct << mode;
    migrated = migrated || path.find("local-first-before-split-") != std::string::npos;
    journal = journal || path.find("replica-v1") != std::string::npos;
  }
  // Without these two the mode check could pass on a rehearsal that stopped before migrating or
  // opening a journal.
  EXPECT_TRUE(migrated);
  EXPECT_TRUE(journal);
  for (const fs::Call& call : modes.calls_of({fs::Op::link}))
    EXPECT_EQ(call.path.find(std::string(store_split_stage::kRollbackPrefix)), std::string::npos) << call.path;

  // The same export rehearses again, as often as asked.
  EXPECT_EQ(error_of(rehearse(id)), "<success>");
}

TEST_F(Rollback, RefusedRehearsalsCreateNoScratchCopy) {
  struct Case {
    const char* name;
    std::function<void(Rollback&, const std::string& copy)> damage;
    Observation observed;
    std::string error;
  };
  // The damage is done after the export, so each case has an export that was good when made and is
  // refused for what happened since, or for what the browser reports.
  const std::vector<Case> cases = {
      {"the browser lost the queue text the journal took over", [](Rollback&, const std::string&) {},
       Observation{.pair = {.queue = "[]"}}, std::string(kLegacyDataChanged)},
      {"the copy holds an extra file", [](Rollback&, const std::string& c) { put(c + "/Team.json", "[]"); }, {},
       std::string(kExportStale)},
      {"the retry queue is not empty", [](Rollback& t, const std::string&) { t.queue_mutation(); }, {},
       std::string(store_split_stage::kRecoveryMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, because the damage of the one before would otherwise still be
    // there.
    build({"show-a", "show-b"});
    const std::string copy = export_copy();
    c.damage(*this, copy);
    const auto before = library({paths::file_name(copy).value()});
    // Calls rehearse_locked() directly so that the case can supply its own browser readback.
    EXPECT_EQ(error_of(rehearse_locked(flat, scopes, id_of(copy), c.observed, store)), c.error);
    EXPECT_EQ(library({paths::file_name(copy).value()}), before);
    EXPECT_TRUE(named(std::string(kScratchPrefix)).empty());
  }
}

// Here the queue was filled before the export, so the export itself records it. In the table above
// it is filled afterwards, and the answer is a different one.
TEST_F(Rollback, AnExportOfANonEmptyQueueCannotBeRehearsed) {
  queue_mutation();
  const std::string copy = export_copy();
  EXPECT_EQ(error_of(rehearse(id_of(copy))), journal::kNotSynced);
  EXPECT_TRUE(named(std::string(kScratchPrefix)).empty());
}

TEST_F(Rollback, AFailureInsideTheScratchCopyIsAnsweredAfterItsRemoval) {
  const std::string id = id_of(export_copy());
  struct Case {
    const char* name;
    fs::Op op;
    int nth;
    std::string path;
    std::string error;
  };
  // The first case fails while the scratch store is being filled and must still leave no folder.
  // In the second the work succeeds and only the removal fails, which alone is enough to refuse
  // the rehearsal.
  const std::vector<Case> cases = {
      {"a copied file cannot be staged", fs::Op::rename, 1, "rollback-check-", "Permission denied"},
      {"the scratch folder cannot be removed", fs::Op::rmdir, 1, "rollback-check-", std::string(kCleanupFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::FaultFs faults;
    // From the nth on: the migration's own removal of its staging folder fails quietly first.
    faults.fail_from(c.op, c.nth, EACCES, c.path);
    Result<std::string> rehearsed = fail("not run");
    {
      fs::ScopedFs scoped(faults);
      rehearsed = rehearse(id);
    }
    const std::string got = error_of(rehearsed);
    // Looks for the text inside the message, which may say more than the system's own words.
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    if (c.error == kCleanupFailed) {
      // A failed removal leaves exactly one folder. The test deletes it directly, now that the
      // faults are gone, so the last rehearsal below starts without leftovers.
      const auto left = named(std::string(kScratchPrefix));
      ASSERT_EQ(left.size(), 1u);
      std::filesystem::remove_all(data + "/" + left.front());
    } else {
      EXPECT_TRUE(named(std::string(kScratchPrefix)).empty());
    }
  }
  EXPECT_EQ(error_of(rehearse(id)), "<success>");
}

// Writes a live row while the scratch folder is being removed: the last step of a rehearsal.
class EditAtCleanup : public fs::FaultFs {
 public:
  explicit EditAtCleanup(std::string file) : file_(std::move(file)) {}
  Status rmdir(const std::string& path) override {
    // The flag is set before the write and limits the edit to the first scratch folder removed,
    // however many the cleanup goes through.
    if (!edited_ && path.find(kScratchPrefix) != std::string::npos) {
      edited_ = true;
      // Puts the real file system back for this write, so it does not pass through this override
      // again.
      fs::ScopedFs real(fs::RealFs::instance());
      EXPECT_TRUE(fs::atomic_replace(file_, R"([{"id":"settings","theme":"edited"}])"));
    }
    return FaultFs::rmdir(path);
  }

 private:
  std::string file_;
  bool edited_ = false;
};

TEST_F(Rollback, ALibraryChangedDuringTheRehearsalFailsItsFinalCheck) {
  const std::string id = id_of(export_copy());
  // The edited file belongs to the live store, not to the scratch copy, so all comparisons in the
  // scratch folder have already passed.
  EditAtCleanup edit(store + "/global/AppSettings.json");
  Result<std::string> rehearsed = fail("not run");
  {
    fs::ScopedFs scoped(edit);
    rehearsed = rehearse(id);
  }
  // The answer is not kChangedDuringRehearsal: the checks after the cleanup refuse the changed
  // library before the two receipts are compared.
  EXPECT_EQ(error_of(rehearsed), store_split_stage::kRecoveryMismatch);
  EXPECT_TRUE(named(std::string(kScratchPrefix)).empty());
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

/*
 * Drives whole show transactions against a library on disk and checks that an interrupted one is
 * either completed or undone, and that a pending file which does not fit is refused with the
 * tables untouched. Interruptions happen in a child process, so the parent finds only what reached
 * the disk, as a new start would, and then calls `resume`. `Transactions` holds the common check
 * of the end state, `PendingIntent` parks a transaction right after its pending file is written,
 * and `CrashTable` stops the same work at one file change after another. `resume` has to come
 * before `catalogue` or another `begin`, since both refuse while a pending file exists.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <tuple>

#include <functional>

#include "archive/archive_begin.hpp"
#include "archive/archive_catalogue.hpp"
#include "archive/archive_test_fixture.hpp"
#include "archive/rollback_copy.hpp"
#include "archive/store_archive_transaction.hpp"
#include "storage/flat_store.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/child.hpp"
#include "tests/support/crash_points.hpp"

namespace corvanta::archive_transaction {
namespace {

using testing::error_of;
using testing::Library;

class Transactions : public Library {
 public:
  // After an opening (resume) following whatever happened: no pending file, every rollback copy
  // verifies, the catalogue builds, and the library is exactly `before` or exactly `after`.
  // Answers whether it is `after`.
  void settled(const TableSet& before, const TableSet& after) {
    EXPECT_EQ(error_of(resume(store, scopes)), "<success>");
    EXPECT_FALSE(present(pending()));
    for (const std::string& name : named("local-first-rollback-")) {
      const std::string dir = data + "/" + name;
      auto files = store_split_stage::inventory(dir);
      // The copy's own rows are loaded and the recovery image is computed from them, then the
      // folder is compared with that image. A failed ASSERT in here returns from `settled` only,
      // and the calling test goes on.
      ASSERT_TRUE(files) << files.error();
      auto held = store_split_stage::load_flat(dir, *files, scopes);
      ASSERT_TRUE(held) << held.error();
      auto image = store_split_stage::recovery_image(store, *held);
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(error_of(store_split_stage::verify_recovery(dir, *image)), "<success>");
    }
    auto built = catalogue(store, scopes);
    EXPECT_TRUE(built) << built.error();
    const std::string now = hash(tables());
    // Hashes of the complete table sets are compared, so a library with some entities at `before`
    // and others at `after` matches neither.
    EXPECT_TRUE(now == hash(before) || now == hash(after));
  }
};

TEST_F(Transactions, ArchiveDeleteRestoreAndGroupReachTheirTargets) {
  const TableSet start = tables();
  auto archived = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_FALSE(present(pending()));
  EXPECT_EQ(tables().at("GameLog").size(), 2u);
  auto listed = catalogue(store, scopes);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].archive_id, *archived);
  EXPECT_EQ(listed->entries[0].title, "Title show-a");
  EXPECT_FALSE(listed->entries[0].deleted);
  EXPECT_EQ(error_of(begin(store, scopes, Operation::archive, "show-a")).empty(), false);

  auto deleted = begin(store, scopes, Operation::remove, "show-b");
  ASSERT_TRUE(deleted) << deleted.error();
  auto receipt = read_intent_file(data + "/local-first-archive-" + *deleted + "/completed.json");
  ASSERT_TRUE(receipt);
  // A delete leaves a folder and a receipt just as an archive does; version 3 is what tells them
  // apart.
  EXPECT_EQ(receipt->version, 3u);
  // The folder of a deleted show still counts as its current archive, so the show cannot be
  // archived again, and the next check shows that it cannot be restored either.
  EXPECT_EQ(error_of(begin(store, scopes, Operation::archive, "show-b")),
            "This show already has a current archive.");
  EXPECT_EQ(error_of(begin(store, scopes, Operation::restore, *deleted)),
            "Select a current, unrestored archive.");

  // GameLog starts with three rows, has two after the archive and one after the delete, and is
  // back at two once this restore has merged the row of show-a.
  auto restored = begin(store, scopes, Operation::restore, *archived);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(present(data + "/local-first-archive-" + *archived + "/restored.json"));
  listed = catalogue(store, scopes);
  ASSERT_TRUE(listed) << listed.error();
  // The restored archive keeps its folder, now with a `restored.json`, but drops out of the
  // catalogue, which leaves the deleted show as the one entry.
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].archive_id, *deleted);
  EXPECT_EQ(tables().at("GameLog").size(), 2u);  // show-a back, show-b deleted
  EXPECT_EQ(error_of(begin(store, scopes, Operation::restore, *archived)),
            "Select a current, unrestored archive.");
  EXPECT_EQ(error_of(require_legacy_compatible(store, scopes)),
            "This library needs archive refresh exclusions that Release R cannot enforce.");

  // A fresh library: the catalogue count of three below covers the group alone, without the
  // deleted entry from above. The ids are passed out of table order, and s2 is the one session
  // left.
  build({"s1", "s2", "s3", "s4"});
  auto count = begin_group(store, scopes, {"s3", "s1", "s4"});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(tables().at("GameSession").size(), 1u);
  listed = catalogue(store, scopes);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->entries.size(), 3u);
  (void)start;
}

TEST_F(Transactions, FoldersReceiptsAndThePendingFileAreOwnerOnly) {
  auto id = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(id) << id.error();
  const std::string dir = data + "/local-first-archive-" + *id;
  // Folders need the execute bit to be entered, hence 0700 here against 0600 for the files below.
  // One `begin` leaves one rollback copy, so `at(0)` names it.
  for (const std::string& path : {dir, data + "/" + named("local-first-rollback-").at(0)}) {
    EXPECT_EQ(fs::lstat(path)->mode & 0777, 0700u) << path;
  }
  for (const std::string& path : {dir + "/show.json", dir + "/completed.json",
                                  data + "/" + named("local-first-rollback-").at(0) + "/GameLog.json",
                                  data + "/" + named("local-first-rollback-").at(0) + "/cloud-retry.recovery"}) {
    EXPECT_EQ(fs::lstat(path)->mode & 0777, 0600u) << path;
  }
}

// A pending intent that every check below is bent from: written by a begin stopped right after
// its durable point.
class PendingIntent : public Transactions {
 public:
  // Leaves the store as a crash just after the pending file would: the intent is durable and the
  // tables are still the old ones. The failpoint is armed inside the child, so it does not fire
  // when the parent later calls `resume`.
  void arrange(Operation op = Operation::archive, std::string target_id = "show-a") {
    const int status = corvanta::testing::run_in_child([&] {
      failpoint::arm("archive.pending_written");
      (void)begin(store, scopes, op, target_id);
    });
    // The exit code proves that the child died at the failpoint and did not run to its end. If an
    // ASSERT fails here, `arrange` returns early and `intent` keeps its default values.
    ASSERT_EQ(corvanta::testing::exit_code(status), failpoint::kDefaultExitCode);
    ASSERT_TRUE(present(pending()));
    EXPECT_EQ(fs::lstat(pending())->mode & 0777, 0600u);
    intent = *read_intent_file(pending());
  }
  void rewrite(const Intent& changed) { ASSERT_TRUE(write(pending(), changed)); }
  Intent intent;
};

TEST_F(PendingIntent, EveryMismatchWithTheSealRefusesBeforeAnyWrite) {
  arrange();
  const TableSet before = tables();
  struct Case {
    const char* name;
    std::function<void(Intent&)> bend;
    std::string error;
  };
  const std::string unsupported = "Unsupported archive transaction.";
  // Most cases change one member of a good intent. "Archive marked deleted" is a valid
  // combination, so it passes the version check, but version 3 makes the archive hash be taken in
  // its deleted form, which no longer equals the sealed `archive`.
  for (const Case& c : std::vector<Case>{
           {"version 4", [](Intent& i) { i.version = 4; }, unsupported},
           {"version 2 without recovery", [](Intent& i) { i.recovery.reset(); }, unsupported},
           {"version 1 with recovery", [](Intent& i) { i.version = 1; }, unsupported},
           {"version 3 restoring", [](Intent& i) { i.version = 3; i.restoring = true; }, unsupported},
           {"other layout", [](Intent& i) { i.layout = std::string(64, '0'); }, unsupported},
           {"restoring without lineage", [](Intent& i) { i.restoring = true; }, unsupported},
           {"rollback elsewhere", [](Intent& i) { i.rollback = "../" + i.rollback; },
            "Invalid rollback location."},
           {"rollback upper case",
            [](Intent& i) {
              // The prefix "local-first-rollback-" is 21 characters long, so only the UUID after
              // it is changed; adding 'A' - 'a', which is -32, turns 'c' (99) into 'C' (67). With
              // the prefix intact the location check passes and the id check has to refuse.
              for (std::size_t k = 21; k < i.rollback.size(); ++k)
                if (i.rollback[k] >= 'a' && i.rollback[k] <= 'f') i.rollback[k] += 'A' - 'a';
            },
            "Invalid transaction ID."},
           {"rollback without id", [](Intent& i) { i.rollback = "local-first-rollback-"; },
            "Invalid transaction ID."},
           {"archive id with a slash", [](Intent& i) { i.id = "../x"; }, "Invalid transaction ID."},
           {"retry state", [](Intent& i) { i.recovery = std::string(64, '1'); },
            "Retry state changed during archive recovery."},
           {"before", [](Intent& i) { i.before = std::string(64, '2'); },
            "Archive or recovery snapshot changed."},
           {"archive marked deleted", [](Intent& i) { i.version = 3; },
            "Archive or recovery snapshot changed."},
       }) {
    // Each case bends a copy of the untouched intent, so the changes do not pile up from one case
    // to the next.
    Intent bent = intent;
    c.bend(bent);
    rewrite(bent);
    EXPECT_EQ(error_of(resume(store, scopes)), c.error) << c.name;
    EXPECT_TRUE(present(pending())) << c.name;
    EXPECT_EQ(hash(tables()), hash(before)) << c.name;
  }
  // Restoring with a lineage version 1 intent would need a pre-journal store.
  Intent pre = intent;
  // Version 1 without `recovery` is a supported combination, so this intent gets past the version
  // check and is refused because the store already has a retry journal.
  pre.version = 1;
  pre.recovery.reset();
  rewrite(pre);
  EXPECT_EQ(error_of(resume(store, scopes)), "A pre-journal archive cannot adopt a newer retry journal.");
  // With the true intent back in place the transaction completes, which shows that the refusals
  // above left nothing behind that blocks it.
  rewrite(intent);
  EXPECT_EQ(error_of(resume(store, scopes)), "<success>");
  EXPECT_FALSE(present(pending()));
}

// An entity file of the rollback copy over the copy's bound is refused from its size, before a
// byte of it is read (the file is sparse: the test costs no disk), and nothing moves.
TEST_F(PendingIntent, ACopyEntityFileOverTheBoundIsRefusedBeforeItIsRead) {
  arrange();
  const TableSet before = tables();
  const std::string file = data + "/" + intent.rollback + "/GameLog.json";
  // Truncating to a larger size extends the file, and one byte over the limit is the smallest size
  // that must be refused.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(store_split_stage::kCopyEntityLimit) + 1), 0);
  EXPECT_EQ(error_of(resume(store, scopes)), "Cannot read " + file + ": File too large");
  EXPECT_TRUE(present(pending()));
  EXPECT_EQ(hash(tables()), hash(before));
}

TEST_F(PendingIntent, AnEditWhilePendingKeepsTheStoreClosedAndUnchanged) {
  arrange();
  // Committed straight to the store, so the tables now match neither `before` nor `after` of the
  // intent. Going on in either direction would overwrite this row.
  commit("Message", Json::array({Json{{"id", "edited"}, {"game_session_id", "show-b"}}}));
  const std::string edited = hash(tables());
  EXPECT_EQ(error_of(resume(store, scopes)), "Unexpected edit during archive recovery.");
  // The edit has to survive the refusal, and the pending file stays, so every later `catalogue` or
  // `begin` is turned away as well.
  EXPECT_EQ(hash(tables()), edited);
  EXPECT_TRUE(present(pending()));
  EXPECT_EQ(error_of(catalogue(store, scopes)), kPendingRecovery);
  EXPECT_EQ(error_of(begin(store, scopes, Operation::archive, "show-b")), kPendingRecovery);
}

TEST_F(PendingIntent, ARestoreChecksItsOriginalArchive) {
  auto archived = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(archived) << archived.error();
  // The archive above ran to its end; only the restore is parked, and its intent names that
  // archive in `restore_from`.
  arrange(Operation::restore, *archived);
  EXPECT_EQ(intent.restore_from, *archived);
  const std::string original = data + "/local-first-archive-" + *archived + "/completed.json";
  const Intent kept = *read_intent_file(original);
  Intent deleted = kept;
  // A restore depends on the receipt in the original folder. Marked version 3 it describes a
  // delete, so the parked restore must not go on.
  deleted.version = 3;
  ASSERT_TRUE(write(original, deleted));
  EXPECT_EQ(error_of(resume(store, scopes)), "Original archive changed during restore.");
  ASSERT_TRUE(write(original, kept));
  // Another restore's receipt already stands in the original's folder.
  Intent other = intent;
  // Differs from the parked intent in its id alone, which is enough to make it the receipt of
  // another restore.
  other.id = uuid::new_v4();
  ASSERT_TRUE(write(data + "/local-first-archive-" + *archived + "/restored.json", other));
  EXPECT_EQ(error_of(resume(store, scopes)),
            "This archive was already restored; select the newer archive instead.");
  // Has to go before the last `resume`, which would otherwise stop at this receipt again.
  ASSERT_TRUE(fs::unlink(data + "/local-first-archive-" + *archived + "/restored.json"));
  Intent lineage = intent;
  lineage.restore_from.reset();
  rewrite(lineage);
  EXPECT_EQ(error_of(resume(store, scopes)), "Unsupported archive transaction.");
  rewrite(intent);
  EXPECT_EQ(error_of(resume(store, scopes)), "<success>");
  EXPECT_EQ(tables().at("GameLog").size(), 3u);
}

TEST_F(Transactions, EntitiesAlreadyAtTheirTargetAreNotWrittenAgain) {
  const int status = corvanta::testing::run_in_child([&] {
    // Stops after the tables have reached their target but before the transaction is finished, so
    // `resume` still has receipts and the pending file to deal with.
    failpoint::arm("archive.applied");
    (void)begin(store, scopes, Operation::archive, "show-a");
  });
  ASSERT_EQ(corvanta::testing::exit_code(status), failpoint::kDefaultExitCode);
  ASSERT_TRUE(present(pending()));
  // No fault is set, so it merely records the calls made while `scoped` is in place.
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    EXPECT_EQ(error_of(resume(store, scopes)), "<success>");
  }
  // A new entity file is installed by a rename, so both ends of each rename are checked, along
  // with each unlink. A path below `local-first-v2` would mean that an entity was written a second
  // time.
  for (const fs::Call& call : recorder.calls_of({fs::Op::rename, fs::Op::rename_noreplace, fs::Op::unlink})) {
    EXPECT_EQ(call.path.find("/local-first-v2/"), std::string::npos) << call.path;
    EXPECT_EQ(call.path2.find("/local-first-v2/"), std::string::npos) << call.path2;
  }
  EXPECT_FALSE(present(pending()));
  EXPECT_EQ(tables().at("GameLog").size(), 2u);
}

TEST_F(Transactions, AFailedBeginLeavesNoIntentAndDoesNotHinderTheNext) {
  const std::string before = hash(tables());
  {
    fs::FaultFs faults;
    // The first rename that refuses to replace is the one that turns the staged folder into the
    // rollback copy, so a stage folder is left over and no copy exists. No intent has been written
    // by then, and the tables are unchanged.
    faults.fail_nth(fs::Op::rename_noreplace, 1, EIO);
    fs::ScopedFs scoped(faults);
    EXPECT_NE(error_of(begin(store, scopes, Operation::archive, "show-a")), "<success>");
  }
  EXPECT_FALSE(present(pending()));
  EXPECT_EQ(named("local-first-recovery-stage-").size(), 1u);
  EXPECT_TRUE(named("local-first-rollback-").empty());
  EXPECT_EQ(hash(tables()), before);
  // The leftover stage folder must not get in the way: the retry stages its own copy and ends with
  // one rollback folder.
  auto id = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(named("local-first-rollback-").size(), 1u);
}

TEST_F(PendingIntent, AGroupIntentIsReadAsAGroupWhateverBulkHolds) {
  // Written as raw text, since no intent type can produce it. The presence of `bulk` alone selects
  // the group reader, which then rejects the null by type; the plain reader would have named the
  // missing `id`, as it does below.
  ASSERT_TRUE(fs::atomic_replace(pending(), R"({"bulk":null})"));
  EXPECT_NE(error_of(resume(store, scopes)).find("invalid type"), std::string::npos);
  ASSERT_TRUE(fs::atomic_replace(pending(), R"({"version":2})"));
  EXPECT_EQ(error_of(resume(store, scopes)), "missing field `id`");
}

// A non-empty `group` selects `begin_group`, and `op` is then not used for the work itself.
struct CrashCase {
  const char* name;
  Operation op;
  std::vector<std::string> group;
};

// Each case's table runs in kParts parts side by side; the named failpoints go with part 0.
constexpr int kParts = 4;

class CrashTable : public Transactions, public ::testing::WithParamInterface<std::tuple<CrashCase, int>> {
 public:
  static const CrashCase& crash_case() { return std::get<0>(GetParam()); }
  static int part() { return std::get<1>(GetParam()); }
  // The library the crash starts from: an archive to restore, for the restore case.
  void prepare() {
    // Builds the same shows anew before each run, because the table sets of the first run are the
    // yardstick for all later ones. `work` must follow, as a restore uses the `restore_id` set
    // here.
    build({"show-a", "show-b", "show-c"});
    if (crash_case().op == Operation::restore) {
      auto id = begin(store, scopes, Operation::archive, "show-a");
      ASSERT_TRUE(id) << id.error();
      restore_id = *id;
    }
  }
  // Results are dropped because the call may be cut off midway; the state on disk is judged
  // afterwards instead.
  void work() {
    const CrashCase& c = crash_case();
    if (!c.group.empty()) {
      (void)begin_group(store, scopes, c.group);
    } else {
      (void)begin(store, scopes, c.op, c.op == Operation::restore ? restore_id : "show-a");
    }
  }
  std::string restore_id;
};

TEST_P(CrashTable, EveryFileOperationAndFailpointEndsWholeOrNotAtAll) {
  prepare();
  const TableSet before = tables();
  // One undisturbed run supplies `after`. Since `work` hides errors, the two ASSERTs below stand
  // in for its result: a begin that failed would leave the tables equal to `before`, and `settled`
  // could then tell nothing apart.
  work();
  ASSERT_FALSE(present(pending()));
  const TableSet after = tables();
  ASSERT_NE(hash(after), hash(before));

  // Each round prepares, runs the work in a process that stops at one file change, and then lets
  // `settled` resume and judge. The last argument takes this part's share of the stops.
  corvanta::testing::crash_at_every_change([&] { prepare(); }, [&] { work(); },
                                           [&](int) { settled(before, after); }, {part(), kParts});
  if (part() != 0) return;

  // Not every case passes every point; `archive.restored_written`, for one, belongs to a restore.
  // The exit status is therefore not checked: a child that never meets its point finishes the
  // work, and `settled` accepts `after`.
  for (const char* point : {"archive.show_written", "archive.pending_written",
                            "archive.entity_written", "archive.applied",
                            "archive.completed_written", "archive.restored_written",
                            "archive.pending_removed"}) {
    SCOPED_TRACE(point);
    prepare();
    const int status = corvanta::testing::run_in_child([&] {
      failpoint::arm(point);
      work();
    });
    settled(before, after);
    (void)status;
  }
}

// Four cases times four parts give sixteen tests, with names such as "group_part_3". The group
// names all three shows that `prepare` builds, out of order, so its `after` has no show left.
INSTANTIATE_TEST_SUITE_P(
    Shows, CrashTable,
    ::testing::Combine(::testing::Values(CrashCase{"archive", Operation::archive, {}},
                                         CrashCase{"delete", Operation::remove, {}},
                                         CrashCase{"restore", Operation::restore, {}},
                                         CrashCase{"group", Operation::archive, {"show-c", "show-a", "show-b"}}),
                       ::testing::Range(0, kParts)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_part_" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace corvanta::archive_transaction

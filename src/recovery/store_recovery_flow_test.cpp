// The recovery broker over a real library with an exported rollback copy: the begin, the adoption
// of its intent, the plan, the preparation and verification of the recovery profile with its
// phase table, and the promotion back to the partitioned layout; each refusal leaves the files as
// they were, and a preparation ended at any change of the disk resumes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_profile.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "recovery/store_recovery_broker.hpp"
#include "store/store_writer.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_recovery_broker {
namespace {

namespace fsys = std::filesystem;
using legacy_exit::LegacyExit;
using legacy_exit::Observation;
using store_split_stage::testing::error_of;
using store_split_stage::testing::put;
using store_split_stage::testing::slurp;
using store_split_stage::testing::Tree;
using store_writer::Store;

// A well-formed id and receipt that belong to no rollback in these tests. A selection built from
// them reads as valid, so a refusal is about whose selection it is and not about damage.
const std::string kOtherId = "0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90";
const std::string kOtherReceipt(64, 'c');

// A failed query counts as not retired, so an expectation that the writer is retired cannot pass
// on an error.
bool retired(Store& writer) { return writer.retired().value_or(false); }

// Tells a replaced file from one left alone even when the bytes are equal: a new file renamed over
// the old one brings another inode number. A path that cannot be read gives 0.
std::uint64_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so an owner-only
// folder compares equal to 0700. A missing path gives 0, which no expectation here accepts.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in the data folder that begin with `prefix`.
std::vector<std::string> entries_named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fsys::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to give the same result on
  // each run.
  std::ranges::sort(out);
  return out;
}

// A real library with an exported copy and a broker that holds the lock of the flat folder. A test
// calls begin() before it uses exit, observed or target; until then they are default values.
class Flow : public legacy_exit::testing::Rollback {
 protected:
  void SetUp() override {
    Rollback::SetUp();
    // The export comes first because the id is derived from the path of the copy it makes.
    copy_name = paths::file_name(export_copy()).value();
    id = id_of(data + "/" + copy_name);
    broker.emplace(new_broker());
  }
  Broker new_broker() {
    // The old broker holds the instance lock of the flat folder, so it has to go before the same
    // lock is tried again. With its fresh process id the new broker stands for the program after a
    // restart.
    broker.reset();
    return Broker{data, uuid::new_v4(), store_files::try_instance_lock(flat).value(), std::nullopt};
  }
  std::shared_ptr<Store> partitioned() { return Store::partitioned(store, store_split_scopes::scopes(), {}); }
  // Everything a recovery must never change: the library, its byte backup and the rollback copy.
  Tree untouchable() const {
    Tree out;
    for (auto& [path, content] : library({copy_name})) {
      // These are the recovery's own names, including files written beside the selection under its
      // prefix. The slash in "local-first/" matters: without it local-first-v2 would drop out of
      // the comparison as well.
      const bool recovery = path.starts_with("local-first-exit-") || path.starts_with("local-first-profile-") ||
                            path.starts_with(kSelectionFile) || path.starts_with("local-first/");
      if (!recovery) out[path] = content;
    }
    return out;
  }
  // Starts the rollback with a fresh partitioned writer and derives both browser states from the
  // result. A refused begin is recorded as a failure and leaves an empty exit, so the later checks
  // of the test fail too.
  LegacyExit begin() {
    auto writer = partitioned();
    auto begun = broker->begin(*writer, id, untouched());
    EXPECT_TRUE(begun) << begun.error();
    exit = begun.value_or(LegacyExit{});
    // The two sides of the hand-back: the observed browser still has the original pair and no
    // marker, while the target browser has the target pair and carries the receipt as its marker.
    observed = Observation{.marker = std::nullopt, .pair = exit.original};
    target = Observation{.marker = exit.receipt, .pair = exit.target};
    return exit;
  }
  // The outer value is the outcome of the read, the inner one the selection itself, so this is for
  // tests in which a selection must be on disk.
  Selection selection() const { return read(data).value().value(); }

  std::string copy_name, id;
  std::optional<Broker> broker;
  LegacyExit exit;
  Observation observed, target;
};

TEST_F(Flow, BeginWritesTheIntentThenThePreparingSelectionAndRetiresTheWriter) {
  const Tree before = untouchable();
  auto writer = partitioned();
  auto begun = broker->begin(*writer, id, untouched());
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->id, id);
  EXPECT_TRUE(retired(*writer));
  EXPECT_EQ(legacy_exit::pending(data).value().receipt, begun->receipt);
  const Selection s = selection();
  // The browser id is made fresh by the begin and cannot be predicted, so it is compared with
  // itself here and only its form is checked below. The process must be the broker's own, and no
  // profile folder is named yet.
  EXPECT_EQ(s, (Selection{1, id, begun->receipt, s.browser, std::nullopt, "preparing", broker->process}));
  EXPECT_TRUE(uuid(s.browser));
  EXPECT_EQ(broker->plan().value_or(LegacyExit{}), *begun);
  EXPECT_EQ(untouchable(), before);

  // One data folder carries one recovery, ever.
  const std::string bytes = slurp(data + "/" + std::string(kSelectionFile));
  // The second begin gets a new writer that is not retired, so the refusal comes from the
  // selection on disk and not from the state of the first writer.
  EXPECT_EQ(error_of(broker->begin(*partitioned(), id, untouched())), kAlreadySelected);
  EXPECT_EQ(slurp(data + "/" + std::string(kSelectionFile)), bytes);
}

TEST_F(Flow, BeginRefusalsChangeNothing) {
  // One refusal for each case. An empty id stands for the id of the real copy, and retires is the
  // state of the writer expected after the refusal.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Observation observed;
    bool flat_writer;
    std::string id;
    std::string error;
    bool retires;
  };
  const Observation marked{.marker = "m", .pair = {}};
  // The same bytes serve two cases. As they are, they read as a selection and the begin finds one
  // already there; with a single space added they count as damaged, because the file must match
  // its canonical form.
  const std::string valid = canonical_bytes(
      Selection{1, kOtherId, kOtherReceipt, kOtherId, std::nullopt, "preparing", kOtherId});
  const std::vector<Case> cases{
      {"a readback with a marker", [] {}, marked, false, "", std::string(legacy_exit::kWrongLibrary), false},
      {"the flat writer", [] {}, untouched(), true, "", std::string(legacy_exit::kWrongLibrary), false},
      {"a selection on disk", [&] { put(data + "/" + std::string(kSelectionFile), valid); }, untouched(), false, "",
       std::string(kAlreadySelected), false},
      {"a damaged selection", [&] { put(data + "/" + std::string(kSelectionFile), valid + " "); }, untouched(), false,
       "", std::string(kChanged), false},
      {"an intent already there", [&] { put(data + "/" + std::string(legacy_exit::kIntentFile), "{}"); }, untouched(),
       false, "", std::string(legacy_exit::kRollbackIncomplete), false},
      // The writer is retired before the begin step runs, and stays so when the step refuses.
      {"an id that names no copy", [] {}, untouched(), false, "../local-first-v2",
       std::string(legacy_exit::kInvalidExportId), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data folder, so what an earlier one planted is taken away first.
    // Removing a file that is not there is no error.
    std::filesystem::remove(data + "/" + std::string(kSelectionFile));
    std::filesystem::remove(data + "/" + std::string(legacy_exit::kIntentFile));
    c.arrange();
    // Taken after the arrangement so that the planted file is part of it. It covers the whole data
    // folder, which is stricter than untouchable(): not even a recovery file may appear or change.
    const Tree before = store_split_stage::testing::tree(data);
    auto writer = c.flat_writer ? Store::flat(flat) : partitioned();
    EXPECT_EQ(error_of(broker->begin(*writer, c.id.empty() ? id : c.id, c.observed)), c.error);
    EXPECT_EQ(retired(*writer), c.retires);
    EXPECT_EQ(store_split_stage::testing::tree(data), before);
  }
}

TEST_F(Flow, AnIntentWithoutASelectionIsAdoptedOnceAndOnlyForItsOwnRollback) {
  // The begin step alone, as a process stopped before the selection leaves it.
  const LegacyExit sealed = legacy_exit::begin_locked(flat, scopes, id, untouched(), data).value();
  // The intent alone is not enough for a plan: without a selection the broker refuses, although
  // the rollback on disk is complete.
  EXPECT_EQ(error_of(broker->plan()), kMissingRecoverySelection);
  // Only the receipt differs from the pending rollback. The refusal must come before the write, so
  // there is still no selection afterwards.
  LegacyExit other = sealed;
  other.receipt = kOtherReceipt;
  EXPECT_EQ(error_of(broker->adopt_pending(other)), kPlanChanged);
  EXPECT_FALSE(read(data).value());

  ASSERT_TRUE(broker->adopt_pending(sealed));
  const std::string file = data + "/" + std::string(kSelectionFile);
  const std::string bytes = slurp(file);
  // Equal bytes alone would not show a second write of the same content, so the inode is compared
  // as well.
  const std::uint64_t written = inode(file);
  ASSERT_TRUE(broker->adopt_pending(sealed));
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(inode(file), written) << "the second adoption wrote the selection again";
  EXPECT_EQ(broker->plan().value_or(LegacyExit{}), sealed);

  // A selection of another rollback is neither adopted nor planned.
  Selection foreign = selection();
  // The id still matches, so the receipt by itself is enough to make the selection foreign.
  foreign.receipt = kOtherReceipt;
  ASSERT_TRUE(save(data, foreign));
  EXPECT_EQ(error_of(broker->adopt_pending(sealed)), kAnotherSelected);
  EXPECT_EQ(error_of(broker->plan()), kSourceChanged);
  foreign = selection();
  foreign.id = kOtherId;
  // The selection just read still has the foreign receipt from the step before. The real one is
  // put back so that the id is the only difference.
  foreign.receipt = sealed.receipt;
  ASSERT_TRUE(save(data, foreign));
  EXPECT_EQ(error_of(broker->adopt_pending(sealed)), kAnotherSelected);
  EXPECT_EQ(error_of(broker->plan()), kSourceChanged);
}

TEST_F(Flow, PrepareBuildsTheProfileOnceAndVerifyWalksThePhaseTable) {
  begin();
  const Tree before = untouchable();
  // Before any preparation there is no published profile to check, and verify reports that instead
  // of building one.
  EXPECT_EQ(error_of(broker->verify(observed, target, false)), legacy_exit::kMissingProfileReceipt);
  ASSERT_EQ(broker->prepare(observed, target).value_or("<error>"), exit.receipt);
  Selection s = selection();
  ASSERT_TRUE(s.folder);
  EXPECT_EQ(s.phase, "preparing");
  // The broker keeps the lock of the profile's store after the preparation, so no second instance
  // can open it meanwhile.
  EXPECT_TRUE(broker->profile_lock);
  const std::string profile = data + "/" + *s.folder;
  EXPECT_EQ(legacy_exit::verify_profile_locked(flat, scopes, observed, target, false).value_or(""), profile);
  // The exit copy and the profile are owner-only; no stage is left by a preparation that passed.
  EXPECT_EQ(mode_of(legacy_exit::candidate(data, exit)), 0700u);
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(mode_of(profile + "/local-first"), 0700u);
  EXPECT_TRUE(entries_named(data, legacy_exit::kExitStagePrefix).empty());
  EXPECT_EQ(untouchable(), before);

  // Run again, the preparation finds everything in place and writes nothing new.
  const Tree prepared = store_split_stage::testing::tree(data);
  ASSERT_EQ(broker->prepare(observed, target).value_or("<error>"), exit.receipt);
  EXPECT_EQ(store_split_stage::testing::tree(data), prepared);

  // The target browser once its marker is gone: the same pair, with no receipt. It goes together
  // with the cleared flag of verify.
  Observation cleared = target;
  cleared.marker.reset();
  const std::string first = broker->process;
  struct Step {
    std::string name;
    bool restart;
    bool cleared;
    std::string phase;
    std::string prepared_process;  // "first" or "second"
  };
  // An uncleared check leaves the phase alone. The first cleared one turns "preparing" into
  // "prepared" and records the process; repeated by that process it changes nothing. After the
  // restart an uncleared check still changes nothing, and a cleared one reaches "flat" because the
  // process now differs from the recorded one.
  const std::vector<Step> steps{
      {"uncleared, preparing", false, false, "preparing", "first"},
      {"cleared, preparing", false, true, "prepared", "first"},
      {"cleared again by the process that prepared", false, true, "prepared", "first"},
      {"uncleared after a restart", true, false, "prepared", "first"},
      {"cleared after a restart", false, true, "flat", "first"},
  };
  // No step expects this id in the selection: the process that prepared stays recorded, even when
  // the restarted one moves the phase to "flat".
  std::string second;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.restart) {
      // The new broker stays for the steps that follow, so the last step also runs after the
      // restart without asking for one itself.
      broker.emplace(new_broker());
      second = broker->process;
    }
    // The observation and the flag are chosen together, since a cleared check has to see a target
    // without its marker.
    EXPECT_EQ(broker->verify(observed, step.cleared ? cleared : target, step.cleared).value_or("<error>"),
              exit.receipt);
    s = selection();
    EXPECT_EQ(s.phase, step.phase);
    EXPECT_EQ(s.prepared_process, step.prepared_process == "first" ? first : second);
  }
  // In the "flat" phase both ways back are closed, and the active root is now the profile folder.
  EXPECT_EQ(error_of(broker->verify(observed, cleared, true)), kVerificationClosed);
  EXPECT_EQ(error_of(broker->prepare(observed, target)), kPreparationFinished);
  EXPECT_EQ(broker->active_root().value().value_or(""), profile);
  EXPECT_EQ(untouchable(), before);
}

TEST_F(Flow, PreparationAndVerificationRefusals) {
  begin();
  const Tree before = store_split_stage::testing::tree(data);
  struct Case {
    std::string name;
    Observation observed, target;
    std::string error;
  };
  // The target is checked against the exit before the first folder is made, so the whole tree must
  // be unchanged after each of these.
  const std::vector<Case> refused_early{
      {"target without its marker", observed, {.marker = std::nullopt, .pair = exit.target},
       std::string(legacy_exit::kTargetMismatch)},
      {"target with an empty marker", observed, {.marker = "", .pair = exit.target},
       std::string(legacy_exit::kTargetMismatch)},
      {"target pair of the original", observed, {.marker = exit.receipt, .pair = exit.original},
       std::string(legacy_exit::kTargetMismatch)},
  };
  for (const Case& c : refused_early) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(broker->prepare(c.observed, c.target)), c.error);
    EXPECT_EQ(store_split_stage::testing::tree(data), before) << "a folder was made before the check";
  }
  // A wrong observed side is noticed later than a wrong target: the exit copy is built first and
  // the pair checked after it. The tree is therefore not compared here, and the preparation below
  // verifies that copy instead of building it.
  EXPECT_EQ(error_of(broker->prepare({.marker = "x", .pair = exit.original}, target)),
            legacy_exit::kProfilesChanged);

  ASSERT_TRUE(broker->prepare(observed, target));
  Selection s = selection();
  // verify does not fill in a missing folder name, although the profile on disk is good. Doing so
  // is left to prepare.
  Selection folderless = s;
  folderless.folder.reset();
  ASSERT_TRUE(save(data, folderless));
  EXPECT_EQ(error_of(broker->verify(observed, target, false)), kWrongProfile);
  // A selection that names another profile folder is not rewritten.
  Selection elsewhere = s;
  // The ready file still leads to the real profile, whose name differs from this one. prepare
  // stops before it saves, so the selection keeps the name it was given.
  elsewhere.folder = std::string(kProfilePrefix) + kOtherId;
  ASSERT_TRUE(save(data, elsewhere));
  EXPECT_EQ(error_of(broker->prepare(observed, target)), kSelectionChanged);
  EXPECT_EQ(selection(), elsewhere);
  EXPECT_EQ(error_of(broker->verify(observed, target, false)), kWrongProfile);
  // With no selection both calls end at their first read, whatever the profile folders hold.
  std::filesystem::remove(data + "/" + std::string(kSelectionFile));
  EXPECT_EQ(error_of(broker->prepare(observed, target)), kMissingSelection);
  EXPECT_EQ(error_of(broker->verify(observed, target, false)), kMissingSelection);
}

// A file system on which an exit copy appears at the last moment, as another program writing the
// same data folder would make it.
class CopyAppears : public fs::FaultFs {
 public:
  Status rename_noreplace(const std::string& from, const std::string& to) override {
    // Runs after the preparation has looked for the copy and read the receipt again, so only the
    // rename that refuses to replace can notice the folder. It is made through the real file
    // system, outside this wrapper, and other renames pass unchanged.
    if (to.find(legacy_exit::kExitCopyPrefix) != std::string::npos) (void)fs::RealFs().mkdir(to, 0700);
    return fs::FaultFs::rename_noreplace(from, to);
  }
};

TEST_F(Flow, AnExitCopyThatAppearsDuringPreparationIsNeverReplaced) {
  begin();
  CopyAppears appearing;
  {
    // The wrapper is in force for this block only, so the checks after it look at the disk without
    // it.
    fs::ScopedFs scoped(appearing);
    EXPECT_EQ(error_of(broker->prepare(observed, target)), kChangedDuringPreparation);
  }
  // The folder that appeared is left as it was, and the verified stage stays beside it.
  EXPECT_TRUE(fsys::is_empty(legacy_exit::candidate(data, exit)));
  EXPECT_EQ(entries_named(data, legacy_exit::kExitStagePrefix).size(), 1u);
  // The work ended before the profile was begun, so no profile folder exists and the selection
  // names none.
  EXPECT_TRUE(entries_named(data, legacy_exit::kProfilePrefix).empty());
  EXPECT_FALSE(selection().folder);
}

// The crash table runs in parts side by side.
class PreparationCrash : public Flow, public ::testing::WithParamInterface<int> {};
// Used for both the range of indexes and the count given to the crash helper. The two must agree,
// or some changes would be left out.
constexpr int kCrashParts = 4;

TEST_P(PreparationCrash, EndedAtEveryChangeItResumesAndPublishesAVerifiedProfile) {
  begin();
  const Tree before = untouchable();
  const std::string selection_file = data + "/" + std::string(kSelectionFile);
  // The selection as the begin left it, with no folder named. Each round of the crash table starts
  // from these bytes.
  const std::string preparing = slurp(selection_file);
  // Takes the data folder back to the state just after the begin. The names are listed one by one
  // so that the intent, which the preparation reads again, stays in place.
  const auto restore = [&] {
    for (const auto& entry : fsys::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("local-first-exit-stage-") || name.starts_with("local-first-exit-copy-") ||
          name.starts_with("local-first-exit-ready-") || name.starts_with("local-first-profile-") ||
          (name.starts_with(kSelectionFile) && name != kSelectionFile))
        fsys::remove_all(entry.path());
    }
    put(selection_file, preparing);
    // prepare takes the profile lock only when it holds none, so a lock kept from the last round
    // would belong to a folder that has just been removed.
    broker->profile_lock.reset();
  };
  // The result is dropped because a run that is cut short has none worth checking. The check after
  // it judges the disk and a second preparation.
  const auto work = [&] { (void)broker->prepare(observed, target); };
  corvanta::testing::crash_at_every_change(
      restore, work,
      [&](int) {
        EXPECT_EQ(untouchable(), before);
        // The resumed run must succeed from whatever state the cut left: a half-filled stage, an
        // exit copy without a profile, or a published profile that the selection does not name
        // yet.
        auto resumed = broker->prepare(observed, target);
        ASSERT_TRUE(resumed) << resumed.error();
        const Selection s = selection();
        ASSERT_TRUE(s.folder);
        EXPECT_EQ(s.phase, "preparing");
        EXPECT_EQ(legacy_exit::verify_profile_locked(flat, scopes, observed, target, false).value_or(""),
                  data + "/" + *s.folder);
        EXPECT_EQ(untouchable(), before);
      },
      {.index = GetParam(), .count = kCrashParts});
}

// The end of the range is not included, so with four parts the indexes are 0 to 3.
INSTANTIATE_TEST_SUITE_P(Parts, PreparationCrash, ::testing::Range(0, kCrashParts));

// Builds by hand the little that promotion looks at: a profile folder with its binding and a
// selection in the "flat" phase. No library, intent or preparation is needed, which keeps each
// case small.
class Promote : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::make_dirs(profile + "/local-first"));
    put(profile + "/binding.json",
        R"({"version":1,"receipt":")" + kOtherReceipt + R"(","folder":")" + kOtherId + R"("})");
    ASSERT_TRUE(fs::make_dirs(root + "/local-first"));
    // The folder name is the profile prefix with the same id as in the binding, and the receipts
    // agree, so the selection and the profile belong together.
    flat_selection = Selection{1, kOtherId, kOtherReceipt, kOtherId, std::string(kProfilePrefix) + kOtherId, "flat",
                               kOtherId};
    ASSERT_TRUE(save(root, flat_selection));
  }
  Broker broker() {
    return Broker{root, uuid::new_v4(), store_files::try_instance_lock(root + "/local-first").value(), std::nullopt};
  }
  // A browser with nothing left to send: no marker and an empty queue. Only the identity map
  // varies between the cases that use it.
  static Observation synced(std::optional<std::string> map) {
    return Observation{.marker = std::nullopt, .pair = {.queue = "[]", .map = std::move(map)}};
  }

  // Members are initialised in the order of their declaration, so the folder has to stand before
  // the paths that are built from it.
  corvanta::testing::TempDir dir{"promote"};
  std::string root = dir.path();
  std::string profile = root + "/" + std::string(kProfilePrefix) + kOtherId;
  Selection flat_selection;
};

TEST_F(Promote, TheMapRulesAndTheLibraryCheck) {
  struct Case {
    std::string name;
    Observation observed;
    std::string error;  // empty: promoted
  };
  const std::vector<Case> cases{
      {"nothing mapped", synced("{}"), ""},
      {"an empty bucket", synced(R"({"Team":{}})"), ""},
      {"confirmed ids", synced(R"({"Team":{"local:1":"c-1"},"Round":{"a":"lan"}})"), ""},
      {"an id that begins with local but not local:", synced(R"({"Team":{"a":"localhost-1"}})"), ""},
      {"a leading space", synced(R"({"Team":{"a":" c-1"}})"), std::string(kUnconfirmedIdentity)},
      {"a trailing line break", synced(R"({"Team":{"a":"c-1\n"}})"), std::string(kUnconfirmedIdentity)},
      {"an empty id", synced(R"({"Team":{"a":""}})"), std::string(kUnconfirmedIdentity)},
      {"a local stand-in", synced(R"({"Team":{"a":"local:1"}})"), std::string(kUnconfirmedIdentity)},
      {"a Local Wi-Fi stand-in", synced(R"({"Team":{"a":"lan:1"}})"), std::string(kUnconfirmedIdentity)},
      {"one bad id among good ones", synced(R"({"A":{"a":"c"},"B":{"b":"c","c":"lan:"}})"),
       std::string(kUnconfirmedIdentity)},
      {"no map", synced(std::nullopt), std::string(kMissingIdentityMap)},
      {"a map that is no JSON", synced("{"), std::string(kInvalidIdentityMap)},
      {"a map that is a list", synced("[]"), std::string(kInvalidIdentityMap)},
      {"a bucket that is a list", synced(R"({"Team":[]})"), std::string(kInvalidIdentityMap)},
      {"an id that is a number", synced(R"({"Team":{"a":1}})"), std::string(kInvalidIdentityMap)},
      {"a number after a bad id", synced(R"({"A":{"a":"lan:1"},"B":{"b":2}})"), std::string(kInvalidIdentityMap)},
      {"a marker", {.marker = "m", .pair = {.queue = "[]", .map = "{}"}}, std::string(kFinishSyncing)},
      {"unsent changes", {.marker = std::nullopt, .pair = {.queue = "[1]", .map = "{}"}}, std::string(kFinishSyncing)},
      {"a queue with white space", {.marker = std::nullopt, .pair = {.queue = "[ ]", .map = "{}"}},
       std::string(kFinishSyncing)},
      {"no queue", {.marker = std::nullopt, .pair = {.queue = std::nullopt, .map = "{}"}}, std::string(kFinishSyncing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds leaves the phase at "split", so each one starts again from "flat". The
    // broker of the round before is gone by then and its lock is free.
    ASSERT_TRUE(save(root, flat_selection));
    Broker b = broker();
    auto writer = Store::flat(profile + "/local-first");
    EXPECT_EQ(error_of(b.promote(*writer, c.observed)), c.error.empty() ? "<success>" : c.error);
    EXPECT_EQ(read(root).value().value().phase, c.error.empty() ? "split" : "flat");
    // A refusal must leave the writer usable, since the recovery library stays open on it.
    EXPECT_EQ(retired(*writer), c.error.empty());
  }
}

TEST_F(Promote, OnlyTheFlatPhaseOnItsOwnProfileStoreIsPromoted) {
  Broker b = broker();
  // Also a flat store, but the one in the data folder and not the one in the selected profile, so
  // promoting it would retire the wrong library.
  auto other = Store::flat(root + "/local-first");
  EXPECT_EQ(error_of(b.promote(*other, synced("{}"))), kOpenRecoveryLibrary);
  EXPECT_FALSE(retired(*other));
  auto writer = Store::flat(profile + "/local-first");
  ASSERT_TRUE(b.promote(*writer, synced("{}")));
  // The store is the right one this time. It is the phase, now "split", that refuses the second
  // promotion.
  EXPECT_EQ(error_of(b.promote(*Store::flat(profile + "/local-first"), synced("{}"))), kOpenRecoveryLibrary);
  // A selection edited back to "flat" after the profile was migrated is refused.
  ASSERT_TRUE(fs::make_dirs(profile + "/local-first-v2"));
  ASSERT_TRUE(save(root, flat_selection));
  EXPECT_EQ(error_of(b.promote(*Store::flat(profile + "/local-first"), synced("{}"))), kOptimizedExists);
  std::filesystem::remove(root + "/" + std::string(kSelectionFile));
  EXPECT_EQ(error_of(b.promote(*Store::flat(profile + "/local-first"), synced("{}"))), kNoneSelected);
}

}  // namespace
}  // namespace corvanta::store_recovery_broker

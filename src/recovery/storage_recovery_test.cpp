/*
 * Runs the start-up recovery against real folders, locks and symbolic links, and compares the
 * resulting data folder, window builders and error texts. A test lays out the disk first, then
 * creates an application handle and calls `ensure` or `data_dir`, because the selection is read
 * once and its answer is kept. Each handle gets its own `State`, so two handles in one test behave
 * like two copies of the program competing for the same locks. The table-driven tests rebuild the
 * whole fixture per case, so no lock or file carries over. The version test at the end needs no
 * fixture and checks the parsing rule alone.
 */
#include "recovery/storage_recovery.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"
#include "recovery/stage_test_fixture.hpp"
#include "recovery/store_split_stage.hpp"
#include "recovery/system_version.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::storage_recovery {
namespace {

using store_split_stage::testing::error_of;
using store_split_stage::testing::present;
using store_split_stage::testing::put;
using store_split_stage::testing::slurp;
using store_split_stage::testing::tree;
using store_recovery_broker::Selection;

const std::string kBrowser = "5b1e9c20-3f4d-4e8a-b6c7-1a2b3c4d5e6f";
const std::string kProfileUuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
// The selection names the profile by this full folder name, while the profile's binding.json holds
// only the bare uuid.
const std::string kFolder = "local-first-profile-" + kProfileUuid;
// The selection and the profile's binding must carry the same receipt, so both are written from
// this one constant.
const std::string kReceipt(64, 'c');

// A selection of `phase` in `data`, with the profile (its flat store and binding) it names.
void put_selection(const std::string& data, const std::string& phase, bool with_folder = true) {
  // Without a profile the selection's folder stays empty, so `start` has no profile lock to take.
  if (with_folder) {
    ASSERT_TRUE(fs::make_dirs(data + "/" + kFolder + "/local-first"));
    put(data + "/" + kFolder + "/binding.json",
        "{\"version\":1,\"receipt\":\"" + kReceipt + "\",\"folder\":\"" + kProfileUuid + "\"}");
  }
  // Needed for the case without a profile, where nothing has created the data folder yet;
  // otherwise the folder already exists and this changes nothing.
  ASSERT_TRUE(fs::make_dirs(data));
  const Selection selection{1,
                            "0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90",
                            kReceipt,
                            kBrowser,
                            with_folder ? std::optional(kFolder) : std::nullopt,
                            phase,
                            "9a8b7c6d-5e4f-4321-8fed-cba987654321"};
  // Written through the broker's own `save`, so the file has the exact form that `read` accepts;
  // the damage cases below start from this form and alter it.
  ASSERT_TRUE(store_recovery_broker::save(data, selection));
}

shell::WindowBuilder viewer_builder() {
  shell::WindowConfig config;
  config.label = "viewer-1";
  config.url = "index.html#/viewer";
  return shell::WindowBuilder::from(std::move(config));
}

// A temporary home with the data folder inside it, a headless shell and an application handle
// with the storage-recovery state registered, as run() does.
class RecoveryTest : public ::testing::Test {
 protected:
  // Also called by hand from the table-driven tests, so it has to build everything from scratch
  // and rely on nothing left in the members.
  void SetUp() override {
    dir_.emplace("recovery");
    home = dir_->path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ASSERT_EQ(::pipe(fds), 0);
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
  }
  // The order matters: the handles refer to the shell and own the state that holds the locks, the
  // shell uses the pipe ends, and the locked files live in the temporary folder. Each is released
  // before what it depends on.
  void TearDown() override {
    apps.clear();
    shell.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    dir_.reset();
  }

  // The handles are held by pointer, so a returned reference stays valid when a later call grows
  // the vector. The fresh `State` means that nothing answered for one handle is remembered for
  // another.
  AppHandle& make_app(const std::string& identifier) {
    apps.push_back(std::make_unique<AppHandle>(*shell, AppIdentity{identifier, "Corvanta", "0.2.496"}));
    apps.back()->manage(std::make_shared<State>());
    return *apps.back();
  }
  // Mirrors the platform's rule for the XDG_DATA_HOME set in `SetUp`: the identifier is the folder
  // name directly below it.
  std::string app_data(const std::string& identifier) const { return home + "/data/" + identifier; }

  // Optional so that it can be dropped and built again within one test.
  std::optional<corvanta::testing::TempDir> dir_;
  std::string home;
  int fds[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell;
  std::vector<std::unique_ptr<AppHandle>> apps;
};

TEST_F(RecoveryTest, ProductionClaimsTheFlatStoreOnceAndNamesTheDataFolder) {
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  const std::string data = app_data(std::string(kProductionIdentifier));

  // Concurrent first callers all get the one outcome.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no element moves
  // while a thread holds a reference to it.
  std::vector<Result<std::string>> answers(4);
  for (auto& answer : answers) threads.emplace_back([&] { answer = data_dir(app); });
  for (auto& t : threads) t.join();
  // A failed call shows up as "<error>", which can never equal the path, so the comparison is safe
  // without checking the result first.
  for (const auto& answer : answers) EXPECT_EQ(answer.value_or("<error>"), data);

  EXPECT_TRUE(ensure(app));
  EXPECT_TRUE(present(data + "/local-first/.corvanta-instance.lock"));
  EXPECT_EQ(fs::lstat(data + "/local-first")->mode, 0700u);
  EXPECT_FALSE(initial(app));
  EXPECT_FALSE(pending(app));
  EXPECT_FALSE(flat(app));

  // The lock is held for the life of the process: a second claim on the same folder fails, and
  // keeps failing with the same message.
  AppHandle& second = make_app(std::string(kProductionIdentifier));
  const std::string held = "Another Corvanta instance owns this local data. Close it before reopening.";
  // The second handle fails at the instance lock. The failure is stored in its `ensured` cell, and
  // `data_dir` passes the same one on, so retrying does not reach the lock again.
  EXPECT_EQ(error_of(ensure(second)), held);
  EXPECT_EQ(error_of(data_dir(second)), held);
  EXPECT_EQ(error_of(ensure(second)), held);
}

TEST_F(RecoveryTest, OtherIdentifiersUseThePlainFolderAndTakeNoLock) {
  const std::string id = "com.corvanta.desktop.sample-a";
  AppHandle& app = make_app(id);
  EXPECT_EQ(data_dir(app).value_or("<error>"), app_data(id));
  // For this identifier `data_dir` returns before `ensure`, so the folder that start-up would
  // create is absent.
  EXPECT_FALSE(present(app_data(id) + "/local-first"));
  EXPECT_FALSE(initial(app));
  EXPECT_FALSE(pending(app));
  EXPECT_FALSE(flat(app));
}

TEST_F(RecoveryTest, ALinkedStoreFolderIsRefused) {
  const std::string data = app_data(std::string(kProductionIdentifier));
  ASSERT_TRUE(fs::make_dirs(home + "/elsewhere"));
  ASSERT_TRUE(fs::make_dirs(data));
  ASSERT_EQ(::symlink((home + "/elsewhere").c_str(), (data + "/local-first").c_str()), 0);
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  EXPECT_EQ(error_of(ensure(app)), "Unexpected recovery path. Keep both copies.");
  EXPECT_EQ(error_of(data_dir(app)), "Unexpected recovery path. Keep both copies.");
  // The link check comes before the lock is taken, so no lock file is created through the link in
  // the folder it points to.
  EXPECT_FALSE(present(home + "/elsewhere/.corvanta-instance.lock"));
}

TEST_F(RecoveryTest, AFreshProductionFolderOpensAsAPartitionedStore) {
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  auto data = data_dir(app);
  ASSERT_TRUE(data) << data.error();
  // `data_dir` has already run `ensure`, so the flat store's lock is held by this handle when the
  // activation begins.
  auto root = store_split_stage::activate_locked(*data + "/local-first", store_split_scopes::scopes());
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, *data + "/local-first-v2");
  auto layout = store_split_stage::active_marker(*root);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(layout->initial_entities.empty());
  EXPECT_TRUE(present(*data + "/" + layout->backup_folder));
  // The marker beside the partitioned store and the id inside it must hold the same bytes, which
  // ties the folder to its installation.
  EXPECT_EQ(slurp(*data + "/local-first-v2.installed"), slurp(*root + "/.installation-id"));
  EXPECT_TRUE(store_split_stage::validate_active_entities(*root, store_split_scopes::scopes()));
  // The lock file stayed in the flat store and was not copied.
  EXPECT_TRUE(present(*data + "/local-first/.corvanta-instance.lock"));
  EXPECT_FALSE(present(*data + "/" + layout->backup_folder + "/.corvanta-instance.lock"));
}


// One row of the phase table. `pending` and `flat` are both false for "split", the phase that is
// finished but not flat.
struct PhaseCase {
  std::string phase;
  bool folder;
  bool pending, flat;
  std::string data_error;  // empty: the data folder is the profile
  std::string window_error;  // empty: the window gets the script and the data store
};

TEST_F(RecoveryTest, TheSelectionReadAtStartDecidesTheDataFolderAndTheWindows) {
  const std::string verify = "Recovery needs verification before opening Producer.";
  const std::string finish = "Finish recovery before opening other windows.";
  const std::vector<PhaseCase> cases{
      {"preparing", false, true, false, verify, finish},
      {"preparing", true, true, false, verify, finish},
      {"prepared", true, true, false, verify, finish},
      {"flat", true, false, true, "", ""},
      {"split", true, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + (c.folder ? " with a profile" : ""));
    // Drops the previous row's handle and its locks, then starts in a new home. The framework's
    // own `SetUp` and final `TearDown` still pair up around the loop.
    TearDown();
    SetUp();
    const std::string data = app_data(std::string(kProductionIdentifier));
    // Has to be on disk before `ensure`, which is the only point where the selection is read.
    put_selection(data, c.phase, c.folder);
    AppHandle& app = make_app(std::string(kProductionIdentifier));
    // Start-up succeeds even while the recovery is pending. The refusal comes later, from
    // `data_dir` and `configure`, so the selection stays available to `initial` and `pending`.
    ASSERT_TRUE(ensure(app)) << ensure(app).error();
    ASSERT_TRUE(initial(app));
    EXPECT_EQ(initial(app)->phase, c.phase);
    EXPECT_EQ(pending(app), c.pending);
    EXPECT_EQ(flat(app), c.flat);
    if (c.data_error.empty()) {
      EXPECT_EQ(data_dir(app).value_or("<error>"), data + "/" + kFolder);
    } else {
      EXPECT_EQ(error_of(data_dir(app)), c.data_error);
    }
    auto built = configure(app, viewer_builder());
    if (c.window_error.empty()) {
      ASSERT_TRUE(built) << built.error();
      // For the "flat" row the one script is window.__KVX_STORAGE_RECOVERY_MODE__="flat"; with the
      // quotes coming from the JSON encoding of the phase.
      EXPECT_EQ(built->init_scripts, std::vector<std::string>{"window.__KVX_STORAGE_RECOVERY_MODE__=\"" + c.phase + "\";"});
      EXPECT_EQ(built->data_store.value_or("<none>"), kBrowser);
      auto panel = window(app, "index.html#/karaoke");
      ASSERT_TRUE(panel) << panel.error();
      EXPECT_EQ(panel->config.label, "karafun-remote");
      // The panel is built through `configure` too, so it shares the viewer's data store instead
      // of opening one of its own.
      EXPECT_EQ(panel->data_store.value_or("<none>"), kBrowser);
    } else {
      EXPECT_EQ(error_of(built), c.window_error);
      EXPECT_EQ(error_of(window(app, "index.html#/karaoke")), c.window_error);
    }
    // A profile named at start is this process's: a second copy cannot take its store.
    if (c.folder) {
      EXPECT_EQ(error_of(store_files::try_instance_lock(data + "/" + kFolder + "/local-first")),
                "Another Corvanta instance owns this local data. Close it before reopening.");
    }
  }
}

TEST_F(RecoveryTest, TheAnswersStayAsTheyWereAtStartWhenTheFileMovesOn) {
  const std::string data = app_data(std::string(kProductionIdentifier));
  put_selection(data, "preparing");
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  EXPECT_EQ(error_of(data_dir(app)), "Recovery needs verification before opening Producer.");
  // The new phase would be accepted by a fresh start, yet this handle keeps its first answer
  // because the selection and the data folder are already fixed in their cells.
  put_selection(data, "flat");
  EXPECT_EQ(error_of(data_dir(app)), "Recovery needs verification before opening Producer.");
  EXPECT_EQ(initial(app)->phase, "preparing");
  EXPECT_TRUE(pending(app));
}

TEST_F(RecoveryTest, WithoutASelectionWindowsAreBuiltAsConfigured) {
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  ASSERT_TRUE(ensure(app));
  auto built = configure(app, viewer_builder());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->init_scripts.empty());
  EXPECT_FALSE(built->data_store);

  // Another identifier reads no selection at all, even with one on disk.
  const std::string id = "com.corvanta.desktop.sample-a";
  put_selection(app_data(id), "preparing");
  AppHandle& other = make_app(id);
  EXPECT_EQ(data_dir(other).value_or("<error>"), app_data(id));
  // `ensure` never ran for this handle, so its selection cell is unset and `initial` reports none,
  // which lets `configure` return the builder unchanged.
  EXPECT_FALSE(initial(other));
  auto passed = configure(other, viewer_builder());
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_TRUE(passed->init_scripts.empty());
  EXPECT_FALSE(passed->data_store);
}

TEST_F(RecoveryTest, AFlatSelectionWhoseProfileWasPromotedIsRefused) {
  const std::string data = app_data(std::string(kProductionIdentifier));
  put_selection(data, "flat");
  ASSERT_TRUE(fs::make_dirs(data + "/" + kFolder + "/local-first-v2"));
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  EXPECT_EQ(error_of(data_dir(app)), "Optimized recovery data already exists. Refusing an older flat selection.");
}

// `damage` receives the data folder after the flat store and its lock file exist, and spoils one
// thing before the start; `error` is the message expected from both `ensure` and `data_dir`.
struct StartCase {
  std::string name;
  std::function<void(const std::string& data)> damage;
  std::string error;
};

TEST_F(RecoveryTest, ADamagedStartEndsWithItsMessageAndWritesNothing) {
  // An intent is adopted only from the library it was begun on; here there is none.
  const std::string rollback = "Missing or redirected recovery input.";
  const std::vector<StartCase> cases{
      {"non-canonical selection",
       [](const std::string& data) {
         put_selection(data, "flat");
         // One trailing newline leaves the JSON meaning the same, but the file is no longer byte
         // for byte what `save` writes, and that is enough to refuse it.
         put(data + "/local-first-recovery-selection.json",
             slurp(data + "/local-first-recovery-selection.json") + "\n");
       },
       "Changed recovery selection."},
      {"unreadable selection",
       [](const std::string& data) { put(data + "/local-first-recovery-selection.json", "{\"version\":1"); },
       "Unreadable recovery selection."},
      {"profile binding of another rollback",
       [](const std::string& data) {
         put_selection(data, "prepared");
         // The receipt is 64 times 'd' here and 64 times 'c' in the selection; the folder uuid
         // still matches, so the receipt alone decides.
         put(data + "/" + kFolder + "/binding.json",
             "{\"version\":1,\"receipt\":\"" + std::string(64, 'd') + "\",\"folder\":\"" + kProfileUuid + "\"}");
       },
       "Recovery profile binding differs."},
      {"rollback intent without a selection",
       [](const std::string& data) { put(data + "/local-first-exit-pending.json", "{}"); }, rollback},
      {"rollback intent folder without a selection",
       [](const std::string& data) { ASSERT_TRUE(fs::make_dirs(data + "/local-first-exit-pending.json")); }, rollback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string data = app_data(std::string(kProductionIdentifier));
    ASSERT_TRUE(fs::make_dirs(data + "/local-first"));
    {
      // Creates the lock file ahead of the snapshot and releases the lock at the end of the block.
      // Otherwise the start would add that file itself and the trees would differ even though the
      // failure wrote nothing.
      auto lock = store_files::try_instance_lock(data + "/local-first");
      ASSERT_TRUE(lock);
    }
    c.damage(data);
    const auto before = tree(home);
    AppHandle& app = make_app(std::string(kProductionIdentifier));
    EXPECT_EQ(error_of(ensure(app)), c.error);
    EXPECT_EQ(error_of(data_dir(app)), c.error);
    // `start` records the selection only after its other checks have passed, so a failed start
    // leaves the cell unset.
    EXPECT_FALSE(initial(app));
    EXPECT_EQ(tree(home), before);
    // Nothing is held: the failed start released its locks.
    EXPECT_TRUE(store_files::try_instance_lock(data + "/local-first"));
  }
}

struct VersionCase {
  int exit_status;
  std::string output;
  bool supported;
};

// The major version is the text before the first dot, with blanks around it ignored: " 14 .2"
// gives 14, while "1 4" is no number. One plus sign and leading zeros are accepted, so "0014"
// passes and "013" fails as 13. The largest accepted value is 4294967295; one more overflows and
// counts as unsupported. A nonzero exit status refuses even a good version.
TEST(SystemVersion, TheMajorVersionMustBeAtLeastFourteen) {
  const std::vector<VersionCase> cases{
      {0, "13.6.1\n", false}, {0, "14.0\n", true},  {0, "26.1", true},      {0, "14", true},
      {0, "+14", true},        {0, " 14 .2", true},   {0, "\t15\n", true},    {1, "14.0\n", false},
      {-1, "26.1", false},     {0, "", false},        {0, ".14", false},      {0, "-14", false},
      {0, "++14", false},      {0, "14a.0", false},   {0, "1 4", false},      {0, "4294967295", true},
      {0, "4294967296", false}, {0, "99999999999999999999", false}, {0, "013", false}, {0, "0014", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(system_version::supported({c.exit_status, c.output}), c.supported)
        << c.exit_status << " " << c.output;
}

TEST_F(RecoveryTest, AnOlderSystemRefusesTheRecoveryWindowsAndWritesNothing) {
  const std::string data = app_data(std::string(kProductionIdentifier));
  put_selection(data, "split");
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  ASSERT_TRUE(ensure(app));
  // Taken after `ensure`, so the files of the start itself are not counted as writes by the window
  // calls.
  const auto before = tree(home);
  ::setenv("CORVANTA_TEST_SYSTEM_VERSION", "13.6.1", 1);
  auto refused = configure(app, viewer_builder());
  // The id is parsed before the system is asked, so a malformed one gets its own message even
  // though the version is also too old.
  auto bad_browser = browser(app, viewer_builder(), "not-a-uuid");
  ::setenv("CORVANTA_TEST_SYSTEM_VERSION", "14.0", 1);
  // The same handle now succeeds: the version is probed on each call, unlike the selection, so an
  // earlier refusal is not remembered.
  auto accepted = configure(app, viewer_builder());
  ::unsetenv("CORVANTA_TEST_SYSTEM_VERSION");
  EXPECT_EQ(error_of(refused), "Isolated recovery requires macOS 14 or newer. Your original data is preserved.");
  EXPECT_EQ(error_of(bad_browser), "Invalid browser profile.");
  EXPECT_TRUE(accepted) << error_of(accepted);
  EXPECT_EQ(tree(home), before);
}

}  // namespace
}  // namespace corvanta::storage_recovery

#include "recovery/storage_recovery.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"
#include "recovery/stage_test_fixture.hpp"
#include "recovery/store_split_stage.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::storage_recovery {
namespace {

using store_split_stage::testing::error_of;
using store_split_stage::testing::present;
using store_split_stage::testing::slurp;

// A temporary home with the data folder inside it, a headless shell and an application handle
// with the storage-recovery state registered, as run() does.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("recovery");
    home = dir_->path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ASSERT_EQ(::pipe(fds), 0);
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
  }
  void TearDown() override {
    apps.clear();
    shell.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    dir_.reset();
  }

  AppHandle& make_app(const std::string& identifier) {
    apps.push_back(std::make_unique<AppHandle>(*shell, AppIdentity{identifier, "Corvanta", "0.2.496"}));
    apps.back()->manage(std::make_shared<State>());
    return *apps.back();
  }
  std::string app_data(const std::string& identifier) const { return home + "/data/" + identifier; }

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
  std::vector<Result<std::string>> answers(4);
  for (auto& answer : answers) threads.emplace_back([&] { answer = data_dir(app); });
  for (auto& t : threads) t.join();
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
  EXPECT_EQ(error_of(ensure(second)), held);
  EXPECT_EQ(error_of(data_dir(second)), held);
  EXPECT_EQ(error_of(ensure(second)), held);
}

TEST_F(RecoveryTest, OtherIdentifiersUseThePlainFolderAndTakeNoLock) {
  const std::string id = "com.corvanta.desktop.sample-a";
  AppHandle& app = make_app(id);
  EXPECT_EQ(data_dir(app).value_or("<error>"), app_data(id));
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
  EXPECT_FALSE(present(home + "/elsewhere/.corvanta-instance.lock"));
}

TEST_F(RecoveryTest, AFreshProductionFolderOpensAsAPartitionedStore) {
  AppHandle& app = make_app(std::string(kProductionIdentifier));
  auto data = data_dir(app);
  ASSERT_TRUE(data) << data.error();
  auto root = store_split_stage::activate_locked(*data + "/local-first", store_split_scopes::scopes());
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, *data + "/local-first-v2");
  auto layout = store_split_stage::active_marker(*root);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(layout->initial_entities.empty());
  EXPECT_TRUE(present(*data + "/" + layout->backup_folder));
  EXPECT_EQ(slurp(*data + "/local-first-v2.installed"), slurp(*root + "/.installation-id"));
  EXPECT_TRUE(store_split_stage::validate_active_entities(*root, store_split_scopes::scopes()));
  // The lock file stayed in the flat store and was not copied.
  EXPECT_TRUE(present(*data + "/local-first/.corvanta-instance.lock"));
  EXPECT_FALSE(present(*data + "/" + layout->backup_folder + "/.corvanta-instance.lock"));
}

}  // namespace
}  // namespace corvanta::storage_recovery

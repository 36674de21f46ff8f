/*
 * Checks how the kind of entry at the pending path steers pending_exists, require_idle and resume,
 * and what resume touches when nothing lies there. The fixture gives each test its own data folder
 * with a store folder inside. The first test runs a table of entries through the three calls; the
 * second puts a recording or failing file system in place to see the calls themselves and the
 * error text.
 */
#include "archive/store_archive_transaction.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::archive_transaction {
namespace {

// Its members are public because the arrange functions of the table reach them through a plain
// PendingTest reference.
class PendingTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.emplace("archive");
    data = dir_->path();
    store = data + "/local-first-v2";
    ASSERT_TRUE(fs::make_dirs(store));
  }
  void TearDown() override { dir_.reset(); }
  std::string pending() const { return data + "/" + std::string(kPendingFile); }

  std::optional<corvanta::testing::TempDir> dir_;
  std::string data;
  std::string store;
};

// Brings a flag, a status and an error to one string, so that a single table column can expect any
// of them.
template <class T>
std::string text_of(const Result<T>& r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, bool>) return *r ? "true" : "false";
  return "ok";
}

TEST_F(PendingTest, ThePendingFileDecidesEveryGuard) {
  struct Case {
    const char* name;
    std::function<void(PendingTest&)> arrange;
    std::string exists, idle, resumed;
  };
  const std::string invalid = "Invalid pending transaction file.";
  const std::string busy(kPendingRecovery);
  const std::vector<Case> cases = {
      {"nothing", [](PendingTest&) {}, "false", "ok", "ok"},
      // Unreadable: the store stays closed with the reader's message.
      {"an empty regular file", [](PendingTest& t) { ASSERT_TRUE(fs::create_exclusive(t.pending(), "")); },
       "true", busy, "EOF while parsing a value at line 1 column 0"},
      {"a folder", [](PendingTest& t) { ASSERT_TRUE(fs::make_dirs(t.pending())); }, invalid, invalid, invalid},
      {"a link to a regular file",
       [](PendingTest& t) {
         ASSERT_TRUE(fs::create_exclusive(t.data + "/real.json", "{}"));
         // The target is a regular file, so the refusal can only come from looking at the link
         // itself.
         ASSERT_EQ(::symlink((t.data + "/real.json").c_str(), t.pending().c_str()), 0);
       },
       invalid, invalid, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(pending());
    c.arrange(*this);
    EXPECT_EQ(text_of(pending_exists(data)), c.exists);
    EXPECT_EQ(text_of(require_idle(data)), c.idle);
    EXPECT_EQ(text_of(resume(store, store_split_scopes::scopes())), c.resumed);
  }
}

TEST_F(PendingTest, ResumeWithNothingPendingReadsNothingElse) {
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    ASSERT_TRUE(resume(store, store_split_scopes::scopes()));
  }
  // Compares the whole list of calls: one more read of any kind would fail here.
  EXPECT_EQ(recorder.calls(), (std::vector<fs::Call>{{fs::Op::lstat, pending(), ""}}));
  EXPECT_EQ(text_of(resume("/", store_split_scopes::scopes())), "Missing store parent.");

  fs::FaultFs faults;
  // A failed lstat must surface as an error and not pass for "nothing pending".
  faults.fail_nth(fs::Op::lstat, 1, EACCES);
  fs::ScopedFs scoped(faults);
  EXPECT_EQ(text_of(require_idle(data)), pending() + ": Permission denied");
}

}  // namespace
}  // namespace corvanta::archive_transaction

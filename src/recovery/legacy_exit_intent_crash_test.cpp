// Crash safety of the rollback begin, shown by crashing: a forked child runs the begin under a
// fault file system that ends it, as a power cut would, before its N-th call that changes the
// disk, for every N. After each crash the library and its rollback copy are byte-identical, and
// the data folder holds either no intent at all or the complete one, which resumes to the very
// exit the begin sealed.

#include <gtest/gtest.h>

#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::Tree;

TEST_F(Rollback, BeginEndedAtEveryChangeLeavesNoIntentOrAWholeOne) {
  // The library's own entities: the rest of the catalogue only adds probes of absent files.
  const ScopeTable all = store_split_scopes::scopes();
  scopes.clear();
  for (const char* name : {"AppSettings", "GameSession", "GameLog", "Message"})
    scopes.emplace(name, all.at(name));

  std::string copy, id;
  Tree before;
  LegacyExit sealed;
  const auto without_intent = [](Tree tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kIntentFile); });
    return tree;
  };
  const std::string intent_file = data + "/" + std::string(kIntentFile);
  const auto restore = [&] {
    build({"show-a"});
    copy = export_copy();
    id = id_of(copy);
    before = library({paths::file_name(copy).value()});
    sealed = legacy_exit_locked(flat, scopes, id).value();
  };
  // One more change once the begin answered success, so that the last crash is a power cut right
  // after it: a begin that answered must have left its intent on the disk.
  const auto work = [&] {
    if (begin_locked(flat, scopes, id, untouched(), data))
      (void)fs::current().mkdir(data + "/after-begin", fs::owner_only_dir);
  };
  restore();
  const int last = corvanta::testing::count_changes(work);
  int whole = 0, none = 0;
  corvanta::testing::crash_at_every_change(
      restore, work,
      [&](int n) {
        EXPECT_EQ(without_intent(library({paths::file_name(copy).value()})), before);
        if (n == last) {
          EXPECT_TRUE(present(intent_file)) << "a begin that answered lost its intent";
        }
        if (present(intent_file)) {
          ++whole;
          EXPECT_EQ(error_of(require_idle(data)), kRollbackIncomplete);
          auto resumed = resume_locked(flat, scopes);
          ASSERT_TRUE(resumed) << resumed.error();
          EXPECT_EQ(*resumed, sealed);
        } else {
          ++none;
          EXPECT_EQ(error_of(legacy_exit::pending(data)), kMissingIntent);
          EXPECT_EQ(error_of(require_idle(data)), "<success>");
          // Nothing was decided: the begin can simply run again.
          EXPECT_EQ(error_of(begin_locked(flat, scopes, id, untouched(), data)), "<success>");
        }
      });
  // Both outcomes were reached.
  EXPECT_GT(none, 0);
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

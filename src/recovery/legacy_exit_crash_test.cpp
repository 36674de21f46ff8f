// Crash safety of the rollback export and the rehearsal, shown by crashing: a forked child runs
// one of them under a fault file system that ends it, as a power cut would, before its N-th call
// that changes the disk, for every N. After each crash the library, its journal and every earlier
// rollback copy must be byte-identical; every rollback copy present must be complete enough to
// be rehearsed; and the next rehearsal must pass.

#include <gtest/gtest.h>

#include "platform/failpoint.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

// Each test takes one of kParts interleaved slices of the crash points, so none runs for long.
constexpr int kParts = 8;

// The library's entities and one unused entity of each kind: the whole catalogue adds only more
// read-only probes of absent files to every step, not other crash points.
ScopeTable crash_scopes() {
  const ScopeTable all = store_split_scopes::scopes();
  ScopeTable out;
  for (const char* name : {"AppSettings", "GameSession", "GameLog", "Message", "Team", "User"})
    out.emplace(name, all.at(name));
  return out;
}

class RollbackCrash : public Rollback, public ::testing::WithParamInterface<int> {
 protected:
  RollbackCrash() { scopes = crash_scopes(); }

  // A fresh library with one earlier export, and what must survive every crash. One show has
  // every kind of part (its own, the global one), so more shows would only repeat crash points.
  void restore() {
    build({"show-a"});
    earlier = export_copy();
    before = library({paths::file_name(earlier).value()});
  }
  void every_copy_rehearses() {
    for (const std::string& name : named(store_split_stage::kRollbackPrefix)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(error_of(rehearse(name.substr(store_split_stage::kRollbackPrefix.size()))), "<success>");
    }
  }

  std::string earlier;
  store_split_stage::testing::Tree before;
};

TEST_P(RollbackCrash, ExportEndedAtEveryChange) {
  corvanta::testing::crash_at_every_change(
      [&] { restore(); }, [&] { (void)export_rollback_locked(flat, scopes); },
      [&](int) {
        EXPECT_EQ(library({paths::file_name(earlier).value()}), before);
        every_copy_rehearses();
      },
      {.index = GetParam(), .count = kParts});
}

TEST_P(RollbackCrash, RehearsalEndedAtEveryChange) {
  corvanta::testing::crash_at_every_change(
      [&] { restore(); }, [&] { (void)rehearse(id_of(earlier)); },
      [&](int) {
        EXPECT_EQ(library({paths::file_name(earlier).value()}), before);
        EXPECT_EQ(error_of(rehearse(id_of(earlier))), "<success>");
        EXPECT_EQ(library({paths::file_name(earlier).value()}), before);
      },
      {.index = GetParam(), .count = kParts});
}

INSTANTIATE_TEST_SUITE_P(Parts, RollbackCrash, ::testing::Range(0, kParts));

TEST_F(Rollback, NamedStepsEndTheProcessAndLeaveEverythingUsable) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  const std::string earlier = export_copy();
  const std::string id = id_of(earlier);
  const auto before = library({paths::file_name(earlier).value()});
  struct Case {
    const char* point;
    bool exporting;
  };
  for (const Case& c : {Case{"rollback.export_sealed", true}, Case{"rollback.rehearsal_copied", false},
                        Case{"rollback.rehearsal_activated", false}, Case{"rollback.rehearsal_reactivated", false}}) {
    SCOPED_TRACE(c.point);
    const int code = store_split_stage::testing::exit_code_in_child([&] {
      failpoint::arm(c.point);
      if (c.exporting) (void)export_rollback_locked(flat, scopes);
      else (void)rehearse(id);
      return 0;
    });
    EXPECT_EQ(code, failpoint::kDefaultExitCode);
    EXPECT_EQ(library({paths::file_name(earlier).value()}), before);
    EXPECT_EQ(named(store_split_stage::kRollbackPrefix).size(), 1u);
    EXPECT_EQ(error_of(rehearse(id)), "<success>");
  }
  // The sealed export stopped before its rename: its staging folder stays, nothing reads it.
  EXPECT_EQ(named(store_split_stage::kRecoveryStagePrefix).size(), 1u);
  EXPECT_EQ(named(kScratchPrefix).size(), 3u);
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

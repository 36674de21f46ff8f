/*
 * Tests the close sequence in `finish` against an in-memory window list instead of a real shell.
 * Each test fills a Registry, hands its steps to `finish`, then checks the returned status, the
 * windows still open and the log. The log matters because the end state alone cannot show that the
 * store closed before Wi-Fi stopped or that `main` went last. The steps write back into the
 * Registry they came from, so it has to outlive the call.
 */
#include "windows/producer_close.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvanta::producer_close {
namespace {

// A window registry and a log of every step, in the order the close ran them.
struct Registry {
  std::vector<std::string> open;
  std::map<std::string, std::string> failing;  // label -> the shell's error for destroying it
  std::string store_error;                     // empty: the store closes
  std::vector<std::string> log;

  Steps steps() {
    return Steps{
        .close_store = [this]() -> Status {
          log.push_back("store");
          if (!store_error.empty()) return fail(store_error);
          return ok();
        },
        .stop_local_wifi = [this] { log.push_back("wifi"); },
        .open_windows = [this] { return open; },
        .destroy = [this](std::string_view label) -> Status {
          // Logged before the failure check, so a refused destroy still leaves an entry while its
          // label stays in `open`.
          log.push_back("destroy " + std::string(label));
          if (auto it = failing.find(std::string(label)); it != failing.end()) return fail(it->second);
          // `open_windows` hands out a copy, so erasing here does not disturb a caller that is
          // walking that list.
          std::erase(open, std::string(label));
          return ok();
        },
    };
  }
  std::set<std::string> left() const { return {open.begin(), open.end()}; }
};

// The order is mixed on purpose: `main` is third and `viewer-main` precedes the hopper, so
// destroying in list order would fail the order checks. Near misses probe the matching:
// `corva-controls-` with nothing after the dash still goes, while `corva-controls` stays.
const std::vector<std::string> kEveryKind = {
    "corva-controls-a1",   "viewer-main",          "main",
    "storage-recovery-target", "corva-hopper-tool", "viewer-2",
    "corva-live-studio",   "corva-live-preview",   "corva-score-editor",
    "corva-score-viewer",  "workshop-output-card-1", "karafun-remote",
    "corva-controls",      "corva-controls-",      "storage-recovery-target-2",
    "corva-hopper-tool-2", "xviewer-3",
};
// Survivors even when viewers are closed too: 10 of the 17 labels. `corva-hopper-tool-2` and
// `storage-recovery-target-2` are here because those two companions match by whole label, not by
// prefix.
const std::set<std::string> kKeptAlways = {
    "corva-live-studio", "corva-live-preview", "corva-score-editor",      "corva-score-viewer",
    "workshop-output-card-1", "karafun-remote", "corva-controls", "storage-recovery-target-2",
    "corva-hopper-tool-2", "xviewer-3",
};

TEST(ProducerClose, OnlyTheProducerWindowMayCloseAndOtherCallersChangeNothing) {
  // `Main` and `main ` show that the caller's label is compared exactly, with no case folding or
  // trimming.
  for (const std::string caller : {"viewer-main", "corva-hopper-tool", "corva-controls-a1", "", "Main", "main "}) {
    SCOPED_TRACE(caller);
    Registry reg{.open = kEveryKind};
    const Status st = finish(caller, true, reg.steps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kNotProducer);
    // An empty log proves the refusal came before the store was touched.
    EXPECT_TRUE(reg.log.empty());
  }
}

TEST(ProducerClose, AStoreThatFailsToCloseKeepsLocalWifiAndEveryWindow) {
  Registry reg{.open = kEveryKind, .store_error = "Store close failed: disk full (flush)"};
  const Status st = finish("main", true, reg.steps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Store close failed: disk full (flush)");
  // Comparing the whole log, not just its first entry, rules out a Wi-Fi stop or a destroy after
  // the failure.
  EXPECT_EQ(reg.log, std::vector<std::string>{"store"});
  EXPECT_EQ(reg.open, kEveryKind);
}

// Which windows go, by label, with and without the viewers; the producer window always last.
TEST(ProducerClose, DestroysCompanionsOptionallyViewersAndTheProducerLast) {
  struct Case {
    bool close_viewers;
    std::set<std::string> survivors;
  };
  // Viewers are the only difference between the two runs, so 12 windows survive without closing
  // them and 10 with it.
  std::set<std::string> with_viewers = kKeptAlways;
  with_viewers.insert({"viewer-main", "viewer-2"});
  for (const Case& c : {Case{false, with_viewers}, Case{true, kKeptAlways}}) {
    SCOPED_TRACE(c.close_viewers);
    Registry reg{.open = kEveryKind};
    ASSERT_TRUE(finish("main", c.close_viewers, reg.steps()));
    EXPECT_EQ(reg.left(), c.survivors);
    // Fatal, because the lines below index the log and read its last entry.
    ASSERT_GE(reg.log.size(), 3u);
    EXPECT_EQ(reg.log[0], "store");
    EXPECT_EQ(reg.log[1], "wifi");
    EXPECT_EQ(reg.log.back(), "destroy main");
    // Companions before viewers.
    const auto at = [&](const std::string& entry) { return std::find(reg.log.begin(), reg.log.end(), entry); };
    if (c.close_viewers) {
      // `viewer-main` is listed before the hopper in kEveryKind, so this holds only if the
      // companions are destroyed as a group first.
      EXPECT_LT(at("destroy corva-hopper-tool"), at("destroy viewer-main"));
    }
  }
}

TEST(ProducerClose, AProducerWindowThatVanishedMeanwhileIsNoFailure) {
  Registry reg{.open = {"corva-controls-a1", "viewer-2"}};
  ASSERT_TRUE(finish("main", false, reg.steps()));
  EXPECT_EQ(reg.left(), std::set<std::string>{"viewer-2"});
  // The Registry reports success for a label it does not hold, so only the log can show that no
  // destroy of `main` was tried.
  EXPECT_EQ(std::count(reg.log.begin(), reg.log.end(), "destroy main"), 0);
}

// After the store has closed, a window that fails to go must not keep the producer page open on
// a closed store: the rest still goes, `main` last, and the reply is the first failure.
TEST(ProducerClose, AFailedDestroyStillDestroysTheRestAndTheProducerLast) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> failing;
    std::string reply;
    // The extra windows left open by the failures, on top of kKeptAlways.
    std::set<std::string> survivors;
  };
  const std::vector<Case> cases = {
      {"a companion fails",
       {{"corva-controls-a1", "window corva-controls-a1: destroy failed"}},
       "window corva-controls-a1: destroy failed",
       {"corva-controls-a1"}},
      {"a viewer fails",
       {{"viewer-main", "window viewer-main: destroy failed"}},
       "window viewer-main: destroy failed",
       {"viewer-main"}},
      {"two fail, the first is the reply",
       {{"corva-hopper-tool", "hopper: gone wrong"}, {"viewer-2", "viewer: gone wrong"}},
       "hopper: gone wrong",
       {"corva-hopper-tool", "viewer-2"}},
      {"only the producer window fails", {{"main", "main: destroy failed"}}, "main: destroy failed", {"main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `store_error` stays empty, so the close gets past the store and reaches the destroys.
    Registry reg{.open = kEveryKind, .failing = c.failing};
    const Status st = finish("main", true, reg.steps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.reply);
    std::set<std::string> survivors = kKeptAlways;
    survivors.insert(c.survivors.begin(), c.survivors.end());
    EXPECT_EQ(reg.left(), survivors);
    // Holds in the last case too, where destroying `main` itself fails, because the attempt is
    // logged before it is refused.
    EXPECT_EQ(reg.log.back(), "destroy main");
  }
}

}  // namespace
}  // namespace corvanta::producer_close

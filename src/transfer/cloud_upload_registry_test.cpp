// The transfer registry on private registries (the process-wide one stays untouched): the limit
// and the drop of stale never-claimed ids, claims, reuse, cancels before and during a run, two
// runs on one id, a poisoned lock, and a cancel waking a run that waits.

#include "transfer/cloud_upload_registry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace corvanta::cloud_upload {
namespace {

using Clock = std::chrono::steady_clock;

// The error text, or "<ok>" for a success (so a wrong success fails the check, not the program).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}
using transfers::Registry;

std::string prepared(Guarded<Registry>& r, Clock::time_point at = Clock::now()) {
  auto id = transfers::prepare(r, at);
  EXPECT_TRUE(id.has_value()) << id.error();
  return id.value_or("");
}

// Runs a trivial operation under the id; `ran` says whether it started.
Result<int> run(Guarded<Registry>& r, const std::optional<std::string>& id, bool* ran = nullptr) {
  return cancellable<int>(r, id, [&](const Token&) -> Result<int> {
    if (ran) *ran = true;
    return 7;
  });
}

TEST(TransferRegistry, IdsAreFreshVersionFourUuids) {
  Guarded<Registry> r;
  const std::string a = prepared(r), b = prepared(r);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(transfers::count(r), 2u);
}

TEST(TransferRegistry, HoldsExactly128AndFreesASlotOnCancelOrFinishedRun) {
  Guarded<Registry> r;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxTransfers; ++i) ids.push_back(prepared(r));
  EXPECT_EQ(error_of(transfers::prepare(r)), kTooManyTransfers);
  EXPECT_EQ(transfers::count(r), kMaxTransfers) << "a refused preparation changes nothing";

  bool ran = false;
  EXPECT_EQ(run(r, std::nullopt, &ran), 7) << "a run without an id is not counted";
  EXPECT_TRUE(ran);

  ASSERT_TRUE(transfers::cancel(r, ids[0]));
  const std::string again = prepared(r);
  EXPECT_EQ(error_of(transfers::prepare(r)), kTooManyTransfers);
  EXPECT_EQ(run(r, ids[1]), 7);
  EXPECT_FALSE(prepared(r).empty()) << "a finished run gives its slot back";
}

TEST(TransferRegistry, WhenFullOnlyStaleNeverClaimedIdsAreDropped) {
  Guarded<Registry> r;
  const Clock::time_point start = Clock::now();
  // 100 old ones, 27 young ones, and one old one whose run is going on.
  std::vector<std::string> old_ids, young_ids;
  for (int i = 0; i < 100; ++i) old_ids.push_back(prepared(r, start));
  const std::string running = prepared(r, start);
  for (int i = 0; i < 27; ++i) young_ids.push_back(prepared(r, start + std::chrono::minutes(9)));
  auto claim = Registration::claim(r, running);
  ASSERT_TRUE(claim.has_value());

  // Ten minutes exactly is not yet "more than ten minutes".
  EXPECT_EQ(error_of(transfers::prepare(r, start + kUnclaimedLifetime)), kTooManyTransfers);
  EXPECT_EQ(transfers::count(r), kMaxTransfers);

  const std::string fresh = prepared(r, start + kUnclaimedLifetime + std::chrono::seconds(1));
  EXPECT_EQ(transfers::count(r), 29u) << "the 100 stale ids went; the young and the claimed one stayed";
  EXPECT_EQ(error_of(run(r, old_ids[0])), kCanceled);
  EXPECT_EQ(run(r, young_ids[0]), 7);
  // The claimed run can still be reached by a cancel.
  ASSERT_TRUE(transfers::cancel(r, running));
  EXPECT_TRUE(claim->token().aborted());
}

TEST(TransferRegistry, RunsThatMayNotStartNeverStart) {
  Guarded<Registry> r;
  struct Case {
    std::string name;
    std::function<std::string(Guarded<Registry>&)> id_for;
  };
  const std::vector<Case> cases = {
      {"never prepared", [](Guarded<Registry>&) { return std::string("3b1f6a52-8c2d-4e0f-9a7b-1c2d3e4f5a6b"); }},
      {"cancelled before the run",
       [](Guarded<Registry>& reg) {
         std::string id = prepared(reg);
         EXPECT_TRUE(transfers::cancel(reg, id));
         return id;
       }},
      {"used by a finished run",
       [](Guarded<Registry>& reg) {
         std::string id = prepared(reg);
         EXPECT_EQ(run(reg, id), 7);
         return id;
       }},
  };
  for (const Case& c : cases) {
    const std::string id = c.id_for(r);
    bool ran = false;
    EXPECT_EQ(error_of(run(r, id, &ran)), kCanceled) << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(transfers::count(r), 0u) << c.name;
  }
  EXPECT_TRUE(transfers::cancel(r, "not-an-id")) << "cancelling an unknown id is no error";
}

TEST(TransferRegistry, ASecondRunOnTheSameIdFailsAndCancelStopsTheFirst) {
  Guarded<Registry> r;
  const std::string id = prepared(r);
  std::promise<void> inside;
  std::promise<void> second_done;
  std::thread first([&] {
    auto result = cancellable<int>(r, id, [&](const Token& token) -> Result<int> {
      bool second_ran = false;
      EXPECT_EQ(error_of(run(r, id, &second_ran)), kCanceled);
      EXPECT_FALSE(second_ran);
      inside.set_value();
      // Wait for the cancel the way an operation does: a waker on a condition variable.
      std::mutex m;
      std::condition_variable cv;
      WakerScope waker(token, [&] {
        std::lock_guard lock(m);
        cv.notify_all();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return token.aborted(); });
      return fail("interrupted");
    });
    EXPECT_EQ(error_of(result), kCanceled) << "an abandoned run answers the cancel, not its own step";
  });
  inside.get_future().wait();
  EXPECT_EQ(transfers::count(r), 1u) << "the claimed id stays so that a cancel can find it";
  ASSERT_TRUE(transfers::cancel(r, id));
  first.join();
  EXPECT_EQ(transfers::count(r), 0u);
}

TEST(TransferRegistry, ACancelWakesARunWaitingForABlockingJob) {
  Guarded<Registry> r;
  const std::string id = prepared(r);
  std::promise<void> job_started;
  std::promise<void> release_job;
  std::shared_future<void> released = release_job.get_future().share();
  std::promise<void> job_done;
  std::atomic<bool> job_saw_cancel{false};
  std::thread runner([&] {
    auto result = cancellable<int>(r, id, [&](const Token& token) -> Result<int> {
      return run_blocking<int>(token, [&, token]() -> Result<int> {
        job_started.set_value();
        released.wait();
        job_saw_cancel = token.aborted();
        job_done.set_value();
        return 1;
      });
    });
    EXPECT_EQ(error_of(result), kCanceled);
  });
  job_started.get_future().wait();
  ASSERT_TRUE(transfers::cancel(r, id));
  // The run answers while its job is still blocked.
  runner.join();
  release_job.set_value();
  // The job, left to finish on its own, sees the same cancelled token.
  job_done.get_future().wait();
  EXPECT_TRUE(job_saw_cancel);
  EXPECT_EQ(transfers::count(r), 0u);
}

TEST(TransferRegistry, APoisonedLockIsReportedEverywhereAndLeavesTheIdsAlone) {
  Guarded<Registry> r;
  const std::string id = prepared(r);
  auto claim = Registration::claim(r, id);
  ASSERT_TRUE(claim.has_value());
  const std::string other = prepared(r);
  r.poison();
  EXPECT_EQ(error_of(transfers::prepare(r)), kStateUnavailable);
  EXPECT_EQ(error_of(transfers::cancel(r, other)), kStateUnavailable);
  bool ran = false;
  EXPECT_EQ(error_of(run(r, other, &ran)), kStateUnavailable);
  EXPECT_FALSE(ran);
  claim = fail("released");  // the guard ends with the registry poisoned
  EXPECT_EQ(transfers::count(r), 2u);
}

}  // namespace
}  // namespace corvanta::cloud_upload

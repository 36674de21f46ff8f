/*
 * Checks the envelope's layout, the time conversion, the measured write and the hand-over to the
 * blocking pool. The write tests use real files in a temporary folder and pass small closures in
 * place of the store's work. The pool tests compare thread ids and shut a runtime down early to
 * reach the paths that ordinary calls do not show.
 */
#include "local_store/store_measurements.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_measurements {
namespace {

// Lists the names in iteration order, so the tests can compare the order of the members as well as
// their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

TEST(Envelope, WritesEveryMemberInOrderAndLeavesOutTheUnsetFlags) {
  // The positions are value, error, elapsed time, bytes, durable and revision.
  Measured<Json> full{Json{{"ok", true}}, std::nullopt, 1.25, 40, true, 7};
  const Json a = envelope(full);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes",
                                               "durable", "revision"}));
  EXPECT_EQ(a["measurementSchema"], "corva-native-store-v1");
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_TRUE(a["elapsedMs"].is_number_float());
  EXPECT_EQ(a["elapsedMs"], 1.25);
  EXPECT_EQ(a["bytes"], 40u);
  EXPECT_EQ(a["durable"], true);
  EXPECT_EQ(a["revision"], 7u);

  // With durable and revision unset, five names remain: a missing value or size is still written
  // as null, while the two flags vanish.
  Measured<Json> failed{std::nullopt, "Local store lock failed", 0.5, std::nullopt, std::nullopt, std::nullopt};
  const Json b = envelope(failed);
  EXPECT_EQ(keys(b), (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes"}));
  EXPECT_EQ(b["value"], nullptr);
  EXPECT_EQ(b["error"], "Local store lock failed");
  EXPECT_EQ(b["bytes"], nullptr);
  // An integral time is still a floating-point number on the wire.
  EXPECT_TRUE(envelope(Measured<Json>{Json(1), std::nullopt, 3.0}).at("elapsedMs").is_number_float());
}

TEST(Envelope, ElapsedMillisecondsKeepTheFraction) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(milliseconds(seconds(2) + nanoseconds(500'000)), 2000.5);
  // One nanosecond gives 1 / 1e9 * 1000 = 0.000001, so nothing is rounded away to whole
  // microseconds.
  EXPECT_DOUBLE_EQ(milliseconds(nanoseconds(1)), 0.000001);
  EXPECT_DOUBLE_EQ(milliseconds(nanoseconds(0)), 0.0);
}

class MeasureWrite : public ::testing::Test {
 protected:
  const corvanta::testing::TempDir temp{"measure"};
  // Initialised from temp, so it has to stay declared after it.
  const std::string dir = temp.path();
};

TEST_F(MeasureWrite, ReportsTheOutcomeAndTheFileSizeAfterTheWrite) {
  const std::string file = dir + "/Team.json";
  auto m = measure_write(file, [&]() -> Result<WriteOutcome> {
    if (!fs::atomic_replace(file, "[1,2,3]")) return fail("write failed");
    // The revision comes before the durable flag here, the reverse of their order in Measured.
    return WriteOutcome{Json{{"count", 3}}, 4, true};
  });
  EXPECT_EQ(m.value, (Json{{"count", 3}}));
  EXPECT_EQ(m.error, std::nullopt);
  // The text [1,2,3] is seven bytes long. The closure itself creates the file, so this size can
  // only have been taken after the write.
  EXPECT_EQ(m.bytes, 7u);
  EXPECT_EQ(m.durable, true);
  EXPECT_EQ(m.revision, 4u);
  EXPECT_GE(m.elapsed_ms, 0.0);
}

TEST_F(MeasureWrite, ASymbolicLinkIsFollowedAndAMissingFileHasNoSize) {
  ASSERT_TRUE(fs::atomic_replace(dir + "/real.json", "[]"));
  ASSERT_TRUE(fs::current().symlink(dir + "/real.json", dir + "/link.json"));
  // This closure touches no file, so the sizes below depend on the path alone.
  auto written = [] { return Result<WriteOutcome>(WriteOutcome{Json(1), 1, false}); };
  // Two bytes is the length of the target's text; the link's own length would be that of the path
  // it holds.
  EXPECT_EQ(measure_write(dir + "/link.json", written).bytes, 2u);
  EXPECT_EQ(measure_write(dir + "/absent.json", written).bytes, std::nullopt);
  EXPECT_EQ(measure_write(std::nullopt, written).bytes, std::nullopt);
  // A write that leaves the disk to the flush reports durable false, not absent.
  EXPECT_EQ(measure_write(std::nullopt, written).durable, false);
}

TEST_F(MeasureWrite, AFailureCarriesOnlyItsMessage) {
  // The file exists and has a size, so the absent bytes below are due to the failure and not to a
  // missing file.
  ASSERT_TRUE(fs::atomic_replace(dir + "/Team.json", "[]"));
  bool ran = false;
  auto m = measure_write(dir + "/Team.json", [&]() -> Result<WriteOutcome> {
    ran = true;
    return fail("Invalid record");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(m.error, "Invalid record");
  EXPECT_EQ(m.value, std::nullopt);
  EXPECT_EQ(m.bytes, std::nullopt);
  EXPECT_EQ(m.durable, std::nullopt);
  EXPECT_EQ(m.revision, std::nullopt);
}

TEST(OffThread, RunsTheWorkOnAnotherThreadAndHandsBackItsValue) {
  const auto caller = std::this_thread::get_id();
  // The comparison runs inside the work, with the caller's id copied in beforehand.
  auto r = off_thread([caller] { return std::this_thread::get_id() != caller; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

TEST(OffThread, OnTheBlockingPoolTheWorkRunsWhereItIsAsked) {
  async::Runtime runtime(async::Runtime::Options{.workers = 1});
  auto asked = runtime.blocking([&runtime] {
    const auto caller = std::this_thread::get_id();
    auto r = off_thread(runtime, [] { return std::this_thread::get_id(); });
    // A failed hand-over also gives false, so the single check at the end covers both cases.
    return r && *r == caller;
  });
  // The wait has a limit, and is checked before get, which would block for as long as the task did
  // not finish.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(asked.get());
}

TEST(OffThread, WorkThatNeverRunsIsReportedAsText) {
  // A runtime that is shutting down drops the work unrun; the caller gets a text, not a hang.
  async::Runtime runtime(async::Runtime::Options{.workers = 1});
  // Shut down before the work is handed over, so its future ends with an error, which off_thread
  // turns into the text checked below.
  runtime.shutdown();
  bool ran = false;
  auto r = off_thread(runtime, [&ran] {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The flag is captured by reference, so it would have changed had the work run at all.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvanta::store_measurements

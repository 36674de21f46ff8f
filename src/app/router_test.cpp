#include "app/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::app {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // every wait ends by itself

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    shell_ = std::make_unique<shell::HeadlessShell>(fds_[0], fds_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{"com.corvanta.test", "Corvanta", "0"});
  }
  void TearDown() override {
    app_.reset();
    shell_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }

  // Sends `name` through the router; its answer, once given.
  std::future<Json> send(const std::string& name) {
    auto answered = std::make_shared<std::promise<Json>>();
    auto answer = answered->get_future();
    shell::Invocation inv;
    inv.command = name;
    inv.payload = Json::object();
    inv.window = "main";
    inv.promise = std::make_shared<shell::Promise>(
        [answered](bool ok, const Json& v) { answered->set_value(ok ? v : Json("failed")); });
    EXPECT_TRUE(invoke_router(*app_, catalogue_, std::move(inv)));
    return answer;
  }
  Json ask(const std::string& name) {
    auto answer = send(name);
    if (answer.wait_for(kPatience) != std::future_status::ready) return Json("no answer");
    return answer.get();
  }

  int fds_[2];
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
  command::Catalogue catalogue_;
};

Result<Json> where(command::Call&) { return Json(async::Runtime::get().in_blocking_pool()); }

// Where an async command's handler runs: a command that blocks starts on the blocking pool (its
// store work then needs no second hand-off), any other on the runtime's workers.
TEST_F(Router, ABlockingCommandStartsOnTheBlockingPoolAndAnyOtherOnTheWorkers) {
  catalogue_.add("native_test_plain", command::Kind::Async, where);
  catalogue_.add_blocking("native_test_store_work", where);
  EXPECT_EQ(ask("native_test_plain"), Json(false));
  EXPECT_EQ(ask("native_test_store_work"), Json(true));
}

// A burst of blocking commands takes at most one blocking thread per worker directly; the one
// past that starts on a worker, as every async command did, and the places come back once the
// commands are done.
TEST_F(Router, ABurstOfBlockingCommandsStartsNoMoreThanOnePerWorkerOnTheBlockingPool) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
  catalogue_.add_blocking("native_test_held", [&](command::Call& call) -> Result<Json> {
    Json at = TRY(where(call));
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return open; });
    return at;
  });
  catalogue_.add_blocking("native_test_store_work", where);
  const std::size_t workers = async::Runtime::get().worker_count();
  std::vector<std::future<Json>> answers;
  for (std::size_t i = 0; i <= workers; ++i) answers.push_back(send("native_test_held"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return started == static_cast<int>(workers) + 1; }));
    open = true;
    changed.notify_all();
  }
  std::size_t on_blocking = 0, on_workers = 0;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    (answer.get() == Json(true) ? on_blocking : on_workers) += 1;
  }
  // Places of commands answered just before may not have come back yet: at most one per worker.
  EXPECT_LE(on_blocking, workers);
  EXPECT_GE(on_blocking, 1u);
  EXPECT_GE(on_workers, 1u);
  // A place comes back when its task has gone, just after its answer.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Json again;
  do again = ask("native_test_store_work");
  while (again != Json(true) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again, Json(true));
}

}  // namespace
}  // namespace corvanta::app

/*
 * Exercises acquire() and Guard with real sockets, playing several launches within one process and
 * forking only where an instance has to be killed. The fixture points the runtime folder at a
 * temporary one, and Received gathers what a listener thread delivers. Since a launch is
 * acknowledged before its callback runs, tests that examine or count deliveries wait on Received
 * rather than trusting that acquire() has returned.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::single_instance {
namespace {

using namespace std::chrono_literals;

// Each test gets its own runtime folder, and data folders that exist nowhere else.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  // The folder is never created here; acquire() only hashes its name into the socket path.
  std::string data_dir(std::string_view name) const { return dir_ / ("data-" + std::string(name)); }

  const corvanta::testing::TempDir dir_{"si-test"};
  // Initialised from dir_, so it must stay declared after it.
  const std::string root_ = dir_.path();
};

// What a listener received, waited for with a time-out.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  auto callback() {
    // Runs on the listener thread, hence the mutex. The lambda keeps a pointer to this object,
    // which must outlive any call to it.
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard l(mutex);
      launches.emplace_back(std::move(argv), std::move(cwd));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock l(mutex);
    // The predicate also covers launches that arrived before the wait began; after 10 seconds the
    // result is false.
    return cv.wait_for(l, 10s, [&] { return launches.size() >= n; });
  }
};

TEST_F(SingleInstance, ASecondLaunchHandsItsCommandLineToTheFirst) {
  auto first = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  Received got;
  ASSERT_TRUE((*first)->listen(got.callback()));
  EXPECT_TRUE((*first)->socket_path().starts_with(root_ + "/com.corvanta.test-"));
  EXPECT_TRUE((*first)->socket_path().ends_with(".sock"));

  // A command line that is not UTF-8 still reaches the running instance, which still answers.
  const std::vector<std::string> launches[] = {
      {"corvanta", "--open", "show one.json", "ü"},
      {"corvanta", std::string("\xff.json")},
      {"corvanta"},
  };
  for (const auto& argv : launches) {
    auto second = acquire("com.corvanta.test", data_dir("a"), argv, "/home/producer");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());
  }
  // Three launches are sent but only two can be decoded. The listener takes them in order, so once
  // the third has arrived the bad second one has already been dropped, and the exact count below
  // is meaningful.
  ASSERT_TRUE(got.wait_for(2));
  std::lock_guard l(got.mutex);
  ASSERT_EQ(got.launches.size(), 2u);  // the non-UTF-8 line is answered but not understood
  EXPECT_EQ(got.launches[0].first, launches[0]);
  EXPECT_EQ(got.launches[0].second, "/home/producer");
  EXPECT_EQ(got.launches[1].first, launches[2]);
  struct stat st {};
  ASSERT_EQ(::stat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstance, DifferentDataFoldersAreDifferentInstallations) {
  auto a = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
  // The first guard never listens, so with a shared path this call would find its socket, wait 5
  // seconds for an answer and fail.
  auto b = acquire("com.corvanta.test", data_dir("b"), {"corvanta"}, "/");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->has_value());
  ASSERT_TRUE(b->has_value());
  EXPECT_NE((*a)->socket_path(), (*b)->socket_path());
}

TEST_F(SingleInstance, TheSocketGoesWithTheGuardAndTheNextLaunchWins) {
  std::string path;
  {
    auto first = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE((*first)->listen([](auto, auto) {}));
    path = (*first)->socket_path();
    // A guard that moves keeps one owner of the socket.
    Guard moved = std::move(**first);
    // Destroys the moved-from Guard, which no longer owns a State, so the file must survive. It
    // goes when `moved` leaves the block.
    first->reset();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto next = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
  ASSERT_TRUE(next && next->has_value());
}

TEST_F(SingleInstance, AStaleSocketOfAKilledInstanceIsTakenOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child reports over the pipe once it holds the socket, so the kill cannot come too early.
  // SIGKILL runs no destructors, which leaves the socket file behind with nobody listening.
  const pid_t child = corvanta::testing::start_child([&] {
    auto g = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
    char ok = g && g->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
  });
  ::close(ready[1]);
  char ok = 0;
  // A failure here does not end the test, so the child is still killed and reaped; its answer is
  // checked afterwards.
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  const int status = corvanta::testing::wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(ok, 'y');

  // Connecting to the leftover file is refused, so acquire() removes it and binds a new socket.
  auto won = acquire("com.corvanta.test", data_dir("a"), {"corvanta"}, "/");
  ASSERT_TRUE(won) << won.error();
  ASSERT_TRUE(won->has_value());
  EXPECT_TRUE(std::filesystem::exists((*won)->socket_path()));
}

TEST_F(SingleInstance, SimultaneousLaunchesLeaveOneWinner) {
  constexpr int kLaunches = 6;
  // Declared before `guards`, so it is destroyed after them and outlives the listener that calls
  // into it.
  Received got;
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::mutex guards_mutex;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto r = acquire("com.corvanta.test", data_dir("a"), {"corvanta", std::to_string(i)}, "/");
      if (!r) {
        ++errors;
      } else if (r->has_value()) {
        ++winners;
        if (!(*r)->listen(got.callback())) ++errors;
        std::lock_guard l(guards_mutex);
        // Keeps the winner alive past its thread. If the Guard died with `r`, its socket would go
        // and a later launch could win as well.
        guards.push_back(std::move(**r));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
  // With six launches and one winner, five command lines must arrive.
  EXPECT_TRUE(got.wait_for(kLaunches - 1));
}

TEST_F(SingleInstance, AnIdentifierThatIsNotAFileNameIsRefused) {
  // Both names are refused before a lock or socket file is created.
  EXPECT_FALSE(acquire("com/corvanta", data_dir("a"), {}, "/"));
  EXPECT_FALSE(acquire("", data_dir("a"), {}, "/"));
}

}  // namespace
}  // namespace corvanta::single_instance

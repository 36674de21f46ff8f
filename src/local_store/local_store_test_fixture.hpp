#pragma once
// Test support for the store service: a temporary home (HOME and the XDG folders inside it) and,
// on top of it, any number of "processes" of one identity, each an application handle on its own
// headless shell whose output pipe is read on a thread, so the events the service sends can be
// looked at. Commands are run through the service's own catalogue entries, as the router runs them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_store/local_store.hpp"
#include "local_store/local_store_commands.hpp"
#include "local_store/local_store_state.hpp"
#include "shell/app_handle.hpp"
#include "platform/async.hpp"
#include "shell/command.hpp"
#include "platform/fs.hpp"
#include "shell/headless_shell.hpp"
#include "platform/json.hpp"
#include "recovery/storage_recovery_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::local_store::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kTestIdentifier = "com.corvanta.test";

// The store work runs on the process runtime's blocking pool, whose threads draw random bytes
// (staged file names, receipt folders). Their per-thread crypto state is freed only when a thread
// ends while the crypto library is still up, so the pool is joined after the last test rather
// than at exit, after the library has already cleaned up, when the leak checker would see it.
class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { async::Runtime::get().shutdown(); }
};
inline ::testing::Environment* const kRuntimeShutdown =
    ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

inline void write_file(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(fs::make_dirs(fs::parent_dir(path)));
  ASSERT_TRUE(fs::atomic_replace(path, bytes));
}

// HOME and the XDG variables point into a new temporary folder for the fixture's life.
class TempHome {
 public:
  TempHome() {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root_ + "/Documents").c_str(), 1);
  }
  const std::string& root() const { return root_; }
  std::string app_data(std::string_view identifier) const {
    return root_ + "/data/" + std::string(identifier);
  }

 private:
  const corvanta::testing::TempDir dir_{"store"};
  const std::string root_ = dir_.path();
};

// One process's view: shell, handle, managed states and the lines the shell printed.
class Process {
 public:
  explicit Process(std::string identifier = std::string(kTestIdentifier),
                   std::function<std::unique_ptr<shell::HeadlessShell>(int output_fd)> make_shell = {}) {
    if (::pipe(fds_) != 0) std::abort();
    shell_ = make_shell ? make_shell(fds_[1]) : std::make_unique<shell::HeadlessShell>(-1, fds_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{std::move(identifier), "Corvanta", "0.2.496"});
    app_->manage(std::make_shared<LocalStoreState>());
    app_->manage(std::make_shared<storage_recovery::State>());
    reader_ = std::thread([this] { read_lines(); });
    register_commands(catalogue_);
  }
  ~Process() {
    app_.reset();
    shell_.reset();
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  AppHandle& app() { return *app_; }
  LocalStoreState& state() { return app_->state<LocalStoreState>(); }
  shell::HeadlessShell& shell() { return *shell_; }
  std::string data() const { return *app_->app_data_dir(); }

  // Runs a registered command as the router would (on this thread): the handler's reply.
  Result<Json> invoke(std::string_view name, Json args, std::string window = "main") {
    const command::Command* cmd = catalogue_.find(name);
    if (!cmd) return fail("no such command");
    shell::Invocation invocation;
    invocation.command = std::string(name);
    invocation.payload = std::move(args);
    invocation.window = std::move(window);
    invocation.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    command::Call call(*app_, std::move(invocation));
    return cmd->handler(call);
  }
  // The reply, which the test expects to resolve.
  Json reply(std::string_view name, Json args, std::string window = "main") {
    auto r = invoke(name, std::move(args), std::move(window));
    EXPECT_TRUE(r) << name << ": " << error_of(r);
    return r ? *r : Json();
  }

  // Payloads of the events of that name printed so far, in order.
  std::vector<Json> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& line : lines_)
      if (line.is_object() && line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    return out;
  }
  // Waits (at most 20 s) until `count` events of that name have been printed.
  bool wait_events(std::string_view name, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] {
      std::size_t n = 0;
      for (const Json& line : lines_)
        if (line.is_object() && line.contains("event") && line["event"] == name) ++n;
      return n >= count;
    });
  }
  // Waits until every line printed before this call has been read.
  void settle() {
    std::string probe = "settle-" + std::to_string(++probes_);
    (void)shell_->emit(probe, nullptr);
    wait_events(probe, 1);
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        auto parsed = json::parse(std::string_view(buffer).substr(0, end));
        buffer.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(parsed ? *parsed : Json("<unparsable>"));
        cv_.notify_all();
      }
    }
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
  command::Catalogue catalogue_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::atomic<int> probes_{0};
};

}  // namespace corvanta::local_store::testing

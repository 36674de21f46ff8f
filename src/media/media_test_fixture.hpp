#pragma once
// Test support for the media library's unit tests: a temporary home with Documents and the data
// folder pointed inside it, a headless shell and an application handle of a chosen build
// identity, and small helpers to lay out a media folder. The process-wide caches (index snapshot,
// verified digests) and the start-up hooks are reset for every test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>

#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_resolve.hpp"
#include "platform/app_handle.hpp"
#include "platform/headless_shell.hpp"

namespace corvanta::media::testing {

namespace fsys = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const std::string& path, std::string_view bytes) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void reset_process_state() {
  *index_snapshot::INDEX.lock_anyway() = std::nullopt;
  verified_checksum::VERIFIED.lock_anyway()->entries.clear();
  install_startup_hooks({});
  set_dataless_probe({});
}

// Members are public so table cases (lambdas taking the fixture) can lay out files.
class MediaFixture : public ::testing::Test {
 public:
  explicit MediaFixture(AppIdentity identity = {"com.corvanta.desktop", "Corvanta", "0.2.496"})
      : identity_(std::move(identity)) {}

  void SetUp() override {
    char tmpl[] = "/tmp/corvanta-media-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root_ + "/Documents").c_str(), 1);
    ASSERT_EQ(::pipe(fds_), 0);
    shell_ = std::make_unique<shell::HeadlessShell>(fds_[0], fds_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, identity_);
    reset_process_state();
  }

  void TearDown() override {
    reset_process_state();
    app_.reset();
    shell_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
    fsys::remove_all(root_);
  }

  AppHandle& app() { return *app_; }
  shell::HeadlessShell& headless() { return *shell_; }
  std::string documents() const { return root_ + "/Documents"; }
  // The production media folder (the default identity's).
  std::string media() const { return documents() + "/Corvanta"; }
  std::string index_path() const {
    return root_ + "/data/" + identity_.identifier + "/media-state/.corvanta-media-map.json";
  }
  std::string in_media(std::string_view relative) const { return media() + "/" + std::string(relative); }

  IndexMap index_on_disk() {
    auto parsed = parse_index(slurp(index_path()));
    return parsed ? *parsed : IndexMap{};
  }

  std::string root_;
  AppIdentity identity_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
};

// Runs `body` in a forked child and answers its exit code (-1 for anything but a normal exit).
inline int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  for (int waited = 0; waited < 3000; ++waited) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace corvanta::media::testing

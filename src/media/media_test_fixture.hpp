#pragma once
// Test support for the media library's unit tests: a temporary home with Documents and the data
// folder pointed inside it, a headless shell and an application handle of a chosen build
// identity, and small helpers to lay out a media folder. The process-wide caches (index snapshot,
// verified digests) and the start-up hooks are reset for every test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_resolve.hpp"
#include "shell/app_handle.hpp"
#include "platform/fs_fault.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/child.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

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
    dir_.emplace("media");
    root_ = dir_->path();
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
    dir_.reset();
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

  std::optional<corvanta::testing::TempDir> dir_;
  std::string root_;
  AppIdentity identity_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
};

// Runs `body` in a forked child and answers its exit code (-1 for anything but a normal exit, or
// for a child still running at its deadline, which is then killed).
inline int in_child(const std::function<int()>& body) {
  return corvanta::testing::exit_code(corvanta::testing::run_in_child(body));
}

// The crash table of one operation (tests/support/crash_points.hpp): `restore` puts the state back
// before every run; `check(n)` looks at what a power cut before change n left.
inline void crash_at_every_change(const std::function<void()>& restore, const std::function<void()>& body,
                                  const std::function<void(int)>& check) {
  // The media library's caches belong to the process: each check starts from them cleared.
  corvanta::testing::crash_at_every_change(restore, body, [&](int n) {
    reset_process_state();
    check(n);
  });
}

}  // namespace corvanta::media::testing

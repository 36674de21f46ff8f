#pragma once
// Small helpers of the store tests: a failed call's message, files read or written in one line,
// and the crash tables that walk every call that changes the disk.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/result.hpp"
#include "tests/support/crash_points.hpp"

namespace corvanta::store_testing {

// The message of a failed call, copied out of the temporary (a reference into it would dangle).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

inline std::string read_text(const std::string& path) {
  auto bytes = fs::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

inline void write_text(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(fs::make_dirs(fs::parent_dir(path)));
  ASSERT_TRUE(fs::atomic_replace(path, bytes));
}

// The crash tables over the calls that change the disk (tests/support/crash_points.hpp).
using corvanta::testing::count_changes;
using corvanta::testing::crash_at_change;

}  // namespace corvanta::store_testing

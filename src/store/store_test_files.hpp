#pragma once
// Small file helpers of the store tests: a failed call's message, and files read or written in
// one line.

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "platform/result.hpp"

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

}  // namespace corvanta::store_testing

#pragma once
// How many threads this process runs now, for tests and benchmarks that check a component
// leaves none behind. Inline, so a benchmark can use it without linking the test library.

#include <dirent.h>

#include <cstddef>

namespace corvanta::testing {

inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace corvanta::testing

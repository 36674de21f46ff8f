#pragma once
// Work split into a few shares done at once: share 0 on the caller's thread, each other share on
// a thread of its own, all joined before the call returns (no thread outlives it). A thread that
// cannot be started leaves its share to the caller, so every share runs exactly once, in some
// order. `work` must not throw; a share that can fail keeps its outcome for the caller to read.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace corvanta::fork_join {

// The shares a large piece of work is cut into: one per processor, at most eight.
inline std::size_t most_shares() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

template <class Work>
void each_at_once(std::size_t shares, Work&& work) {
  std::vector<std::jthread> threads;
  threads.reserve(shares > 0 ? shares - 1 : 0);
  std::size_t started = 1;
  try {
    for (; started < shares; ++started) threads.emplace_back([&work, started] { work(started); });
  } catch (const std::system_error&) {
    // No thread to spare: the shares left are done here.
  }
  if (shares > 0) work(std::size_t{0});
  for (std::size_t k = started; k < shares; ++k) work(k);
}

// `first` on the caller's thread and `second` on a thread of its own (after `first`, when no
// thread can be started); both have run when the call returns. Only `first` may throw.
template <class First, class Second>
void both(First&& first, Second&& second) {
  each_at_once(2, [&](std::size_t share) {
    if (share == 0)
      first();
    else
      second();
  });
}

}  // namespace corvanta::fork_join

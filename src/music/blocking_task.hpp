#pragma once
// The music and VirtualDJ commands do their file, dialog and list work as one task of the
// blocking pool and wait for it.

#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "shell/dispatch.hpp"

namespace corvanta::music_library {

template <class F>
auto on_blocking_pool(F work) -> std::invoke_result_t<F&> {
  auto pending = async::Runtime::get().blocking(std::move(work));
  try {
    return pending.get();
  } catch (const std::future_error&) {
    // The runtime is shutting down and dropped the task unrun.
    return fail(std::string(shell::dispatch::kStopped));
  }
}

}  // namespace corvanta::music_library

#pragma once
// The async runtime. Asynchronous commands run as tasks on a fixed worker pool; anything that
// blocks (files, network, the store) moves to the blocking pool, which starts another thread
// whenever no idle one can take a task (up to a cap), so a blocked task never starves the others,
// and lets idle threads go after a while. Boost.Asio stays inside async.cpp.
//
// An exception escaping a task is a panic: the process-wide panic handler is called with where and
// what (the panic log relies on it), then std::terminate. Nothing is swallowed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvanta::async {

using PanicHandler = std::function<void(std::string_view where, std::string_view what)>;

// Replaces the process-wide panic handler (the default writes one line to stderr).
void set_panic_handler(PanicHandler handler);
// The handler installed now (empty for the default), so a new one can chain to it.
PanicHandler panic_handler();
// Calls the panic handler, then std::terminate.
[[noreturn]] void panic(std::string_view where, std::string_view what);

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: hardware threads, at least 4
    std::size_t blocking_cap = 512;
    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
  };

  // The process's runtime, created on first use; shut down when the process ends.
  static Runtime& get();

  // A private runtime (tests, or a forked child, which must not touch the parent's threads).
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Runs f on the blocking pool and hands back its result. An exception from f is a panic like
  // any other; it does not travel in the future.
  template <class F>
  auto blocking(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    });
    return future;
  }

  // Stops accepting work from outside the runtime, lets queued tasks (and what they spawn) finish,
  // and joins every thread. Work offered afterwards is dropped unrun (a blocking() future then
  // reports a broken promise). Idempotent; must not be called from one of the runtime's tasks.
  void shutdown();

  // Whether the calling thread is one of this runtime's blocking threads, where work that blocks
  // may simply run.
  bool in_blocking_pool() const;

  std::size_t worker_count() const;
  // Threads the blocking pool has right now, busy or idle.
  std::size_t blocking_threads() const;
  // Of those, the ones waiting for a task right now (tests).
  std::size_t idle_blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::async

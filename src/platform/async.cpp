#include "platform/async.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::async {
namespace {

struct PanicState {
  std::mutex mutex;
  PanicHandler handler;
};

PanicState& panic_state() {
  static PanicState* s = new PanicState;  // never destroyed: a panic may come during exit
  return *s;
}

// Which runtime, if any, owns the current thread: work offered from inside keeps flowing while
// that runtime drains.
thread_local const void* tl_owner = nullptr;
// The blocking pool the current thread belongs to, if any.
thread_local const void* tl_blocking_pool = nullptr;

void run_task(std::string_view where, std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    panic(where, e.what());
  } catch (...) {
    panic(where, "an exception that is not a std::exception");
  }
}

// Growable pool: a new thread whenever no idle thread can take a task, up to `cap`; a thread idle
// for `idle` leaves. Exited threads are joined by the next post or by shutdown, never detached, so
// no thread outlives the pool.
class BlockingPool {
 public:
  BlockingPool(std::size_t cap, std::chrono::milliseconds idle, const void* owner)
      : cap_(std::max<std::size_t>(cap, 1)), idle_timeout_(idle), owner_(owner) {}

  // A refused task (closed, or draining and offered from outside the runtime) is dropped when
  // `task` goes out of scope, outside the lock: its destructor may run arbitrary code.
  void post(std::function<void()> task) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (draining_ && tl_owner != owner_)) {
        finished.swap(finished_);
      } else {
        queue_.push_back(std::move(task));
        if (idle_ >= queue_.size()) {
          wake_.notify_one();
        } else if (threads_.size() < cap_) {
          start_thread();
        }
        finished.swap(finished_);
      }
    }
    for (auto& t : finished) t.join();
  }

  // From now on only the runtime's own threads may add work.
  void begin_drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }

  // Runs what is queued (and what it adds), then joins every thread.
  void shutdown() {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mutex_);
      draining_ = true;
      stopping_ = true;
      wake_.notify_all();
      gone_.wait(lock, [&] { return threads_.empty(); });
      closed_ = true;
      finished.swap(finished_);
    }
    for (auto& t : finished) t.join();
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
  }

 private:
  void start_thread() {
    std::uint64_t id = next_id_++;
    try {
      threads_.emplace(id, std::thread([this, id] { run(id); }));
    } catch (const std::system_error& e) {
      // Out of threads: a running one will get to the task later, unless there is none.
      if (threads_.empty()) panic("async blocking pool", e.what());
    }
  }

  void run(std::uint64_t id) {
    tl_owner = owner_;
    tl_blocking_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_task("async blocking task", task);
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    auto self = threads_.find(id);
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
    gone_.notify_all();
  }

  const std::size_t cap_;
  const std::chrono::milliseconds idle_timeout_;
  const void* const owner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t idle_ = 0;
  std::uint64_t next_id_ = 0;
  bool draining_ = false;
  bool stopping_ = false;  // threads leave as soon as the queue is empty
  bool closed_ = false;
};

std::size_t default_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

void set_panic_handler(PanicHandler handler) {
  auto& s = panic_state();
  std::lock_guard lock(s.mutex);
  s.handler = std::move(handler);
}

PanicHandler panic_handler() {
  auto& s = panic_state();
  std::lock_guard lock(s.mutex);
  return s.handler;
}

void panic(std::string_view where, std::string_view what) {
  PanicHandler handler;
  {
    auto& s = panic_state();
    std::lock_guard lock(s.mutex);
    handler = s.handler;
  }
  if (handler) {
    try {
      handler(where, what);
    } catch (...) {
      // The handler failing must not hide the panic itself.
      std::fprintf(stderr, "panic in %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
                   static_cast<int>(what.size()), what.data());
    }
  } else {
    std::fprintf(stderr, "panic in %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data());
  }
  std::terminate();
}

struct Runtime::Impl {
  explicit Impl(const Options& o)
      : workers(o.workers ? o.workers : default_workers()),
        pool(workers),
        blocking(o.blocking_cap, o.blocking_idle, this) {}

  bool accepts() const {
    int s = state.load();
    return s == kRunning || (s == kDraining && tl_owner == this);
  }

  static constexpr int kRunning = 0, kDraining = 1, kWorkersDone = 2;
  const std::size_t workers;
  const pid_t creator = ::getpid();
  std::atomic<int> state{kRunning};
  std::mutex shutdown_mutex;
  boost::asio::thread_pool pool;
  BlockingPool blocking;
};

Runtime& Runtime::get() {
  static Runtime runtime(Options{});
  return runtime;
}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  // A forked child has none of these threads; joining them there would hang, so leave it be.
  if (::getpid() != impl_->creator) {
    (void)impl_.release();
    return;
  }
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  Impl* impl = impl_.get();
  if (!impl->accepts()) return;
  boost::asio::post(impl->pool, [impl, task = std::move(task)]() mutable {
    tl_owner = impl;
    run_task("async worker task", task);
  });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  // The blocking pool keeps its own state: workers draining during shutdown may still need it.
  impl_->blocking.post(std::move(task));
}

void Runtime::shutdown() {
  Impl* impl = impl_.get();
  if (tl_owner == impl) panic("async runtime", "shutdown() called from one of its own tasks");
  std::lock_guard lock(impl->shutdown_mutex);
  if (impl->state.load() == Impl::kWorkersDone) return;
  impl->state.store(Impl::kDraining);
  impl->blocking.begin_drain();
  impl->pool.join();  // runs what is queued, including what those tasks spawn
  impl->state.store(Impl::kWorkersDone);
  impl->blocking.shutdown();
}

bool Runtime::in_blocking_pool() const { return tl_blocking_pool == &impl_->blocking; }

std::size_t Runtime::worker_count() const { return impl_->workers; }

std::size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }

std::size_t Runtime::idle_blocking_threads() const { return impl_->blocking.idle(); }

}  // namespace corvanta::async

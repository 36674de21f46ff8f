#include "app/router.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/settings.hpp"

namespace corvanta::app {

namespace {

void answer(shell::Promise& promise, const Result<Json>& result) {
  if (result) {
    promise.resolve(*result);
  } else {
    promise.reject(Json(result.error()));
  }
}

struct Task {
  std::function<void()> run;
  bool blocks = false;
};

// Blocking commands started on the blocking pool whose tasks are still there (run or not).
std::atomic<std::size_t> g_blocking_started{0};

// Gives its command's place back when the last copy of its task goes, run or dropped unrun.
struct BlockingSlot {
  ~BlockingSlot() { g_blocking_started.fetch_sub(1); }
};

// A command that blocks starts on the blocking pool, where its store work then runs without a
// second hand-off; any other starts on the workers. Past one blocking command per worker, the
// rest start on the workers too (and hand their work over from there), so a burst of store calls
// grows the blocking pool no further than it would through the workers alone.
void launch(Task task) {
  async::Runtime& runtime = async::Runtime::get();
  if (task.blocks) {
    if (g_blocking_started.fetch_add(1) < runtime.worker_count()) {
      auto slot = std::make_shared<BlockingSlot>();
      runtime.spawn_blocking([slot, run = std::move(task.run)] { run(); });
      return;
    }
    g_blocking_started.fetch_sub(1);
  }
  runtime.spawn(std::move(task.run));
}

// Test builds only, with CORVANTA_TEST_HOLD_ASYNC set: an async command's task is held until the
// router has finished the call after it. A script then sees every answer given inside the router's
// call (sync and router-answered commands) before the next call's answer, and every task's answer
// after it, which tells the kinds apart without racing the runtime's workers.
class HeldTasks {
 public:
  static bool enabled() {
    static const bool on = settings::test_hold_async();
    return on;
  }

  void hold(Task task) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(task));
  }
  std::vector<Task> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Task> held_;
};

HeldTasks& held_tasks() {
  static HeldTasks tasks;
  return tasks;
}

bool route(AppHandle& app, const command::Catalogue& catalogue, shell::Invocation invocation) {
  const command::Command* cmd = catalogue.find(invocation.command);
  if (!cmd) return false;
  if (cmd->kind == command::Kind::Async) {
    // The catalogue lives as long as the process; the handler is copied anyway so a task never
    // depends on it.
    Task task{[&app, handler = cmd->handler, invocation = std::move(invocation)]() mutable {
                command::Call call(app, std::move(invocation));
                answer(call.promise(), handler(call));
              },
              cmd->blocks};
    if (HeldTasks::enabled()) {
      held_tasks().hold(std::move(task));
    } else {
      launch(std::move(task));
    }
    return true;
  }
  command::Call call(app, std::move(invocation));
  answer(call.promise(), cmd->handler(call));
  return true;
}

}  // namespace

bool invoke_router(AppHandle& app, const command::Catalogue& catalogue, shell::Invocation invocation) {
  if (!HeldTasks::enabled()) return route(app, catalogue, std::move(invocation));
  std::vector<Task> earlier = held_tasks().take();
  const bool found = route(app, catalogue, std::move(invocation));
  for (auto& task : earlier) launch(std::move(task));
  return found;
}

}  // namespace corvanta::app

#pragma once
// The start-up check's managed state: the one progress record that the check thread fills and the
// commands copy, and the check thread itself, which this state owns and joins.
//
// The progress lock is a leaf: the media library takes it (through its start-up hooks) while it
// may hold its index lock, so nothing here calls out while holding it, and the check thread holds
// it for one update at a time, never while it reads a file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json_value.hpp"

namespace corvanta {

inline constexpr std::string_view kStartupUnavailable = "Startup check is unavailable";

// A media file the check found empty, unreadable or changing: {"path","name","message"}.
struct StartupMediaWarning {
  std::string path;
  std::string name;
  std::string message;
};

// {"phase","detail","checked","total","bytes","error","warnings","repairEntity"}, in this order.
struct StartupProgress {
  std::string phase = "idle";  // idle, preparing, ready, error
  std::string detail = "Waiting to prepare this computer";
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  std::vector<StartupMediaWarning> warnings;
  std::optional<std::string> repair_entity;
};

Json to_json(const StartupMediaWarning& warning);
Json to_json(const StartupProgress& progress);

using SharedProgress = std::shared_ptr<Guarded<StartupProgress>>;

// One change of the progress under its lock; a poisoned lock skips the change.
template <class F>
void update_progress(Guarded<StartupProgress>& progress, F change) {
  if (auto lock = progress.lock(kStartupUnavailable)) change(**lock);
}

// The system's error text of an error of the file seam, without the path it names.
std::string system_error_text(std::string_view error);

class StartupState {
 public:
  StartupState() = default;
  // Stops a running check at its next step boundary and joins it.
  ~StartupState() { shutdown(); }
  StartupState(const StartupState&) = delete;
  StartupState& operator=(const StartupState&) = delete;

  // Shared with the check thread, which may still be finishing its last update when a command
  // copies it.
  SharedProgress progress = std::make_shared<Guarded<StartupProgress>>();

  // Starts `body` as the check thread, after joining the one before (which has finished: a new
  // check starts only once the phase has left "preparing"). False once shut down.
  template <class F>
  bool start(F body) {
    std::lock_guard lock(thread_mutex_);
    if (closed_) return false;
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread(std::move(body));
    return true;
  }

  // Asks a running check to stop at its next step boundary, joins it, and starts no check after.
  // The process calls this before it exits, so an exit never waits for a whole media pass.
  void shutdown() {
    std::lock_guard lock(thread_mutex_);
    closed_ = true;
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::mutex thread_mutex_;
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace corvanta

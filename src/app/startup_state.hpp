#pragma once
// The start-up check's managed state: the shared progress of the check, in its initial state until
// the check runs.

#include <memory>
#include <mutex>

namespace corvanta {
struct StartupProgress {};
struct StartupState {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<StartupProgress> progress = std::make_shared<StartupProgress>();
};
}  // namespace corvanta

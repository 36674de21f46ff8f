#pragma once
// The playback gate keeps network media transfers and the local playback test apart. Two halves:
// an in-memory count of running transfers (dies with the process) and the marker file
// `local-playback-test` in the application data folder (survives restarts). Switching the test on
// and beginning a transfer take the same lock, so they are strictly ordered: either the transfer
// counted first and the switch is refused, or the marker was written first and the transfer is.

#include <cstddef>
#include <string>

#include "shell/app_handle.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::playback_gate {

inline constexpr const char* kUnavailable = "Media transfer gate unavailable";

struct Count {
  size_t running = 0;
};

// The process-wide count of running media transfers (downloads, cloud uploads, desktop-transfer
// preparations). `native_playback_set` holds this lock across its check and its marker write.
inline Guarded<Count> TRANSFERS;

// One running transfer; released exactly once, on any thread, when it goes out of scope.
class Transfer {
 public:
  Transfer(Transfer&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  Transfer& operator=(Transfer&&) = delete;
  Transfer(const Transfer&) = delete;
  ~Transfer();

 private:
  friend Result<Transfer> begin(const std::string& marker_path);
  Transfer() : live_(true) {}
  bool live_;
};

// Refuses while the marker exists (or its existence cannot be checked); otherwise counts one more.
Result<Transfer> begin(const std::string& marker_path);

// For tests and diagnostics.
size_t running();

}  // namespace corvanta::playback_gate

namespace corvanta::media {

inline constexpr const char* kPlaybackMarkerName = "local-playback-test";

// The marker's path in the application data folder; creates nothing and reads no disk.
Result<std::string> playback_marker(const AppHandle& app);

}  // namespace corvanta::media

#include "media/playback_gate.hpp"

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace corvanta::playback_gate {

Transfer::~Transfer() {
  if (!live_) return;
  auto lock = TRANSFERS.lock(kUnavailable);
  if (!lock) return;  // a poisoned count stays as it is
  if ((*lock)->running > 0) --(*lock)->running;
}

Result<Transfer> begin(const std::string& marker_path) {
  auto lock = TRY(TRANSFERS.lock(kUnavailable));
  // Anything at the marker path (a file of any content, an empty file, a folder) means the test is
  // on; a failed look is not taken for absence.
  auto present = fs::exists(marker_path);
  if (!present) return fail("Cannot check local playback mode");
  if (*present) return fail("Cloud media transfers are paused for local playback testing");
  ++lock->running;
  return Transfer();
}

size_t running() { return TRANSFERS.lock_anyway()->running; }

}  // namespace corvanta::playback_gate

namespace corvanta::media {

Result<std::string> playback_marker(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("Cannot locate playback mode");
  return paths::join(*dir, kPlaybackMarkerName);
}

}  // namespace corvanta::media

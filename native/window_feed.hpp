#pragma once
// One game's captured audience window, drawn into every surface that the capture handler placed
// for it. The feed guards its source: at each check the window must still be that live window of
// that live game, listed and not empty, capture must still be allowed, and the first frame must
// come within ten seconds of a start. Anything wrong stops it and keeps one sentence, its failure,
// for the operator until the game's window is chosen again; a failed feed never restarts.
//
// Threads: everything runs on the main thread except on_frame, which runs on the stream's thread
// and only fills the one-frame slot under the feed's lock. A newer frame replaces an undelivered
// one and at most one delivery is queued, so a busy main thread shows the newest frame.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "native/capture_engine.hpp"

namespace corvanta::native {

struct FeedSurface {
  std::shared_ptr<Surface> surface;
  bool displayed = false;
};

class WindowFeed : public std::enable_shared_from_this<WindowFeed> {
 public:
  WindowFeed(CaptureEnvironment environment, MainPost post, std::string game, uint32_t source, int32_t process,
             std::string identity);
  ~WindowFeed();

  void begin();
  void stop();
  void reject(const std::string& sentence);
  bool check_source();
  void remove_surface(const std::string& label);
  void draw(FeedSurface& surface);

  const std::string& game() const { return game_; }
  uint32_t source() const { return source_; }
  int32_t process() const { return process_; }
  const std::string& identity() const { return identity_; }

  bool published = false;
  std::set<std::string> targets;
  std::optional<std::string> session;
  std::map<std::string, FeedSurface> surfaces;

  const std::optional<std::string>& failure() const { return failure_; }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  bool starting() const { return starting_; }
  bool streaming() const;
  const StreamConfig& requested() const { return requested_; }

  // The stream's side (frame thread) and the stop callback (any thread).
  void on_frame(CaptureStream* stream, FrameStatus status, FramePtr frame);
  void on_stopped(CaptureStream* stream, std::optional<std::string> error);

 private:
  void deliver();
  // The source window's bounds while it is still that live window of that live game, listed and
  // not empty; none once it is not.
  std::optional<WindowRect> live_bounds();
  void attach_stream(const ShareableWindow& window);
  StreamConfig sized(const WindowRect& bounds, double scale);

  CaptureEnvironment env_;
  MainPost post_;
  const std::string game_;
  const uint32_t source_;
  const int32_t process_;
  const std::string identity_;

  mutable std::recursive_mutex lock_;  // stream_, pending_, delivery_queued_
  std::shared_ptr<CaptureStream> stream_;
  FramePtr pending_;
  bool delivery_queued_ = false;

  FramePtr last_;
  bool starting_ = false;
  uint64_t generation_ = 0;
  double started_at_ = 0;
  std::optional<std::string> failure_;
  uint64_t width_ = 0, height_ = 0;
  StreamConfig requested_;
};

}  // namespace corvanta::native

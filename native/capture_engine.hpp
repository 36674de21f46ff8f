#pragma once
// The seams of window capture: the engine that streams one window's frames, the screens that give
// a window its pixel scale, the clock of the first-frame deadline and the main queue. The X11
// engine is the program's; tests put their own in with set_capture_environment.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/surface_host.hpp"

namespace corvanta::native {

// What a stream that could not start, or that ended, tells the producer (the feed and the X11
// engine answer alike).
inline constexpr const char* kNoAttach = "Mac could not attach the game capture.";
inline constexpr const char* kStopped = "Audience capture stopped.";

struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Screen {
  WindowRect bounds;  // in the same coordinates as window bounds
  double scale = 1;   // pixels per point
};

struct StreamConfig {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t max_fps = 30;
  uint32_t queue_depth = 3;
  bool cursor = false;
  bool shadow = false;
  bool operator==(const StreamConfig&) const = default;
};

// The status that comes with each frame callback.
enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

class CaptureStream;

// Called by a stream: frames on the stream's own thread, the stop from any thread.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void on_frame(CaptureStream* stream, FrameStatus status, FramePtr frame) = 0;
  // The system ended the stream; the description when it gave one.
  virtual void on_stopped(CaptureStream* stream, std::optional<std::string> error) = 0;
};

using Completion = std::function<void(std::optional<std::string> error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void start(Completion done) = 0;
  virtual void update(const StreamConfig& config, Completion done) = 0;
  // No frame or stop callback follows once this returns.
  virtual void stop() = 0;
};

struct ShareableWindow {
  uint32_t id = 0;
  int32_t pid = 0;
  WindowRect frame;
  double point_pixel_scale = 0;  // 0 when the engine does not know it
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  // Whether this desktop can capture windows at all, and the sentence when it cannot.
  virtual bool session() { return true; }
  virtual std::string session_sentence() { return "Capturing a game window requires macOS 12.3 or newer."; }
  // Whether windows may be captured now.
  virtual bool access() = 0;
  // The sentence for a missing access (the system's permission, or the desktop session).
  virtual std::string access_sentence(std::string fallback) { return fallback; }
  virtual bool valid_window(const std::string& identity, int32_t pid, uint32_t source) = 0;
  // That one window's bounds, when it is listed with that owner.
  virtual std::optional<WindowRect> window_bounds(uint32_t source, int32_t pid) = 0;
  // The windows that may be captured; the completion may come on any thread.
  virtual void shareable(std::function<void(std::optional<std::string> error, std::vector<ShareableWindow>)> done) = 0;
  // A stream of one window, not started, with `output` attached; the error's description (or
  // none) when it could not be made.
  virtual std::shared_ptr<CaptureStream> create(const ShareableWindow& window, const StreamConfig& config,
                                                std::shared_ptr<StreamOutput> output,
                                                std::optional<std::string>& error) = 0;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<Screen> list() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds that only grow while the process runs.
  virtual double uptime() = 0;
};

using MainPost = std::function<void(std::function<void()>)>;

struct CaptureEnvironment {
  std::shared_ptr<CaptureEngine> engine;
  std::shared_ptr<Screens> screens;
  std::shared_ptr<Clock> clock;
};

// The program's own: the X11 engine, RandR screens, the monotonic clock.
CaptureEnvironment default_capture_environment();

// Replaces the environment and drops every feed (tests start from an empty table).
void set_capture_environment(CaptureEnvironment environment);

// The main queue: `post` runs a task on the main thread in order. Attached once at assembly, on
// the main thread, which it records; until then requests run on the calling thread, one at a
// time, and the feeds' hand-overs run at the start of the next request. An empty `post` detaches.
void attach_capture_main_queue(MainPost post);

// Marks the main thread as blocked on other threads for its lifetime. A capture request from
// another thread meanwhile could never be run, so debug builds stop at it instead of hanging.
class MainThreadWait {
 public:
  MainThreadWait();
  ~MainThreadWait();
  MainThreadWait(const MainThreadWait&) = delete;
  MainThreadWait& operator=(const MainThreadWait&) = delete;
};

// Runs the hand-overs queued while no main queue was attached (tests call it to let frames in).
void drain_capture_hand_overs();

double native_scale(const WindowRect& window, const std::vector<Screen>& screens);
StreamConfig configuration(double width, double height);

}  // namespace corvanta::native

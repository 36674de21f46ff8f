/*
 * Carries the captured frames of one window to its surfaces and turns a failure into one stored
 * sentence. A start asks the engine for the shareable windows, finds the source among them, then
 * creates and starts a stream; each frame waits in a slot until a posted task draws it. Answers
 * that arrive late hold only a weak pointer, and either the generation number or the stream's
 * address shows whether they still concern the current run. Rejecting is stopping plus keeping the
 * sentence, and the sentence blocks any new start.
 */
#include "native/window_feed.hpp"

#include <cmath>

namespace corvanta::native {

namespace {

constexpr const char* kAccess = "Screen recording permission is required. Open Mac Permissions in Producer.";
constexpr const char* kClosed = "The selected audience window closed. Open it and preview it again.";
constexpr const char* kNoFrame =
    "The game did not provide a visible frame. Restore its audience window and preview again.";
constexpr const char* kHidden = "The audience window is no longer visible. Restore it and preview again.";
constexpr const char* kNotShareable = "Mac could not capture this audience window.";
constexpr double kFirstFrameDeadline = 10.0;

// The stream holds its output weakly through this, so a stream never keeps a dropped feed alive.
class Output : public StreamOutput {
 public:
  explicit Output(std::weak_ptr<WindowFeed> feed) : feed_(std::move(feed)) {}
  void on_frame(CaptureStream* stream, FrameStatus status, FramePtr frame) override {
    // The strong pointer keeps the feed whole for the length of the call; once the feed is gone
    // the callback does nothing.
    if (auto feed = feed_.lock()) feed->on_frame(stream, status, std::move(frame));
  }
  void on_stopped(CaptureStream* stream, std::optional<std::string> error) override {
    if (auto feed = feed_.lock()) feed->on_stopped(stream, std::move(error));
  }

 private:
  std::weak_ptr<WindowFeed> feed_;
};

}  // namespace

// Picks the screen with the largest overlap. A window from x 60 to 160, 10 high, over two screens
// 100 wide covers 400 and then 600, so the second screen's scale is used. On a tie the screen
// listed first stays, and a window off every screen gets 1.
double native_scale(const WindowRect& window, const std::vector<Screen>& screens) {
  double scale = 1.0, best = 0;
  for (const auto& screen : screens) {
    const double left = std::max(window.x, screen.bounds.x);
    const double top = std::max(window.y, screen.bounds.y);
    const double right = std::min(window.x + window.width, screen.bounds.x + screen.bounds.width);
    const double bottom = std::min(window.y + window.height, screen.bounds.y + screen.bounds.height);
    if (right <= left || bottom <= top) continue;
    const double area = (right - left) * (bottom - top);
    if (area > best) best = area, scale = screen.scale;
  }
  return scale;
}

StreamConfig configuration(double width, double height) {
  // Rounds up and keeps the result within what uint32_t can hold: 1279.5 gives 1280 and 0 gives 1.
  // NaN and infinity fail the test and also give 1, since converting them would be undefined.
  auto whole = [](double v) {
    const double up = std::ceil(v);
    return up >= 1 && std::isfinite(up) ? static_cast<uint32_t>(std::min(up, 1e9)) : 1u;
  };
  StreamConfig config;
  config.width = whole(width);
  config.height = whole(height);
  return config;
}

WindowFeed::WindowFeed(CaptureEnvironment environment, MainPost post, std::string game, uint32_t source,
                       int32_t process, std::string identity)
    : env_(std::move(environment)),
      post_(std::move(post)),
      game_(std::move(game)),
      source_(source),
      process_(process),
      identity_(std::move(identity)) {
  // Zero is a size that configuration never yields, so it cannot be taken for a requested one.
  requested_.width = requested_.height = 0;
}

WindowFeed::~WindowFeed() {
  // The stream is taken out under the lock but stopped after its release: on_frame takes the same
  // lock, so a stop that waits for a running callback would otherwise never return.
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = std::move(stream_);
  }
  if (stream) stream->stop();
}

bool WindowFeed::streaming() const {
  std::lock_guard guard(lock_);
  return stream_ != nullptr;
}

StreamConfig WindowFeed::sized(const WindowRect& bounds, double scale) {
  return configuration(bounds.width * scale, bounds.height * scale);
}

std::optional<WindowRect> WindowFeed::live_bounds() {
  if (!env_.engine->valid_window(identity_, process_, source_)) return std::nullopt;
  auto bounds = env_.engine->window_bounds(source_, process_);
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) return std::nullopt;
  return bounds;
}

bool WindowFeed::check_source() {
  // Returning before any check keeps the first failure sentence from being replaced by a later
  // one.
  if (failure_) return false;
  if (!env_.engine->access()) {
    reject(env_.engine->access_sentence(kAccess));
    return false;
  }
  auto bounds = live_bounds();
  if (!bounds) {
    reject(kClosed);
    return false;
  }
  const bool has_stream = streaming();
  // width_ is 0 until a frame has been delivered, so the stream follows the window's size only
  // after its first picture.
  if (has_stream && width_ != 0) {
    const StreamConfig size = sized(*bounds, native_scale(*bounds, env_.screens->list()));
    if (size.width != requested_.width || size.height != requested_.height) {
      // Stored before the update is asked for, so further checks at the same bounds ask nothing.
      // Going from 640 by 360 to 801.5 by 450 at scale 1 makes one request for 802 by 450.
      requested_ = size;
      const uint64_t generation = generation_;
      std::shared_ptr<CaptureStream> stream;
      {
        std::lock_guard guard(lock_);
        stream = stream_;
      }
      // The completion touches the feed only inside the posted task, and an error from before a
      // stop or a new start is dropped by the generation test.
      std::weak_ptr<WindowFeed> weak = weak_from_this();
      if (stream)
        stream->update(size, [weak, generation, post = post_](std::optional<std::string> error) {
          if (!error) return;
          post([weak, generation, error] {
            auto feed = weak.lock();
            if (feed && feed->generation_ == generation) feed->reject(*error);
          });
        });
    }
  }
  // The deadline counts only between a start and the first delivered frame. With a start at 1000,
  // a check at 1010 still passes and one at 1010.1 fails.
  if ((!has_stream && !starting_) || width_ != 0) return true;
  if (env_.clock->uptime() - started_at_ > kFirstFrameDeadline) {
    reject(kNoFrame);
    return false;
  }
  return true;
}

void WindowFeed::begin() {
  // The check runs before starting_ is set, so it does not hold the deadline against the time of
  // an earlier start.
  if (starting_ || streaming() || failure_ || !check_source()) return;
  starting_ = true;
  started_at_ = env_.clock->uptime();
  // A new number makes the answers of any earlier start stale.
  const uint64_t generation = ++generation_;
  std::weak_ptr<WindowFeed> weak = weak_from_this();
  env_.engine->shareable([weak, generation, post = post_](std::optional<std::string> error,
                                                          std::vector<ShareableWindow> windows) {
    post([weak, generation, error = std::move(error), windows = std::move(windows)] {
      auto feed = weak.lock();
      if (!feed || feed->generation_ != generation) return;
      feed->starting_ = false;
      if (error) return feed->reject(*error);
      const ShareableWindow* found = nullptr;
      for (const auto& w : windows)
        if (w.id == feed->source_ && w.pid == feed->process_) {
          found = &w;
          break;
        }
      if (!found) {
        if (!feed->failure_) feed->reject(kNotShareable);
        return;
      }
      // The window or the permission may have gone while the engine was answering. With starting_
      // already cleared and no stream yet, this check leaves the deadline aside; once the stream
      // exists, the time still counts from begin.
      if (!feed->check_source()) return;
      feed->attach_stream(*found);
    });
  });
}

void WindowFeed::attach_stream(const ShareableWindow& window) {
  double scale = native_scale(window.frame, env_.screens->list());
  // The window's own ratio wins over the screen estimate when it is above zero.
  if (window.point_pixel_scale > 0) scale = window.point_pixel_scale;
  requested_ = sized(window.frame, scale);
  std::optional<std::string> error;
  auto stream = env_.engine->create(window, requested_, std::make_shared<Output>(weak_from_this()), error);
  if (!stream) return reject(error.value_or(kNoAttach));
  {
    // Must be set before start: on_frame drops frames of any stream that is not stream_, so an
    // early first frame would be lost.
    std::lock_guard guard(lock_);
    stream_ = stream;
  }
  const uint64_t generation = generation_;
  std::weak_ptr<WindowFeed> weak = weak_from_this();
  stream->start([weak, generation, post = post_](std::optional<std::string> error) {
    if (!error) return;
    post([weak, generation, error] {
      auto feed = weak.lock();
      if (feed && feed->generation_ == generation) feed->reject(*error);
    });
  });
}

void WindowFeed::on_frame(CaptureStream* stream, FrameStatus status, FramePtr frame) {
  if (status == FrameStatus::blank || status == FrameStatus::suspended || status == FrameStatus::stopped) {
    std::weak_ptr<WindowFeed> weak = weak_from_this();
    // Rejecting changes main-thread state, so it is posted. The raw pointer serves only for
    // comparison and is never followed.
    post_([weak, stream] {
      auto feed = weak.lock();
      if (feed && feed->streaming() && feed->stream_.get() == stream) feed->reject(kHidden);
    });
    return;
  }
  if (status != FrameStatus::complete || !frame) return;
  std::lock_guard guard(lock_);
  if (stream_.get() != stream) return;  // a stream that is no longer ours
  pending_ = std::move(frame);
  if (delivery_queued_) return;
  // Set before posting: if post_ ran the task at once, deliver would clear the flag, and setting
  // it afterwards would block all later deliveries. The recursive lock allows such a nested call.
  delivery_queued_ = true;
  std::weak_ptr<WindowFeed> weak = weak_from_this();
  post_([weak] {
    if (auto feed = weak.lock()) feed->deliver();
  });
}

void WindowFeed::deliver() {
  FramePtr frame;
  {
    std::lock_guard guard(lock_);
    // The frame and the flag change under one lock, so a frame that arrives just after this queues
    // a task of its own and cannot be stranded.
    frame = std::move(pending_);
    pending_.reset();
    delivery_queued_ = false;
  }
  // A stop between posting and running empties the slot.
  if (!frame) return;
  last_ = std::move(frame);
  // A width other than zero also tells check_source that the first frame has come.
  width_ = last_->width;
  height_ = last_->height;
  for (auto& [label, surface] : surfaces) draw(surface);
}

void WindowFeed::draw(FeedSurface& surface) {
  if (!surface.surface || !last_) return;
  // The flush goes before the readiness test because a failed surface cannot show a frame until it
  // is flushed.
  if (surface.surface->failed()) surface.surface->flush();
  if (!surface.surface->ready()) return;
  surface.surface->show(last_);
  surface.displayed = true;
}

void WindowFeed::on_stopped(CaptureStream* stream, std::optional<std::string> error) {
  std::weak_ptr<WindowFeed> weak = weak_from_this();
  post_([weak, stream, error = std::move(error)] {
    auto feed = weak.lock();
    if (!feed) return;
    bool current;
    {
      std::lock_guard guard(feed->lock_);
      // stop() empties stream_ before stopping the stream, so an end that the feed asked for
      // itself is not taken for a failure.
      current = feed->stream_ && feed->stream_.get() == stream;
    }
    if (!current) return;
    if (error) return feed->reject(*error);
    // A stream the system ends without a word most often ends because its window went (the game
    // quit or restarted): that is said as the window closing, as the next check would say it.
    feed->reject(feed->live_bounds() ? kStopped : kClosed);
  });
}

void WindowFeed::stop() {
  // Makes the answers still on their way from the engine or the stream stale.
  ++generation_;
  starting_ = false;
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = std::move(stream_);
    stream_.reset();
    pending_.reset();
  }
  if (stream) stream->stop();
  // Puts the feed back to where it was before its first frame. failure_ is left alone, so a
  // rejected feed stays rejected.
  last_.reset();
  width_ = height_ = 0;
  published = false;
  targets.clear();
  session.reset();
  while (!surfaces.empty()) remove_surface(surfaces.begin()->first);
}

void WindowFeed::reject(const std::string& sentence) {
  stop();
  failure_ = sentence;
}

void WindowFeed::remove_surface(const std::string& label) {
  // `label` may refer to the key inside the entry erased below, as it does when stop() calls this,
  // so it must not be read after the erase.
  auto it = surfaces.find(label);
  if (it == surfaces.end()) return;
  if (it->second.surface) {
    it->second.surface->flush();
    it->second.surface->remove();
  }
  surfaces.erase(it);
}

}  // namespace corvanta::native

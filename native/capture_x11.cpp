// Window capture on an X11 desktop. Each stream has its own connection and thread: the window is
// redirected off screen with Composite (so it keeps its pixels while covered), and on damage its
// pixmap is grabbed through shared memory, at most max_fps times a second, as BGRA. A window that
// is unmapped before its first frame gives no frame at all (the feed's deadline then speaks); one
// unmapped later reports "suspended"; a destroyed one ends the stream as the system's stop.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "native/app_control.h"
#include "native/capture_engine.hpp"
#include "native/x11_windows.hpp"

namespace corvanta::native {

namespace {

using Steady = std::chrono::steady_clock;

// Frames flow from open() on the caller's thread to run() on the stream's own thread, which turns
// X events into grabs and hands them to output_. The display connection passes from one to the
// other: open() finishes with it before run() starts, and a stop() from another thread joins run()
// before close() takes it back.
class X11Stream : public CaptureStream {
 public:
  X11Stream(uint32_t xid, StreamConfig config, std::shared_ptr<StreamOutput> output)
      : xid_(xid), config_(config), output_(std::move(output)) {}
  ~X11Stream() override { stop(); }

  // A failed open() starts no thread and leaves what it had acquired for stop() to release. On
  // success the thread is already running when `done` is called, so a first frame can arrive
  // before the completion does.
  void start(Completion done) override {
    auto error = open();
    if (!error) thread_ = std::thread([this] { run(); });
    done(error);
  }

  void update(const StreamConfig& config, Completion done) override {
    // The grab follows the window's own size; only the rate is the stream's to change.
    {
      // run() reads the rate once per pass and is not woken here, so a stream asleep in poll picks
      // up the new rate after its next event.
      std::lock_guard guard(lock_);
      config_ = config;
    }
    done(std::nullopt);
  }

  // A second caller waits on stop_lock_ until the first has finished, then returns without doing
  // anything. This also works before start() or after a failed one, when the pipe, thread and
  // display may not exist.
  void stop() override {
    std::lock_guard guard(stop_lock_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    // stopping_ is set before the byte is written, so the woken loop is sure to see it. Without
    // the byte, a poll with no timeout could sleep until the window next changes.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // A thread cannot join itself, so a stop made from within a callback skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    close();
  }

 private:
  std::optional<std::string> open() {
    OwnX11Errors errors;
    display_ = x11_open_display();
    if (!display_) return std::string(kNoX11Session);
    int event_base = 0, error_base = 0;
    if (!XCompositeQueryExtension(display_, &event_base, &error_base) ||
        !XDamageQueryExtension(display_, &damage_event_, &error_base))
      return std::string(kNoX11Session);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, xid_, &attrs)) return std::string(kStopped);
    // The map state seeds mapped_, because later events report only changes to it.
    mapped_ = attrs.map_state == IsViewable;
    XSelectInput(display_, xid_, StructureNotifyMask);
    // Automatic redirection gives the window off-screen storage while the server still paints it
    // on the desktop. grab() needs it, since only a redirected window has a pixmap to name.
    XCompositeRedirectWindow(display_, xid_, CompositeRedirectAutomatic);
    damage_ = XDamageCreate(display_, xid_, XDamageReportNonEmpty);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps);
    XSync(display_, False);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::string(kNoAttach);
    // A visible window is grabbed without waiting for damage, so a still picture also yields a
    // first frame. An unmapped one waits for its MapNotify.
    dirty_ = mapped_;
    return std::nullopt;
  }

  void close() {
    OwnX11Errors errors;
    // The image goes first, because detaching its segment from the server needs the open
    // connection.
    release_image();
    if (display_) {
      if (damage_) XDamageDestroy(display_, damage_);
      XCompositeUnredirectWindow(display_, xid_, CompositeRedirectAutomatic);
      XSync(display_, False);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    for (int& fd : wake_)
      if (fd >= 0) ::close(fd), fd = -1;
  }

  void release_image() {
    if (!image_) return;
    if (shm_info_.shmaddr) {
      XShmDetach(display_, &shm_info_);
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
  }

  // A shared-memory image of the window's size, made again when the size changes.
  bool prepare_image(const XWindowAttributes& attrs) {
    if (image_ && image_->width == attrs.width && image_->height == attrs.height) return true;
    release_image();
    // Without the shared-memory extension image_ stays null and this still counts as success;
    // grab() then fetches the pixels with XGetImage.
    if (!shm_) return true;
    image_ = XShmCreateImage(display_, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm_info_, attrs.width,
                             attrs.height);
    if (!image_) return false;
    // The server's own row length sets the size: at 32 bits per pixel, 1920 x 1080 takes 7680 *
    // 1080 = 8,294,400 bytes.
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height,
                             IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_info_.shmaddr = image_->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    shm_info_.readOnly = False;
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    // shmat reports failure as -1, not null. The server attaches after the removal mark, which
    // Linux permits while this process still holds the segment.
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &shm_info_)) {
      shm_info_.shmaddr = nullptr;
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    return true;
  }

  // Returns null when the window is gone, has no area or cannot be read; run() then sends nothing
  // for that turn.
  FramePtr grab() {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, xid_, &attrs) || attrs.width <= 0 || attrs.height <= 0) return nullptr;
    if (!prepare_image(attrs)) return nullptr;
    // The name is taken anew for each grab, because the server gives the window a new pixmap when
    // it is resized or mapped again, and an old name would keep showing the old contents.
    Pixmap pixmap = XCompositeNameWindowPixmap(display_, xid_);
    if (!pixmap) return nullptr;
    XImage* taken = nullptr;
    if (image_ && shm_) {
      // XShmGetImage takes the area to read from image_ itself, which is why prepare_image() must
      // have matched it to the window first.
      if (XShmGetImage(display_, pixmap, image_, 0, 0, AllPlanes)) taken = image_;
    } else {
      taken = XGetImage(display_, pixmap, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    }
    // This drops only the name; the window keeps its storage.
    XFreePixmap(display_, pixmap);
    if (!taken) return nullptr;
    auto frame = std::make_shared<Frame>();
    frame->width = static_cast<uint32_t>(taken->width);
    frame->height = static_cast<uint32_t>(taken->height);
    // Frame rows are packed without padding, while the server's rows may be longer, so the copy
    // goes row by row with a separate step for each side.
    frame->stride = frame->width * 4;
    frame->bgra.resize(static_cast<size_t>(frame->stride) * frame->height);
    // With the lowest byte first, a 32-bit pixel 0x00112233 lies in memory as 33 22 11 00, already
    // in blue, green, red order, so whole rows can be copied.
    const bool direct = taken->bits_per_pixel == 32 && taken->byte_order == LSBFirst;
    for (uint32_t row = 0; row < frame->height; ++row) {
      uint8_t* out = frame->bgra.data() + static_cast<size_t>(row) * frame->stride;
      if (direct) {
        std::memcpy(out, taken->data + static_cast<size_t>(row) * taken->bytes_per_line, frame->stride);
        // Below depth 32 the fourth byte carries no alpha and may hold anything, so it is made
        // opaque. Depth 32 keeps the window's own alpha.
        if (attrs.depth != 32)
          for (uint32_t col = 0; col < frame->width; ++col) out[col * 4 + 3] = 0xff;
        continue;
      }
      for (uint32_t col = 0; col < frame->width; ++col) {
        // Other layouts go pixel by pixel, with XGetPixel handling byte order and pixel size:
        // 0x112233 gives blue 0x33, green 0x22 and red 0x11.
        const unsigned long pixel = XGetPixel(taken, static_cast<int>(col), static_cast<int>(row));
        out[col * 4 + 0] = static_cast<uint8_t>(pixel & 0xff);
        out[col * 4 + 1] = static_cast<uint8_t>((pixel >> 8) & 0xff);
        out[col * 4 + 2] = static_cast<uint8_t>((pixel >> 16) & 0xff);
        out[col * 4 + 3] = 0xff;
      }
    }
    // image_ is kept for the next grab; only an image made by XGetImage belongs to this call.
    if (taken != image_) XDestroyImage(taken);
    return frame;
  }

  void run() {
    OwnX11Errors errors;
    const int x_fd = ConnectionNumber(display_);
    bool sent = false;
    // Starting at the clock's epoch keeps the interval from holding back the first grab.
    auto last = Steady::time_point{};
    while (!stopping_) {
      uint32_t fps;
      {
        std::lock_guard guard(lock_);
        // A rate of 0 is raised to 1, which keeps the division below valid.
        fps = std::max<uint32_t>(config_.max_fps, 1);
      }
      // The shortest gap between grabs: 30 frames a second gives 33,333 microseconds.
      const auto interval = std::chrono::microseconds(1'000'000 / fps);
      // A destroyed window is unmapped first; the end of the window is the news, not its hiding.
      bool hidden = false;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damage_event_ + XDamageNotify) {
          // Damage is reported only when it goes from empty to non-empty, so it must be emptied to
          // get another notice. Emptying it before the grab means that drawing done during the
          // grab raises a new event.
          XDamageSubtract(display_, damage_, None, None);
          dirty_ = true;
        } else if (event.type == UnmapNotify && event.xunmap.window == xid_) {
          mapped_ = false;
          hidden = sent;
        } else if (event.type == MapNotify && event.xmap.window == xid_) {
          mapped_ = dirty_ = true;
          // A window mapped again within the same batch of events is not reported as suspended.
          hidden = false;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == xid_) {
          dirty_ = true;
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == xid_) {
          output_->on_stopped(this, std::nullopt);
          return;
        }
      }
      if (hidden) {
        // The server sends a destroyed window's unmap and destroy together, before it answers a
        // later request: a window it no longer knows was destroyed, not hidden.
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display_, xid_, &attrs)) {
          output_->on_stopped(this, std::nullopt);
          return;
        }
        output_->on_frame(this, FrameStatus::suspended, nullptr);
      }
      int timeout = -1;
      if (dirty_ && mapped_) {
        const auto now = Steady::now();
        if (now - last >= interval) {
          if (auto frame = grab()) {
            sent = true;
            output_->on_frame(this, FrameStatus::complete, std::move(frame));
          }
          // A failed grab also uses up its turn, so the loop waits for a new event instead of
          // retrying at once.
          last = now;
          dirty_ = false;
          XFlush(display_);
          // The grab's round trips may have moved events from the socket into Xlib's queue, where
          // poll cannot see them, so the queue is drained again before sleeping.
          continue;
        }
        // The remainder is cut to whole milliseconds, and the added one avoids waking too early:
        // 10 ms after a grab at 30 frames a second, 23.3 ms remain and the wait is 24 ms.
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval - (now - last)).count()) + 1;
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Requests still in Xlib's buffer, such as emptying the damage, must reach the server before
      // the thread sleeps, or the events they lead to would not come.
      XFlush(display_);
      ::poll(fds, 2, timeout);
    }
  }

  const uint32_t xid_;
  // Guards config_, which update() writes and run() reads.
  std::mutex lock_;
  StreamConfig config_;
  std::shared_ptr<StreamOutput> output_;
  // Separate from lock_ because stop() holds it while joining, and run() takes lock_ on each pass;
  // one shared mutex would deadlock.
  std::mutex stop_lock_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  int wake_[2] = {-1, -1};
  Display* display_ = nullptr;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool shm_ = false;
  XImage* image_ = nullptr;
  // Must outlive image_, since XShmCreateImage keeps a pointer to it.
  XShmSegmentInfo shm_info_{};
  // mapped_ and dirty_ need no lock: open() sets them before the thread exists, and afterwards
  // only run() touches them.
  bool mapped_ = false;
  bool dirty_ = false;
};

class X11Engine : public CaptureEngine {
 public:
  bool session() override { return x11_capture_available(); }
  std::string session_sentence() override { return kNoX11Session; }
  bool access() override { return x11_capture_available(); }
  std::string access_sentence(std::string) override { return kNoX11Session; }
  bool valid_window(const std::string& identity, int32_t pid, uint32_t source) override {
    return kv_mac_valid_window_instance(identity.c_str(), pid, source);
  }
  std::optional<WindowRect> window_bounds(uint32_t source, int32_t pid) override {
    auto w = x11_window(source);
    // The owner must match as well, so a window id now held by another process gives no bounds.
    if (!w || w->pid != pid) return std::nullopt;
    return WindowRect{double(w->x), double(w->y), double(w->width), double(w->height)};
  }
  // The completion runs on the calling thread before this returns.
  void shareable(std::function<void(std::optional<std::string>, std::vector<ShareableWindow>)> done) override {
    // Hidden windows can be captured too: they show their picture again once mapped.
    auto windows = x11_top_level_windows(true);
    if (!windows) return done(std::string(kNoX11Session), {});
    std::vector<ShareableWindow> out;
    for (const auto& w : *windows)
      out.push_back({w.xid, w.pid, {double(w.x), double(w.y), double(w.width), double(w.height)}, 1.0});
    done(std::nullopt, std::move(out));
  }
  // Making the object touches no X resources, so the error argument goes unused; failures come
  // through start().
  std::shared_ptr<CaptureStream> create(const ShareableWindow& window, const StreamConfig& config,
                                        std::shared_ptr<StreamOutput> output, std::optional<std::string>&) override {
    return std::make_shared<X11Stream>(window.id, config, std::move(output));
  }
};

// Screens of the X11 desktop from RandR's monitors, each at one pixel per point.
class RandrScreens : public Screens {
 public:
  std::vector<Screen> list() override {
    std::vector<Screen> out;
    for (const XMonitor& m : x11_monitors().value_or(std::vector<XMonitor>{}))
      out.push_back({{double(m.x), double(m.y), double(m.width), double(m.height)}, 1.0});
    return out;
  }
};

class SteadyClock : public Clock {
 public:
  double uptime() override {
    return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
  }
};

}  // namespace

CaptureEnvironment default_capture_environment() {
  return {std::make_shared<X11Engine>(), std::make_shared<RandrScreens>(), std::make_shared<SteadyClock>()};
}

}  // namespace corvanta::native

#pragma once
// The headless shell's places for captured pictures: each window has one host, and each surface
// is a record of where it lies, how it fits its picture and what it last showed, so a test can
// read back what a real window would draw.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/surface_host.hpp"
#include "platform/json_value.hpp"

namespace corvanta::shell {

class HeadlessSurfaceHost;

class HeadlessSurface : public native::Surface {
 public:
  HeadlessSurface(std::weak_ptr<HeadlessSurfaceHost> host, const native::SurfaceRect& frame);
  void set_frame(const native::SurfaceRect& rect) override;
  void set_fill(bool fill) override;
  bool failed() const override { return false; }
  bool ready() const override { return true; }
  void show(const native::FramePtr& frame) override;
  void remove() override;
  void flush() override;
  Json to_json() const;

 private:
  std::weak_ptr<HeadlessSurfaceHost> host_;
  mutable std::mutex lock_;
  native::SurfaceRect frame_;
  bool fill_ = false;
  uint64_t frames_ = 0;
  uint32_t frame_width_ = 0, frame_height_ = 0;
};

class HeadlessSurfaceHost : public native::SurfaceHost, public std::enable_shared_from_this<HeadlessSurfaceHost> {
 public:
  // `content` answers the window's content size (logical pixels), none once it is gone.
  HeadlessSurfaceHost(std::string label, std::function<std::optional<native::SurfaceRect>()> content);
  std::optional<native::SurfaceRect> content_bounds() override;
  bool flipped() const override { return true; }
  std::shared_ptr<native::Surface> add_surface(const native::SurfaceRect& frame) override;
  bool holds(const native::Surface& surface) const override;

  // The window is gone: it has no content, and its surfaces went with it.
  void close();
  void take_out(const native::Surface& surface);
  // Its surfaces, lowest first, each {"window", "x", "y", "width", "height", "fill", "frames",
  // "frameWidth", "frameHeight"}.
  void list(Json& into) const;

 private:
  const std::string label_;
  std::function<std::optional<native::SurfaceRect>()> content_;
  mutable std::mutex lock_;
  bool closed_ = false;
  std::vector<std::shared_ptr<HeadlessSurface>> surfaces_;
};

}  // namespace corvanta::shell

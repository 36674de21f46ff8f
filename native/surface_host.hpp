#pragma once
// What a window of the desktop shell offers the capture layer to show a captured game window:
// its content area and surfaces placed above the page. The shell implements it; the capture call
// receives a window's host as its native window pointer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvanta::native {

// The answer to a capture asked of a window whose surfaces are already gone (it is closing).
inline constexpr const char* kOutputClosed = "The Corva output window closed.";

// One captured picture: 32-bit BGRA rows, `stride` bytes apart. Shared, never copied, by every
// surface that shows it.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> bgra;
};
using FramePtr = std::shared_ptr<const Frame>;

struct SurfaceRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A place that shows frames. It never takes mouse events: they reach the page below it.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual void set_frame(const SurfaceRect& rect) = 0;
  // Fill crops what overflows; otherwise the whole picture fits inside, on black.
  virtual void set_fill(bool fill) = 0;
  // Failed rendering: the surface must be flushed before it can show another frame.
  virtual bool failed() const = 0;
  virtual bool ready() const = 0;
  virtual void show(const FramePtr& frame) = 0;
  // Drops the picture and takes the surface out of its window.
  virtual void remove() = 0;
  virtual void flush() = 0;
};

class SurfaceHost {
 public:
  virtual ~SurfaceHost() = default;
  // The content area in the host's own coordinates; none when the window has no content any more.
  virtual std::optional<SurfaceRect> content_bounds() = 0;
  // Whether y grows downwards from the top edge.
  virtual bool flipped() const = 0;
  // A new surface above everything else in the content area.
  virtual std::shared_ptr<Surface> add_surface(const SurfaceRect& frame) = 0;
  virtual bool holds(const Surface& surface) const = 0;
};

}  // namespace corvanta::native

#pragma once
// Places for captured pictures in a desktop window: the web view lies in a GtkOverlay, and each
// surface is a drawing area laid over it that paints the newest picture with cairo, on black,
// scaled to fit inside or to fill (cropped to its own area). Surfaces let every pointer event
// through to the page below. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "native/surface_host.hpp"

namespace corvanta::shell::webkit {

class OverlaySurfaceHost;

// Paints a `width` × `height` area: black, then the picture centred, scaled to fit inside it or
// (fill) to cover it, nothing drawn outside the area. No picture (or a malformed one): black only.
void paint_picture(cairo_t* cr, double width, double height, const native::Frame* frame, bool fill);

class OverlaySurface : public native::Surface {
 public:
  OverlaySurface(std::weak_ptr<OverlaySurfaceHost> host, GtkWidget* area);
  ~OverlaySurface() override;
  OverlaySurface(const OverlaySurface&) = delete;
  OverlaySurface& operator=(const OverlaySurface&) = delete;

  void set_frame(const native::SurfaceRect& rect) override;
  void set_fill(bool fill) override;
  bool failed() const override { return false; }
  bool ready() const override { return true; }
  void show(const native::FramePtr& frame) override;
  void remove() override;
  void flush() override;

  GtkWidget* area() const { return area_; }
  // Paints the widget: black, then the picture as placed (the "draw" signal).
  void paint(cairo_t* cr);

 private:
  std::weak_ptr<OverlaySurfaceHost> host_;
  GtkWidget* area_;  // our own reference
  native::FramePtr frame_;
  bool fill_ = false;
};

class OverlaySurfaceHost : public native::SurfaceHost, public std::enable_shared_from_this<OverlaySurfaceHost> {
 public:
  explicit OverlaySurfaceHost(GtkWidget* overlay);
  ~OverlaySurfaceHost() override;
  OverlaySurfaceHost(const OverlaySurfaceHost&) = delete;
  OverlaySurfaceHost& operator=(const OverlaySurfaceHost&) = delete;

  std::optional<native::SurfaceRect> content_bounds() override;
  bool flipped() const override { return true; }
  std::shared_ptr<native::Surface> add_surface(const native::SurfaceRect& frame) override;
  bool holds(const native::Surface& surface) const override;

  // The window is going: no content from now on, and its surfaces are taken out.
  void close();
  void take_out(const native::Surface& surface);

 private:
  GtkWidget* overlay_;  // our own reference; null once closed
  std::vector<std::weak_ptr<OverlaySurface>> surfaces_;
};

}  // namespace corvanta::shell::webkit

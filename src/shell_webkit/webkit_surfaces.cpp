/*
 * Paints frames over a web page through GTK drawing areas laid in a GtkOverlay. The host adds the
 * widgets and tracks surfaces by weak pointer, so callers own them, and each surface points weakly
 * back to its host. A new frame or fill mode is only stored and a redraw queued; GTK's draw signal
 * then runs paint, which hands the stored state to paint_picture. Once closed, the host adds no
 * surface and reports no bounds.
 */
#include "shell_webkit/webkit_surfaces.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::shell::webkit {

namespace {

// TRUE ends the signal's emission, so no later draw handler paints over the picture.
gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  static_cast<OverlaySurface*>(data)->paint(cr);
  return TRUE;
}

// Clamping before rounding keeps the result within int; NaN and infinity give 0. So 2.5 becomes 3
// and 1e9 becomes 1000000.
int whole(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6)));
}

}  // namespace

// Sinking a fresh widget's floating reference gives the surface one of its own, so area_ stays
// valid after the overlay lets the widget go.
OverlaySurface::OverlaySurface(std::weak_ptr<OverlaySurfaceHost> host, GtkWidget* area)
    : host_(std::move(host)), area_(GTK_WIDGET(g_object_ref_sink(area))) {
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
}

OverlaySurface::~OverlaySurface() {
  // The handler holds a raw this, so it is cut off first; the widget may outlive the surface if
  // something else still references it.
  g_signal_handlers_disconnect_by_data(area_, this);
  if (gtk_widget_get_parent(area_)) gtk_widget_destroy(area_);
  g_object_unref(area_);
}

void OverlaySurface::set_frame(const native::SurfaceRect& rect) {
  // The overlay places a child at its margins with the size it asks for.
  gtk_widget_set_margin_start(area_, std::max(0, whole(rect.x)));
  gtk_widget_set_margin_top(area_, std::max(0, whole(rect.y)));
  gtk_widget_set_size_request(area_, std::max(1, whole(rect.width)), std::max(1, whole(rect.height)));
  gtk_widget_queue_resize(area_);
}

void OverlaySurface::set_fill(bool fill) {
  if (fill_ == fill) return;
  fill_ = fill;
  gtk_widget_queue_draw(area_);
}

void OverlaySurface::show(const native::FramePtr& frame) {
  frame_ = frame;
  gtk_widget_queue_draw(area_);
}

void OverlaySurface::flush() {
  // The widget stays in place without a frame, so the next paint is plain black.
  frame_.reset();
  gtk_widget_queue_draw(area_);
}

// A second call finds no parent and no entry in the host, so it changes nothing more.
void OverlaySurface::remove() {
  frame_.reset();
  if (gtk_widget_get_parent(area_)) gtk_widget_destroy(area_);
  if (auto host = host_.lock()) host->take_out(*this);
}

void OverlaySurface::paint(cairo_t* cr) {
  paint_picture(cr, gtk_widget_get_allocated_width(area_), gtk_widget_get_allocated_height(area_), frame_.get(),
                fill_);
}

void paint_picture(cairo_t* cr, double w, double h, const native::Frame* f, bool fill) {
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  // The capture's rows are BGRA, which is cairo's pixel layout on a little-endian machine; its
  // alpha byte is not kept (a window of depth 24 leaves it 0).
  if (f && f->width > 0 && f->height > 0 && f->stride >= f->width * 4u && f->stride % 4 == 0 &&
      f->bgra.size() >= size_t{f->stride} * f->height) {
    // Cairo borrows these bytes without copying them, so the frame must outlive this surface. The
    // const_cast only suits the signature: the picture is just a source here.
    cairo_surface_t* picture = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(f->bgra.data()), CAIRO_FORMAT_RGB24, static_cast<int>(f->width),
        static_cast<int>(f->height), static_cast<int>(f->stride));
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
      // A 4 × 2 picture in an 8 × 8 area has sx 2 and sy 4. Fitting takes 2, giving 8 × 4 at
      // offset (0, 2); filling takes 4, giving 16 × 8 at (-4, 0), and the clip cuts the sides.
      const double sx = w / f->width, sy = h / f->height;
      const double scale = fill ? std::max(sx, sy) : std::min(sx, sy);
      cairo_translate(cr, (w - f->width * scale) / 2, (h - f->height * scale) / 2);
      cairo_scale(cr, scale, scale);
      cairo_set_source_surface(cr, picture, 0, 0);
      // Padded and drawn only over the picture's own rectangle, so its edges stay sharp against
      // the black instead of fading into it.
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_rectangle(cr, 0, 0, f->width, f->height);
      cairo_fill(cr);
    }
    cairo_surface_destroy(picture);
  }
  // Besides the clip and transform, this drops the source pattern, which still refers to the
  // picture and so to the frame's bytes.
  cairo_restore(cr);
}

OverlaySurfaceHost::OverlaySurfaceHost(GtkWidget* overlay) : overlay_(GTK_WIDGET(g_object_ref(overlay))) {}

OverlaySurfaceHost::~OverlaySurfaceHost() {
  if (overlay_) g_object_unref(overlay_);
}

std::optional<native::SurfaceRect> OverlaySurfaceHost::content_bounds() {
  if (!overlay_) return std::nullopt;
  GtkAllocation a{};
  gtk_widget_get_allocation(overlay_, &a);
  return native::SurfaceRect{0, 0, static_cast<double>(std::max(a.width, 1)), static_cast<double>(std::max(a.height, 1))};
}

std::shared_ptr<native::Surface> OverlaySurfaceHost::add_surface(const native::SurfaceRect& frame) {
  if (!overlay_) return nullptr;
  GtkWidget* area = gtk_drawing_area_new();
  // Start alignment lets the margins act as a position; the default, fill, would stretch the area
  // across the overlay.
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  // The host must itself be owned by a shared_ptr, or this weak pointer is empty and remove cannot
  // reach the host.
  auto surface = std::make_shared<OverlaySurface>(weak_from_this(), area);
  surface->set_frame(frame);
  // Added last, so above the page and every earlier surface; the pointer goes through it.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area, TRUE);
  gtk_widget_show(area);
  std::erase_if(surfaces_, [](const auto& s) { return s.expired(); });
  surfaces_.push_back(surface);
  return surface;
}

// A surface counts only while it is listed here and its widget still sits in this overlay, so one
// whose widget was destroyed is not held.
bool OverlaySurfaceHost::holds(const native::Surface& surface) const {
  if (!overlay_) return false;
  for (const auto& weak : surfaces_)
    if (auto s = weak.lock(); s && s.get() == &surface) return gtk_widget_get_parent(s->area()) == overlay_;
  return false;
}

void OverlaySurfaceHost::close() {
  // Callers may keep their surfaces after the close, so the frames are released here rather than
  // with the surfaces.
  for (const auto& weak : surfaces_)
    if (auto s = weak.lock()) s->flush();
  surfaces_.clear();
  if (overlay_) g_object_unref(overlay_);
  overlay_ = nullptr;
}

void OverlaySurfaceHost::take_out(const native::Surface& surface) {
  std::erase_if(surfaces_, [&](const auto& s) {
    auto locked = s.lock();
    return !locked || locked.get() == &surface;
  });
}

}  // namespace corvanta::shell::webkit

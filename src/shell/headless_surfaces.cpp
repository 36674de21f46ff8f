/*
 * Keeps surface geometry and frame sizes in memory without drawing. A host creates surfaces, owns
 * them in a list and writes them out as JSON, while each surface points back weakly to take itself
 * off that list. Each has its own mutex; where both are held, the host's is taken first. Closing a
 * host is final: it then reports no bounds and adds no surfaces.
 */
#include "shell/headless_surfaces.hpp"

#include <algorithm>

namespace corvanta::shell {

HeadlessSurface::HeadlessSurface(std::weak_ptr<HeadlessSurfaceHost> host, const native::SurfaceRect& frame)
    : host_(std::move(host)), frame_(frame) {}

void HeadlessSurface::set_frame(const native::SurfaceRect& rect) {
  std::lock_guard guard(lock_);
  frame_ = rect;
}

void HeadlessSurface::set_fill(bool fill) {
  std::lock_guard guard(lock_);
  fill_ = fill;
}

void HeadlessSurface::show(const native::FramePtr& frame) {
  if (!frame) return;
  std::lock_guard guard(lock_);
  ++frames_;
  frame_width_ = frame->width;
  frame_height_ = frame->height;
}

void HeadlessSurface::remove() {
  // Called without this surface's lock: list() locks the host and then each surface, so the
  // opposite order here could deadlock.
  if (auto host = host_.lock()) host->take_out(*this);
}

void HeadlessSurface::flush() {
  std::lock_guard guard(lock_);
  // The count stays: after three shows and a flush, frames is 3 and both sizes are 0.
  frame_width_ = frame_height_ = 0;
}

Json HeadlessSurface::to_json() const {
  std::lock_guard guard(lock_);
  Json j = Json::object();
  j["x"] = frame_.x;
  j["y"] = frame_.y;
  j["width"] = frame_.width;
  j["height"] = frame_.height;
  j["fill"] = fill_;
  j["frames"] = frames_;
  j["frameWidth"] = frame_width_;
  j["frameHeight"] = frame_height_;
  return j;
}

HeadlessSurfaceHost::HeadlessSurfaceHost(std::string label,
                                         std::function<std::optional<native::SurfaceRect>()> content)
    : label_(std::move(label)), content_(std::move(content)) {}

std::optional<native::SurfaceRect> HeadlessSurfaceHost::content_bounds() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return std::nullopt;
  }
  // Runs with the lock released: the shell's callback locks its state, and destroy_windows() calls
  // close() while holding that state.
  return content_();
}

std::shared_ptr<native::Surface> HeadlessSurfaceHost::add_surface(const native::SurfaceRect& frame) {
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  // weak_from_this() needs a host owned by a shared_ptr; otherwise the surface's remove() would do
  // nothing.
  auto surface = std::make_shared<HeadlessSurface>(weak_from_this(), frame);
  surfaces_.push_back(surface);
  return surface;
}

bool HeadlessSurfaceHost::holds(const native::Surface& surface) const {
  std::lock_guard guard(lock_);
  return std::any_of(surfaces_.begin(), surfaces_.end(), [&](const auto& s) { return s.get() == &surface; });
}

void HeadlessSurfaceHost::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  surfaces_.clear();
}

void HeadlessSurfaceHost::take_out(const native::Surface& surface) {
  std::lock_guard guard(lock_);
  // Matches by address; after close() the list is empty, so a late remove() changes nothing.
  std::erase_if(surfaces_, [&](const auto& s) { return s.get() == &surface; });
}

void HeadlessSurfaceHost::list(Json& into) const {
  std::lock_guard guard(lock_);
  for (const auto& s : surfaces_) {
    Json j = Json::object();
    j["window"] = label_;
    const Json fields = s->to_json();
    for (const auto& [k, v] : fields.items()) j[k] = v;
    into.push_back(std::move(j));
  }
}

}  // namespace corvanta::shell

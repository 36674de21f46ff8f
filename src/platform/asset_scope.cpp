/*
 * Decides whether a requested path lies inside a granted one, and opens it if so. Request and
 * grant are compared as resolved paths, and the open is tied to the stat taken during that check.
 * The grant list is shared under a mutex held only to add or copy, so file system calls run
 * outside it. A test seam at the end swaps in a link just before an open.
 */
#include "platform/asset_scope.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "platform/path_text.hpp"
#include "platform/paths.hpp"

namespace corvanta::asset_scope {
namespace {

// Only absolute paths are granted or served, and only texts that name a file at all.
bool absolute_file(std::string_view path) {
  return path.starts_with('/') && paths::names_a_file(path);
}

// The byte after the prefix must be a slash: with scope "/media", "/media2/c.txt" has '2' there
// and is outside. The root needs its own case, since "/etc" has no slash at index 1.
bool within(const std::string& resolved, const std::string& scope, bool recursive) {
  if (resolved == scope) return true;
  if (!recursive) return false;
  if (scope == "/") return true;
  return resolved.size() > scope.size() && resolved.starts_with(scope) && resolved[scope.size()] == '/';
}

std::unexpected<Refusal> refuse(int status, std::string_view message) {
  return std::unexpected<Refusal>(Refusal{status, message});
}

}  // namespace

void Scopes::grant(std::string_view path, bool recursive) {
  if (!absolute_file(path)) return;
  Grant g{paths::lexically_absolute(path), recursive, false};
  if (auto r = fs::resolve(path); r && r->exists) {
    g.path = r->path;
    g.fixed = true;
  }
  std::lock_guard lock(mutex_);
  grants_.push_back(std::move(g));
}

bool Scopes::covered(const std::string& resolved) const {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    grants = grants_;
  }
  for (const auto& g : grants) {
    std::string scope = g.path;
    // A grant that was not fixed when made is resolved again at each check; while that fails it
    // covers nothing.
    if (!g.fixed) {
      auto r = fs::resolve(g.path);
      if (!r) continue;
      scope = r->path;
    }
    if (within(resolved, scope, g.recursive)) return true;
  }
  return false;
}

bool Scopes::inside(std::string_view path) const {
  if (!absolute_file(path)) return false;
  auto r = fs::resolve(path);
  return covered(r ? r->path : paths::lexically_absolute(path));
}

std::expected<Opened, Refusal> Scopes::open(std::string_view path) const {
  if (!absolute_file(path)) return refuse(403, kOutside);
  auto r = fs::resolve(path);
  // A path that cannot be resolved (a loop of links, a folder we may not search) is never
  // opened; where it would lie as written only chooses the answer.
  if (!covered(r ? r->path : paths::lexically_absolute(path))) return refuse(403, kOutside);
  // Coverage is settled first, so a 404 is given only for paths inside a grant.
  if (!r || !r->exists || r->stat.kind != fs::Kind::file) return refuse(404, kUnreadable);
  auto opened = fs::open_regular(r->path, false, &r->stat);
  if (!opened) return refuse(404, kUnreadable);
  return Opened{std::move(opened->file), opened->stat.size, std::move(r->path)};
}

Result<std::string> read_all(Opened& opened) {
  fs::Fs& fs = fs::current();
  std::string out(static_cast<size_t>(opened.size), '\0');
  size_t used = 0;
  for (;;) {
    // The size is a hint: a file that grew since is read to its end.
    if (used == out.size()) out.resize(std::max<size_t>(out.size() * 2, 4096));
    // An empty file starts with no room, so the buffer grows to 4096 bytes first; a read of 0
    // marks the end.
    size_t n = TRY(fs.read(opened.file, std::span<char>(out.data() + used, out.size() - used)));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

void SwapAtOpen::arm(std::string open_path, std::string replace, std::string link_to) {
  std::lock_guard lock(swap_mutex_);
  armed_ = Swap{std::move(open_path), std::move(replace), std::move(link_to)};
  swapped_ = false;
}

bool SwapAtOpen::swapped() const {
  std::lock_guard lock(swap_mutex_);
  return swapped_;
}

Result<fs::File> SwapAtOpen::open(const std::string& path, int flags, fs::Mode mode) {
  std::optional<Swap> swap;
  {
    std::lock_guard lock(swap_mutex_);
    // Swapping with the empty local disarms it, so the swap is tried at one open only.
    if (armed_ && armed_->open_path == path) swap.swap(armed_);
  }
  if (swap) {
    Status moved = inner().rename(swap->replace, swap->replace + ".swapped");
    // If the rename fails, no link is made and its error is carried on, so swapped() reports
    // false.
    Status linked = moved ? inner().symlink(swap->link_to, swap->replace) : moved;
    std::lock_guard lock(swap_mutex_);
    swapped_ = linked.has_value();
  }
  return FaultFs::open(path, flags, mode);
}

}  // namespace corvanta::asset_scope

#include "platform/asset_scope.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <span>

#include "platform/path_text.hpp"

namespace corvanta::asset_scope {
namespace {

// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out;
}

// "." and ".." applied as written, touching no file.
void push_lexical(std::vector<std::string>& parts, const std::string& c) {
  if (c == ".") return;
  if (c == "..") {
    if (!parts.empty()) parts.pop_back();
    return;
  }
  parts.push_back(c);
}

std::string lexical(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& c : paths::components(path)) push_lexical(parts, c);
  return joined(parts);
}

// A path text holding NUL would be cut short at the system call and name another file.
bool names_a_file(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

struct Resolved {
  std::string path;
  bool exists = false;
  fs::Stat stat;  // of `path`, which is never a link, when it exists
};

// The absolute `path` with every link followed, as realpath(3) would give it, read through the
// file seam. From a component that does not exist on, the rest is applied as written: the path
// then names nothing, and where it would lie only decides between "outside" and "missing".
Result<Resolved> resolve(std::string_view path) {
  fs::Fs& fs = fs::current();
  std::vector<std::string> done;
  std::deque<std::string> todo;
  for (auto& c : paths::components(path)) todo.push_back(std::move(c));
  fs::Stat last;
  last.exists = true;
  last.kind = fs::Kind::dir;
  int links = 0;
  auto rest_as_written = [&](std::string c) {
    done.push_back(std::move(c));
    for (const auto& r : todo) push_lexical(done, r);
    return Resolved{joined(done), false, {}};
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "." || c == "..") {
      if (c == ".." && !done.empty()) done.pop_back();
      last = fs::Stat{};
      last.exists = true;
      last.kind = fs::Kind::dir;
      continue;
    }
    done.push_back(c);
    const std::string candidate = joined(done);
    done.pop_back();
    fs::Stat st = TRY(fs.lstat(candidate));
    if (!st.exists) return rest_as_written(std::move(c));
    if (st.kind == fs::Kind::symlink) {
      if (++links > kMaxLinks) return fail(fs::errno_message(candidate, ELOOP));
      std::string target = TRY(fs.readlink(candidate));
      if (target.starts_with('/')) done.clear();
      auto parts = paths::components(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    // "file/x" names nothing (ENOTDIR).
    if (st.kind != fs::Kind::dir && !todo.empty()) return rest_as_written(std::move(c));
    done.push_back(std::move(c));
    last = st;
  }
  return Resolved{joined(done), true, last};
}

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
  if (!names_a_file(path)) return;
  Grant g{lexical(path), recursive, false};
  if (auto r = resolve(path); r && r->exists) {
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
    if (!g.fixed) {
      auto r = resolve(g.path);
      if (!r) continue;
      scope = r->path;
    }
    if (within(resolved, scope, g.recursive)) return true;
  }
  return false;
}

bool Scopes::inside(std::string_view path) const {
  if (!names_a_file(path)) return false;
  auto r = resolve(path);
  return covered(r ? r->path : lexical(path));
}

std::expected<Opened, Refusal> Scopes::open(std::string_view path) const {
  if (!names_a_file(path)) return refuse(403, kOutside);
  auto r = resolve(path);
  // A path that cannot be resolved (a loop of links, a folder we may not search) is never
  // opened; where it would lie as written only chooses the answer.
  if (!covered(r ? r->path : lexical(path))) return refuse(403, kOutside);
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
    if (armed_ && armed_->open_path == path) swap.swap(armed_);
  }
  if (swap) {
    Status moved = inner().rename(swap->replace, swap->replace + ".swapped");
    Status linked = moved ? inner().symlink(swap->link_to, swap->replace) : moved;
    std::lock_guard lock(swap_mutex_);
    swapped_ = linked.has_value();
  }
  return FaultFs::open(path, flags, mode);
}

}  // namespace corvanta::asset_scope

#include "media/media_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace corvanta::media_lookup {

namespace {

FileTime split_ns(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return {sec, rem};
}

std::optional<FileTime> birth_of(const fs::Stat& st) {
  if (!st.birth_ns) return std::nullopt;
  return split_ns(*st.birth_ns);
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::File& file) {
  auto st = fs::current().fstat(file);
  if (!st || st->kind != fs::Kind::file || st->size == 0) return std::nullopt;
  FileStamp stamp;
  FileTime changed = split_ns(st->ctime_ns);
  stamp.identity = {st->dev, st->ino, static_cast<std::uint64_t>(changed.sec),
                    static_cast<std::uint64_t>(changed.nsec)};
  stamp.modified = split_ns(st->mtime_ns);
  stamp.created = birth_of(*st);
  stamp.length = st->size;
  return stamp;
}

std::optional<FileStamp> path_stamp(const std::string& path) {
  auto file = fs::current().open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto stamp = file_stamp(*file);
  (void)file->close();
  return stamp;
}

std::optional<FileTime> creation_time(const std::string& path) {
  auto st = fs::current().stat(path);
  if (!st || !st->exists) return std::nullopt;
  return birth_of(*st);
}

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return fail(fs::errno_message(path, ENOENT));
  if (!paths::names_a_file(path)) return fail(fs::errno_message(path, EINVAL));
  std::string absolute = path;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(fs::errno_message(path, errno));
    absolute = paths::join(cwd, path);
  }
  fs::Resolved resolved = TRY(fs::resolve(absolute));
  if (!resolved.exists) return fail(fs::errno_message(path, resolved.missing));
  return std::move(resolved.path);
}

bool path_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace corvanta::media_lookup

/*
 * Turns fs stat results into FileStamp and FileTime values that can be compared for equality;
 * path_stamp opens a path and leaves the checks to file_stamp, and any failure gives none.
 */
#include "media/media_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvanta::media_lookup {

namespace {

FileTime split_ns(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 and 999,999,999 ns.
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
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; file_stamp then turns it
  // away by kind.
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

}  // namespace corvanta::media_lookup

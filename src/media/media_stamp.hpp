#pragma once
// The identity of a file's state. Lookups trust what they verified once for as long as a file is
// provably unchanged, and the proof is a `FileStamp` taken from the open file: device and inode
// (the same file, not a replacement renamed over it), the status-change time (any write, chmod,
// link or rename touches it), the modification and birth times and the length. A new file, a
// rewrite and an in-place edit all change it; reading does not.
//
// The birth time comes from statx(2) where the file system records one; where it does not, the
// field is absent on both sides and compares equal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace corvanta::media_lookup {

struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileStamp {
  // Device, inode, status-change seconds, status-change nanoseconds.
  std::array<std::uint64_t, 4> identity{};
  FileTime modified;
  std::optional<FileTime> created;
  std::uint64_t length = 0;
  bool operator==(const FileStamp&) const = default;
};

// None for anything but a regular file of length above 0.
std::optional<FileStamp> file_stamp(const fs::File& file);
// Opens the path for reading, stamps it and closes it; a file that cannot be opened has none.
std::optional<FileStamp> path_stamp(const std::string& path);

// The birth time of a path (links followed), when the file system reports one.
std::optional<FileTime> creation_time(const std::string& path);

}  // namespace corvanta::media_lookup

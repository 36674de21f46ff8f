#pragma once
// The checked digest of one package file, shared by the writer, the reader and the installer:
// size and SHA-256 of a file that is not empty and did not change while it was read. The open
// file's own size and modification time are taken before and after the read, so a file growing,
// shrinking or rewritten meanwhile is refused rather than described wrongly.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::media_package {

inline constexpr std::string_view kFileChanged = "File is empty or changed during transfer";
inline constexpr std::size_t kDigestChunk = 65'536;

struct Digest {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  // Taken in the same read, so a ZIP member can be headed before its one copying read.
  std::uint32_t crc32 = 0;
  std::int64_t mtime_ns = 0;
};

// Failures: the file system's text (open, metadata, read) or kFileChanged. Never writes.
Result<Digest> digest(const std::string& path);

}  // namespace corvanta::media_package

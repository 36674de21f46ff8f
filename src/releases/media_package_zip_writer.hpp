#pragma once
// Writing package ZIPs: stored members only, with every header field fixed, so the same files
// always make the same bytes and any reader takes them.
//
// Each member: local header, the file's bytes unchanged, no data descriptor (sizes and CRC-32 are
// known before the header is written). Fields, in the local and the central header alike:
//   version needed 20, or 45 for a member with a ZIP64 extra field
//   flags 0, or bit 11 (UTF-8 name) when the name holds a byte of 0x80 or above
//   method 0 (stored); DOS time 0, DOS date 0x0021 (1980-01-01 00:00:00)
//   CRC-32, compressed size = uncompressed size; no comment
// central header only: made-by 0x032E (Unix, format 4.6), external attributes 0x81A40000
// (a regular file, 0644), internal attributes 0.
// ZIP64: a member larger than 4,294,967,295 bytes carries both sizes in a ZIP64 extra field of its
// local and central headers; a member whose local header starts past that offset carries its
// offset in the central header's extra field; a central directory past it, or its size or member
// count beyond the classic fields, adds the ZIP64 end record and locator. `force_zip64` takes
// every one of these paths for any size, so tests can read such an archive back.
// There are no folder members.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace corvanta::media_package {

struct ZipWriteOptions {
  bool force_zip64 = false;
};

class ZipWriter {
 public:
  // `out` is written sequentially from its current position, which must be offset 0.
  explicit ZipWriter(const fs::File& out, ZipWriteOptions options = {});

  Status add(std::string_view name, std::string_view bytes);
  // Reads `path` once for its size and CRC-32 and once into the archive; a file that differs
  // between the two reads fails with "File is empty or changed during transfer".
  Status add_file(std::string_view name, const std::string& path);
  // Copies `in` from its current position into a member headed with the `size` and `crc` already
  // known, in reads of `chunk` bytes, showing each piece to `each`. More or fewer bytes fail with
  // "File is empty or changed during transfer". The caller checks the bytes themselves with the
  // digest it takes through `each` (a stronger check than a second CRC-32 of the same bytes), and
  // must not use the member when that digest differs from the one the CRC-32 was taken with.
  Status add_copy(std::string_view name, const fs::File& in, std::uint64_t size, std::uint32_t crc,
                  std::size_t chunk, const std::function<void(std::string_view)>& each);
  // The central directory and end records, then flushes what is buffered. Nothing is synced.
  Status finish();

  std::uint64_t offset() const { return offset_; }

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  Status write(std::string_view bytes);
  Status flush();
  Status write_out(std::string_view bytes);
  Status header(std::string_view name, std::uint32_t crc, std::uint64_t size);

  const fs::File& out_;
  ZipWriteOptions options_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;  // bytes handed to the file, the rest is in buffer_
  std::vector<Central> members_;
};

// CRC-32 (the ZIP polynomial) continued over `bytes`.
std::uint32_t crc32(std::uint32_t crc, std::string_view bytes);

}  // namespace corvanta::media_package

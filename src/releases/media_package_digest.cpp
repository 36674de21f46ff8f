/*
 * Hashes one file in a single pass: each chunk goes to SHA-256, CRC-32 and a byte count together,
 * so the three describe the same bytes.
 */
#include "releases/media_package_digest.hpp"

#include <fcntl.h>


#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/read_ahead.hpp"
#include "releases/media_package_zip_writer.hpp"

namespace corvanta::media_package {

Result<Digest> digest(const std::string& path) {
  fs::Fs& f = fs::current();
  fs::File file = TRY(f.open(path, O_RDONLY));
  const fs::Stat before = TRY(f.fstat(file));
  hash::Sha256 sha;
  std::uint64_t count = 0;
  std::uint32_t crc = 0;
  auto take = [&](std::string_view bytes) -> Status {
    sha.update(bytes);
    crc = crc32(crc, bytes);
    count += bytes.size();
    return ok();
  };
  TRY(read_ahead::each_read(file, before.size, kDigestChunk, kDigestChunk, take));
  const fs::Stat after = TRY(f.fstat(file));
  // A zero count needs its own test, since an empty, unchanged file passes the other comparisons.
  // The count also exposes a read that ended early.
  if (count == 0 || count != before.size || count != after.size || before.mtime_ns != after.mtime_ns)
    return fail(std::string(kFileChanged));
  return Digest{.bytes = count, .sha256 = sha.hex(), .crc32 = crc, .mtime_ns = after.mtime_ns};
}

}  // namespace corvanta::media_package

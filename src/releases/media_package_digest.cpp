#include "releases/media_package_digest.hpp"

#include <fcntl.h>

#include <vector>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "releases/media_package_zip_writer.hpp"

namespace corvanta::media_package {

Result<Digest> digest(const std::string& path) {
  fs::Fs& f = fs::current();
  fs::File file = TRY(f.open(path, O_RDONLY));
  const fs::Stat before = TRY(f.fstat(file));
  hash::Sha256 sha;
  std::vector<char> buffer(kDigestChunk);
  std::uint64_t count = 0;
  std::uint32_t crc = 0;
  for (;;) {
    const std::size_t n = TRY(f.read(file, buffer));
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), n));
    crc = crc32(crc, std::string_view(buffer.data(), n));
    count += n;
  }
  const fs::Stat after = TRY(f.fstat(file));
  if (count == 0 || count != before.size || count != after.size || before.mtime_ns != after.mtime_ns)
    return fail(std::string(kFileChanged));
  return Digest{.bytes = count, .sha256 = sha.hex(), .crc32 = crc, .mtime_ns = after.mtime_ns};
}

}  // namespace corvanta::media_package

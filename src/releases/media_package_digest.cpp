#include "releases/media_package_digest.hpp"

#include <fcntl.h>

#include <vector>

#include "platform/fs.hpp"
#include "platform/hash.hpp"

namespace corvanta::media_package {

Result<Digest> digest(const std::string& path) {
  fs::Fs& f = fs::current();
  fs::File file = TRY(f.open(path, O_RDONLY));
  const fs::Stat before = TRY(f.fstat(file));
  hash::Sha256 sha;
  std::vector<char> buffer(kDigestChunk);
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t n = TRY(f.read(file, buffer));
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), n));
    count += n;
  }
  const fs::Stat after = TRY(f.fstat(file));
  if (count == 0 || count != before.size || count != after.size || before.mtime_ns != after.mtime_ns)
    return fail(std::string(kFileChanged));
  return Digest{.bytes = count, .sha256 = sha.hex()};
}

}  // namespace corvanta::media_package

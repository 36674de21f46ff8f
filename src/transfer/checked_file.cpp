/*
 * Opens a source by path and hands it out front to back while hashing it. The size and time taken
 * from the open handle fix how much is read and what the final check compares with. The last chunk
 * is held back until that check passes, and the digest stored then also marks the read as
 * finished, so later calls answer the end without touching the file.
 */
#include "transfer/checked_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <span>

#include "platform/text.hpp"

namespace corvanta::cloud_upload {

bool same_digest(std::string_view expected, std::string_view actual) { return text::iequals_ascii(expected, actual); }

Result<CheckedFile> CheckedFile::open(const std::string& path) {
  CheckedFile out;
  out.path_ = path;
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused below as not a file.
  out.file_ = TRY(fs::current().open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const fs::Stat st = TRY(fs::current().fstat(out.file_));
  if (st.kind != fs::Kind::file || st.size == 0) return fail(std::string(kEmptyOrUnreadable));
  out.size_ = st.size;
  out.modified_ = st.mtime_ns;
  return out;
}

Result<std::optional<std::string>> CheckedFile::next_chunk(const std::optional<std::string>& expected) {
  if (digest_) return std::optional<std::string>();
  // A file of 600,000 bytes gives 262,144, 262,144 and then 75,712.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - read_, kChunkBytes));
  std::string chunk(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const std::size_t got = TRY(fs::current().read(file_, std::span<char>(chunk.data() + filled, n - filled)));
    // The length was fixed at open, so running out before n bytes means the file has shrunk since.
    if (got == 0) return fail(std::string(kEarlyEof));
    filled += got;
  }
  hasher_.update(chunk);
  read_ += n;
  if (read_ < size_) return std::optional<std::string>(std::move(chunk));

  const fs::Stat now = TRY(fs::current().stat(path_));
  if (!now.exists) return fail(fs::errno_message(path_, ENOENT));
  const std::string computed = hasher_.hex();
  const std::optional<std::int64_t> modified_now = now.mtime_ns;
  const bool same = now.size == size_ && modified_now == modified_ &&
                    (!expected || same_digest(*expected, computed));
  if (!same) return fail(std::string(kSourceChanged));
  digest_ = computed;
  return std::optional<std::string>(std::move(chunk));
}

}  // namespace corvanta::cloud_upload

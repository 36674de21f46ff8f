#pragma once
// A media source read front to back in chunks of at most 256 KiB, with a running SHA-256 over
// exactly the bytes handed out. Before the last chunk leaves, the file is proved to still be the
// one that was opened: its size and modification time read again through the path (so a file
// replaced or touched meanwhile is caught, not just one changed through our handle) and, when the
// caller knows it, the expected digest. A digest therefore only ever belongs to a file that was
// unchanged for the whole read; an upload of changed content never sends its last bytes.
//
// Every file call goes through fs::current(). The reads are blocking: callers run them on the
// blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/result.hpp"

namespace corvanta::cloud_upload {

inline constexpr std::size_t kChunkBytes = 262'144;
inline constexpr std::string_view kEmptyOrUnreadable = "Assigned media is empty or unreadable";
inline constexpr std::string_view kSourceChanged = "The media source changed. Select the file again.";
inline constexpr std::string_view kEarlyEof = "early eof";

class CheckedFile {
 public:
  static Result<CheckedFile> open(const std::string& path);

  // The next 1 to 262,144 bytes, nullopt once the file is finished, or an error (after which
  // the caller stops). `expected` is only used by the final check; pass the same every time.
  Result<std::optional<std::string>> next_chunk(const std::optional<std::string>& expected);

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t read() const { return read_; }
  std::optional<std::int64_t> modified() const { return modified_; }
  // 64 lower-case hex digits once the final check has passed.
  const std::optional<std::string>& digest() const { return digest_; }

 private:
  CheckedFile() = default;
  std::string path_;
  fs::File file_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  std::optional<std::int64_t> modified_;
  hash::Sha256 hasher_;
  std::optional<std::string> digest_;
};

// Whether `expected` names the same digest as the lower-case `actual`, ignoring ASCII case.
bool same_digest(std::string_view expected, std::string_view actual);

}  // namespace corvanta::cloud_upload

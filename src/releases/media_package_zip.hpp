#pragma once
// Reading package ZIPs, through libzip only.
//
// Names are bytes: every name is read raw (no code-page guessing) and looked up in a table of raw
// names of our own, so the name that is checked is the name that is opened. Member data is
// streamed with libzip's CRC-32 check, which it makes when a member is read to its end; its error
// texts are passed on as the ZIP reader's own.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.hpp"

namespace corvanta::media_package {

struct ZipMember {
  std::string name;                        // raw bytes as stored
  std::uint64_t size = 0;                  // declared uncompressed size
  std::optional<std::uint32_t> unix_mode;  // only when the member was made on Unix
};

// libzip's text for one of its error codes (ZIP_ER_NOENT for a name that is not there).
std::string zip_error_text(int code);

class ZipStream {
 public:
  ZipStream() = default;
  ZipStream(ZipStream&&) noexcept = default;
  ZipStream& operator=(ZipStream&&) noexcept = default;
  // 0 at the end of the data; a CRC mismatch is reported by the read that reaches the end.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  friend class ZipReader;
  struct Close {
    void operator()(zip_file_t* f) const;
  };
  std::unique_ptr<zip_file_t, Close> file_;
};

class ZipReader {
 public:
  // Opens through the file seam (its error text), then reads the central directory with
  // consistency checks (libzip's text). A directory that names one member twice is read without
  // them, so that the caller's member walk refuses it with its own sentence.
  static Result<ZipReader> open(const std::string& path);

  std::uint64_t count() const;
  // The header of member `index` (libzip's text when it cannot be read).
  Result<ZipMember> member(std::uint64_t index) const;
  // The first member named exactly `raw_name`.
  std::optional<std::uint64_t> find(std::string_view raw_name) const;
  Result<ZipStream> open_member(std::uint64_t index) const;
  // The member's data, at most `limit` bytes; more gives `too_large`.
  Result<std::string> read_capped(std::uint64_t index, std::uint64_t limit, std::string_view too_large) const;

 private:
  struct Close {
    void operator()(zip_t* z) const;
  };
  std::unique_ptr<zip_t, Close> zip_;
  mutable std::optional<std::unordered_map<std::string, std::uint64_t>> names_;
};

}  // namespace corvanta::media_package

/*
 * Checks text for strict UTF-8 and provides the cautious file steps used when building a store:
 * opening only regular files, and copying or renaming without replacing an existing target. The
 * file steps go through fs::current(), so a file system installed for a scope sees them, and the
 * first failing step ends the operation with its error.
 */
#include "recovery/stage_support.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace corvanta::store_split_stage::detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values beyond Unicode: C0 80 decodes to 0, which is
    // below the 0x80 minimum for two bytes.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Status make_dir_new(const std::string& path) {
  return fs::current().mkdir(path, fs::owner_only_dir);
}

Result<fs::File> open_regular(const std::string& path) {
  fs::Fs& f = fs::current();
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the kind is then checked on
  // the descriptor itself, so a later swap of the path cannot matter.
  fs::File file = TRY(f.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (TRY(f.fstat(file)).kind != fs::Kind::file)
    return fail(path + ": " + std::string(fs::kNotRegular));
  return file;
}

Status copy_new(const std::string& from, const std::string& to) {
  fs::Fs& f = fs::current();
  fs::File source = TRY(open_regular(from));
  fs::File target = TRY(f.open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only));
  std::vector<char> buffer(kChunk);
  for (;;) {
    std::size_t n = TRY(f.read(source, buffer));
    if (n == 0) break;
    TRY(f.write_all(target, std::string_view(buffer.data(), n)));
  }
  // Flushes the file's content only; making the new folder entry durable is left to the caller.
  TRY(f.fsync(target));
  TRY(target.close());
  return source.close();
}

Status rename_noreplace(const std::string& from, const std::string& to) {
  fs::Stat target = TRY(fs::current().lstat(to));
  if (target.exists) return fail(fs::errno_message(from + " -> " + to, EEXIST));
  // The probe above only makes the common case readable; renameat2 is what makes it safe against
  // an entry that appears in between.
  return fs::current().rename_noreplace(from, to);
}

}  // namespace corvanta::store_split_stage::detail

#include "storage/stage_support.hpp"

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

Status make_dir_new(const std::string& path) {
  return fs::current().mkdir(path, fs::owner_only_dir);
}

Status copy_new(const std::string& from, const std::string& to) {
  fs::Fs& f = fs::current();
  // The listing that named `from` may be older than the file now standing there.
  fs::File source = std::move(TRY(fs::open_regular(from)).file);
  fs::File target = TRY(f.open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only));
  std::vector<char> buffer(kChunk);
  for (;;) {
    std::size_t n = TRY(f.read(source, buffer));
    if (n == 0) break;
    TRY(f.write_all(target, std::string_view(buffer.data(), n)));
  }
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

#include "music/music_copy.hpp"

#include <fcntl.h>

#include <cerrno>

#include <vector>

#include "platform/paths.hpp"

namespace corvanta::music_library {

namespace {
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
}  // namespace

Status copy_file(const std::string& from, const std::string& to, CopyRules rules) {
  fs::Fs& fs = fs::current();
  // A text holding NUL would reach the file named by its start.
  for (const std::string* path : {&from, &to})
    if (!paths::names_a_file(*path)) return fail(fs::errno_message(*path, ENOENT));
  auto source = TRY(fs::open_regular(from, /*follow_final_link=*/true));
  fs::File target = TRY(fs.open(to, O_WRONLY | O_CREAT | O_EXCL, rules.create_mode));
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const std::size_t n = TRY(fs.read(source.file, buffer));
    if (n == 0) break;
    TRY(fs.write_all(target, std::string_view(buffer.data(), n)));
  }
  if (rules.keep_permissions) TRY(fs.chmod(to, source.stat.mode & 0777));
  if (rules.sync) TRY(fs.fsync(target));
  return target.close();
}

}  // namespace corvanta::music_library

/*
 * Finds the user's folders by taking an absolute environment value first and falling back from
 * there: to the password database for the home, to fixed subfolders of the home for data and
 * configuration, to the desktop's own list for documents, and to a folder per user under the
 * temporary directory for the runtime folder. The environment is read again on each call, and no
 * answer is cached. A failure of home() passes up through the functions built on it.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace corvanta::paths {
namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values all count as absent; for an empty string value[0] is the
  // closing NUL, so no length check is needed.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Stops at one character, so "///" becomes "/" and not an empty text.
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The value of `key` in a user-dirs.dirs file: lines KEY="value", where value is "$HOME/rest"
// or an absolute path, with backslash escapes inside the quotes. Anything else is ignored, as
// the desktop's own tools ignore it.
std::optional<std::string> user_dir(std::string_view text, std::string_view key,
                                    const std::string& home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Moves on before the line is examined, so each `continue` below goes to the next line. The
    // npos case is separate because npos + 1 wraps to 0, which would start the same text over
    // without end.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only blanks may stand between key and "=", which keeps XDG_DOCUMENTS_DIRX from matching
    // XDG_DOCUMENTS_DIR.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // The character after a backslash is taken as it is, so an escaped quote does not close the
      // value.
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed || !names_a_file(value)) continue;
    std::string path;
    // Requires a slash or the end after $HOME, so "$HOMEX/Papers" is not taken for the home. The 5
    // is the length of "$HOME": "$HOME/Papers" leaves "/Papers" to append.
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      path = home + value.substr(5);
    } else if (value.starts_with('/')) {
      path = value;
    } else {
      continue;
    }
    found = strip_trailing_slashes(path);  // the last valid line wins
  }
  return found;
}

}  // namespace

bool names_a_file(std::string_view text) { return text.find('\0') == std::string_view::npos; }

Result<std::string> home() {
  if (auto h = absolute_env("HOME")) return strip_trailing_slashes(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit. The strings of `entry` live in this buffer, so it
  // must last until pw_dir is copied.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  // A user without an entry also gives 0, and only a null `found` tells.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return strip_trailing_slashes(found->pw_dir);
  return fail("The home folder is unknown: set HOME.");
}

Result<std::string> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return strip_trailing_slashes(*d);
  return join(TRY(home()), ".local/share");
}

Result<std::string> config_home() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return strip_trailing_slashes(*d);
  return join(TRY(home()), ".config");
}

Result<std::string> app_data_dir(std::string_view identifier) {
  // Checked before joining, since ".." or "a/b" would lead elsewhere than directly below the data
  // home.
  if (!plain_component(identifier))
    return fail("The application identifier \"" + std::string(identifier) +
                "\" is not a valid folder name.");
  return join(TRY(data_home()), identifier);
}

Result<std::string> documents_dir() {
  if (auto d = absolute_env("XDG_DOCUMENTS_DIR")) return strip_trailing_slashes(*d);
  std::string h = TRY(home());
  std::string dirs_file = join(TRY(config_home()), "user-dirs.dirs");
  // The desktop's own file, often a link into a dotfiles checkout, so a final link is followed;
  // a FIFO, device or folder there, or a file of more than a few MiB, is refused.
  auto text = fs::read_kept_if_exists(dirs_file, {.follow_final_link = true});
  if (!text)
    return fail("The list of desktop folders could not be read (" + text.error() + ").");
  // A missing file is an empty optional and leads to the default; only a failed read is an error.
  if (*text)
    if (auto d = user_dir(**text, "XDG_DOCUMENTS_DIR", h)) return *d;
  return join(h, "Documents");
}

Result<std::string> runtime_dir() {
  if (auto d = absolute_env("XDG_RUNTIME_DIR")) {
    auto st = fs::stat(*d);
    if (st && st->kind == fs::Kind::dir) return strip_trailing_slashes(*d);
  }
  std::string tmp = absolute_env("TMPDIR").value_or("/tmp");
  uid_t uid = ::getuid();
  // The uid keeps users apart in a shared /tmp: uid 1000 gets /tmp/corvanta-1000.
  std::string dir = join(tmp, "corvanta-" + std::to_string(uid));
  auto refuse = [&](std::string why) -> Result<std::string> {
    return fail("The runtime folder " + dir + " cannot be used: " + why + ".");
  };
  auto before = fs::lstat(dir);
  if (!before) return refuse(before.error());
  if (!before->exists) {
    Status made = fs::current().mkdir(dir, fs::owner_only_dir);
    if (!made) {
      // Someone may have made it meanwhile; what it is gets checked below either way.
      auto again = fs::lstat(dir);
      if (!again || !again->exists) return refuse(made.error());
    }
  }
  // Looked at again even after a successful mkdir, so the checks below judge what is there now.
  auto st = fs::lstat(dir);
  if (!st) return refuse(st.error());
  if (st->kind == fs::Kind::symlink) return refuse("it is a symbolic link");
  if (st->kind != fs::Kind::dir) return refuse("it is not a folder");
  if (st->uid != uid) return refuse("it belongs to another user");
  // 0755 & 077 is 055, so the mode is narrowed; 0700 & 077 is 0 and is left alone.
  if ((st->mode & 077) != 0) {
    Status narrowed = fs::current().chmod(dir, fs::owner_only_dir);
    if (!narrowed) return refuse(narrowed.error());
  }
  return dir;
}

}  // namespace corvanta::paths

// The power-loss model: what each change through FaultFs would lose in a power cut, and the
// undo of it at a crash.

#include "platform/fs_power_loss.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace corvanta::fs {

namespace {

using power_loss::Key;

// The model makes raw calls, so its own are neither recorded nor counted.

Key key_of(const struct ::stat& st) { return {st.st_dev, st.st_ino}; }

// A final symlink is looked at itself, not followed, so a dangling link still counts as present.
// Any failure of lstat gives nullopt, not just a missing name.
std::optional<struct ::stat> lstat_of(const std::string& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The folder and the last name of a path, as the kernel resolves it: trailing slashes belong to
// the last name.
std::pair<std::string, std::string> split_entry(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" arrives here as "/a/b" and gives {"/a", "b"}; "/x" gives {"/", "x"}, and a bare "x"
  // gives {".", "x"}. "/" alone keeps its slash and gives an empty last name.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  return {std::move(dir), std::string(path.substr(slash + 1))};
}

// An undo that could not be done leaves a disk the crash table did not expect; say so where the
// child's output ends up instead of failing somewhere later without a reason.
void complain(std::string_view what, std::string_view name, int error) {
  std::string line = "FaultFs power loss: could not ";
  line += what;
  line += ' ';
  line += name;
  line += ": ";
  line += errno_message("", error).substr(2);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Opening this path reaches the very file behind the descriptor, even after it was renamed or
// unlinked, and yields a new open file description with its own access mode.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads from offset 0 with pread, so the caller's file position does not move. On false, `out` may
// hold part of the file.
bool read_whole(int fd, std::string& out) {
  int reader = fd;
  // pread fails on a write-only descriptor, so such a file is opened a second time for reading.
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    reader = ::open(proc_path(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return false;
  }
  out.clear();
  char buffer[65536];
  bool good = true;
  for (;;) {
    // The bytes gathered so far are also the next offset, so a short read simply continues where
    // it stopped.
    ssize_t n = ::pread(reader, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) good = false;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (reader != fd) ::close(reader);
  return good;
}

// A descriptor that can still rewrite the file after the caller closed its own. A file opened
// anew, not a dup: a dup would share the caller's open file description and keep its flock
// held after the caller's close.
int writable_handle(int fd) {
  int handle = ::open(proc_path(fd).c_str(), O_WRONLY | O_CLOEXEC);
  // Opening anew checks the file's permissions again and can fail where the caller's descriptor is
  // already writable, as with a file created with mode 0400. Then a dup has to do. A dup of a
  // read-only descriptor could not write, so in that case the failure stands.
  if (handle < 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
    handle = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return handle;
}

bool rewrite(int handle, const std::string& bytes) {
  if (::ftruncate(handle, 0) != 0) return false;
  // Sequential from an empty file, so an O_APPEND handle (a dup) writes to the same offsets.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(handle, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since repeating it could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Works relative to open folder descriptors and never follows a symlink, so a link inside the tree
// is removed and its target left alone. A name that is already missing is no error. Other failures
// are reported and the walk goes on.
void remove_tree_at(int dirfd, const std::string& name) {
  struct ::stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) complain("remove", name, errno);
    return;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return complain("open", name, errno);
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, and `fd` is still needed to remove the children,
  // so the stream gets a dup. Names are collected first so that the folder does not change while
  // it is being read.
  if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view n(entry->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
  }
  for (const auto& n : names) remove_tree_at(fd, n);
  ::close(fd);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) complain("remove", name, errno);
}

// A folder whose last name is gone (its removal survived), so nothing in it can come back.
bool folder_gone(int fd) {
  struct ::stat st{};
  // The handle still opens a removed folder, but its link count has dropped to 0. A folder without
  // a handle (-1 from folder_fd) counts as gone too.
  return fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

}  // namespace

FaultFs::PowerLoss::~PowerLoss() {
  std::lock_guard lock(mutex_);
  forget();
}

void FaultFs::PowerLoss::set(bool on, std::string stash_parent) {
  std::lock_guard lock(mutex_);
  // Switching on while already on keeps all that is held and changes just the parent for stashes
  // still to be made; a stash that exists stays in use for its device.
  if (!on) forget();
  stash_parent_ = std::move(stash_parent);
  on_.store(on, std::memory_order_release);
}

Result<File> FaultFs::PowerLoss::open(const std::string& path, int flags,
                                      const std::function<Result<File>()>& call) {
  // The lock is held across the inner call too, so the look at the disk, the call and the record
  // of it form one step for other threads using this object.
  std::lock_guard lock(mutex_);
  const bool creates = (flags & O_CREAT) != 0, truncates = (flags & O_TRUNC) != 0;
  if (!on() || (!creates && !truncates)) return call();
  const bool existed = lstat_of(path).has_value();
  std::optional<Key> folder_key;
  std::string name;
  if (creates && !existed) {
    auto [dir, last] = split_entry(path);
    auto key = folder(dir);
    if (!key) return call();  // no folder to create in: the call fails by itself
    folder_key = *key;
    name = std::move(last);
  }
  // O_TRUNC throws the bytes away inside the call, so they are copied before it.
  std::optional<std::pair<Key, std::string>> before;
  if (truncates && existed) {
    // O_NONBLOCK keeps this extra open from hanging on a FIFO with no writer. O_NOFOLLOW is
    // carried over so that a link the real call will refuse is not read through here.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (flags & O_NOFOLLOW));
    struct ::stat st{};
    std::string bytes;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (!read_whole(fd, bytes)) {
        int error = errno;
        ::close(fd);
        // Without a copy of the old bytes the truncation could not be undone, so the open fails
        // here, before anything on disk has changed.
        return fail(errno_message(path, error));
      }
      before.emplace(key_of(st), std::move(bytes));
    }
    if (fd >= 0) ::close(fd);
  }
  auto file = call();
  if (!file) return file;
  // Recorded after the call succeeded: undoing a creation that never happened could remove someone
  // else's file.
  if (folder_key) changes_.push_back({.kind = Kind::created, .synced_by = *folder_key,
                                      .dir = *folder_key, .name = std::move(name)});
  if (before) {
    struct ::stat st{};
    // The path may have come to name another file between the copy and the call; the bytes are
    // used just when both were the same inode.
    if (::fstat(file->fd(), &st) == 0 && key_of(st) == before->first) {
      // If the file is already held, track keeps the older bytes. Say "abc" was fsynced, then
      // "def" appended, then the file opened with O_TRUNC: `before` has "abcdef", but a crash
      // still restores "abc".
      Status tracked = track(file->fd(), path, &before->second);
      if (!tracked) return fail(std::move(tracked).error());
    }
  }
  return file;
}

Status FaultFs::PowerLoss::change_data(const File& file, const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  // Must come before the call, while the old bytes are still there. The first change after an
  // fsync makes the copy and later ones find it held. If the copy fails, the change is not made.
  if (on()) TRY(track(file.fd(), file.path(), nullptr));
  return call();
}

Status FaultFs::PowerLoss::fsync(const File& file, const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  // A failed fsync returns here and makes nothing durable, so everything held stays held.
  TRY(call());
  struct ::stat st{};
  if (!on() || ::fstat(file.fd(), &st) != 0) return ok();
  const Key key = key_of(st);
  if (S_ISDIR(st.st_mode)) {
    folder_synced(key);
  } else if (auto it = contents_.find(key); it != contents_.end()) {
    ::close(it->second.handle);
    contents_.erase(it);
  }
  return ok();
}

Status FaultFs::PowerLoss::rename(const std::string& from, const std::string& to, bool noreplace,
                                  const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  if (!on()) return call();
  auto source = lstat_of(from);
  // With noreplace an existing target makes the call itself fail, so there is nothing to save.
  auto target = noreplace ? std::nullopt : lstat_of(to);
  // Two names of one file: rename does nothing at all.
  if (!source || (target && key_of(*source) == key_of(*target))) return call();
  auto [from_dir, from_name] = split_entry(from);
  auto [to_dir, to_name] = split_entry(to);
  auto from_key = folder(from_dir), to_key = folder(to_dir);
  if (!from_key || !to_key) return call();
  // The new name is what the caller relies on: the move stands or falls with its target folder.
  Change change{.kind = Kind::renamed, .synced_by = *to_key, .dir = *from_key,
                .name = std::move(from_name), .to_dir = *to_key, .to_name = std::move(to_name)};
  if (target) {
    if (S_ISDIR(target->st_mode)) {
      // A rename can replace a folder only when it is empty, so its permission bits are enough to
      // make it again. A folder cannot be hard-linked into the stash anyway.
      change.replaced_dir = true;
      change.mode = target->st_mode & 07777;
    } else {
      // The link is made before the call, because afterwards the replaced file may have no name
      // left to link from. If the call then fails, the link is dropped again.
      change.stash = TRY(stash_entry(*to_key, change.to_name, to));
      change.stash_dev = to_key->dev;
    }
  }
  Status done = call();
  if (!done) {
    if (!change.stash.empty()) drop_stashed(change.stash_dev, change.stash);
    return done;
  }
  // For a move from a/x to b/y, `dir` is a and `synced_by` is b: an fsync of a leaves this record
  // in place, an fsync of b erases it.
  changes_.push_back(std::move(change));
  return ok();
}

Status FaultFs::PowerLoss::add_name(const std::string& path, const std::function<Status()>& call) {
  return add(path, Kind::created, call);
}

Status FaultFs::PowerLoss::mkdir(const std::string& path, const std::function<Status()>& call) {
  return add(path, Kind::made_dir, call);
}

Status FaultFs::PowerLoss::unlink(const std::string& path, const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  if (!on()) return call();
  auto st = lstat_of(path);
  if (!st || S_ISDIR(st->st_mode)) return call();  // fails by itself
  auto [dir, name] = split_entry(path);
  auto key = folder(dir);
  if (!key) return call();
  std::string stashed = TRY(stash_entry(*key, name, path));
  Status done = call();
  if (!done) {
    drop_stashed(key->dev, stashed);
    return done;
  }
  changes_.push_back({.kind = Kind::removed, .synced_by = *key, .dir = *key,
                      .name = std::move(name), .stash = std::move(stashed),
                      .stash_dev = key->dev});
  return ok();
}

Status FaultFs::PowerLoss::rmdir(const std::string& path, const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  if (!on()) return call();
  auto st = lstat_of(path);
  if (!st || !S_ISDIR(st->st_mode)) return call();
  auto [dir, name] = split_entry(path);
  auto key = folder(dir);
  if (!key) return call();
  TRY(call());
  // `removed` keeps the old folder's identity, so that undo can point older changes inside it at
  // the folder made in its place.
  changes_.push_back({.kind = Kind::removed_dir, .synced_by = *key, .dir = *key,
                      .name = std::move(name), .mode = st->st_mode & 07777,
                      .removed = key_of(*st)});
  return ok();
}

void FaultFs::PowerLoss::crash(int exit_code) {
  // Held to the end: no other thread changes the disk between the drop and the exit.
  mutex_.lock();
  if (on()) {
    // Each undo expects the disk as it was right after its own change, hence newest first. After
    // creating a and renaming it to b, b goes back to a, then a is removed; the other way round, b
    // would be left behind.
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) undo(*it);
    // Bytes go back through handles, not names, so they reach the file wherever the undone entries
    // have put it.
    for (const auto& [key, content] : contents_)
      if (!rewrite(content.handle, content.synced))
        complain("restore the bytes of", "a file", errno);
  }
  // _exit runs no destructors, so the stash folders have to be removed here.
  remove_stashes();
  ::_exit(exit_code);
}

Status FaultFs::PowerLoss::add(const std::string& path, Kind kind,
                               const std::function<Status()>& call) {
  std::lock_guard lock(mutex_);
  if (!on()) return call();
  auto [dir, name] = split_entry(path);
  auto key = folder(dir);
  if (!key) return call();
  TRY(call());
  changes_.push_back({.kind = kind, .synced_by = *key, .dir = *key, .name = std::move(name)});
  return ok();
}

std::optional<Key> FaultFs::PowerLoss::folder(const std::string& dir) {
  // O_PATH needs no read permission on the folder and still serves as the base for the *at calls.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  Key key = key_of(st);
  // The first handle for a folder is kept and a later one closed. Kept handles stay open until
  // forget, even once the folder's changes are synced.
  if (!folders_.try_emplace(key, fd).second) ::close(fd);
  return key;
}

Status FaultFs::PowerLoss::track(int fd, const std::string& path, const std::string* synced) {
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_message(path, errno));
  // A file already held keeps its first copy, the bytes of its last fsync; overwriting it would
  // count unsynced data as durable. Folders, pipes and devices are not tracked.
  if (!S_ISREG(st.st_mode) || contents_.contains(key_of(st))) return ok();
  std::string bytes;
  if (synced) {
    bytes = *synced;
  } else if (!read_whole(fd, bytes)) {
    return fail(errno_message(path, errno));
  }
  int handle = writable_handle(fd);
  if (handle < 0) return fail(errno_message(path, errno));
  contents_.emplace(key_of(st), Content{handle, std::move(bytes)});
  return ok();
}

void FaultFs::PowerLoss::folder_synced(Key key) {
  // Matching is by `synced_by`, so a move out of this folder stays held until its target folder is
  // synced.
  std::erase_if(changes_, [&](const Change& c) {
    if (c.synced_by != key) return false;
    if (!c.stash.empty()) drop_stashed(c.stash_dev, c.stash);
    return true;
  });
}

auto FaultFs::PowerLoss::stash_on(::dev_t dev, const std::string& path) -> Result<Stash*> {
  // One stash serves each device, since neither hard links nor renames can cross file systems. The
  // returned pointer stays valid when more stashes are added, because std::map does not move its
  // elements.
  if (auto it = stashes_.find(dev); it != stashes_.end()) return &it->second;
  std::vector<std::string> parents;
  if (!stash_parent_.empty()) {
    parents.push_back(stash_parent_);
  } else {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') parents.emplace_back(tmp);
    parents.emplace_back("/tmp");
  }
  for (const auto& parent : parents) {
    struct ::stat st{};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) continue;
    std::string made = parent + "/.faultfs-stash-" + std::to_string(::getpid()) + "-XXXXXX";
    // Once a parent on the right device is found, a failure there is final; the next parent is not
    // tried.
    if (!::mkdtemp(made.data())) return fail(errno_message(made, errno));
    int fd = ::open(made.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_message(made, errno));
    return &stashes_.emplace(dev, Stash{fd, std::move(made)}).first->second;
  }
  return fail(path + ": no power-loss stash on this file system");
}

Result<std::string> FaultFs::PowerLoss::stash_entry(Key dir, const std::string& name,
                                                    const std::string& path) {
  Stash* stash = TRY(stash_on(dir.dev, path));
  std::string stashed = std::to_string(stash->next++);
  // The folder must have gone through folder() first, or at() throws. Flag 0 links a symlink
  // itself rather than its target. Names count up from "0" and a number is not reused, even when
  // the link fails.
  if (::linkat(folders_.at(dir), name.c_str(), stash->fd, stashed.c_str(), 0) != 0)
    return fail(errno_message(path, errno));
  return stashed;
}

void FaultFs::PowerLoss::drop_stashed(::dev_t dev, const std::string& stashed) {
  if (auto it = stashes_.find(dev); it != stashes_.end())
    (void)::unlinkat(it->second.fd, stashed.c_str(), 0);
}

int FaultFs::PowerLoss::folder_fd(Key key) const {
  auto it = folders_.find(key);
  return it == folders_.end() ? -1 : it->second;
}

void FaultFs::PowerLoss::undo(const Change& c) {
  const int dir = folder_fd(c.dir);
  switch (c.kind) {
    case Kind::created:
      if (folder_gone(dir)) return;
      // ENOENT: it was moved away, and the move survived.
      if (::unlinkat(dir, c.name.c_str(), 0) != 0 && errno != ENOENT)
        complain("remove", c.name, errno);
      return;
    case Kind::made_dir:
      if (!folder_gone(dir)) remove_tree_at(dir, c.name);
      return;
    case Kind::removed: {
      if (folder_gone(dir)) return;
      int stash = stashes_.at(c.stash_dev).fd;
      // RENAME_NOREPLACE keeps the undo from overwriting an entry that holds the name now; that
      // case is reported instead.
      if (::renameat2(stash, c.stash.c_str(), dir, c.name.c_str(), RENAME_NOREPLACE) != 0)
        complain("bring back", c.name, errno);
      return;
    }
    case Kind::removed_dir: {
      if (folder_gone(dir)) return;
      if (::mkdirat(dir, c.name.c_str(), c.mode) != 0)
        return complain("bring back", c.name, errno);
      // Older changes inside the removed folder are undone in the new one.
      int fd = ::openat(dir, c.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Say d/f was unlinked and then d removed. Undo makes a new d first, and its handle takes
      // the old one's place under the old key, so bringing back f finds the new folder.
      if (auto it = folders_.find(c.removed); it != folders_.end() && fd >= 0) {
        ::close(it->second);
        it->second = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
      return;
    }
    case Kind::renamed: {
      const int to = folder_fd(c.to_dir);
      if (folder_gone(dir) || folder_gone(to)) return;
      if (::renameat2(to, c.to_name.c_str(), dir, c.name.c_str(), RENAME_NOREPLACE) != 0) {
        // The old name was taken again and that survived: the move is kept, as a journal that
        // committed both would.
        if (errno != EEXIST) complain("move back", c.to_name, errno);
        return;
      }
      if (!c.stash.empty()) {
        int stash = stashes_.at(c.stash_dev).fd;
        // The move back has just freed the target name, so what the rename replaced can return to
        // it. When the move is kept instead, the replaced file stays lost.
        if (::renameat(stash, c.stash.c_str(), to, c.to_name.c_str()) != 0)
          complain("bring back", c.to_name, errno);
      } else if (c.replaced_dir && ::mkdirat(to, c.to_name.c_str(), c.mode) != 0) {
        complain("bring back", c.to_name, errno);
      }
      return;
    }
  }
}

void FaultFs::PowerLoss::remove_stashes() {
  for (auto& [dev, stash] : stashes_) {
    if (DIR* dir = ::opendir(stash.path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* entry = ::readdir(dir)) {
        std::string_view n(entry->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
      }
      // A stash holds hard links to non-folders and nothing deeper, so one flat pass empties it
      // for rmdir.
      for (const auto& n : names) (void)::unlinkat(::dirfd(dir), n.c_str(), 0);
      ::closedir(dir);
    }
    (void)::rmdir(stash.path.c_str());
    ::close(stash.fd);
  }
  stashes_.clear();
}

// Touches no user file: it drops the records, closes the handles and removes the stashes, so the
// disk stays as the calls left it. Callers hold mutex_.
void FaultFs::PowerLoss::forget() {
  changes_.clear();
  for (const auto& [key, fd] : folders_) ::close(fd);
  folders_.clear();
  for (const auto& [key, content] : contents_) ::close(content.handle);
  contents_.clear();
  remove_stashes();
}

}  // namespace corvanta::fs

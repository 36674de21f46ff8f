#pragma once
// The one seam between the program and the file system. The store, the journals, the archive and
// the media library reach files only through `Fs`, so a test can put a wrapper in front of it
// (FaultFs) that fails or crashes at any call and records the order of fsync and rename calls.
//
// The virtual surface is the primitive POSIX calls and nothing more; everything composite
// (durable write, atomic replace, exclusive create, folder creation, locks) is a free function
// below written only against `current()`, so one wrapper sees every step of it.
//
// Every error names the path it concerns: "<path>: <strerror(errno)>", and for calls on two paths
// "<from> -> <to>: <strerror(errno)>".
//
// The durable write, step by step (each step is a named failpoint so crash tests can stop there):
//   1. create `.<name>.tmp-<pid>-<n>-<random>` beside the target, O_EXCL, mode 0600  after_create
//      (also hit as "after_create:<name>", for one target's write only)
//   2. write every byte                                                                after_write
//   3. set the final mode, fsync the staged file                                       after_fsync
//   4. read the staged file back and compare with the bytes                            after_verify
//   5. rename it over the target in one step                                           after_rename
//   6. fsync the folder, so the new name survives a power loss
// Before step 5 completes the target still holds its old bytes; a crash may leave a staged file.
// Its name follows the one rule for staged files below, so the owner of the folder can sweep it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::fs {

using Mode = ::mode_t;
// User data is owner-only.
inline constexpr Mode owner_only = 0600;
inline constexpr Mode owner_only_dir = 0700;

enum class Kind { missing, file, dir, symlink, other };

// What statvfs(2) says of the file system holding a path: blocks an unprivileged writer may still
// use, and the size of one such block. Their product is the free space (callers check it).
struct SpaceStat {
  std::uint64_t available_blocks = 0;  // f_bavail
  std::uint64_t block_size = 0;        // f_frsize
};

struct Stat {
  bool exists = false;  // false (and kind missing) when the path or a parent is absent
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  Mode mode = 0;  // permission bits only (07777)
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // Creation time, where the file system records one (statx), else nullopt.
  std::optional<std::int64_t> birth_ns;
};

// "<path>: <strerror(error)>", the error text of every call here.
std::string errno_message(std::string_view path, int error);

class Fs;

// An open descriptor together with the path it was opened by (for error texts) and the Fs that
// opened it (which closes it). The Fs must outlive its files. The destructor closes and ignores
// errors; call close() where a failed close matters.
class File {
 public:
  File() = default;
  File(Fs& owner, int fd, std::string path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status close();
  // Gives the descriptor up without closing it (for wrappers that re-own a file).
  int release();

 private:
  Fs* owner_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

class Fs {
 public:
  virtual ~Fs() = default;

  // O_CLOEXEC is always added: children we spawn must not inherit store descriptors.
  virtual Result<File> open(const std::string& path, int flags, Mode mode = owner_only) = 0;
  // Releases the descriptor even when it reports an error.
  virtual Status close(File& file) = 0;
  virtual Status write_all(const File& file, std::string_view bytes) = 0;
  // The pieces one after another, as write_all of them joined writes them: one call, for bytes
  // that lie in many places. A seam that does not override it joins them and calls write_all.
  virtual Status write_pieces(const File& file, std::span<const std::string_view> pieces);
  virtual Result<std::size_t> read(const File& file, std::span<char> buffer) = 0;
  virtual Result<std::size_t> pread(const File& file, std::span<char> buffer,
                                    std::uint64_t offset) = 0;
  // Follows links; refuses anything but a regular file ("<path>: Is a directory" for a folder,
  // "<path>: Not a regular file" for a FIFO, device or socket), so a FIFO never hangs a reader.
  virtual Result<std::string> read_all(const std::string& path) = 0;
  // Whether the file at `path` holds exactly the pieces, one after another: the check of a
  // written file against what was meant to be written. Refuses what read_all refuses. This
  // default reads the file through read_all; the real file system compares a part at a time, so
  // checking a large file holds no copy of it.
  virtual Result<bool> holds_exactly(const std::string& path, std::span<const std::string_view> pieces);
  Result<bool> holds_exactly(const std::string& path, std::string_view bytes) {
    return holds_exactly(path, std::span<const std::string_view>(&bytes, 1));
  }
  // Retried on EINTR. On Linux fsync also flushes the drive cache; nothing stronger exists.
  virtual Status fsync(const File& file) = 0;
  // A hint that the bytes just written to [offset, offset + length) may go to the disk now, so a
  // long write is on its way by the time it is fsynced. It promises nothing about durability and
  // changes nothing a reader sees; a seam that does not pass it on loses only the head start.
  virtual void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
    (void)file, (void)offset, (void)length;
  }
  virtual Status truncate(const File& file, std::uint64_t size) = 0;
  virtual Result<Stat> fstat(const File& file) = 0;
  // flock(2), never fcntl: the lock belongs to the open file description, so two opens in one
  // process conflict, and closing one descriptor does not drop another's lock. Answers false
  // only for a non-blocking attempt on a lock someone else holds.
  virtual Result<bool> flock(const File& file, bool exclusive, bool non_blocking) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // renameat2(RENAME_NOREPLACE): fails with EEXIST instead of replacing anything at `to`.
  virtual Status rename_noreplace(const std::string& from, const std::string& to) = 0;
  virtual Status link(const std::string& existing, const std::string& new_path) = 0;
  virtual Status unlink(const std::string& path) = 0;
  virtual Status mkdir(const std::string& path, Mode mode) = 0;
  virtual Status rmdir(const std::string& path) = 0;
  virtual Status chmod(const std::string& path, Mode mode) = 0;
  virtual Status symlink(const std::string& target, const std::string& link_path) = 0;
  virtual Result<std::string> readlink(const std::string& path) = 0;
  // A missing path is not an error: it answers Stat{.exists = false}.
  virtual Result<Stat> stat(const std::string& path) = 0;
  virtual Result<Stat> lstat(const std::string& path) = 0;
  // Entry names without "." and "..", in ascending byte order.
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // statvfs(2) of the file system holding `path` (links followed).
  virtual Result<SpaceStat> statvfs(const std::string& path) = 0;
};

// Plain POSIX calls.
class RealFs final : public Fs {
 public:
  static RealFs& instance();

  Result<File> open(const std::string& path, int flags, Mode mode = owner_only) override;
  Status close(File& file) override;
  Status write_all(const File& file, std::string_view bytes) override;
  Status write_pieces(const File& file, std::span<const std::string_view> pieces) override;
  void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) override;
  Result<std::size_t> read(const File& file, std::span<char> buffer) override;
  Result<std::size_t> pread(const File& file, std::span<char> buffer,
                            std::uint64_t offset) override;
  Result<std::string> read_all(const std::string& path) override;
  Result<bool> holds_exactly(const std::string& path, std::span<const std::string_view> pieces) override;
  using Fs::holds_exactly;
  Status fsync(const File& file) override;
  Status truncate(const File& file, std::uint64_t size) override;
  Result<Stat> fstat(const File& file) override;
  Result<bool> flock(const File& file, bool exclusive, bool non_blocking) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status rename_noreplace(const std::string& from, const std::string& to) override;
  Status link(const std::string& existing, const std::string& new_path) override;
  Status unlink(const std::string& path) override;
  Status mkdir(const std::string& path, Mode mode) override;
  Status rmdir(const std::string& path) override;
  Status chmod(const std::string& path, Mode mode) override;
  Status symlink(const std::string& target, const std::string& link_path) override;
  Result<std::string> readlink(const std::string& path) override;
  Result<Stat> stat(const std::string& path) override;
  Result<Stat> lstat(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<SpaceStat> statvfs(const std::string& path) override;

 private:
  Result<std::pair<File, std::size_t>> open_regular(const std::string& path);
};

// The process's Fs: RealFs unless a ScopedFs has installed another.
Fs& current();

// Installs `fs` as current() for its lifetime and then restores the previous one. Meant for tests;
// nest them strictly.
class ScopedFs {
 public:
  explicit ScopedFs(Fs& fs);
  ~ScopedFs();
  ScopedFs(const ScopedFs&) = delete;
  ScopedFs& operator=(const ScopedFs&) = delete;

 private:
  Fs* previous_;
};

// ---- Staged files ----
//
// Every file the program creates only to rename into place or to delete again (a durable write's
// new bytes, a probe, a working copy) is named by one rule:
//   "." <stem> ".tmp-" <pid> "-" <n> "-" <8 lower-case hex digits>
// The stem says whose file it is (the target's name for a durable write); pid, a per-process
// counter and a random part make it the writer's own. A writer that is killed leaves the file
// behind; the owner of the folder sweeps the files of its stems when it next opens it. A staged
// file is stale when the process in its name is gone, or, whoever holds that pid now (it may have
// been reused), when nothing has changed it for kStagedBound.
inline constexpr std::string_view kStagedMark = ".tmp-";
inline constexpr std::int64_t kStagedBoundNs = std::int64_t{24} * 3600 * 1'000'000'000;
// A fresh name of `stem`'s staged files.
std::string staged_name(std::string_view stem);
// The pid of the writer when `name` is, whole, a staged name of `stem`; nothing otherwise.
std::optional<int> staged_writer(std::string_view name, std::string_view stem);
// Removes from `dir` the stale staged files of `stem`: regular files only, whose whole name
// follows the rule; nothing else is touched (a folder, a link, a name of another stem, a name
// that only looks similar). Files of this process are left to it unless they are past the bound.
// Housekeeping: a folder that cannot be listed, or a file that cannot be looked at or removed, is
// skipped. `now_ns` (wall clock, Unix nanoseconds) is for tests; nothing means the clock's.
// Answers how many files were removed.
std::size_t sweep_staged(const std::string& dir, std::string_view stem,
                         std::optional<std::int64_t> now_ns = std::nullopt);

// ---- Composite operations, all on current() ----

// The durable write described at the top of this file. On a failure before the rename the staged
// file is removed and the target is untouched. A failure of the final folder sync is reported
// although the target already holds the new bytes.
Status durable_write(const std::string& path, std::string_view bytes, Mode mode = owner_only);

// Staged file + rename: readers see the old or the new bytes, never a mix, but nothing is synced.
// For files that only need atomicity, not survival of a power loss.
Status atomic_replace(const std::string& path, std::string_view bytes, Mode mode = owner_only);

// O_CREAT|O_EXCL, write, fsync the file and its folder. An existing file is an error
// ("<path>: File exists") and is left as it was; a failed write removes the new file.
Status create_exclusive(const std::string& path, std::string_view bytes, Mode mode = owner_only);

Status sync_dir(const std::string& path);

// Creates `path` and every missing parent with `mode`, syncing each new folder into its parent.
// An existing folder is fine; an existing non-folder is "<path>: Not a directory".
Status make_dirs(const std::string& path, Mode mode = owner_only_dir);

Result<std::string> read_file(const std::string& path);
// nullopt when the file does not exist; any other failure (say, permission) is an error.
Result<std::optional<std::string>> read_if_exists(const std::string& path);

// The one reader of the small files the program keeps for itself (markers, identities,
// manifests, indexes, placement files, caches). Someone else may have put anything at such a
// path, so it opens with O_NONBLOCK (a FIFO cannot hang it), without following a final link
// unless asked, checks with fstat that it opened a regular file, and reads at most `max_bytes`
// (a link to /dev/zero cannot exhaust memory). Its errors, which callers word in their own
// message: "<path>: Not a regular file" (a link, folder, FIFO, device or socket),
// "<path>: File too large", or the system's text.
inline constexpr std::size_t kKeptFileLimit = std::size_t{4} << 20;
struct KeptFile {
  std::size_t max_bytes = kKeptFileLimit;
  bool follow_final_link = false;
};
inline constexpr std::string_view kNotRegular = "Not a regular file";
// "<path>: Not a regular file".
std::string not_regular(std::string_view path);
// Whether `error` is the kept-file reader's refusal of what lies at `path` (not a regular file,
// or over its bound), as opposed to a failure of the system.
bool is_kept_refusal(std::string_view error, std::string_view path);
Result<std::string> read_kept(const std::string& path, KeptFile rules = {});
// nullopt only when nothing at all is at `path` (a dangling link is refused, not absent).
Result<std::optional<std::string>> read_kept_if_exists(const std::string& path,
                                                       KeptFile rules = {});

// A file opened for reading only because it is a regular file: O_NONBLOCK (a FIFO cannot hang
// the open), no final link unless `follow_final_link`, checked with fstat. With `same_as`, it must
// also be that very file (device and inode), so one swapped in after a look is refused. Errors:
// the open's, or not_regular(path).
struct OpenedRegular {
  File file;
  Stat stat;
};
Result<OpenedRegular> open_regular(const std::string& path, bool follow_final_link = false,
                                   const Stat* same_as = nullptr);

// The absolute `path` with every link, "." and ".." resolved through the seam, as realpath(3)
// answers it, but without requiring it to exist: from the first component that is missing (or
// that is not a folder and has more below it) on, the rest is applied as written, `exists` is
// false and `missing` is what realpath would fail with (ENOENT or ENOTDIR). A loop of links is
// "<path>: Too many levels of symbolic links".
struct Resolved {
  std::string path;
  bool exists = false;
  int missing = 0;
  Stat stat;  // of `path`, which is never a link, when it exists
};
Result<Resolved> resolve(std::string_view absolute_path);

// The absolute path with every symbolic link, "." and ".." resolved; the path must exist. A
// relative path is taken from the working folder. Errors are "<path>: <strerror>".
Result<std::string> canonical_path(const std::string& path);

// Whether `path` is `root` or lies below it, compared component by component (both canonical).
bool path_within(std::string_view path, std::string_view root);

// Reports a failure instead of treating it as absence. Follows symlinks.
Result<bool> exists(const std::string& path);

// Removes a file, a symlink (never what it points to) or a folder tree. A missing path is fine.
Status remove_all(const std::string& path);

// Thin forwards to current(), for callers that need nothing more.
Result<Stat> stat(const std::string& path);
Result<Stat> lstat(const std::string& path);
Result<std::vector<std::string>> list_dir(const std::string& path);
Status rename(const std::string& from, const std::string& to);
Status rename_noreplace(const std::string& from, const std::string& to);
Status hard_link(const std::string& existing, const std::string& new_path);
Status unlink(const std::string& path);

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string parent_dir(std::string_view path);

// ---- Names that fit a folder entry ----
// Names come from outside (a URL, a request, a package) and are limited in characters where they
// are cleaned; the file system limits them in bytes, and a name of non-ASCII characters reaches
// that limit long before. Every name the program makes for a file passes through these, its
// partial, staged and set-aside forms included.

// The longest name of one folder entry, in bytes, on the file systems the program writes to.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` cut to at most `limit` bytes at a character boundary. Its extension (paths::split_name)
// is kept whole when it is shorter than half the limit; the stem gives way.
std::string fit_name(std::string_view name, std::size_t limit = kMaxNameBytes);

// `name` followed by `tail`, the name shortened as fit_name does so that both fit one entry. The
// tail is what marks a derived name (".<uuid>.part", ".tmp-...") and is kept whole; it must be
// shorter than kMaxNameBytes.
std::string name_with_tail(std::string_view name, std::string_view tail);

// paths::with_extension, its stem shortened so that the new name fits one entry.
std::string fitted_with_extension(std::string_view path, std::string_view ext);

// An flock(2) lock on a lock file, held until release() or destruction. A child forked while the
// lock is held inherits its descriptor, and the lock lasts until both have closed it (programs we
// exec inherit nothing: every descriptor is O_CLOEXEC).
class FileLock {
 public:
  // Creates the lock file (0600) and its folder (0700) when missing. With wait=false a lock held
  // by anyone else (another process, or another FileLock in this one) answers nullopt; with
  // wait=true it blocks until granted and never answers nullopt.
  static Result<std::optional<FileLock>> acquire(const std::string& path, bool exclusive,
                                                 bool wait);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  const std::string& path() const { return file_.path(); }
  bool held() const { return file_.is_open(); }
  Status release() { return file_.close(); }

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace corvanta::fs

#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fork_join.hpp"
#include "platform/large_pages.hpp"
#include "platform/path_text.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace corvanta::fs {

std::string errno_message(std::string_view path, int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  std::string out(path);
  out += ": ";
  out += text;
  return out;
}

namespace {

std::string two_paths(std::string_view from, std::string_view to) {
  std::string out(from);
  out += " -> ";
  out += to;
  return out;
}

std::unexpected<std::string> errno_fail(std::string_view path) {
  return fail(errno_message(path, errno));
}

Kind kind_of(::mode_t m) {
  if (S_ISREG(m)) return Kind::file;
  if (S_ISDIR(m)) return Kind::dir;
  if (S_ISLNK(m)) return Kind::symlink;
  return Kind::other;
}

std::int64_t nanos(const struct ::statx_timestamp& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

Stat to_stat(const struct ::statx& st) {
  Stat s;
  s.exists = true;
  s.kind = kind_of(st.stx_mode);
  s.size = st.stx_size;
  s.mode = st.stx_mode & 07777;
  s.dev = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  s.ino = st.stx_ino;
  s.nlink = st.stx_nlink;
  s.uid = st.stx_uid;
  s.gid = st.stx_gid;
  s.mtime_ns = nanos(st.stx_mtime);
  s.ctime_ns = nanos(st.stx_ctime);
  if (st.stx_mask & STATX_BTIME) s.birth_ns = nanos(st.stx_btime);
  return s;
}

// statx rather than stat: it is the one call that also answers the birth time.
int statx_at(int dirfd, const char* path, int flags, struct ::statx* out) {
  return ::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, out);
}

// ENOTDIR too: "a/b" where "a" is a file does not exist, as std::filesystem also sees it.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

std::atomic<Fs*> g_current{nullptr};

}  // namespace

// ---- File ----

File::File(Fs& owner, int fd, std::string path) : owner_(&owner), fd_(fd), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : owner_(other.owner_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)close();
    owner_ = other.owner_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (is_open()) (void)close();
}

Status File::close() {
  if (!is_open()) return ok();
  return owner_->close(*this);
}

int File::release() { return std::exchange(fd_, -1); }

namespace {

// A large file is read in a few pieces at once, each on a thread of its own (the first on the
// caller's): copying out of the page cache and faulting the buffer in are most of a warm read,
// and both divide. Returns how many bytes from the start were read without a gap; the caller
// reads on from there (the file may have shrunk or grown meanwhile).
Result<std::size_t> read_in_pieces(Fs& fs, const File& file, char* data, std::size_t size) {
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  constexpr std::size_t kMostPieces = 4;
  const std::size_t pieces = std::min(kMostPieces, size / kPiece);
  if (pieces < 2) return std::size_t{0};
  struct Piece {
    std::size_t begin = 0, end = 0, got = 0;
    std::optional<std::string> error;
  };
  std::vector<Piece> parts(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    parts[k].begin = size / pieces * k;
    parts[k].end = k + 1 == pieces ? size : size / pieces * (k + 1);
  }
  auto read_piece = [&](Piece& piece) {
    while (piece.begin + piece.got < piece.end) {
      const std::size_t at = piece.begin + piece.got;
      auto n = fs.pread(file, std::span<char>(data + at, piece.end - at), at);
      if (!n) {
        piece.error = std::move(n).error();
        return;
      }
      if (*n == 0) return;
      piece.got += *n;
    }
  };
  fork_join::each_at_once(pieces, [&](std::size_t k) { read_piece(parts[k]); });
  std::size_t used = 0;
  for (Piece& piece : parts) {
    if (piece.error) return fail(std::move(*piece.error));
    used = piece.begin + piece.got;
    if (piece.begin + piece.got < piece.end) break;
  }
  return used;
}

}  // namespace

// ---- RealFs ----

RealFs& RealFs::instance() {
  // Never destroyed, so files closed during static destruction still find their owner.
  static RealFs* fs = new RealFs;
  return *fs;
}

Result<File> RealFs::open(const std::string& path, int flags, Mode mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_fail(path);
  return File(*this, fd, path);
}

Status RealFs::close(File& file) {
  int fd = file.release();
  if (fd < 0) return ok();
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno_fail(file.path());
  return ok();
}

Status RealFs::write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(file.path());
    }
    if (n == 0) return fail(errno_message(file.path(), EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status Fs::write_pieces(const File& file, std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return write_all(file, pieces.front());
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view piece : pieces) joined += piece;
  return write_all(file, joined);
}

// writev(2) in batches of at most IOV_MAX pieces; a short write resumes where it stopped, which
// may be inside a piece.
Status RealFs::write_pieces(const File& file, std::span<const std::string_view> pieces) {
  std::vector<::iovec> batch;
  std::size_t next = 0;  // the first piece not written whole
  std::size_t done = 0;  // the bytes of that piece already written
  for (;;) {
    while (next < pieces.size() && done == pieces[next].size()) ++next, done = 0;
    if (next == pieces.size()) return ok();
    batch.clear();
    for (std::size_t k = next; k < pieces.size() && batch.size() < IOV_MAX; ++k) {
      const std::string_view piece = k == next ? pieces[k].substr(done) : pieces[k];
      if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    ssize_t n;
    do n = ::writev(file.fd(), batch.data(), static_cast<int>(batch.size()));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno_fail(file.path());
    if (n == 0) return fail(errno_message(file.path(), EIO));
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, pieces[next].size() - done);
      left -= step;
      done += step;
      if (done == pieces[next].size()) ++next, done = 0;
    }
  }
}

Result<std::size_t> RealFs::read(const File& file, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_fail(file.path());
  }
}

Result<std::size_t> RealFs::pread(const File& file, std::span<char> buffer, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_fail(file.path());
  }
}

// `path` opened for reading when it is a regular file, with its size; a folder, FIFO, device or
// socket is refused. O_NONBLOCK: opening a FIFO must not wait for a writer.
Result<std::pair<File, std::size_t>> RealFs::open_regular(const std::string& path) {
  File file = TRY(open(path, O_RDONLY | O_NONBLOCK));
  struct ::stat st{};
  if (::fstat(file.fd(), &st) != 0) return errno_fail(path);
  if (S_ISDIR(st.st_mode)) return fail(errno_message(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  return std::pair<File, std::size_t>(std::move(file), static_cast<std::size_t>(st.st_size));
}

Result<std::string> RealFs::read_all(const std::string& path) {
  auto [file, size] = TRY(open_regular(path));
  std::string out;
  // The size is only a hint: the file may grow while we read, and /proc files report 0. The
  // buffer is read over at once, so it is not filled with zeros first.
  out.resize_and_overwrite(std::max<std::size_t>(size + 1, 4096),
                           [](char* data, std::size_t size) {
                             large_pages::advise(data, size);
                             return size;
                           });
  std::size_t used = TRY(read_in_pieces(*this, file, out.data(), size));
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    std::size_t n = TRY(pread(file, std::span<char>(out.data() + used, out.size() - used), used));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  TRY(close(file));
  return out;
}

Result<bool> Fs::holds_exactly(const std::string& path, std::span<const std::string_view> pieces) {
  const std::string held = TRY(read_all(path));
  std::string_view rest = held;
  for (std::string_view piece : pieces) {
    if (!rest.starts_with(piece)) return false;
    rest.remove_prefix(piece.size());
  }
  return rest.empty();
}

Result<bool> RealFs::holds_exactly(const std::string& path, std::span<const std::string_view> pieces) {
  File file = TRY(open_regular(path)).first;
  std::size_t expected = 0;
  for (std::string_view piece : pieces) expected += piece.size();
  // One byte more than is expected, so that a longer file shows in the last part read. A part
  // small enough to stay in the processor's cache is compared while it is still there.
  constexpr std::size_t kPart = std::size_t{128} << 10;
  std::string buffer;
  buffer.resize_and_overwrite(std::min(kPart, expected + 1), [](char*, std::size_t n) { return n; });
  std::size_t piece = 0, in_piece = 0, at = 0;
  for (;;) {
    const std::size_t n = TRY(pread(file, std::span<char>(buffer), at));
    if (n == 0) break;
    if (at + n > expected) return false;
    // The part read against the pieces it spans.
    for (std::size_t done = 0; done < n;) {
      while (in_piece == pieces[piece].size()) ++piece, in_piece = 0;
      const std::size_t take = std::min(n - done, pieces[piece].size() - in_piece);
      if (std::memcmp(buffer.data() + done, pieces[piece].data() + in_piece, take) != 0) return false;
      done += take;
      in_piece += take;
    }
    at += n;
  }
  TRY(close(file));
  return at == expected;
}

Status RealFs::fsync(const File& file) {
  int rc;
  do rc = ::fsync(file.fd());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_fail(file.path());
  return ok();
}

void RealFs::start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(file.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status RealFs::truncate(const File& file, std::uint64_t size) {
  int rc;
  do rc = ::ftruncate(file.fd(), static_cast<off_t>(size));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_fail(file.path());
  return ok();
}

Result<Stat> RealFs::fstat(const File& file) {
  struct ::statx st{};
  if (statx_at(file.fd(), "", AT_EMPTY_PATH, &st) != 0) return errno_fail(file.path());
  return to_stat(st);
}

Result<bool> RealFs::flock(const File& file, bool exclusive, bool non_blocking) {
  int op = (exclusive ? LOCK_EX : LOCK_SH) | (non_blocking ? LOCK_NB : 0);
  for (;;) {
    if (::flock(file.fd(), op) == 0) return true;
    if (errno == EINTR) continue;
    if (non_blocking && errno == EWOULDBLOCK) return false;
    return errno_fail(file.path());
  }
}

Status RealFs::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_fail(two_paths(from, to));
  return ok();
}

Status RealFs::rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return errno_fail(two_paths(from, to));
  return ok();
}

Result<SpaceStat> RealFs::statvfs(const std::string& path) {
  struct ::statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errno_fail(path);
  return SpaceStat{.available_blocks = st.f_bavail, .block_size = st.f_frsize};
}

Status RealFs::link(const std::string& existing, const std::string& new_path) {
  if (::link(existing.c_str(), new_path.c_str()) != 0)
    return errno_fail(two_paths(existing, new_path));
  return ok();
}

Status RealFs::unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno_fail(path);
  return ok();
}

Status RealFs::mkdir(const std::string& path, Mode mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errno_fail(path);
  return ok();
}

Status RealFs::rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return errno_fail(path);
  return ok();
}

Status RealFs::chmod(const std::string& path, Mode mode) {
  if (::chmod(path.c_str(), mode) != 0) return errno_fail(path);
  return ok();
}

Status RealFs::symlink(const std::string& target, const std::string& link_path) {
  if (::symlink(target.c_str(), link_path.c_str()) != 0) return errno_fail(link_path);
  return ok();
}

Result<std::string> RealFs::readlink(const std::string& path) {
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return errno_fail(path);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

Result<Stat> RealFs::stat(const std::string& path) {
  struct ::statx st{};
  if (statx_at(AT_FDCWD, path.c_str(), 0, &st) != 0) {
    if (is_absent(errno)) return Stat{};
    return errno_fail(path);
  }
  return to_stat(st);
}

Result<Stat> RealFs::lstat(const std::string& path) {
  struct ::statx st{};
  if (statx_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &st) != 0) {
    if (is_absent(errno)) return Stat{};
    return errno_fail(path);
  }
  return to_stat(st);
}

Result<std::vector<std::string>> RealFs::list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno_fail(path);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(errno_message(path, error));
  std::sort(names.begin(), names.end());
  return names;
}

// ---- current ----

Fs& current() {
  Fs* fs = g_current.load(std::memory_order_acquire);
  return fs ? *fs : RealFs::instance();
}

ScopedFs::ScopedFs(Fs& fs) : previous_(g_current.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFs::~ScopedFs() { g_current.store(previous_, std::memory_order_release); }

// ---- composite operations ----

std::string staged_name(std::string_view stem) {
  static std::atomic<std::uint64_t> counter{0};
  static std::mutex rng_mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint32_t random;
  {
    std::lock_guard lock(rng_mutex);
    random = static_cast<std::uint32_t>(rng());
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, "%s%d-%llu-%08x", kStagedMark.data(), static_cast<int>(::getpid()),
                static_cast<unsigned long long>(++counter), random);
  // A stem too long for the disk gives way to the tail, which marks the file for a sweep.
  return name_with_tail("." + std::string(stem), tail);
}

std::optional<int> staged_writer(std::string_view name, std::string_view stem) {
  // The tail is the last mark and what follows it; before it stands the stem, or the stem cut
  // to leave the tail its room, exactly as staged_name made it.
  const std::size_t mark = name.rfind(kStagedMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string dotted = "." + std::string(stem);
  const std::string_view head = name.substr(0, mark);
  if (head != dotted && head != name_with_tail(dotted, name.substr(mark)).substr(0, mark)) return std::nullopt;
  name.remove_prefix(mark + kStagedMark.size());
  // <pid>-<n>-<8 hex>
  auto digits = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
    std::size_t k = 0;
    std::uint64_t value = 0;
    while (k < name.size() && name[k] >= '0' && name[k] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(name[k] - '0');
      if (value > limit) return std::nullopt;
      ++k;
    }
    if (k == 0 || k >= name.size() || name[k] != '-') return std::nullopt;
    name.remove_prefix(k + 1);
    return value;
  };
  auto pid = digits(INT_MAX);
  if (!pid || *pid == 0 || !digits(UINT64_MAX / 10)) return std::nullopt;
  if (name.size() != 8) return std::nullopt;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return static_cast<int>(*pid);
}

std::size_t sweep_staged(const std::string& dir, std::string_view stem, std::optional<std::int64_t> now_ns) {
  Fs& fs = current();
  auto names = fs.list_dir(dir);
  if (!names) return 0;
  const std::int64_t now =
      now_ns.value_or(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  const int self = static_cast<int>(::getpid());
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const auto pid = staged_writer(name, stem);
    if (!pid) continue;
    const std::string path = paths::join(dir, name);
    auto st = fs.lstat(path);
    if (!st || !st->exists || st->kind != Kind::file) continue;
    // A writer keeps changing its file; one untouched for the bound is dead whoever has its pid.
    const bool past_bound = now - std::max(st->mtime_ns, st->ctime_ns) > kStagedBoundNs;
    // Signal 0 only asks whether the process exists; a process of another user (EPERM) is alive.
    const bool writer_gone = *pid != self && ::kill(*pid, 0) != 0 && errno == ESRCH;
    if (!past_bound && !writer_gone) continue;
    if (fs.unlink(path)) ++removed;
  }
  return removed;
}

namespace {

struct Staged {
  File file;
  std::string path;
};

// A fresh file beside the target. A leftover from a crashed process can only collide by
// (pid, counter, random) all matching; we then simply draw another name.
Result<Staged> create_staged(Fs& fs, const std::string& target) {
  // A trailing slash, "/", "." or ".." names a folder, never a file to replace.
  auto name = paths::file_name(target);
  if (!name || target.ends_with('/')) return fail(errno_message(target, EISDIR));
  const std::string dir = parent_dir(target);
  for (int attempt = 0;; ++attempt) {
    std::string path = paths::join(dir, staged_name(*name));
    auto file = fs.open(path, O_WRONLY | O_CREAT | O_EXCL, owner_only);
    if (file) return Staged{std::move(*file), std::move(path)};
    if (attempt >= 3) return fail(std::move(file).error());
    auto st = fs.lstat(path);
    if (!st || !st->exists) return fail(std::move(file).error());
  }
}

// Writes `bytes` to a staged file and renames it over `path`; `durable` adds the syncs and the
// read-back. The staged file is removed on every failure before the rename.
Status replace_file(const std::string& path, std::string_view bytes, Mode mode, bool durable) {
  Fs& fs = current();
  Staged staged = TRY(create_staged(fs, path));
  if (durable) {
    failpoint::hit("fs.durable_write.after_create");
    // The same step named for one target, so a crash test of a whole program can stop at the
    // write of one file among many.
    if constexpr (failpoint::enabled)
      failpoint::hit("fs.durable_write.after_create:" + paths::file_name(path).value_or(""));
  }
  Status st = [&]() -> Status {
    TRY(fs.write_all(staged.file, bytes));
    if (durable) failpoint::hit("fs.durable_write.after_write");
    // The mode is set before the fsync so the sync covers it; umask cannot narrow it.
    if (mode != owner_only) TRY(fs.chmod(staged.path, mode));
    if (durable) {
      TRY(fs.fsync(staged.file));
      failpoint::hit("fs.durable_write.after_fsync");
    }
    TRY(staged.file.close());
    if (durable) {
      if (!TRY(fs.holds_exactly(staged.path, bytes))) return fail(path + ": read-back mismatch");
      failpoint::hit("fs.durable_write.after_verify");
    }
    return fs.rename(staged.path, path);
  }();
  if (!st) {
    (void)staged.file.close();
    (void)fs.unlink(staged.path);
    return st;
  }
  if (durable) {
    failpoint::hit("fs.durable_write.after_rename");
    TRY(sync_dir(parent_dir(path)));
  }
  return ok();
}

}  // namespace

std::string fit_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  const auto ext = paths::split_name(name).extension;
  // An extension that leaves no room for a stem is not worth keeping.
  if (ext && !ext->empty() && ext->size() + 1 < limit / 2) {
    const std::size_t tail = ext->size() + 1;
    std::string out(utf8::prefix_within(name.substr(0, name.size() - tail), limit - tail));
    out.append(name.substr(name.size() - tail));
    return out;
  }
  return std::string(utf8::prefix_within(name, limit));
}

std::string name_with_tail(std::string_view name, std::string_view tail) {
  const std::size_t room = tail.size() < kMaxNameBytes ? kMaxNameBytes - tail.size() : 0;
  std::string out = fit_name(name, room);
  out.append(tail);
  return out;
}

std::string fitted_with_extension(std::string_view path, std::string_view ext) {
  auto name = paths::file_name(path);
  if (!name) return std::string(path);
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string out(trimmed.substr(0, trimmed.size() - name->size()));
  std::string tail = ".";
  tail += ext;
  out += name_with_tail(paths::split_name(*name).stem, tail);
  return out;
}

std::string parent_dir(std::string_view path) {
  if (auto parent = paths::parent_of(path)) return *parent;
  // "", ".", ".." and "/" name no file; the folder to open or sync for them is the one they are in.
  return path.starts_with('/') ? "/" : ".";
}

Status durable_write(const std::string& path, std::string_view bytes, Mode mode) {
  return replace_file(path, bytes, mode, true);
}

Status atomic_replace(const std::string& path, std::string_view bytes, Mode mode) {
  return replace_file(path, bytes, mode, false);
}

Status create_exclusive(const std::string& path, std::string_view bytes, Mode mode) {
  Fs& fs = current();
  File file = TRY(fs.open(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  Status st = [&]() -> Status {
    TRY(fs.write_all(file, bytes));
    TRY(fs.fsync(file));
    return file.close();
  }();
  if (!st) {
    // A half-written claim would look taken to the next caller; we made it, so we remove it.
    (void)file.close();
    (void)fs.unlink(path);
    return st;
  }
  return sync_dir(parent_dir(path));
}

Status sync_dir(const std::string& path) {
  Fs& fs = current();
  File dir = TRY(fs.open(path, O_RDONLY | O_DIRECTORY));
  TRY(fs.fsync(dir));
  return dir.close();
}

Status make_dirs(const std::string& path, Mode mode) {
  Fs& fs = current();
  if (path.empty()) return fail(errno_message(path, ENOENT));
  // Most calls name a folder that is already there: one look at the whole path settles them,
  // since it resolves as a folder only when every folder on the way does. Anything else (missing,
  // not a folder, unreadable) takes the walk, which gives the same errors as it always did.
  if (auto whole = fs.stat(path); whole && whole->exists && whole->kind == Kind::dir) return ok();
  // Walk down from the root, creating what is missing.
  std::size_t pos = path.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t next = path.find('/', pos);
    std::string prefix = path.substr(0, next);
    if (!prefix.empty() && prefix != "/" && prefix.back() != '/') {
      Stat st = TRY(fs.stat(prefix));
      if (!st.exists) {
        Status made = fs.mkdir(prefix, mode);
        if (!made) {
          // Another process may have created it meanwhile.
          Stat again = TRY(fs.stat(prefix));
          if (!again.exists) return made;
          if (again.kind != Kind::dir) return fail(errno_message(prefix, ENOTDIR));
        } else {
          TRY(sync_dir(parent_dir(prefix)));
        }
      } else if (st.kind != Kind::dir) {
        return fail(errno_message(prefix, ENOTDIR));
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return ok();
}

Result<std::string> read_file(const std::string& path) { return current().read_all(path); }

Result<std::optional<std::string>> read_if_exists(const std::string& path) {
  Fs& fs = current();
  auto bytes = fs.read_all(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only absence is nullopt; the error text alone cannot tell, so look again.
  Stat st = TRY(fs.stat(path));
  if (!st.exists) return std::optional<std::string>();
  return fail(std::move(bytes).error());
}

std::string not_regular(std::string_view path) {
  std::string out(path);
  out += ": ";
  out += kNotRegular;
  return out;
}

bool is_kept_refusal(std::string_view error, std::string_view path) {
  return error == not_regular(path) || error == errno_message(path, EFBIG);
}

Result<OpenedRegular> open_regular(const std::string& path, bool follow_final_link,
                                   const Stat* same_as) {
  Fs& fs = current();
  File file = TRY(fs.open(path, O_RDONLY | O_NONBLOCK | (follow_final_link ? 0 : O_NOFOLLOW)));
  Stat st = TRY(fs.fstat(file));
  if (st.kind != Kind::file || (same_as && (st.dev != same_as->dev || st.ino != same_as->ino)))
    return fail(not_regular(path));
  return OpenedRegular{std::move(file), st};
}

Result<std::optional<std::string>> read_kept_if_exists(const std::string& path, KeptFile rules) {
  Fs& fs = current();
  auto opened = open_regular(path, rules.follow_final_link);
  if (!opened) {
    // Only a look at the path tells absence from refusal; parsing the error text would not.
    Stat st = TRY(fs.lstat(path));
    if (!st.exists) return std::optional<std::string>();
    if (st.kind == Kind::symlink && (!rules.follow_final_link || !TRY(fs.stat(path)).exists))
      return fail(not_regular(path));
    return fail(std::move(opened).error());
  }
  File file = std::move(opened->file);
  const Stat& st = opened->stat;
  if (st.size > rules.max_bytes) return fail(errno_message(path, EFBIG));
  // The size is only a hint: read one byte past the bound so a file that grew is still refused.
  std::string out(static_cast<std::size_t>(st.size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > rules.max_bytes) return fail(errno_message(path, EFBIG));
      out.resize(std::min(out.size() * 2, rules.max_bytes + 1));
    }
    std::size_t n = TRY(fs.read(file, std::span<char>(out.data() + used, out.size() - used)));
    if (n == 0) break;
    used += n;
  }
  if (used > rules.max_bytes) return fail(errno_message(path, EFBIG));
  out.resize(used);
  TRY(file.close());
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_kept(const std::string& path, KeptFile rules) {
  auto bytes = TRY(read_kept_if_exists(path, rules));
  if (!bytes) return fail(errno_message(path, ENOENT));
  return std::move(*bytes);
}

Result<Resolved> resolve(std::string_view absolute_path) {
  // As many links as the kernel follows in one path before it answers ELOOP.
  constexpr int kMaxLinks = 40;
  Fs& fs = current();
  std::vector<std::string> done;
  std::deque<std::string> todo;
  for (auto& c : paths::components(absolute_path)) todo.push_back(std::move(c));
  auto joined = [&](std::string_view more = {}) {
    std::string out;
    for (const auto& p : done) out += "/" + p;
    if (!more.empty()) out += "/" + std::string(more);
    return out.empty() ? std::string("/") : out;
  };
  auto rest_as_written = [&](const std::string& c, int missing) {
    std::string rest = joined(c);
    for (const auto& r : todo) rest += "/" + r;
    return Resolved{paths::lexically_absolute(rest), false, missing, {}};
  };
  Stat last;
  last.exists = true;
  last.kind = Kind::dir;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "." || c == "..") {
      if (c == ".." && !done.empty()) done.pop_back();
      last = Stat{};
      last.exists = true;
      last.kind = Kind::dir;
      continue;
    }
    const std::string candidate = joined(c);
    Stat st = TRY(fs.lstat(candidate));
    if (!st.exists) return rest_as_written(c, ENOENT);
    if (st.kind == Kind::symlink) {
      if (++links > kMaxLinks) return fail(errno_message(absolute_path, ELOOP));
      std::string target = TRY(fs.readlink(candidate));
      if (target.starts_with('/')) done.clear();
      auto parts = paths::components(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    // "file/x" names nothing.
    if (st.kind != Kind::dir && !todo.empty()) return rest_as_written(c, ENOTDIR);
    done.push_back(std::move(c));
    last = st;
  }
  return Resolved{joined(), true, 0, last};
}

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return fail(errno_message(path, ENOENT));
  if (!paths::names_a_file(path)) return fail(errno_message(path, EINVAL));
  std::string absolute = path;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(errno_message(path, errno));
    absolute = paths::join(cwd, path);
  }
  Resolved resolved = TRY(resolve(absolute));
  if (!resolved.exists) return fail(errno_message(path, resolved.missing));
  return std::move(resolved.path);
}

bool path_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

Result<bool> exists(const std::string& path) {
  Stat st = TRY(current().stat(path));
  return st.exists;
}

Status remove_all(const std::string& path) {
  Fs& fs = current();
  Stat st = TRY(fs.lstat(path));
  if (!st.exists) return ok();
  if (st.kind != Kind::dir) return fs.unlink(path);
  std::vector<std::string> names = TRY(fs.list_dir(path));
  for (const auto& name : names) TRY(remove_all(paths::join(path, name)));
  return fs.rmdir(path);
}

Result<Stat> stat(const std::string& path) { return current().stat(path); }
Result<Stat> lstat(const std::string& path) { return current().lstat(path); }
Result<std::vector<std::string>> list_dir(const std::string& path) {
  return current().list_dir(path);
}
Status rename(const std::string& from, const std::string& to) { return current().rename(from, to); }
Status rename_noreplace(const std::string& from, const std::string& to) {
  return current().rename_noreplace(from, to);
}
Status hard_link(const std::string& existing, const std::string& new_path) {
  return current().link(existing, new_path);
}
Status unlink(const std::string& path) { return current().unlink(path); }

// ---- FileLock ----

Result<std::optional<FileLock>> FileLock::acquire(const std::string& path, bool exclusive,
                                                  bool wait) {
  Fs& fs = current();
  TRY(make_dirs(parent_dir(path), owner_only_dir));
  File file = TRY(fs.open(path, O_RDWR | O_CREAT, owner_only));
  bool granted = TRY(fs.flock(file, exclusive, !wait));
  if (!granted) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace corvanta::fs

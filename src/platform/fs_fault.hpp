#pragma once
// FaultFs wraps another Fs (usually RealFs) for tests: it records every call in order, fails the
// N-th call of an operation with a chosen errno, ends the process at the N-th call ("crash", for
// forked children), and can act as a full disk. Install it with ScopedFs. Subclass it to bend one
// call further (say, corrupt what read_all answers); every member is virtual.
//
// Counting: each rule counts only the calls that match it (the operation, and the path substring
// when one is given; for rename and link either path may match). A failed or crashed call is still
// recorded. Thread-safe.
//
// Power-loss mode (set_power_loss) makes a crash look like a power cut rather than a killed
// process. While it is on, FaultFs remembers what the disk has not yet been told to keep, and a
// crash (a crash rule, crash(), or a failpoint ending the process) first takes it back, newest
// first, then ends the process:
//   - File data: a regular file changed by write_all, truncate or an open with O_TRUNC gets back
//     the bytes it held at its last fsync (a file made while the mode is on and never fsynced comes
//     back empty). fsync through any descriptor of the file counts, a read-only one too, since the
//     kernel syncs the file, not the descriptor.
//   - Folder entries: every entry change (a file made by open with O_CREAT, link, symlink, mkdir,
//     unlink, rmdir, rename and rename_noreplace) is undone unless its folder was fsynced after it
//     (fs::sync_dir does that). A rename stands or falls with its target folder: once that is
//     synced the move survives whole, else the entry goes back where it came from (even when that
//     folder was synced). Undoing a mkdir removes the folder with all it holds. fsync of a file
//     never makes its own name survive.
// The model takes back everything a file system may lose (short of losing a moved entry from
// both folders), and a killed process loses nothing that was written, so a crash table run both
// plainly and in this mode covers both ends of what a real crash leaves.
// Only calls made through this FaultFs are seen. Whatever was on disk when the mode went on, and
// whatever is written around it (another process, RealFs called directly, a stream), counts as
// synced; so does a file created through a dangling final link. Modes (chmod) and times are never
// taken back. The inner Fs must reach the real disk.
//
// What unlink and a replacing rename take away is kept, as a hard link, in a hidden folder
// `.faultfs-stash-<pid>-XXXXXX` made on first need in `stash_parent`, or by default in $TMPDIR or
// /tmp, whichever lies on the file system of the changed folder; a change on a file system with
// no such folder fails with "<path>: no power-loss stash on this file system". The stash goes
// again at the crash, when the mode goes off and when the FaultFs is destroyed. Turning the mode
// off forgets everything, as if it had all been synced. Failpoints reach only the FaultFs that
// turned the mode on last.

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"

namespace corvanta::fs {

enum class Op {
  open, close, write, read, pread, read_all, fsync, truncate, fstat, flock,
  rename, rename_noreplace, link, unlink, mkdir, rmdir, chmod, symlink, readlink, stat, lstat, list_dir,
  statvfs,
};

std::string_view op_name(Op op);
// Whether a call of `op` changes what is on disk (open: only with O_CREAT or O_TRUNC).
bool changes_disk(Op op, int open_flags = 0);

struct Call {
  Op op;
  std::string path;   // for fd calls, the path the file was opened by
  std::string path2;  // the destination of rename and link, else empty
  bool operator==(const Call&) const = default;
};

class FaultFs : public Fs {
 public:
  explicit FaultFs(Fs& inner = RealFs::instance());
  ~FaultFs() override;
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // The nth matching call (1 = the first) fails with `error` without reaching the inner Fs.
  void fail_nth(Op op, int nth, int error, std::string path_contains = {});
  // Every matching call from the nth on fails.
  void fail_from(Op op, int nth, int error, std::string path_contains = {});
  // The nth matching call ends the process with _exit(exit_code) before it reaches the inner Fs.
  void crash_at(Op op, int nth, int exit_code = failpoint::kDefaultExitCode,
                std::string path_contains = {});
  // The nth call that changes the disk ends the process (see changes_disk; opens that create or
  // truncate count, reads never do). A crash at a read leaves no state that the next changing
  // call does not, so crash tables step through these calls only.
  void crash_at_change(int nth, int exit_code = failpoint::kDefaultExitCode);
  // How many disk-changing calls have been seen so far (to size a crash table).
  int changes_seen() const;
  // Power-loss mode (see the top of this file): a crash also drops what a power cut would, so a
  // missing fsync fails a crash table.
  void set_power_loss(bool on, std::string stash_parent = {});
  // Ends the process now, as a crash rule does (in power-loss mode, after the drop).
  [[noreturn]] void crash(int exit_code = failpoint::kDefaultExitCode);
  // While full, write_all stores the first half of its bytes and then reports ENOSPC.
  void set_disk_full(bool full);
  // Drops every rule and the recorded calls.
  void reset();

  std::vector<Call> calls() const;
  // The recorded calls of the given operations only, in order.
  std::vector<Call> calls_of(std::initializer_list<Op> ops) const;
  void clear_calls();

  Result<File> open(const std::string& path, int flags, Mode mode = owner_only) override;
  Status close(File& file) override;
  Status write_all(const File& file, std::string_view bytes) override;
  Result<std::size_t> read(const File& file, std::span<char> buffer) override;
  Result<std::size_t> pread(const File& file, std::span<char> buffer,
                            std::uint64_t offset) override;
  Result<std::string> read_all(const std::string& path) override;
  Status fsync(const File& file) override;
  // Passed on unrecorded: a hint is no call a crash table or the power-loss model counts.
  void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) override {
    inner_.start_writeback(file, offset, length);
  }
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

 protected:
  Fs& inner() { return inner_; }
  // Records the call and applies the rules: ends the process, or answers the errno to fail
  // with (0 = go ahead).
  int before(Op op, const std::string& path, const std::string& path2 = {});
  int before_open(const std::string& path, int flags);

 private:
  enum class Action { fail_once, fail_from, crash, crash_change };
  struct Rule {
    Op op;
    int nth;
    int code;  // errno, or the exit code of a crash
    std::string path_contains;
    Action action;
    int seen = 0;
  };

  class PowerLoss;

  Fs& inner_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  bool disk_full_ = false;
  int changes_ = 0;
  // What a power cut would take back; its own lock, taken after mutex_ and never before it.
  std::unique_ptr<PowerLoss> power_;

  int apply_rules(Op op, const std::string& path, const std::string& path2, bool changes);
  // Ends the process as a crash does; in power-loss mode first undoes what was not synced.
  [[noreturn]] void crash_now(int exit_code);
};

}  // namespace corvanta::fs

// The fault seam: every call recorded and counted, the rules that fail or end it, and the hand-off
// of each disk change to the power-loss model (fs_power_loss.cpp).

#include "platform/fs_fault.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/fs_power_loss.hpp"

namespace corvanta::fs {

std::string_view op_name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::close: return "close";
    case Op::write: return "write";
    case Op::read: return "read";
    case Op::pread: return "pread";
    case Op::read_all: return "read_all";
    case Op::fsync: return "fsync";
    case Op::truncate: return "truncate";
    case Op::fstat: return "fstat";
    case Op::flock: return "flock";
    case Op::rename: return "rename";
    case Op::rename_noreplace: return "rename_noreplace";
    case Op::link: return "link";
    case Op::unlink: return "unlink";
    case Op::mkdir: return "mkdir";
    case Op::rmdir: return "rmdir";
    case Op::chmod: return "chmod";
    case Op::symlink: return "symlink";
    case Op::readlink: return "readlink";
    case Op::stat: return "stat";
    case Op::lstat: return "lstat";
    case Op::list_dir: return "list_dir";
    case Op::statvfs: return "statvfs";
  }
  // The switch has no default label, so a compiler can warn when a new Op is left without a name.
  // Only a value outside the listed ones gets here.
  return "?";
}

namespace {

// With "a" and "b" this gives "a -> b". errno_message then appends ": <strerror>", which is the
// error form for calls on two paths.
std::string two_paths(const std::string& from, const std::string& to) {
  return from + " -> " + to;
}

// The FaultFs whose power-loss mode a failpoint crash goes through.
std::atomic<FaultFs*> g_power_loss{nullptr};

// The crash handler is a plain function pointer and carries no object, so the instance is found
// through g_power_loss. With none registered it simply returns.
void crash_through_power_loss(int exit_code) {
  if (FaultFs* faults = g_power_loss.load()) faults->crash(exit_code);
}

}  // namespace

// `inner` is used by every later call, so it must outlive this object. The power-loss model always
// exists; its on() decides whether calls go through it.
FaultFs::FaultFs(Fs& inner) : inner_(inner), power_(std::make_unique<PowerLoss>()) {}

// Unregisters this object, so a later failpoint crash cannot reach it through g_power_loss.
FaultFs::~FaultFs() { set_power_loss(false); }

// `nth` counts from 1 over the calls that match this rule, and each rule has its own count. With
// nth = 2 the first matching call passes, the second fails with `error`, and later ones pass
// again.
void FaultFs::fail_nth(Op op, int nth, int error, std::string path_contains) {
  std::lock_guard lock(mutex_);
  rules_.push_back({op, nth, error, std::move(path_contains), Action::fail_once});
}

// Unlike fail_nth the failure lasts: with nth = 3 two matching calls pass, and the third and all
// later ones fail until reset().
void FaultFs::fail_from(Op op, int nth, int error, std::string path_contains) {
  std::lock_guard lock(mutex_);
  rules_.push_back({op, nth, error, std::move(path_contains), Action::fail_from});
}

// The rule's `code` field holds the exit code here, where the failing rules keep an errno value in
// it.
void FaultFs::crash_at(Op op, int nth, int exit_code, std::string path_contains) {
  std::lock_guard lock(mutex_);
  rules_.push_back({op, nth, exit_code, std::move(path_contains), Action::crash});
}

void FaultFs::set_disk_full(bool full) {
  std::lock_guard lock(mutex_);
  disk_full_ = full;
}

// Also restarts the numbering that crash_at_change relies on. Power-loss mode is not touched and
// stays as set_power_loss left it.
void FaultFs::reset() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  calls_.clear();
  disk_full_ = false;
  changes_ = 0;
}

std::vector<Call> FaultFs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> FaultFs::calls_of(std::initializer_list<Op> ops) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (std::find(ops.begin(), ops.end(), c.op) != ops.end()) out.push_back(c);
  return out;
}

// Forgets only the record. The rules, their counts and changes_ go on, so an `nth` already given
// still means the same call.
void FaultFs::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// An open counts by its flags alone, so O_CREAT on a file that already exists is a change too.
// fsync alters no bytes, but it decides what survives a power loss, so it counts as well.
bool changes_disk(Op op, int open_flags) {
  switch (op) {
    case Op::open: return (open_flags & (O_CREAT | O_TRUNC)) != 0;
    case Op::write: case Op::fsync: case Op::truncate: case Op::rename: case Op::rename_noreplace:
    case Op::link: case Op::unlink: case Op::mkdir: case Op::rmdir: case Op::chmod:
    case Op::symlink:
      return true;
    default:
      return false;
  }
}

// Op::open only fills the field, since apply_rules handles this action before it looks at the op.
// `nth` is compared with the running total since construction or reset(), not since this call:
// after 4 changes, nth = 6 crashes at the second change from now, and nth = 4 does not fire.
void FaultFs::crash_at_change(int nth, int exit_code) {
  std::lock_guard lock(mutex_);
  rules_.push_back({Op::open, nth, exit_code, {}, Action::crash_change});
}

int FaultFs::changes_seen() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void FaultFs::set_power_loss(bool on, std::string stash_parent) {
  power_->set(on, std::move(stash_parent));
  if (on) {
    // The pointer is stored before the handler is installed, so the handler finds an instance from
    // its first call.
    g_power_loss.store(this);
    failpoint::set_crash_handler(&crash_through_power_loss);
  } else if (FaultFs* self = this; g_power_loss.compare_exchange_strong(self, nullptr)) {
    failpoint::set_crash_handler(nullptr);
  }
}

void FaultFs::crash(int exit_code) { power_->crash(exit_code); }

// Takes no lock itself: a crash rule arrives here from apply_rules, which still holds mutex_.
void FaultFs::crash_now(int exit_code) { power_->crash(exit_code); }

// Answers 0 to go ahead or the errno value to report. Callers ask before they touch the inner Fs,
// so a call failed by a rule has no effect there, except for close.
int FaultFs::before(Op op, const std::string& path, const std::string& path2) {
  return apply_rules(op, path, path2, changes_disk(op));
}

// Opens need their own entry because only the flags tell whether one changes the disk.
int FaultFs::before_open(const std::string& path, int flags) {
  return apply_rules(Op::open, path, {}, changes_disk(Op::open, flags));
}

// The call is recorded before any rule is applied, so failed calls show up in calls() too. The
// loop does not stop at the first error: every rule must see the call to keep its count right, and
// the earliest added rule that fails it supplies the error. With rules for write 1 (EIO) and write
// 2 (ENOSPC), the first write gets EIO and the second ENOSPC.
int FaultFs::apply_rules(Op op, const std::string& path, const std::string& path2, bool changes) {
  std::lock_guard lock(mutex_);
  calls_.push_back({op, path, path2});
  if (changes) ++changes_;
  int error = 0;
  for (auto& rule : rules_) {
    if (rule.action == Action::crash_change) {
      // `changes` is tested as well because changes_ keeps its value during reads; without it a
      // read could set off a rule whose number had already been reached.
      if (changes && changes_ == rule.nth) crash_now(rule.code);
      continue;
    }
    if (rule.op != op) continue;
    // A plain substring test on either path, so ".tmp-" matches the rename of a staged file by its
    // source. A call that is filtered out does not add to the rule's count.
    if (!rule.path_contains.empty() && path.find(rule.path_contains) == std::string::npos &&
        path2.find(rule.path_contains) == std::string::npos)
      continue;
    int seen = ++rule.seen;
    switch (rule.action) {
      case Action::crash:
        // The crash comes before the inner call, so the disk holds the effects of earlier calls
        // but not of this one.
        if (seen == rule.nth) crash_now(rule.code);
        break;
      case Action::fail_once:
        if (seen == rule.nth && error == 0) error = rule.code;
        break;
      case Action::fail_from:
        if (seen >= rule.nth && error == 0) error = rule.code;
        break;
      case Action::crash_change:
        break;
    }
  }
  return error;
}

Result<File> FaultFs::open(const std::string& path, int flags, Mode mode) {
  if (int e = before_open(path, flags)) return fail(errno_message(path, e));
  // The inner call is wrapped so that the same operation can run directly or be handed to the
  // power-loss model. The other changing calls below follow this pattern.
  auto call = [&] { return inner_.open(path, flags, mode); };
  File file = TRY(power_->on() ? power_->open(path, flags, call) : call());
  // Re-owned so that closing it comes back through this wrapper.
  return File(*this, file.release(), path);
}

Status FaultFs::close(File& file) {
  int e = before(Op::close, file.path());
  // The descriptor goes back to the inner Fs and is closed either way, as close(2) does.
  File inner_file(inner_, file.release(), file.path());
  Status st = inner_.close(inner_file);
  // The rule's error takes precedence over the inner status and is reported only after the real
  // close, so the caller sees a failure although the descriptor is gone.
  if (e) return fail(errno_message(inner_file.path(), e));
  return st;
}

Status FaultFs::write_all(const File& file, std::string_view bytes) {
  if (int e = before(Op::write, file.path())) return fail(errno_message(file.path(), e));
  bool full;
  {
    // The flag is copied so that mutex_ is not held during the write itself.
    std::lock_guard lock(mutex_);
    full = disk_full_;
  }
  auto call = [&]() -> Status {
    if (full) {
      // A full disk leaves a partial write: of 9 bytes 4 arrive, of 1 byte none, and then ENOSPC
      // is reported. A failure from a rule, by contrast, writes nothing.
      TRY(inner_.write_all(file, bytes.substr(0, bytes.size() / 2)));
      return fail(errno_message(file.path(), ENOSPC));
    }
    return inner_.write_all(file, bytes);
  };
  // A write cut short by the full disk takes this way too, since its first half does change the
  // file.
  return power_->on() ? power_->change_data(file, call) : call();
}

Result<std::size_t> FaultFs::read(const File& file, std::span<char> buffer) {
  if (int e = before(Op::read, file.path())) return fail(errno_message(file.path(), e));
  return inner_.read(file, buffer);
}

Result<std::size_t> FaultFs::pread(const File& file, std::span<char> buffer,
                                   std::uint64_t offset) {
  if (int e = before(Op::pread, file.path())) return fail(errno_message(file.path(), e));
  return inner_.pread(file, buffer, offset);
}

// Counts as one read_all call. The opens and reads the inner Fs makes for it do not pass through
// here, so rules for Op::open or Op::read do not see them.
Result<std::string> FaultFs::read_all(const std::string& path) {
  if (int e = before(Op::read_all, path)) return fail(errno_message(path, e));
  return inner_.read_all(path);
}

Status FaultFs::fsync(const File& file) {
  // A sync failed by a rule reaches neither the inner Fs nor the power-loss model.
  if (int e = before(Op::fsync, file.path())) return fail(errno_message(file.path(), e));
  auto call = [&] { return inner_.fsync(file); };
  return power_->on() ? power_->fsync(file, call) : call();
}

Status FaultFs::truncate(const File& file, std::uint64_t size) {
  if (int e = before(Op::truncate, file.path())) return fail(errno_message(file.path(), e));
  auto call = [&] { return inner_.truncate(file, size); };
  return power_->on() ? power_->change_data(file, call) : call();
}

Result<Stat> FaultFs::fstat(const File& file) {
  if (int e = before(Op::fstat, file.path())) return fail(errno_message(file.path(), e));
  return inner_.fstat(file);
}

Result<bool> FaultFs::flock(const File& file, bool exclusive, bool non_blocking) {
  // An injected error is a failed Result, distinct from the answer false, which means that someone
  // else holds the lock.
  if (int e = before(Op::flock, file.path())) return fail(errno_message(file.path(), e));
  return inner_.flock(file, exclusive, non_blocking);
}

Status FaultFs::rename(const std::string& from, const std::string& to) {
  if (int e = before(Op::rename, from, to)) return fail(errno_message(two_paths(from, to), e));
  auto call = [&] { return inner_.rename(from, to); };
  return power_->on() ? power_->rename(from, to, false, call) : call();
}

Status FaultFs::rename_noreplace(const std::string& from, const std::string& to) {
  if (int e = before(Op::rename_noreplace, from, to))
    return fail(errno_message(two_paths(from, to), e));
  auto call = [&] { return inner_.rename_noreplace(from, to); };
  // The true marks the form that must not replace an existing `to`; plain rename passes false.
  return power_->on() ? power_->rename(from, to, true, call) : call();
}

Status FaultFs::link(const std::string& existing, const std::string& new_path) {
  if (int e = before(Op::link, existing, new_path))
    return fail(errno_message(two_paths(existing, new_path), e));
  auto call = [&] { return inner_.link(existing, new_path); };
  // Only the new name is handed over, because the existing one is unaffected. symlink uses the
  // same path.
  return power_->on() ? power_->add_name(new_path, call) : call();
}

Status FaultFs::unlink(const std::string& path) {
  if (int e = before(Op::unlink, path)) return fail(errno_message(path, e));
  auto call = [&] { return inner_.unlink(path); };
  return power_->on() ? power_->unlink(path, call) : call();
}

Status FaultFs::mkdir(const std::string& path, Mode mode) {
  if (int e = before(Op::mkdir, path)) return fail(errno_message(path, e));
  auto call = [&] { return inner_.mkdir(path, mode); };
  return power_->on() ? power_->mkdir(path, call) : call();
}

Status FaultFs::rmdir(const std::string& path) {
  if (int e = before(Op::rmdir, path)) return fail(errno_message(path, e));
  auto call = [&] { return inner_.rmdir(path); };
  return power_->on() ? power_->rmdir(path, call) : call();
}

// Counts as a change for crash_at_change, but goes straight to the inner Fs without involving the
// power-loss model.
Status FaultFs::chmod(const std::string& path, Mode mode) {
  if (int e = before(Op::chmod, path)) return fail(errno_message(path, e));
  return inner_.chmod(path, mode);
}

Status FaultFs::symlink(const std::string& target, const std::string& link_path) {
  // Rules and the record see only link_path; the target text is not matched.
  if (int e = before(Op::symlink, link_path)) return fail(errno_message(link_path, e));
  auto call = [&] { return inner_.symlink(target, link_path); };
  return power_->on() ? power_->add_name(link_path, call) : call();
}

Result<std::string> FaultFs::readlink(const std::string& path) {
  if (int e = before(Op::readlink, path)) return fail(errno_message(path, e));
  return inner_.readlink(path);
}

Result<Stat> FaultFs::stat(const std::string& path) {
  // An injected ENOENT comes back as an error, whereas a path that is really missing answers a
  // Stat with exists = false.
  if (int e = before(Op::stat, path)) return fail(errno_message(path, e));
  return inner_.stat(path);
}

Result<Stat> FaultFs::lstat(const std::string& path) {
  if (int e = before(Op::lstat, path)) return fail(errno_message(path, e));
  return inner_.lstat(path);
}

Result<std::vector<std::string>> FaultFs::list_dir(const std::string& path) {
  if (int e = before(Op::list_dir, path)) return fail(errno_message(path, e));
  return inner_.list_dir(path);
}

// set_disk_full does not alter these figures; it acts on write_all alone.
Result<SpaceStat> FaultFs::statvfs(const std::string& path) {
  if (int e = before(Op::statvfs, path)) return fail(errno_message(path, e));
  return inner_.statvfs(path);
}

}  // namespace corvanta::fs

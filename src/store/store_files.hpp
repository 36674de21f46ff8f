#pragma once
// The store's file layer: the durable write every store file goes through, entity array files
// with two rotating backups, the read that tells a file that never existed from one that was lost,
// the recovery candidates beside a file, the per-file lock and the single-instance lock. All of it
// goes through the platform/fs seam. It takes no locks itself: a caller that reads a file it is
// about to replace holds that file's lock() around the whole read-modify-replace.
//
// Files beside an entity array file F = <stem>.json (one compact JSON array, members of every
// object in ascending byte order; readers accept any array, trailing white space allowed):
//   <stem>.json                 the current content
//   <stem>.json.<uuid>.tmp      staged copy, renamed over F once flushed and read back
//   <stem>.json.bak             the content before the current one (a hard link where possible)
//   <stem>.json.bak.1           the content before that
//   <stem>.json.tmp             never written; a recovery candidate when present
//   .locks/<file name>          the per-file lock file, created on first lock, never removed
// A crash during install leaves the old or the new content at F, never a mix; a leftover staged
// copy is found again by candidates() and is material for repair.
//
// Files are created 0600 and folders 0700: this is user data.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_row.hpp"

namespace corvanta::store_files {

// An entity path that names no file: the lock and the repair refuse it alike.
inline constexpr std::string_view kMissingEntityName = "Missing entity name";

// "Saved data <path> is missing and recovery files exist.": a file that is gone while traces of
// it remain, so an empty read would lose what repair can bring back.
std::string missing_with_traces(std::string_view path);

// The target with its last extension replaced by "json.<uuid>.tmp" (a fresh v4 UUID, lower-case
// hyphenated): Team.json -> Team.json.<uuid>.tmp, Team.json.bak -> Team.json.json.<uuid>.tmp,
// Team -> Team.json.<uuid>.tmp.
std::string staged(const std::string& target);

// Creates `path` (it must not exist), writes every byte, flushes the file. The first error is
// returned; the file is closed in every case.
Status write_new(const std::string& path, std::string_view bytes);

// Renames `staged_path` over `target` in one step.
Status replace(const std::string& staged_path, const std::string& target);

// Flushes a folder, so that names created or renamed in it survive a power loss.
Status sync_dir(const std::string& dir);

// The durable file write: staged copy (created new, flushed), read back and compared
// ("Staged entity file failed verification."), renamed over `target`, folder flushed
// ("Missing store directory" when the target has no folder; the rename has happened then). On
// every failure the staged copy is removed. The target's folder must exist.
Status install(const std::string& target, std::string_view bytes);

// install in two steps, for bytes whose end is worked out while the rest is being written (a
// digest of what comes before it): begin() creates the staged copy and writes `pieces` into it,
// one after the other; finish() writes `tail` after them and does the rest of install, with its
// errors: flush, read back and compare with the pieces and the tail, rename, folder flush. The
// pieces must outlive the object. A staged copy that is not finished, or whose finish failed
// before the rename, is removed; install() is begin() with its bytes, then finish("").
class StagedInstall {
 public:
  static Result<StagedInstall> begin(const std::string& target, std::span<const std::string_view> pieces);
  Status finish(std::string_view tail);

  StagedInstall(StagedInstall&& other) noexcept;
  StagedInstall& operator=(StagedInstall&&) = delete;
  ~StagedInstall();

 private:
  StagedInstall(fs::Fs& fs, const std::string& target, std::span<const std::string_view> pieces);
  Status write(std::string_view bytes);
  void remove();

  fs::Fs* fs_;
  std::string target_;
  std::string staged_;
  std::vector<std::string_view> pieces_;
  fs::File file_;
  std::uint64_t written_ = 0;
  bool ours_ = false;  // a staged copy this object created is at staged_
};

// For never-overwritten files: write_new at the final path (an existing file is an error), then
// flush its folder ("Missing generation directory" when the path has no folder). No staging,
// no read-back. A failed write may leave a partly written file at that name.
Status install_generation(const std::string& path, std::string_view bytes);
// The same for bytes held as pieces, written where they lie in one write.
Status install_generation(const std::string& path, std::span<const std::string_view> pieces);

// Makes `backup` hold `source_bytes`, the current content of `source`: a hard link to `source`
// when possible, else a new copy, renamed over `backup`. No folder flush: the install that
// follows flushes the folder.
Status backup_from(const std::string& source, const std::string& backup,
                   std::string_view source_bytes);

// Writes `rows` (a JSON array) to the entity array file `path` with backup rotation:
// nothing is touched when the bytes are unchanged; a missing file with recovery files is
// "Repair <path> before saving."; an unreadable current file is never overwritten (its parse
// message is returned); otherwise a valid .json.bak moves to .json.bak.1, the current content to
// .json.bak, and the new bytes are installed.
Status write(const std::string& path, const Json& rows);
// The same for rows already given as the bytes write would make of them: canonical_compact of a
// JSON array (the stored rows of an entity joined, store_row::serialise).
Status write_canonical(const std::string& path, std::string_view bytes);

// The whole file, nullopt when it does not exist, else "Cannot read <path>: <system error>".
// Anything but a regular file is refused ("Cannot read <path>: Not a regular file"), so a FIFO
// or a device put in a file's place never hangs or exhausts a reader.
Result<std::optional<std::string>> read_optional(const std::string& path);

// read_optional and read for a small file the store keeps for itself (a manifest and its
// backups): the file seam's reader of kept files, which also refuses more than `max_bytes`
// ("Cannot read <path>: File too large"). A final link is read through, as entity files are.
Result<std::optional<std::string>> read_kept_optional(const std::string& path,
                                                      std::size_t max_bytes);
Result<Json> read_kept(const std::string& path, std::size_t max_bytes);

// The bytes as a JSON array, else "Saved data <path> is unreadable: <reader's error>.".
Result<Json> parse(std::string_view bytes, const std::string& path);

// The rows of an entity array file: empty when the file never existed and left no traces,
// "Saved data <path> is missing and recovery files exist." when it was lost.
Result<Json> read(const std::string& path);

// Recovery candidates of `path`, in order: .json.bak, .json.bak.1, .json.tmp (always listed,
// whether they exist or not), then the staged leftovers <name>.<uuid>.tmp that are regular
// files, newest first (equal times: larger path first). Errors: "Missing entity filename",
// "Missing store directory", or the listing's error text.
Result<std::vector<std::string>> candidates(const std::string& path);

// What a writer already knows of the files beside a missing GameSession.json: for a file it has
// read since it opened (by file name), whether that file was a trace of shows when it was first
// read. Such a file is judged by that, not by what it holds now, so the rows a writer accepted
// itself never count as traces of a lost show file.
using KnownTraces = std::map<std::string, bool, std::less<>>;

// Whether the entity file `name` in GameSession.json's folder, holding `rows` (null: there is no
// such file), shows that shows existed: another copy of the show file, or show rows in
// Team.json, HopperState.json, FeudGameConfig.json or GameModuleAV.json (names in any case).
bool is_show_trace(std::string_view name, const Json* rows);
// The same for held rows.
bool is_show_trace(std::string_view name, const store_row::Rows* rows);

// True when something beside the missing file `path` shows that it existed: a candidate that is
// a regular file, or, for GameSession.json, a show trace (is_show_trace) among the files beside
// it; a file named in `known` is judged by what the writer knew of it.
Result<bool> missing_needs_repair(const std::string& path, const KnownTraces& known = {});

// Blocks until the exclusive advisory lock of `path` (the file <dir>/.locks/<name>, created with
// its folder when missing) is held; released when the guard is destroyed. Each call opens the
// lock file anew, so it excludes other threads of this process as well as other processes.
// Errors: "Missing entity directory", "Missing entity name", or the system error's text.
Result<fs::FileLock> lock(const std::string& path);

// The single-instance lock of the local data: `.corvanta-instance.lock` in the store folder, held
// for as long as this object lives. Never released explicitly.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

  const std::string& path() const { return file_.path(); }

 private:
  friend Result<InstanceLock> try_instance_lock(const std::string& dir);
  explicit InstanceLock(fs::File file) : file_(std::move(file)) {}
  fs::File file_;
};

// Never waits. A lock held elsewhere gives
// "Another Corvanta instance owns this local data. Close it before reopening."; a lock file that
// cannot be opened gives
// "Another Corvanta instance or a folder permission is preventing local storage: <system error>".
Result<InstanceLock> try_instance_lock(const std::string& dir);

}  // namespace corvanta::store_files

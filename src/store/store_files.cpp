#include "store/store_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/failpoint.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"

namespace corvanta::store_files {

namespace {

constexpr std::string_view kVerifyFailed = "Staged entity file failed verification.";
constexpr std::string_view kMissingStoreDir = "Missing store directory";
constexpr std::string_view kOwnedElsewhere =
    "Another Corvanta instance owns this local data. Close it before reopening.";
constexpr std::string_view kInstanceLockName = ".corvanta-instance.lock";

using paths::file_name;
using paths::join;
using paths::parent_of;
using paths::with_extension;

using text::ascii_lower;

// The fs layer's errors read "<path>: <system text>"; messages that name the path themselves
// want the system text alone.
std::string system_text(const std::string& error, std::string_view path) {
  std::string prefix = std::string(path) + ": ";
  if (error.starts_with(prefix)) return error.substr(prefix.size());
  return error;
}

// write_new, telling the caller whether the file is ours to remove after a failure: an existing
// file at the path (EEXIST) never is.
// `write` writes the bytes to the open file.
template <class Write>
Status create_new_with(const std::string& path, bool& created, Write write) {
  fs::Fs& f = fs::current();
  created = false;
  fs::File file = TRY(f.open(path, O_WRONLY | O_CREAT | O_EXCL, fs::owner_only));
  created = true;
  TRY(write(f, file));
  TRY(f.fsync(file));
  return file.close();
}

Status create_new(const std::string& path, std::string_view bytes, bool& created) {
  return create_new_with(path, created,
                         [&](fs::Fs& f, const fs::File& file) { return f.write_all(file, bytes); });
}

bool parses_as_array(std::string_view bytes) {
  auto v = json::parse(bytes);
  return v && v->is_array();
}

// Entity files whose rows carry game_session_id and outlive the show file: rows there show that
// shows existed.
constexpr std::array<std::string_view, 4> kShowTraceFiles = {
    "team.json", "hopperstate.json", "feudgameconfig.json", "gamemoduleav.json"};

bool is_trace_file_name(std::string_view lower) {
  return std::find(kShowTraceFiles.begin(), kShowTraceFiles.end(), lower) != kShowTraceFiles.end();
}

// Another copy of the show file under another name.
bool is_show_copy_name(std::string_view lower) {
  return lower.starts_with("gamesession") && lower != "gamesession.json";
}

bool holds_show_rows(const Json& rows) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const Json* it = json::member(row, "game_session_id");
    if (it && it->is_string() && !it->get_ref<const std::string&>().empty())
      return true;
  }
  return false;
}

Result<bool> has_show_rows(const std::string& path) {
  auto bytes = TRY(read_optional(path));
  if (!bytes) return false;
  auto rows = parse(*bytes, path);
  if (!rows) return false;  // an unreadable trace proves nothing either way
  return holds_show_rows(*rows);
}

std::string cannot_read(const std::string& path, const std::string& error) {
  return fmt::format("Cannot read {}: {}", path, system_text(error, path));
}

std::string unreadable(std::string_view path, std::string_view why) {
  return fmt::format("Saved data {} is unreadable: {}.", path, why);
}

}  // namespace

std::string staged(const std::string& target) {
  return with_extension(target, "json." + uuid::new_v4() + ".tmp");
}

Status write_new(const std::string& path, std::string_view bytes) {
  bool created;
  return create_new(path, bytes, created);
}

Status replace(const std::string& staged_path, const std::string& target) {
  return fs::rename(staged_path, target);
}

Status sync_dir(const std::string& dir) { return fs::sync_dir(dir); }

// A piece larger than this is written a part at a time, each part handed on to the disk as soon
// as it is written, so the flush that follows waits for little more than the last part.
constexpr std::size_t kWritePart = std::size_t{1} << 20;

StagedInstall::StagedInstall(fs::Fs& fs, const std::string& target, std::span<const std::string_view> pieces)
    : fs_(&fs), target_(target), staged_(staged(target)), pieces_(pieces.begin(), pieces.end()) {}

StagedInstall::StagedInstall(StagedInstall&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      staged_(std::move(other.staged_)),
      pieces_(std::move(other.pieces_)),
      file_(std::move(other.file_)),
      written_(other.written_),
      ours_(std::exchange(other.ours_, false)) {}

StagedInstall::~StagedInstall() { remove(); }

// Closed first, as a failed write leaves it, then unlinked.
void StagedInstall::remove() {
  (void)file_.close();
  if (std::exchange(ours_, false)) (void)fs_->unlink(staged_);
}

Status StagedInstall::write(std::string_view bytes) {
  if (bytes.size() <= kWritePart) {
    TRY(fs_->write_all(file_, bytes));
    written_ += bytes.size();
    return ok();
  }
  for (std::size_t at = 0; at < bytes.size(); at += kWritePart) {
    const std::string_view part = bytes.substr(at, kWritePart);
    TRY(fs_->write_all(file_, part));
    fs_->start_writeback(file_, written_, part.size());
    written_ += part.size();
  }
  return ok();
}

// Shares its steps with fs::durable_write; the store needs its own staged name, which
// candidates() recognises after a crash, and its own verification message.
Result<StagedInstall> StagedInstall::begin(const std::string& target, std::span<const std::string_view> pieces) {
  StagedInstall out(fs::current(), target, pieces);
  // An existing file at the staged name (EEXIST) is never ours to remove.
  out.file_ = TRY(out.fs_->open(out.staged_, O_WRONLY | O_CREAT | O_EXCL, fs::owner_only));
  out.ours_ = true;
  for (std::string_view piece : out.pieces_) TRY(out.write(piece));
  return out;
}

Status StagedInstall::finish(std::string_view tail) {
  Status st = [&]() -> Status {
    if (!tail.empty()) TRY(write(tail));
    TRY(fs_->fsync(file_));
    TRY(file_.close());
    failpoint::hit("store.install.after_write");
    std::vector<std::string_view> written = pieces_;
    if (!tail.empty()) written.push_back(tail);
    if (!TRY(fs_->holds_exactly(staged_, written))) return fail(std::string(kVerifyFailed));
    failpoint::hit("store.install.after_verify");
    return replace(staged_, target_);
  }();
  if (!st) {
    remove();
    return st;
  }
  ours_ = false;
  failpoint::hit("store.install.after_rename");
  // The new content is in place from here on; a failed flush is still reported.
  auto dir = parent_of(target_);
  if (!dir) return fail(std::string(kMissingStoreDir));
  return sync_dir(*dir);
}

Status install(const std::string& target, std::string_view bytes) {
  StagedInstall staged = TRY(StagedInstall::begin(target, std::span(&bytes, 1)));
  return staged.finish({});
}

namespace {

Status sync_generation_dir(const std::string& path) {
  auto dir = parent_of(path);
  if (!dir) return fail("Missing generation directory");
  return sync_dir(*dir);
}

}  // namespace

Status install_generation(const std::string& path, std::string_view bytes) {
  TRY(write_new(path, bytes));
  return sync_generation_dir(path);
}

Status install_generation(const std::string& path, std::span<const std::string_view> pieces) {
  bool created;
  TRY(create_new_with(path, created, [&](fs::Fs& f, const fs::File& file) {
    return f.write_pieces(file, pieces);
  }));
  return sync_generation_dir(path);
}

Status backup_from(const std::string& source, const std::string& backup,
                   std::string_view source_bytes) {
  fs::Fs& f = fs::current();
  const std::string staged_path = staged(backup);
  if (!fs::hard_link(source, staged_path)) {
    bool created = false;
    if (Status st = create_new(staged_path, source_bytes, created); !st) {
      if (created) (void)f.unlink(staged_path);
      return st;
    }
  }
  Status st = replace(staged_path, backup);
  // Gone after a successful rename, except when the backup already was this very file: rename
  // then does nothing and leaves both names.
  (void)f.unlink(staged_path);
  return st;
}

Status write(const std::string& path, const Json& rows) {
  if (!rows.is_array()) return fail(fmt::format("Rows for {} are not a list.", path));
  return write_canonical(path, json::canonical_compact(rows));
}

Status write_canonical(const std::string& path, std::string_view bytes) {
  auto current = TRY(read_optional(path));
  if (!current) {
    if (TRY(missing_needs_repair(path))) return fail(fmt::format("Repair {} before saving.", path));
    return install(path, bytes);
  }
  // An unreadable file is repaired, never overwritten by a save.
  TRY(parse(*current, path));
  if (*current == bytes) return ok();

  const std::string bak = with_extension(path, "json.bak");
  auto old_bak = TRY(read_optional(bak));
  // A damaged backup is not rotated: it is overwritten by the next step.
  if (old_bak && parses_as_array(*old_bak))
    TRY(backup_from(bak, with_extension(path, "json.bak.1"), *old_bak));
  failpoint::hit("store.write.after_bak1");
  TRY(backup_from(path, bak, *current));
  failpoint::hit("store.write.after_bak");
  return install(path, bytes);
}

std::string missing_with_traces(std::string_view path) {
  return fmt::format("Saved data {} is missing and recovery files exist.", path);
}

Result<std::optional<std::string>> read_optional(const std::string& path) {
  auto bytes = fs::read_if_exists(path);
  if (!bytes)
    return fail(cannot_read(path, bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_kept_optional(const std::string& path,
                                                      std::size_t max_bytes) {
  auto bytes = fs::read_kept_if_exists(path, {.max_bytes = max_bytes, .follow_final_link = true});
  if (!bytes)
    return fail(cannot_read(path, bytes.error()));
  return std::move(*bytes);
}

Result<Json> read_kept(const std::string& path, std::size_t max_bytes) {
  auto bytes = TRY(read_kept_optional(path, max_bytes));
  if (bytes) return parse(*bytes, path);
  if (TRY(missing_needs_repair(path)))
    return fail(missing_with_traces(path));
  return Json::array();
}

Result<Json> parse(std::string_view bytes, const std::string& path) {
  auto value = json::parse(bytes);
  if (!value) return fail(unreadable(path, value.error()));
  if (!value->is_array())
    return fail(unreadable(path, json::invalid_type(*value, "a sequence")));
  return std::move(*value);
}

Result<Json> read(const std::string& path) {
  auto bytes = TRY(read_optional(path));
  if (bytes) return parse(*bytes, path);
  // A file that was lost must not read as an empty one.
  if (TRY(missing_needs_repair(path)))
    return fail(missing_with_traces(path));
  return Json::array();
}

Result<std::vector<std::string>> candidates(const std::string& path) {
  std::vector<std::string> out = {with_extension(path, "json.bak"),
                                  with_extension(path, "json.bak.1"),
                                  with_extension(path, "json.tmp")};
  auto name = file_name(path);
  if (!name || !utf8::valid(*name)) return fail("Missing entity filename");
  auto dir = parent_of(path);
  if (!dir) return fail(std::string(kMissingStoreDir));

  struct Leftover {
    std::int64_t mtime_ns;
    std::string path;
  };
  std::vector<Leftover> leftovers;
  const std::string prefix = *name + ".";
  constexpr std::string_view suffix = ".tmp";
  for (const std::string& entry : TRY(fs::list_dir(*dir))) {
    if (entry.size() <= prefix.size() + suffix.size()) continue;
    if (!entry.starts_with(prefix) || !entry.ends_with(suffix)) continue;
    std::string_view middle(entry);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
    if (!uuid::parse(middle)) continue;
    std::string full = join(*dir, entry);
    fs::Stat st = TRY(fs::lstat(full));
    if (!st.exists || st.kind != fs::Kind::file) continue;
    leftovers.push_back({st.mtime_ns, std::move(full)});
  }
  // The newest leftover is the likeliest to hold the last content that was meant to be saved.
  std::sort(leftovers.begin(), leftovers.end(), [](const Leftover& a, const Leftover& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path > b.path;
  });
  for (auto& l : leftovers) out.push_back(std::move(l.path));
  return out;
}

bool is_show_trace(std::string_view name, const Json* rows) {
  if (!rows) return false;
  const std::string lower = ascii_lower(name);
  return is_show_copy_name(lower) || (is_trace_file_name(lower) && holds_show_rows(*rows));
}

bool is_show_trace(std::string_view name, const store_row::Rows* rows) {
  if (!rows) return false;
  const std::string lower = ascii_lower(name);
  if (is_show_copy_name(lower)) return true;
  if (!is_trace_file_name(lower)) return false;
  for (const store_row::Row& row : *rows) {
    auto value = row->member("game_session_id");
    if (value && value->size() > 2 && value->front() == '"') return true;
  }
  return false;
}

Result<bool> missing_needs_repair(const std::string& path, const KnownTraces& known) {
  for (const std::string& candidate : TRY(candidates(path))) {
    auto st = fs::stat(candidate);
    if (st && st->exists && st->kind == fs::Kind::file) return true;
  }
  auto name = file_name(path);
  if (!name || paths::split_name(*name).stem != "GameSession") return false;
  auto dir = parent_of(path);
  if (!dir) return fail(std::string(kMissingStoreDir));

  // Losing the show file would orphan every show's rows, so any sign that shows existed counts.
  for (const std::string& entry : TRY(fs::list_dir(*dir))) {
    if (auto it = known.find(entry); it != known.end()) {
      if (it->second) return true;
      continue;
    }
    const std::string lower = ascii_lower(entry);
    const std::string full = join(*dir, entry);
    if (is_show_copy_name(lower)) {
      fs::Stat st = TRY(fs::lstat(full));
      if (st.exists && st.kind == fs::Kind::file) return true;
    } else if (is_trace_file_name(lower)) {
      if (TRY(has_show_rows(full))) return true;
    }
  }
  return false;
}

Result<fs::FileLock> lock(const std::string& path) {
  auto dir = parent_of(path);
  if (!dir) return fail("Missing entity directory");
  auto name = file_name(path);
  if (!name) return fail(std::string(kMissingEntityName));
  // Opened anew on every call: flock conflicts between open files, so threads of this process
  // exclude each other just as processes do.
  auto guard = TRY(fs::FileLock::acquire(join(join(*dir, ".locks"), *name), true, true));
  return std::move(*guard);
}

Result<InstanceLock> try_instance_lock(const std::string& dir) {
  fs::Fs& f = fs::current();
  auto file = f.open(join(dir, kInstanceLockName), O_RDWR | O_CREAT, fs::owner_only);
  if (!file)
    return fail(fmt::format(
        "Another Corvanta instance or a folder permission is preventing local storage: {}",
        file.error()));
  auto granted = f.flock(*file, true, true);
  if (!granted || !*granted) {
    (void)file->close();
    return fail(std::string(kOwnedElsewhere));
  }
  return InstanceLock(std::move(*file));
}

}  // namespace corvanta::store_files

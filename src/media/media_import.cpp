#include "media/media_import.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "media/media_folder.hpp"
#include "media/media_game_folders.hpp"
#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_picker.hpp"
#include "media/media_provenance.hpp"
#include "media/media_resolve.hpp"
#include "media/media_stamp.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media {

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// Best effort: the caller is already reporting a failure of its own.
void discard(const std::string& path) { (void)fs::current().unlink(path); }

Result<std::string> copy_into(const fs::File& source, const std::string& partial) {
  auto& disk = fs::current();
  const fs::Stat before = TRY(disk.fstat(source));
  fs::File out = TRY(disk.open(partial, O_WRONLY | O_CREAT | O_EXCL, kPlacedFileMode));
  hash::Sha256 read_hash;
  std::string buffer(kCopyChunk, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t n = TRY(disk.pread(source, std::span<char>(buffer.data(), buffer.size()), offset));
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    read_hash.update(chunk);
    TRY(disk.write_all(out, chunk));
    offset += n;
  }
  TRY(disk.fsync(out));
  TRY(out.close());
  const std::string copied = read_hash.hex();

  // What lies on disk, not what we meant to write, decides.
  fs::File back = TRY(disk.open(partial, O_RDONLY));
  const std::string written = TRY(hash::sha256_file_hex(back));
  if (written != copied) return fail(partial + ": the copy does not match what was read");
  const fs::Stat after = TRY(disk.fstat(source));
  if (offset != before.size || after.size != before.size || after.mtime_ns != before.mtime_ns)
    return fail(std::string(kSourceChanged));
  return copied;
}

bool is_regular(const std::string& path) {
  auto st = fs::stat(path);
  return st && st->exists && st->kind == fs::Kind::file;
}

bool exists_here(const std::string& path) {
  auto st = fs::lstat(path);
  return !st || st->exists;  // an unreadable entry counts as taken
}

// Both exist and are one file once every link is resolved.
bool same_file(const std::string& a, const std::string& b) {
  auto ca = fs::canonical_path(a);
  auto cb = fs::canonical_path(b);
  return ca && cb && *ca == *cb;
}

// Whether the regular file at `target` holds exactly what `source` holds (same length, same
// digest); reading fails count as different.
bool same_content(const fs::File& source, const fs::Stat& source_stat, const std::string& target) {
  auto st = fs::lstat(target);
  if (!st || st->kind != fs::Kind::file || st->size != source_stat.size) return false;
  auto opened = fs::open_regular(target);
  if (!opened) return false;
  auto target_hex = hash::sha256_file_hex(opened->file);
  if (!target_hex) return false;
  hash::Sha256 sha;
  std::string buffer(kCopyChunk, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    auto n = fs::current().pread(source, std::span<char>(buffer.data(), buffer.size()), offset);
    if (!n) return false;
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  return sha.hex() == *target_hex;
}

// The index entries that describe the file at `relative`: aliases pointing at it and its
// provenance records, all of which belong to the file that was there before.
void forget_relative(IndexMap& index, std::string_view relative) {
  const std::string source_key = "verified-source::" + std::string(relative);
  const std::string file_key = "verified-file::" + std::string(relative);
  const std::string alias_prefix = "verified-source-alias::" + std::string(relative) + "::";
  for (auto it = index.begin(); it != index.end();) {
    const std::string& key = it->first;
    bool drop = it->second == relative || key == source_key || key == file_key || key.starts_with(alias_prefix);
    it = drop ? index.erase(it) : std::next(it);
  }
}

// The checks a move adds: it deletes what it was given, so it takes only a real file, named
// without ambiguity, that is not one of the files the application keeps for itself.
Status check_movable(const AppHandle& app, const std::string& source) {
  if (!source.starts_with('/')) return fail(std::string(kMoveNeedsAbsolute));
  auto own = TRY(fs::lstat(source));
  if (own.kind != fs::Kind::file) return fail(std::string(kMoveNeedsRegular));
  const std::string canonical = TRY(fs::canonical_path(source));
  const std::string data = TRY(app.app_data_dir());
  const fs::Resolved data_resolved = TRY(fs::resolve(paths::lexically_absolute(data)));
  if (fs::path_within(canonical, data_resolved.path)) return fail(std::string(kMoveFromAppData));
  return ok();
}

std::string import_name(const MediaImportRequest& request) {
  if (request.filename) return *request.filename;
  auto name = paths::file_name(request.source_path);
  if (name && utf8::valid(*name)) return *name;
  return "media.bin";
}

// The requested stem and the chosen file's own extension.
std::string located_name(const std::optional<std::string>& filename, const std::string& chosen) {
  std::string wanted = filename.value_or("media");
  std::string stem(paths::split_name(wanted).stem);
  if (!utf8::valid(stem)) stem = "media";
  std::string ext = "bin";
  if (auto name = paths::file_name(chosen)) {
    auto parts = paths::split_name(*name);
    if (parts.extension && utf8::valid(*parts.extension)) ext = std::string(*parts.extension);
  }
  return safe_piece(stem, "media") + "." + ext;
}

bool size_and_checksum_match(const fs::File& file, const fs::Stat& st, const MediaPathRequest& request) {
  if (st.kind != fs::Kind::file || st.size == 0) return false;
  if (request.file_size_bytes && *request.file_size_bytes != 0 && *request.file_size_bytes != st.size) return false;
  if (!request.checksum_sha256 || request.checksum_sha256->empty()) return true;
  return checksum_open_file(file, *request.checksum_sha256);
}

Status record_located(AppHandle& app, const std::string& root, const MediaPathRequest& request,
                      const Target& target) {
  auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexBusy));
  IndexMap index = read_map(app, root);
  const std::string& url = *request.url;
  add_aliases(index, url, request.asset_key, target.relative);
  media_provenance::record(index, target.relative, canonical_url(url), target.path);
  TRY(write_map(app, std::move(index)));
  media_repaired(app, target.path);
  return ok();
}

}  // namespace

Result<MediaImportRequest> MediaImportRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "MediaImportRequest", {"sourcePath", "subfolder", "filename", "moveFile"},
                                        {.allow_array = true}));
  MediaImportRequest out;
  out.source_path = TRY(r.required<std::string>("sourcePath"));
  out.subfolder = TRY(r.optional<std::string>("subfolder"));
  out.filename = TRY(r.optional<std::string>("filename"));
  out.move_file = TRY(r.optional<bool>("moveFile")).value_or(false);
  return out;
}

std::string partial_path_for(std::string_view target, std::string_view uuid) {
  return fs::fitted_with_extension(target, std::string(uuid) + ".part");
}

std::string set_aside_path_for(std::string_view target, std::string_view uuid) {
  return fs::fitted_with_extension(target, "unverified-" + std::string(uuid));
}

Result<std::string> copy_verified(const fs::File& source, const std::string& partial) {
  auto copied = copy_into(source, partial);
  if (!copied) discard(partial);
  return copied;
}

Result<MediaResult> native_media_import(AppHandle& app, const MediaImportRequest& request) {
  const std::string& source = request.source_path;
  if (!paths::names_a_file(source) || !is_regular(source)) return result_err(reason::source_missing);
  if (request.move_file) TRY(check_movable(app, source));
  const std::string root = TRY(managed_media_root(app));
  const Target target = TRY(target_for(root, request.subfolder, import_name(request), ""));
  TRY(fs::make_dirs(fs::parent_dir(target.path)));
  if (same_file(source, target.path)) return result_ok(target.path);

  auto opened = TRY(fs::open_regular(source, /*follow_final_link=*/true));
  // A target that already holds these very bytes stays as it is (its time and its index records
  // included): replacing it would only make every later lookup hash it again.
  if (same_content(opened.file, opened.stat, target.path)) {
    if (request.move_file) {
      TRY(fs::unlink(source));
      TRY(fs::sync_dir(fs::parent_dir(source)));
    }
    media_repaired(app, target.path);
    return result_ok(target.path);
  }

  const std::string partial = partial_path_for(target.path, uuid::new_v4());
  TRY(copy_verified(opened.file, partial));
  {
    auto lock = MEDIA_MAP_LOCK.lock(kIndexLockUnavailable);
    if (!lock) {
      discard(partial);
      return fail(std::move(lock).error());
    }
    IndexMap index = read_map(app, root);
    // From here on the partial file is a verified copy: a failed move keeps it beside the target.
    if (exists_here(target.path))
      TRY(fs::rename_noreplace(target.path, set_aside_path_for(target.path, uuid::new_v4())));
    TRY(fs::rename_noreplace(partial, target.path));
    // The new name must be on disk before a move deletes the only other copy.
    TRY(fs::sync_dir(fs::parent_dir(target.path)));
    forget_relative(index, target.relative);
    TRY(write_map(app, std::move(index)));
  }
  // The copy was verified before it took the target's place, so the source may go now.
  if (request.move_file) {
    TRY(fs::unlink(source));
    TRY(fs::sync_dir(fs::parent_dir(source)));
  }
  auto st = fs::stat(target.path);
  if (st && st->kind == fs::Kind::file && st->size > 0) media_repaired(app, target.path);
  return result_ok(target.path);
}

Result<MediaResult> native_media_find_file(AppHandle& app, const MediaPathRequest& request) {
  if (!request.url || is_blank(*request.url)) return result_err(reason::missing_url);
  const std::string root = TRY(managed_media_root(app));
  std::string start = root;
  if (request.subfolder) start = paths::join(root, TRY(safe_relative(*request.subfolder)));
  TRY(fs::make_dirs(start));

  auto answer = TRY(mac_media_picker::choose(app, kFindFilePrompt, start));
  if (!answer) return result_err(reason::cancelled);
  const std::string chosen = *answer;

  auto opened = fs::open_regular(chosen, /*follow_final_link=*/true);
  if (!opened) return fail(std::string(kChosenUnreadable));
  if (!size_and_checksum_match(opened->file, opened->stat, request))
    return result_err(reason::size_or_checksum_mismatch);

  const Target target = TRY(target_for(root, request.subfolder, located_name(request.filename, chosen), *request.url));
  if (!same_file(chosen, target.path)) {
    if (exists_here(target.path)) return fail(std::string(kFindFileConflict));
    TRY(fs::make_dirs(fs::parent_dir(target.path)));
    const std::string partial = partial_path_for(target.path, uuid::new_v4());
    const std::string copied = TRY(copy_verified(opened->file, partial));
    // The checksum was taken before the copy; the copy's own digest must agree with it too.
    if (request.checksum_sha256 && !request.checksum_sha256->empty() &&
        text::ascii_lower(*request.checksum_sha256) != copied) {
      discard(partial);
      return result_err(reason::size_or_checksum_mismatch);
    }
    auto lock = MEDIA_MAP_LOCK.lock(kIndexBusy);
    if (!lock) {
      discard(partial);
      return fail(std::move(lock).error());
    }
    if (exists_here(target.path)) {
      discard(partial);
      return fail(std::string(kFindFileRaced));
    }
    if (auto placed = fs::rename_noreplace(partial, target.path); !placed) {
      discard(partial);
      auto now = fs::lstat(target.path);
      if (now && now->exists) return fail(std::string(kFindFileRaced));
      return fail(std::move(placed).error());
    }
  }
  TRY(record_located(app, root, request, target));
  return result_ok(target.path);
}

void register_import_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_import", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaImportRequest>("request"));
    auto result = TRY(native_media_import(call.app(), request));
    return result.to_json();
  });
  catalogue.add("native_media_find_file", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaPathRequest>("request"));
    auto result = TRY(native_media_find_file(call.app(), request));
    return result.to_json();
  });
  // The game folders' commands come in with the imports: both bring files found on disk in.
  register_game_folder_commands(catalogue);
}

}  // namespace corvanta::media

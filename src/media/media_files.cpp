/*
 * Carries out the file commands of the media pages: open a folder, remove one item, clear the
 * indexed files and forget a picked replacement. Deletions go through delete_indexed_file, which
 * takes an index value and refuses whatever does not lead to a file or link inside the media
 * folder. Remove and clear hold the index lock from reading the map to writing it back, so no
 * other holder of the lock can change the index in between. The registered commands at the end
 * unpack the arguments, call these functions and turn their results into JSON.
 */
#include "media/media_files.hpp"

#include <set>

#include "media/media_folder.hpp"
#include "media/media_index.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "media/media_resolve.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace corvanta::media {

namespace {

// A refusal such as "missing_url" is a normal result and becomes JSON; just a failed Result is
// passed on as an error.
Result<Json> reply(Result<MediaResult> result) {
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

// Compares text, so both paths must already be resolved. The character after the folder has to be
// a slash: "/data/media-old" is not inside "/data/media". The root folder needs its own line,
// because it already ends in the slash looked for.
bool inside(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The found file's place below the media folder, in the index's spelling.
std::optional<std::string> relative_below(const std::string& media_folder, const std::string& path) {
  const std::string prefix = media_folder + "/";
  // The folder itself, with nothing after the slash, has no relative name and gives no value.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  std::string relative = lossy_utf8(std::string_view(path).substr(prefix.size()));
  for (char& c : relative)
    if (c == '\\') c = '/';
  return relative;
}

}  // namespace

bool delete_indexed_file(const std::string& media_folder, std::string_view relative) {
  auto clean = safe_relative(relative);
  // A spelling that would need tidying, such as a doubled space, is refused rather than corrected,
  // so the file deleted is the one the index literally names.
  if (!clean || clean->empty() || *clean != relative) return false;
  const std::string path = paths::join(media_folder, relative);
  auto parent = paths::parent_of(path);
  auto name = paths::file_name(path);
  if (!parent || !name) return false;
  // The root is resolved as well as the parent. If the media folder is itself reached through a
  // link, comparing a resolved parent with the unresolved root would refuse every file.
  auto root = fs::resolve(media_folder);
  auto folder = fs::resolve(*parent);
  if (!root || !folder || !root->exists || !folder->exists || folder->stat.kind != fs::Kind::dir) return false;
  if (!inside(folder->path, root->path)) return false;
  // Joins the resolved folder with the unresolved last name. Resolving the whole path would turn a
  // link into its target and delete that instead.
  const std::string target = paths::join(folder->path, *name);
  auto st = fs::lstat(target);
  if (!st || (st->kind != fs::Kind::file && st->kind != fs::Kind::symlink)) return false;
  return fs::unlink(target).has_value();
}

Result<MediaResult> native_media_open(AppHandle& app, const MediaPathRequest& request) {
  const std::string media_folder = TRY(managed_media_root(app));
  std::string folder = media_folder;
  if (request.subfolder && !is_blank(*request.subfolder)) {
    const std::string relative = TRY(safe_relative(trim(*request.subfolder)));
    folder = paths::join(media_folder, relative);
  }
  TRY(fs::make_dirs(folder, 0777));
  TRY(fs::stat(folder));
  // The shell answers once the opener runs and never waits for it to end.
  TRY(app.shell().open_folder(folder));
  return result_ok(folder);
}

Result<MediaResult> native_media_remove(AppHandle& app, const MediaPathRequest& request) {
  const std::string media_folder = TRY(managed_media_root(app));
  if (!request.url || is_blank(*request.url)) return result_err(reason::missing_url);
  // Resolution takes the index lock itself, so it runs first.
  const std::optional<std::string> found = TRY(reconcile_path(app, media_folder, request));

  // Held until the function returns, so the map written below is the one read here with the
  // entries taken out.
  auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexLockUnavailable));
  IndexMap index = read_map(app, media_folder);
  std::optional<std::string> relative;
  if (found) relative = relative_below(media_folder, *found);
  // Used when the file can no longer be found on disk: the index may still name it, and those
  // entries have to go too.
  if (!relative) relative = mapped_relative(index, *request.url, request.asset_key);
  // Nothing on disk and nothing in the index: the answer is still a success, and the index is not
  // rewritten.
  if (!relative) return result_ok();
  (void)delete_indexed_file(media_folder, *relative);
  // Entries are matched by value, so every alias of the file goes, not just the address asked for.
  // This happens even if the deletion above did not succeed.
  std::erase_if(index, [&](const auto& member) { return member.second == *relative; });
  TRY(write_map(app, std::move(index)));
  return result_ok();
}

Result<MediaResult> native_media_clear(AppHandle& app) {
  const std::string media_folder = TRY(managed_media_root(app));
  auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexLockUnavailable));
  const IndexMap index = read_map(app, media_folder);
  // Holds views into the strings of `index`, which therefore stays const and outlives the set.
  std::set<std::string_view> tried;
  for (const auto& [key, value] : index) {
    if (media_provenance::is_record_key(key)) continue;
    // Several aliases often name one file; the second and later ones are skipped.
    if (!tried.insert(value).second) continue;
    (void)delete_indexed_file(media_folder, value);
  }
  TRY(write_map(app, IndexMap{}));
  // Counted after the deletions, so the figures describe what remains, including files the index
  // did not name.
  const FolderStats stats = folder_stats(media_folder);
  MediaResult result = result_ok(media_folder);
  result.count = stats.files;
  result.bytes = stats.bytes;
  return result;
}

Status native_release_replacement_media(std::string_view ticket) {
  auto table = TRY(REPLACEMENTS.lock(kSelectionUnavailable));
  // An unknown or already released ticket is no error, so a caller may release twice.
  if (auto it = table->find(ticket); it != table->end()) table->erase(it);
  return ok();
}

void register_file_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_open", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    // An argument that cannot be read ends the command here, before any file or lock is touched.
    auto request = TRY(call.arg<MediaPathRequest>("request"));
    return reply(native_media_open(call.app(), request));
  });
  catalogue.add("native_media_remove", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaPathRequest>("request"));
    return reply(native_media_remove(call.app(), request));
  });
  catalogue.add("native_media_clear", command::Kind::Sync,
                [](command::Call& call) -> Result<Json> { return reply(native_media_clear(call.app())); });
  catalogue.add("native_release_replacement_media", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    auto ticket = TRY(call.arg<std::string>("ticket"));
    TRY(native_release_replacement_media(ticket));
    return command::nothing();
  });
}

}  // namespace corvanta::media

#include "transfer/desktop_transfer_prepare.hpp"

#include <fcntl.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "media/media_files.hpp"
#include "media/media_namespace.hpp"
#include "media/media_resolve.hpp"
#include "media/playback_gate.hpp"
#include "music/music_scan.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "transfer/backup_source.hpp"
#include "transfer/desktop_transfer_error.hpp"
#include "transfer/desktop_transfer_fetch.hpp"
#include "transfer/desktop_transfer_walk.hpp"

namespace corvanta::desktop_transfer {
namespace {

Status write_staging(const std::string& path, std::string_view bytes) {
  fs::File file = TRY(fs::current().open(path, O_WRONLY | O_CREAT | O_TRUNC, fs::owner_only));
  TRY(fs::current().write_all(file, bytes));
  return file.close();
}

// Every staging folder left by earlier processes: no bridge outlives its process, so none of
// them can be in use. Once per process (and staging root), before its first folder there exists;
// a preparation running beside the first waits for the sweep rather than losing its folder to it.
void remove_earlier_staging(const std::string& root) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::lock_guard lock(mutex);
  if (!swept.insert(root).second) return;
  auto names = fs::current().list_dir(root);
  if (!names) return;
  for (const std::string& name : *names) discard_staging(paths::join(root, name));
}

// The media folder, asked for once per preparation and only by the items that need it.
class MediaRoot {
 public:
  explicit MediaRoot(const AppHandle& app) : app_(app) {}
  const Result<std::string>& get() {
    if (!root_) root_ = media::managed_media_root(app_);
    return *root_;
  }
  // Its canonical form, or nothing when it has none (it may not exist yet).
  const std::optional<std::string>& canonical() {
    if (!canonical_) {
      canonical_.emplace();
      if (const auto& root = get(); root)
        if (auto c = fs::canonical_path(*root)) *canonical_ = std::move(*c);
    }
    return *canonical_;
  }

 private:
  const AppHandle& app_;
  std::optional<Result<std::string>> root_;
  std::optional<std::optional<std::string>> canonical_;
};

// A file the operator picked in the chooser, as the replacement table holds it.
bool picked_by_operator(const std::string& canonical) {
  auto table = media::REPLACEMENTS.lock(media::kSelectionUnavailable);
  if (!table) return false;
  for (const auto& [ticket, selected] : **table) {
    auto c = fs::canonical_path(selected.path);
    if (c && *c == canonical) return true;
  }
  return false;
}

bool plain_relative(std::string_view subfolder) {
  if (subfolder.empty()) return true;
  if (subfolder.starts_with('/')) return false;
  for (const std::string& part : paths::components(subfolder))
    if (part.empty() || part == "." || part == "..") return false;
  return subfolder.find("//") == std::string_view::npos && !subfolder.ends_with('/');
}

bool regular_file(const std::string& path) {
  auto st = fs::current().stat(path);
  return st && st->exists && st->kind == fs::Kind::file;
}

struct Checked {
  FileEntry entry;
  std::string sha256;
};

// The file the bridge will send is the one hashed here: it is opened once at its canonical path
// (no link left to follow), hashed through that descriptor, and recorded by that descriptor's
// device, inode, size and time. A file that changes while it is read is refused.
Result<Checked> check_file(const std::string& path) {
  const fs::Stat st = TRY(fs::current().stat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::file || st.size == 0) return fail(std::string(kEmptyOrUnreadable));
  if (st.size > kMaxFileBytes) return fail(std::string(kTooLarge));
  const std::string canonical = TRY(fs::canonical_path(path));
  fs::OpenedRegular opened = TRY(fs::open_regular(canonical));
  const fs::Stat before = opened.stat;
  if (before.size == 0) return fail(std::string(kEmptyOrUnreadable));
  if (before.size > kMaxFileBytes) return fail(std::string(kTooLarge));
  hash::Sha256 sha;
  std::vector<char> block(music_library::kFingerprintBlock);
  std::uint64_t read = 0;
  for (;;) {
    const std::size_t n = TRY(fs::current().read(opened.file, block));
    if (n == 0) break;
    sha.update(std::string_view(block.data(), n));
    read += n;
  }
  const fs::Stat after = TRY(fs::current().fstat(opened.file));
  if (read != before.size || after.size != before.size || after.mtime_ns != before.mtime_ns)
    return fail(std::string(kChangedWhileHashed));
  return Checked{FileEntry{canonical, before.mtime_ns, before.size, before.dev, before.ino}, sha.hex()};
}

struct Context {
  AppHandle& app;
  const BuiltinAssets& assets;
  const std::string& staging;
  const FetchClient& fetcher;
  MediaRoot media;
};

Result<std::string> resolve_item(Context& cx, const Source& item) {
  // 1: inline show data.
  if (item.content) {
    const std::string path = paths::join(cx.staging, item.id + ".json");
    TRY(write_staging(path, json::compact(*item.content)));
    return path;
  }
  // 2: a track of a connected music folder.
  if (item.library_track && !item.library_track->library_id.empty()) {
    auto found = TRY(media::resolve_music_track(cx.app, *item.library_track));
    if (!found) return fail(std::string(kDriveOffline));
    return std::move(*found);
  }
  // 3: a local file, but only one the producer put in the media folder or picked in the
  // chooser. The path comes from a web page; anything else it names (keys, the program's own
  // store) counts as no file here.
  if (!item.path.empty() && regular_file(item.path)) {
    const std::string canonical = TRY(fs::canonical_path(item.path));
    const auto& media_root = cx.media.canonical();
    if ((media_root && fs::path_within(canonical, *media_root)) || picked_by_operator(canonical)) return canonical;
  }
  // 4: a built-in asset, looked up by its exact path and never read from the disk.
  if (item.path.starts_with('/') && item.path.find("..") == std::string::npos && cx.assets) {
    if (auto asset = cx.assets(item.path); asset && asset->mime != "text/html") {
      const std::string path = paths::join(cx.staging, item.id + ".media");
      TRY(write_staging(path, asset->bytes));
      return path;
    }
  }
  const std::string root = TRY(cx.media.get());
  // 5: a file named by folder and name inside the media folder (and still inside it once links
  // are followed).
  if (!item.filename.empty() && plain_relative(item.subfolder) && paths::plain_component(item.filename)) {
    const std::string path = paths::join(item.subfolder.empty() ? root : paths::join(root, item.subfolder), item.filename);
    if (regular_file(path)) {
      const std::string canonical = TRY(fs::canonical_path(path));
      const auto& media_root = cx.media.canonical();
      if (media_root && fs::path_within(canonical, *media_root)) return canonical;
    }
  }
  // 6: nothing more to go by.
  if (item.url.empty()) return fail(std::string(kFileMissing));
  // 7: the media library's own lookup.
  media::MediaPathRequest request;
  request.subfolder = item.subfolder;
  request.url = item.url;
  request.filename = item.filename;
  request.asset_key = item.source_key;
  if (auto found = media::native_media_resolve(cx.app, request); found && found->ok && found->path)
    return *found->path;
  // 8: the remote fetch.
  const std::string target = paths::join(cx.staging, item.id + ".media");
  TRY(cx.fetcher.fetch(item.url, target));
  return target;
}

Json item_object(const Source& item, std::string_view status, std::string_view reason, std::uint64_t size,
                 std::string_view sha256) {
  Json o = Json::object();  // inserted in ascending byte order of the keys
  o["folder"] = item.folder;
  o["game"] = item.game;
  o["id"] = item.id;
  o["kind"] = item.kind;
  o["name"] = item.name;
  o["reason"] = reason;
  o["references"] = item.references;
  o["role"] = item.role;
  o["sha256"] = sha256;
  o["size"] = size;
  o["sourceKey"] = item.source_key;
  o["status"] = status;
  o["title"] = item.title;
  return o;
}

Result<Json> prepare_in(AppHandle& app, const Prepare& request, const BuiltinAssets& assets,
                        const std::string& staging, Prepared& out) {
  auto fetcher = FetchClient::build();
  if (!fetcher) return fail(error(fetcher.error()));
  Context cx{app, assets, staging, *fetcher, MediaRoot(app)};

  std::vector<Source> items = request.items;
  std::set<std::string> included;
  Json listed = Json::array();
  bool walked = false;
  for (std::size_t k = 0;; ++k) {
    if (k == items.size()) {
      if (!request.scan_managed || walked) break;
      walked = true;
      const std::string root = TRY(cx.media.get());
      TRY(walk_managed(root, root, items, request.games, included, 0));
      if (k == items.size()) break;
    }
    const Source& item = items[k];
    if (item.status == "reference" || item.status == "missing") {
      listed.push_back(item_object(item, item.status, item.reason, 0, ""));
      continue;
    }
    auto resolved = resolve_item(cx, item);
    auto checked = resolved ? check_file(*resolved) : Result<Checked>(fail(resolved.error()));
    if (!checked) {
      listed.push_back(item_object(item, "missing", checked.error(), 0, ""));
      continue;
    }
    included.insert(checked->entry.path);  // already canonical
    const std::uint64_t size = checked->entry.size;
    listed.push_back(item_object(item, item.status == "review" ? "review" : "ready", item.reason, size, checked->sha256));
    out.files.insert_or_assign(item.id, std::move(checked->entry));
  }

  Json manifest = Json::object();
  manifest["build"] = kManifestBuild;
  manifest["format"] = kManifestFormat;
  manifest["items"] = std::move(listed);
  manifest["scope"] = request.scope;
  manifest["version"] = 1;
  return manifest;
}

}  // namespace

Result<std::string> staging_root(const AppHandle& app) {
  const std::string data = TRY(app.app_data_dir());
  return paths::join(data, kStagingFolderName);
}

void discard_staging(const std::string& folder) {
  if (folder.empty()) return;
  (void)fs::remove_all(folder);
}

Result<Json> prepare(AppHandle& app, const Prepare& request, const BuiltinAssets& assets) {
  TRY(check_ids(request.items));
  const std::string root = TRY(staging_root(app));
  remove_earlier_staging(root);
  const std::string staging = paths::join(root, uuid::new_v4());
  TRY(fs::make_dirs(staging, fs::owner_only_dir));

  Prepared prepared;
  prepared.staging = staging;
  auto manifest = prepare_in(app, request, assets, staging, prepared);
  if (!manifest) {
    discard_staging(staging);  // nothing will ever serve it
    return manifest;
  }
  prepared.manifest = *manifest;

  std::optional<Prepared> replaced;
  {
    auto slot = PREPARED.lock(kTransferIsBusy);
    if (!slot) {
      discard_staging(staging);
      return fail(slot.error());
    }
    replaced = std::exchange(**slot, std::move(prepared));
  }
  // The transfer it replaces was never connected: nothing will serve its files.
  if (replaced) discard_staging(replaced->staging);
  return manifest;
}

Result<Json> native_transfer_prepare(AppHandle& app, Prepare request, const BuiltinAssets& assets) {
  const std::string marker = TRY(media::playback_marker(app));
  auto gate = TRY(playback_gate::begin(marker));
  auto task = async::Runtime::get().blocking(
      [&app, request = std::move(request), &assets] { return prepare(app, request, assets); });
  try {
    return task.get();
  } catch (const std::future_error& e) {
    return fail(fmt::format("The transfer preparation task did not finish: {}", e.what()));
  }
}

}  // namespace corvanta::desktop_transfer

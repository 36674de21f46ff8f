/*
 * Turns a list of show media items into one ZIP at a place picked in a save dialog. The export
 * takes the package lock, asks for the target, resolves each item to a local file and hands it to
 * PackagePlan, which settles names and references; nothing is written to the target until the
 * whole list has been checked. For a portable show, an item without a file may fall back to a
 * built-in asset, staged on disk so that the ZIP step reads it like any other source. The asset
 * lookup is process-wide state behind a mutex, installed at command registration.
 */
#include "releases/media_export_package.hpp"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "media/media_download.hpp"
#include "media/media_index.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "media/media_resolve.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"
#include "releases/game_backup.hpp"
#include "releases/media_import_package.hpp"
#include "releases/media_package_export.hpp"
#include "releases/media_package_lock.hpp"
#include "releases/media_package_path.hpp"
#include "transfer/backup_source.hpp"
#include "transfer/replacement_picker.hpp"

namespace corvanta::media {
namespace {

// The mutex guards the lookup because it can be installed on one thread while an export reads it
// on another.
struct Assets {
  std::mutex mutex;
  BuiltinAssets lookup;
};
Assets& assets() {
  static Assets state;
  return state;
}

}  // namespace

Result<MediaPackageRequest> MediaPackageRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "MediaPackageRequest", {"items", "showSetup"}));
  const Json items = TRY(r.required<Json>("items"));
  if (!items.is_array()) return fail(json::invalid_type(items, "a sequence"));
  MediaPackageRequest out;
  // The reservation is capped, so a list of 50,000 items reserves 20,001 places. The cap refuses
  // nothing here: the longer list is still read, and native_media_export_package turns it down.
  out.items.reserve(std::min<std::size_t>(items.size(), kMaxPackageItems + 1));
  for (const Json& item : items) out.items.push_back(TRY(MediaBackupSourceRequest::read(item)));
  out.show_setup = TRY(r.optional<Json>("showSetup"));
  return out;
}

namespace {

void progress(AppHandle& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
              const std::optional<std::string>& label) {
  Json payload = Json::object();
  payload["done"] = done;
  payload["label"] = label ? Json(*label) : Json(nullptr);
  payload["stage"] = stage;
  payload["total"] = total;
  (void)app.shell().emit(kPackageProgressEvent, payload);  // an undelivered event is no failure
}

// Either id is enough. The answer decides twice in the export: which lookup finds the file, and
// whether the file may lie outside the media folder.
bool library_item(const MediaBackupSourceRequest& item) {
  return native_text_set(item.native_track, "library_id") || native_text_set(item.native_track, "virtualdj_id");
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The package name of a file: its own, unless it is named by its content hash, which says nothing
// on another computer.
std::string package_name(const std::string& canonical, const MediaBackupSourceRequest& item) {
  auto base = paths::file_name(canonical);
  const std::string name = base && !base->empty() && utf8::valid(*base) ? *base : std::string("media");
  const auto parts = paths::split_name(name);
  // The length is tested too, so a short hexadecimal stem such as "deadbeef" keeps its own name.
  if (is_hex_digest(parts.stem) && parts.stem.size() == 64)
    return filename_for(item.media.url.value_or(""), item.media.filename);
  return safe_piece(name, "media.bin");
}

// Collects the sources of one package. It keeps a reference to the index and pointers to its keys,
// so the index must outlive the plan and stay unchanged meanwhile.
class PackagePlan {
 public:
  // Inverts the index from URL to path into path to URLs. Paths are folded first, so
  // "clips\CLIP.mp4" and "Clips/clip.mp4" share the entry "clips/clip.mp4". The root must be
  // canonical, since add compares it with canonical paths.
  PackagePlan(std::string root, const IndexMap& index) : root_(std::move(root)), index_(index) {
    for (const auto& [key, value] : index_)
      if (key.starts_with("url::")) by_path_[text::ascii_lower(slashes(value))].push_back(&key);
  }

  // Adds one item's file; shared files are stored once with every item's references.
  Status add(const MediaBackupSourceRequest& item, const std::string& canonical) {
    std::vector<std::string> references;
    const std::string own = canonical_url(item.media.url.value_or(""));
    // An empty reference names nothing, and the importer refuses one.
    if (!own.empty()) references.push_back(own);
    // The root itself is excluded because the substr below skips the separator after it and would
    // start past the end. With root "/m", "/m/Clips/a.mp4" gives "Clips/a.mp4".
    if (fs::path_within(canonical, root_) && canonical != root_) {
      const std::string relative = slashes(canonical.substr(root_.size() + 1));
      // The folded path only finds candidates; each further URL also has to pass the provenance
      // check, while the item's own URL is taken without one.
      if (auto it = by_path_.find(text::ascii_lower(relative)); it != by_path_.end())
        for (const std::string* key : it->second) {
          const std::string u = key->substr(5);
          if (std::find(references.begin(), references.end(), u) != references.end()) continue;
          if (media_provenance::matches(index_, relative, canonical_url(u), canonical)) references.push_back(u);
        }
    }
    // A repeated file adds only the references not yet listed. It keeps the folder and name given
    // by the first item that brought it.
    if (auto seen = by_file_.find(canonical); seen != by_file_.end()) {
      auto& listed = sources_[seen->second].references;
      for (auto& r : references)
        if (std::find(listed.begin(), listed.end(), r) == listed.end()) listed.push_back(r);
      return ok();
    }
    const std::string name = package_name(canonical, item);
    const std::string folder = TRY(safe_relative(item.media.subfolder.value_or(std::string(kDefaultPackageFolder))));
    std::string relative = paths::join(folder, name);
    // Names are compared in lower case, so the package also unpacks on a file system that ignores
    // case. After "Clips/a.mp4", a different file wanting "clips/A.mp4" goes to "clips/Alternate
    // Copies/2/A.mp4".
    if (taken_.contains(text::lower(relative))) {
      // A new counter starts at 0 and is raised to 2, the first alternate number. Keeping it per
      // folder and name spares later duplicates from trying the used numbers again.
      std::uint64_t& n = next_[{text::lower(folder), text::lower(name)}];
      if (n < 2) n = 2;
      for (;; ++n) {
        // The candidate is still checked, since an item's own subfolder may already have claimed
        // this very path.
        relative = paths::join(folder, fmt::format("{}/{}/{}", media::kAlternateCopies, n, name));
        if (!taken_.contains(text::lower(relative))) break;
      }
      ++n;
    }
    // Checked before the path is entered in any of the three records below, so they stay in step
    // when it is refused.
    TRY(media_package::safe_path(relative));
    taken_.insert(text::lower(relative));
    // The size before the push is the index the new source gets. An index stays valid when the
    // vector grows, where a pointer would not.
    by_file_.emplace(canonical, sources_.size());
    sources_.push_back({canonical, relative, std::move(references)});
    return ok();
  }

  const std::vector<media_package::Source>& sources() const { return sources_; }

 private:
  std::string root_;
  const IndexMap& index_;
  std::map<std::string, std::vector<const std::string*>, std::less<>> by_path_;  // keys in index order
  std::map<std::string, std::size_t, std::less<>> by_file_;
  std::set<std::string, std::less<>> taken_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> next_;
  std::vector<media_package::Source> sources_;
};

// Gives nothing when the dialog is dismissed or answered with an empty list, which the caller
// reports as canceled and not as an error.
Result<std::optional<std::string>> choose_target(AppHandle& app, bool show) {
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::SaveFile;
  dialog.title = show ? "Save portable show" : "Save portable show media ZIP";
  dialog.default_path = show ? "Corvanta-Portable-Show.zip" : "Corvanta-Show-Media.zip";
  dialog.filters = {{"ZIP package", {"zip"}}};
  auto answer = TRY(app.shell().dialog(dialog));
  if (!answer || answer->empty()) return std::optional<std::string>{};
  const std::string& path = answer->front();
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return fail(std::string(kNotLocalPath));
  return std::optional<std::string>(path);
}

}  // namespace

BundledFiles::~BundledFiles() {
  if (made) (void)fs::remove_all(path);
}

// An item that names no usable asset yields an empty optional; an error means that a folder or
// file could not be written. The index must differ between calls sharing one staging folder, as it
// names the subfolder that keeps equal filenames apart.
Result<std::optional<std::string>> stage_builtin_asset(const MediaBackupSourceRequest& item, std::size_t i,
                                                       BundledFiles& bundled) {
  const std::string url = item.media.url.value_or("");
  if (!url::is_root_path(url)) return std::optional<std::string>{};
  std::string path = url.substr(0, url.find_first_of("?#"));
  while (path.starts_with('/')) path.erase(0, 1);
  auto relative = safe_relative(path);
  if (!relative || relative->empty()) return std::optional<std::string>{};
  // The function is copied under the lock and called after its release, so a slow lookup holds
  // nobody up and one that installs another cannot deadlock.
  BuiltinAssets lookup;
  {
    std::lock_guard lock(assets().mutex);
    lookup = assets().lookup;
  }
  if (!lookup) return std::optional<std::string>{};
  auto asset = lookup("/" + *relative);
  if (!asset || asset->bytes.empty() || asset->mime.starts_with("text/")) return std::optional<std::string>{};
  if (!bundled.made) {
    TRY(fs::current().mkdir(bundled.path, fs::owner_only_dir));
    // Set straight after the folder exists, so the destructor removes it even if a later step here
    // fails.
    bundled.made = true;
  }
  const std::string folder = paths::join(bundled.path, std::to_string(i));
  TRY(fs::current().mkdir(folder, fs::owner_only_dir));
  const std::string file = paths::join(folder, filename_for(url, item.media.filename));
  TRY(fs::durable_write(file, asset->bytes, fs::owner_only));
  return std::optional<std::string>(file);
}

void install_builtin_assets(BuiltinAssets lookup) {
  std::lock_guard lock(assets().mutex);
  assets().lookup = std::move(lookup);
}

// Runs one export from dialog to reply. Items without a file go into the missing list, while a
// failing file system step or a misplaced file ends the whole export.
Result<Json> native_media_export_package(AppHandle& app, const MediaPackageRequest& request) {
  auto lock = TRY(try_package_lock());
  // Refused before the dialog opens, so nobody picks a place for an export that cannot run.
  if (request.items.size() > kMaxPackageItems) return fail(std::string(kTooManyItems));
  const bool show = request.show_setup.has_value();
  auto target = TRY(choose_target(app, show));
  if (!target) return Json{{"canceled", true}};

  const std::string root = TRY(managed_media_root(app));
  TRY(fs::make_dirs(root));
  sweep_staging(lock, root);
  // Declared after the lock, so it is destroyed first and the staging folder is removed while the
  // lock is still held. It must live until the ZIP is written, because the plan's sources may
  // point into it.
  BundledFiles bundled{paths::join(root, std::string(kBundledPrefix) + uuid::new_v4())};
  const std::string canonical_root = TRY(fs::canonical_path(root));
  const IndexMap index = read_map(app, root);

  PackagePlan plan(canonical_root, index);
  std::vector<std::string> missing;
  const std::uint64_t total = request.items.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const MediaBackupSourceRequest& item = request.items[i];
    progress(app, "Checking", i, total, item.media.filename);
    const bool library = library_item(item);
    std::optional<std::string> file;
    if (library) {
      // A lookup that fails counts as no file here, whereas an error from reconcile_path below
      // stops the export.
      if (auto found = resolve_backup(app, item)) file = std::move(*found);
    } else {
      file = TRY(reconcile_path(app, root, item.media));
    }
    if (!file && show) file = TRY(stage_builtin_asset(item, i, bundled));
    if (!file) {
      missing.push_back(fmt::format("{}: local file missing", item.media.filename.value_or("media")));
      continue;
    }
    // Symbolic links are resolved before the check, so a link in the media folder that leads
    // elsewhere is judged by its target. Staged assets pass because their folder lies under the
    // root.
    const std::string canonical = TRY(fs::canonical_path(*file));
    if (!library && !fs::path_within(canonical, canonical_root)) return fail(std::string(kOutsideMediaFolder));
    TRY(plan.add(item, canonical));
  }

  auto report = [&app](std::string_view stage, std::uint64_t done, std::uint64_t of, std::string_view label) {
    progress(app, stage, done, of, std::string(label));
  };
  const auto manifest = TRY(media_package::export_with_setup(*target, plan.sources(), missing, request.show_setup, report));
  const fs::Stat written = TRY(fs::stat(*target));
  Json reply = Json::object();
  reply["bytes"] = written.size;
  // Counts packaged files, not items: two items sharing one file count once.
  reply["files"] = manifest.files.size();
  reply["missing"] = missing;
  reply["ok"] = missing.empty();
  reply["path"] = *target;
  return reply;
}

void register_export_commands(command::Catalogue& catalogue, BuiltinAssets assets) {
  // Installed before the command is added, so no export can start without the lookup.
  install_builtin_assets(std::move(assets));
  catalogue.add("native_media_export_package", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const auto request = TRY(call.arg<MediaPackageRequest>("request"));
    return native_media_export_package(call.app(), request);
  });
  register_transfer_commands(catalogue);
  game_backup::register_commands(catalogue);
}

}  // namespace corvanta::media

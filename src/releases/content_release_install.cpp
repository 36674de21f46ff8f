/*
 * Installs release media by two routes with the same ending: a staged file is placed by
 * install_at, adopted under its content URL and described by a record. The archive route takes the
 * package lock, compares the inventory and extracts into a new staging folder. The single-file
 * route builds a staging folder that holds just its one file. Both keep the inner result, remove
 * the staging folder whether that result is a success or an error, and then return it unchanged.
 */
#include "releases/content_release_install.hpp"

#include <fcntl.h>

#include <set>
#include <vector>

#include "media/media_game_folders.hpp"
#include "media/media_namespace.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "releases/media_package.hpp"
#include "releases/media_package_extract.hpp"
#include "releases/media_package_install.hpp"
#include "releases/media_package_lock.hpp"
#include "releases/media_package_studio.hpp"
#include "releases/media_package_zip.hpp"
#include "shell/shell.hpp"

namespace corvanta::media {
namespace {

// Cuts root off by length alone, so path must lie under root: with root "/m" and path
// "/m/Audio/a.mp3" the rest is "/Audio/a.mp3", and the loop then drops the leading slash. A path
// shorter than root gives an empty string.
std::string relative_to(const std::string& root, const std::string& path) {
  std::string rel = path.substr(std::min(path.size(), root.size()));
  while (rel.starts_with('/')) rel.erase(0, 1);
  for (char& c : rel)
    if (c == '\\') c = '/';
  return rel;
}

Json record(std::string_view sha256, std::uint64_t size, std::string_view path, std::string_view url, bool reused) {
  Json r = Json::object();
  r["path"] = path;
  r["reused"] = reused;
  r["sha256"] = sha256;
  r["size"] = size;
  r["url"] = url;
  return r;
}

// Which Studio manifest the release's inventory names, and a check that extraction will read
// that same member: a portable inventory or a preferred Show manifest beside it would be
// installed in its place.
Status check_inventory(const std::string& archive, const Json& expected) {
  const auto zip = TRY(media_package::ZipReader::open(archive));
  const Json* format = expected.is_object() ? json::member(expected, "format") : nullptr;
  // Any other format, or none at all, selects the AV member; a format that is wrong in itself is
  // then left to the comparison with the expected inventory.
  const bool show = format && format->is_string() && format->get<std::string>() == "corvanta-show-pack";
  const std::string_view name = show ? media_package::kShowManifestMember : media_package::kAvManifestMember;
  const auto index = zip.find(name);
  if (!index) return fail(std::string(kManifestMissing));
  const auto member = zip.member(*index);
  if (!member) return fail(std::string(kManifestMissing));
  // The size listed in the archive refuses an oversized member before any of it is read;
  // read_capped applies the same limit to the read itself.
  if (member->size > kContentInventoryLimit) return fail(std::string(kInventoryTooLarge));
  const std::string text = TRY(zip.read_capped(*index, kContentInventoryLimit, kInventoryTooLarge));
  const auto parsed = json::parse(text);
  if (!parsed) return fail(std::string(kInventoryUnreadable));
  if (!json::equal(*parsed, expected)) return fail(std::string(kInventoryMismatch));
  // For a Show release the Show manifest is the member just compared, so only the portable
  // inventory is a rival there.
  if (zip.find(media_package::kInventoryMember) || (!show && zip.find(media_package::kShowManifestMember)))
    return fail(std::string(kInventoryMismatch));
  return ok();
}

void progress(AppHandle& app, std::string_view file, std::uint64_t done, std::uint64_t total) {
  Json payload = Json::object();
  payload["done"] = done;
  payload["file"] = file;
  payload["stage"] = "installing";
  payload["total"] = total;
  (void)app.shell().emit(kRelpackProgressEvent, payload);
}

Result<Json> install_staged(AppHandle& app, const std::string& archive, const std::string& stage,
                            const std::string& root, const Json& expected) {
  const media_package::Manifest manifest = TRY(media_package::extract(archive, stage));
  if (!manifest.missing.empty()) return fail(std::string(kMissingMedia));
  Json files = Json::array();
  std::set<std::string, std::less<>> installed;
  const std::uint64_t total = manifest.files.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& entry = manifest.files[i];
    // The event carries the index of the entry about to start: three entries report 0, 1 and 2 of
    // 3, and no event says 3 of 3.
    progress(app, entry.relative_path, i, total);
    // A repeated hash has had its event but gets no install and no record, so uniqueFiles can be
    // lower than the total in the events.
    if (installed.contains(entry.sha256)) continue;
    const auto placed = TRY(media_package::install_at(stage, root, entry, entry.relative_path));
    // From here on the path that install_at returned counts, not the entry's own: the record, the
    // extension and the adoption all follow it.
    const std::string relative = relative_to(root, placed.path);
    const auto name = paths::file_name(placed.path);
    const auto ext = name ? paths::split_name(*name).extension : std::nullopt;
    if (!ext || ext->empty() || !utf8::valid(*ext)) return fail(std::string(kExtensionMissing));
    // Only the URL gets the lower-case extension: "Audio/Intro.MP3" keeps its path and has a URL
    // that ends in "recording.mp3".
    const std::string url = content_url(entry.sha256, text::ascii_lower(*ext));
    TRY(native_media_adopt_game_file(
        app, GameMediaAdoptRequest{.relative_path = relative, .sha256 = entry.sha256, .original_url = url}));
    installed.insert(entry.sha256);
    files.push_back(record(entry.sha256, entry.bytes, relative, url, placed.reused));
  }
  const Json* assignments = expected.is_object() ? json::member(expected, "assignments") : nullptr;
  Json reply = Json::object();
  // The key is present even when the inventory has no assignments; its value is then null.
  reply["assignments"] = assignments ? *assignments : Json();
  reply["files"] = files;
  reply["ok"] = true;
  reply["uniqueFiles"] = files.size();
  return reply;
}

// A copy that never half-exists under its name: exclusive create, every byte, fsync.
Status copy_file(const std::string& from, const std::string& to) {
  auto source = TRY(fs::open_regular(from, true));
  // O_EXCL refuses a name that already exists, and the mask passes on the source's permission bits
  // without its set-id and sticky bits.
  fs::File out = TRY(fs::current().open(to, O_WRONLY | O_CREAT | O_EXCL, source.stat.mode & 0777));
  std::vector<char> block(1 << 20);
  for (;;) {
    const std::size_t n = TRY(fs::current().read(source.file, block));
    if (n == 0) break;
    TRY(fs::current().write_all(out, std::string_view(block.data(), n)));
  }
  TRY(fs::current().fsync(out));
  // The close status is the result, so an error that shows only on closing still fails the copy.
  return out.close();
}

}  // namespace

std::string content_url(std::string_view sha256, std::string_view ext) {
  return "corva-local://media/" + std::string(sha256) + "/recording." + std::string(ext);
}

// The lock lives until the function returns, so the comparison, the sweep, the extraction and the
// removal of the staging folder all run under it. The comparison must stay ahead of make_dirs, or
// a refused archive would leave a media folder behind.
Result<Json> install_content_archive(AppHandle& app, const std::string& archive, const Json& expected) {
  auto lock = TRY(try_package_lock());
  TRY(check_inventory(archive, expected));
  const std::string root = TRY(managed_media_root(app));
  TRY(fs::make_dirs(root));
  sweep_staging(lock, root);
  const std::string stage = paths::join(root, std::string(kReleaseStagePrefix) + uuid::new_v4());
  TRY(fs::current().mkdir(stage, fs::owner_only_dir));
  // Kept without TRY, since an early return here would skip the removal below.
  auto outcome = install_staged(app, archive, stage, root, expected);
  (void)fs::remove_all(stage);
  return outcome;
}

// Nothing in this function hashes source: sha256 and size go into the entry as the caller gave
// them, and sha256 also forms the file name and the URL.
Result<Json> install_content_file(AppHandle& app, const std::string& source, const std::string& sha256,
                                  const std::string& ext, std::uint64_t size) {
  const std::string root = TRY(managed_media_root(app));
  const std::string relative = "Shared/Sampler/" + sha256 + "." + ext;
  const std::string stage = paths::join(root, std::string(kExtraStagePrefix) + uuid::new_v4());
  const std::string staged = paths::join(stage, relative);
  // The lambda gives TRY a scope of its own to return from, so a failure in any step still reaches
  // the removal of the staging folder.
  auto outcome = [&]() -> Result<Json> {
    TRY(fs::make_dirs(fs::parent_dir(staged)));
    // The verified file is already on this disk: a link costs no copy of a large recording.
    if (!fs::hard_link(source, staged)) TRY(copy_file(source, staged));
    const media_package::Entry entry{.relative_path = relative, .sha256 = sha256, .bytes = size, .references = {}};
    const auto placed = TRY(media_package::install_at(stage, root, entry, relative));
    const std::string path = relative_to(root, placed.path);
    const std::string url = content_url(sha256, ext);
    TRY(native_media_adopt_game_file(
        app, GameMediaAdoptRequest{.relative_path = path, .sha256 = sha256, .original_url = url}));
    return record(sha256, size, path, url, placed.reused);
  }();
  (void)fs::remove_all(stage);
  return outcome;
}

}  // namespace corvanta::media

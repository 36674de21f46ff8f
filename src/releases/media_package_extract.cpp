/*
 * Takes a package ZIP through a fixed row of checks and copies its files out when they have
 * passed: member count, inventory, exact member total, twins and links, companions, free space,
 * then the entries one by one. extract drives this, and a failing step returns at once with its
 * own sentence. The entry checks fill a plan of path and member index, and the copy loop works
 * from that plan without looking names up again. Each copied file is synced and closed, then read
 * back from disk before the next one starts.
 */
#include "releases/media_package_extract.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "releases/media_package_digest.hpp"
#include "releases/media_package_install.hpp"
#include "releases/media_package_path.hpp"
#include "releases/media_package_studio.hpp"
#include "releases/media_package_zip.hpp"

namespace corvanta::media_package {
namespace {

constexpr std::string_view kCompanionTooLarge = "Complete Show companion JSON is too large";
constexpr std::string_view kNoInventory = "ZIP has no Corvanta media inventory";
constexpr std::string_view kInventoryTooLarge = "Package inventory is too large";

constexpr std::array<std::string_view, 6> kReserved{kAvManifestMember, kShowManifestMember, kSetupCompanion,
                                                    kPresetCompanion,  kReadme,            kInventoryMember};

// The shared answer of at for an absent key, so a reference can be returned without a temporary.
// An absent key and a key holding null therefore compare alike.
const Json kNull;
const Json& at(const Json& v, std::string_view key) {
  const Json* m = json::member(v, key);
  return m ? *m : kNull;
}

// Compares the whole path and ignores ASCII case: "Readme.TXT" at the top level is reserved, the
// same name inside a folder is not.
bool reserved(std::string_view path) {
  return std::any_of(kReserved.begin(), kReserved.end(),
                     [&](std::string_view r) { return text::iequals_ascii(path, r); });
}

// Lower-case only: the read-back digest is compared byte for byte with this text, so an entry in
// upper case could never pass, and is refused here before any file is written rather than after
// its whole file was copied.
bool valid_entry_hash(std::string_view sha) {
  return sha.size() == 64 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One inventory entry once it has been checked against the inventory and the ZIP.
struct Planned {
  // Points into manifest.files, so that vector must not grow or move while the plan is in use.
  const Entry* entry;
  // The result of safe_path, not yet shortened by disk_path; error messages show this longer form.
  std::string relative;
  std::uint64_t index;
};

Status check_companions(const ZipReader& zip, const Json& manifest) {
  std::array<Json, 2> values;
  const std::array<std::string_view, 2> names{kSetupCompanion, kPresetCompanion};
  // Setup is compared before the preset is read, so when both are bad the setup's sentence is the
  // one returned.
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto index = zip.find(names[k]);
    if (!index) return fail(std::string("Complete Show companion JSON is missing"));
    const ZipMember m = TRY(zip.member(*index));
    // A declared size over the limit ends here without unpacking; read_capped below catches a
    // member that declares little and yields much.
    if (m.size > kInventoryLimit) return fail(std::string(kCompanionTooLarge));
    const std::string text =
        TRY(zip.read_capped(*index, kInventoryLimit, kCompanionTooLarge));
    auto parsed = json::parse(text);
    if (!parsed) return fail(std::string("Complete Show companion JSON is unreadable"));
    values[k] = std::move(*parsed);
    if (k == 0 && !json::equal(values[0], at(manifest, "savedSetup")))
      return fail(std::string("Complete Show setup differs from its manifest"));
  }
  // The preset keeps a bare hash where the manifest keeps an object: "item0": {"path": "a.mp3",
  // "sha256": "ab…"} is expected as "item0": "ab…". An assignment without a hash is expected as
  // null, not skipped.
  Json expected = Json::object();
  for (auto it = at(manifest, "assignments").begin(); it != at(manifest, "assignments").end(); ++it) {
    const Json* sha = it.value().is_object() ? json::member(it.value(), "sha256") : nullptr;
    expected[it.key()] = sha ? *sha : Json();
  }
  const Json& preset = values[1];
  const Json& show = at(preset, "show");
  // The version must be the integer 1; a preset saying 1.0 is refused.
  const bool same = preset.is_object() && at(preset, "format") == "corvanta-studio-preset" &&
                    is_integer(at(preset, "version"), 1) && show.is_object() &&
                    json::equal(at(show, "savedSetup"), at(manifest, "savedSetup")) &&
                    json::equal(at(show, "savedSetupSha256"), at(manifest, "savedSetupSha256")) &&
                    json::equal(at(show, "assignments"), expected) &&
                    json::equal(at(show, "playlists"), at(at(manifest, "content"), "playlists"));
  if (!same) return fail(std::string("Complete Show preset differs from its manifest"));
  return ok();
}

// Streams one member into a new file, reading at most `bytes` + 1 so a member that yields more
// than it declared shows as a size difference. Answers the bytes copied.
Result<std::uint64_t> copy_member(const ZipReader& zip, std::uint64_t index, const std::string& target,
                                  std::uint64_t bytes) {
  fs::Fs& f = fs::current();
  // O_EXCL turns a name that is already there into an error instead of overwriting it. The file is
  // created before the member is opened, so a failure below can leave it empty or partial.
  fs::File out = TRY(f.open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only));
  ZipStream in = TRY(zip.open_member(index));
  std::vector<char> buffer(kDigestChunk);
  std::uint64_t copied = 0;
  // With `bytes` 2 and the data "abc" the cap is 3, so 3 is returned and extract reports damage.
  // The sum cannot wrap, because extract has already refused sizes above kMaxFileBytes.
  const std::uint64_t cap = bytes + 1;
  while (copied < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
    const std::size_t n = TRY(in.read(std::span<char>(buffer.data(), want)));
    // A member that ends early is no error here; the smaller count tells the caller.
    if (n == 0) break;
    TRY(f.write_all(out, std::string_view(buffer.data(), n)));
    copied += n;
  }
  TRY(f.fsync(out));
  TRY(f.close(out));
  return copied;
}

}  // namespace

Result<Manifest> extract(const std::string& zip_path, const std::string& stage) {
  const ZipReader zip = TRY(ZipReader::open(zip_path));
  const std::uint64_t count = zip.count();
  if (count > kMaxMembers) return fail(std::string("Package contains too many files"));

  // The portable inventory wins over a Studio manifest. If both are present, the manifest is then
  // one member too many for the total below.
  bool portable = true;
  std::optional<std::uint64_t> inventory = zip.find(kInventoryMember);
  if (!inventory) {
    portable = false;
    inventory = zip.find(kShowManifestMember);
    if (!inventory) inventory = zip.find(kAvManifestMember);
  }
  if (!inventory) return fail(std::string(kNoInventory));
  auto header = zip.member(*inventory);
  if (!header) return fail(std::string(kNoInventory));
  if (header->size > kInventoryLimit) return fail(std::string(kInventoryTooLarge));
  const std::string text = TRY(zip.read_capped(*inventory, kInventoryLimit, kInventoryTooLarge));

  Manifest manifest;
  Json studio;
  // Both stay false for a portable package, so a README or companion in it counts as surplus.
  bool readme = false, level2 = false;
  if (portable) {
    manifest = TRY(read_manifest(text));
  } else {
    // The parsed JSON is kept beside the Manifest made from it, since check_companions needs
    // fields of the original.
    studio = TRY(json::parse(text));
    manifest = TRY(studio_inventory(studio));
    readme = zip.find(kReadme).has_value();
    level2 = studio.is_object() && at(studio, "requiredInstaller") == kInstallerLevel2;
  }

  // One file with README and level 2 gives 1 + 1 + 1 + 2 = 5. An equal total leaves no room for
  // strays, because member names are distinct, entries are distinct and each entry must find its
  // member.
  const std::uint64_t expected_members =
      manifest.files.size() + 1 + (readme ? 1 : 0) + (level2 ? 2 : 0);
  if (manifest.format != kFormat || count != expected_members)
    return fail(std::string("Package inventory does not match ZIP"));

  {
    std::unordered_set<std::string> lowered;
    lowered.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const ZipMember m = TRY(zip.member(k));
      // The octal mask keeps the file type bits of a Unix mode, and 0120000 is the symbolic link
      // type. A member without a Unix mode passes this test.
      const bool link = m.unix_mode && (*m.unix_mode & 0170000) == 0120000;
      if (link || !lowered.insert(text::lower(m.name)).second)
        return fail(std::string("Duplicate or linked ZIP member refused"));
    }
  }

  if (level2) TRY(check_companions(zip, studio));

  // The single-entry limit is tested later, so the sum can wrap here: two entries of 2^63 bytes
  // would add up to 0 and seem to fit.
  std::uint64_t total = 0;
  for (const Entry& e : manifest.files)
    if (__builtin_add_overflow(total, e.bytes, &total)) return fail(std::string("Portable show size is too large"));
  TRY(check_space(stage, total));

  // Every entry is checked before the first file is written: a fault of the last entry costs no
  // copy of the others.
  std::vector<Planned> plan;
  plan.reserve(manifest.files.size());
  std::unordered_set<std::string> paths_seen;
  paths_seen.reserve(manifest.files.size());
  for (const Entry& e : manifest.files) {
    // Comes first, as disk_path, the member name and the target are all built from its result.
    std::string relative = TRY(safe_path(e.relative_path));
    // Two long names that differ only past what the disk keeps would meet in one file.
    if (!paths_seen.insert(text::lower(disk_path(relative))).second || e.bytes == 0 || e.bytes > kMaxFileBytes ||
        !valid_entry_hash(e.sha256))
      return fail(std::string("Invalid package inventory entry"));
    std::string member_name;
    if (portable) {
      member_name = std::string(kPortableRoot) + relative;
    } else {
      // Studio files lie beside the package's own members, so without this an entry could claim
      // the README or a manifest as a show file.
      if (reserved(relative)) return fail(std::string("Reserved Studio package path"));
      member_name = relative;
    }
    auto index = zip.find(member_name);
    if (!index) return fail(zip_error_text(ZIP_ER_NOENT));
    const ZipMember m = TRY(zip.member(*index));
    // Compares two promises only; the real length shows when the member is copied.
    if (m.size != e.bytes) return fail(std::string("ZIP file size does not match inventory"));
    plan.push_back({&e, std::move(relative), *index});
  }

  for (const Planned& p : plan) {
    const Entry& e = *p.entry;
    const std::string& relative = p.relative;
    const std::string target = paths::join(stage, disk_path(relative));
    TRY(fs::make_dirs(fs::parent_dir(target)));
    const std::uint64_t copied = TRY(copy_member(zip, p.index, target, e.bytes));
    const std::string damaged = "Damaged package file: " + relative;
    if (copied != e.bytes) return fail(damaged);
    // Hashes what is on disk, not the buffers that were written.
    const Digest d = TRY(digest(target));
    if (d.bytes != e.bytes || d.sha256 != e.sha256) return fail(damaged);
  }
  // Entries keep the relative_path they were read with, while the files lie under disk_path of the
  // checked path.
  return manifest;
}

}  // namespace corvanta::media_package

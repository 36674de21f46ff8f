// Repair of one show-scoped entity of the partitioned layout from its manifest backups.

#include <utility>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_repair.hpp"
#include "store/store_repair_receipt.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_manifest.hpp"

namespace corvanta::store_split_disk {

namespace {

using store_repair::RepairReport;
using store_repair::RepairState;
namespace detail = store_repair::detail;

struct Restore {
  std::string content;
  std::uint64_t rows = 0;
  std::optional<std::string> source;
  std::string operation;
};

Result<bool> is_file(const std::string& path) {
  fs::Stat st = TRY(fs::stat(path));
  return st.exists && st.kind == fs::Kind::file;
}

// A backup is restored only when everything it names is still on disk exactly as named; any
// doubt passes it over, since installing a manifest that does not load would only trade one
// damage for another.
std::optional<Restore> check_backup(const std::string& root, std::string_view entity, Scope scope,
                                    const std::string& path) {
  auto exists = is_file(path);
  if (!exists || !*exists) return std::nullopt;
  auto bytes = store_files::read_kept_optional(path, kManifestLimit);
  if (!bytes || !*bytes) return std::nullopt;
  auto rows = store_files::parse(**bytes, path);
  if (!rows) return std::nullopt;
  auto manifest = parse_manifest(*rows, entity);
  if (!manifest) return std::nullopt;
  auto validated = validate_manifest(root, entity, scope, *manifest);
  if (!validated) return std::nullopt;
  return Restore{std::move(**bytes), validated->rows.size(), path, "restorePartitionManifest"};
}

// `E.` + a UUID in any spelling + `.json`: every file that may be one of E's parts.
bool is_part_file_name(std::string_view name, std::string_view entity) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= entity.size() + 1 + kSuffix.size()) return false;
  if (!name.starts_with(entity) || name[entity.size()] != '.' || !name.ends_with(kSuffix))
    return false;
  return uuid::parse(name.substr(entity.size() + 1,
                                 name.size() - entity.size() - 1 - kSuffix.size()))
      .has_value();
}

// Paths relative to `root` of E's part files in `rel_dir` (a missing folder holds none).
Status collect_parts(const std::string& root, const std::string& rel_dir, std::string_view entity,
                     std::vector<std::string>& out) {
  const std::string dir = detail::join(root, rel_dir);
  fs::Stat st = TRY(fs::stat(dir));
  if (!st.exists || st.kind != fs::Kind::dir) return ok();
  for (const std::string& name : TRY(fs::list_dir(dir))) {
    if (!is_part_file_name(name, entity)) continue;
    const std::string rel = detail::join(rel_dir, name);
    fs::Stat file = TRY(fs::lstat(detail::join(root, rel)));
    if (file.exists && file.kind == fs::Kind::file) out.push_back(rel);
  }
  return ok();
}

// Every file of E on disk, relative to `root`: the manifest and its backups, then its parts.
Result<std::vector<std::string>> files_to_preserve(const std::string& root,
                                                   std::string_view entity) {
  std::vector<std::string> out;
  const std::string manifest_rel = "index/" + std::string(entity) + ".json";
  for (const char* suffix : {"", ".bak", ".bak.1"}) {
    const std::string rel = manifest_rel + suffix;
    if (TRY(is_file(detail::join(root, rel)))) out.push_back(rel);
  }
  TRY(collect_parts(root, "global", entity, out));
  const std::string shows = detail::join(root, "shows");
  fs::Stat st = TRY(fs::stat(shows));
  if (st.exists && st.kind == fs::Kind::dir) {
    for (const std::string& name : TRY(fs::list_dir(shows))) {
      fs::Stat show = TRY(fs::stat(detail::join(shows, name)));
      if (show.exists && show.kind == fs::Kind::dir)
        TRY(collect_parts(root, "shows/" + name, entity, out));
    }
  }
  return out;
}

Status preserve(const std::string& root, const std::string& receipt_dir, const std::string& rel) {
  const std::string bytes = TRY(fs::read_file(detail::join(root, rel)));
  const std::string copy = detail::join(receipt_dir, rel);
  auto dir = detail::parent_of(copy);
  if (!dir) return fail("Missing recovery directory.");
  TRY(fs::make_dirs(*dir));
  TRY(store_files::install(copy, bytes));
  if (TRY(fs::read_file(copy)) != bytes) return fail("Recovery byte verification failed.");
  failpoint::hit("repair.disk.preserved");
  return ok();
}

}  // namespace

Result<RepairReport> repair(const std::string& root, std::string_view entity, Scope scope,
                            bool fresh) {
  if (!store_split_scopes::portable_component(entity)) return fail(std::string(store_split_disk::kInvalidEntity));
  const std::string manifest_path = manifest_file(root, entity);
  auto manifest_lock = TRY(store_files::lock(manifest_path));

  if (TRY(is_file(manifest_path))) {
    auto loaded = Disk::load(root, entity, scope);
    if (loaded) return RepairReport{RepairState::healthy, loaded->rows.size(), std::nullopt};
  }

  // Only the checkpoints' backups: a staged leftover of a manifest may name parts that a crash
  // never finished writing, and the checkpoints are what keeps the parts they name alive.
  std::optional<Restore> restore;
  for (const char* suffix : {".bak", ".bak.1"}) {
    restore = check_backup(root, entity, scope, manifest_path + suffix);
    if (restore) break;
  }
  if (!restore && fresh && entity == "SamplerPad")
    restore = Restore{manifest_bytes(empty_manifest(entity)), 0, std::nullopt, "freshSamplerPad"};
  if (!restore) return RepairReport{RepairState::no_backup, 0, std::nullopt};

  auto recovery_parent = detail::parent_of(root);
  if (!recovery_parent) return fail("Missing recovery parent.");
  const detail::ReceiptFolder folder =
      TRY(detail::make_receipt_folder(*recovery_parent, entity));
  for (const std::string& rel : TRY(files_to_preserve(root, entity)))
    TRY(preserve(root, folder.path, rel));

  Json receipt = Json::object();
  receipt["entity"] = entity;
  receipt["operation"] = restore->operation;
  receipt["rows"] = restore->rows;
  receipt["source"] = restore->source ? Json(*restore->source) : Json(nullptr);
  std::string receipt_path = TRY(detail::write_receipt(folder, receipt));

  TRY(store_files::install(manifest_path, restore->content));
  failpoint::hit("repair.disk.installed");
  Disk::Loaded reloaded = TRY(Disk::load(root, entity, scope));
  if (reloaded.rows.size() != restore->rows)
    return fail("Partition recovery readback count mismatch.");
  return RepairReport{RepairState::repaired, restore->rows, std::move(receipt_path)};
}

}  // namespace corvanta::store_split_disk

// The byte backup and the verified staged split of a migration.

#include "recovery/store_split_staging.hpp"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/uuid.hpp"
#include "storage/stage_support.hpp"
#include "storage/storage_identity.hpp"
#include "recovery/store_split_stage.hpp"
#include "store/store_files.hpp"
#include "store/store_split_plan.hpp"

namespace corvanta::store_split_stage::detail {

namespace {

using store_split_plan::Plan;
using store_split_scopes::Partition;

constexpr std::string_view kGameSession = "GameSession";
constexpr std::string_view kMarkerTemp = ".layout-staging.tmp";

// Relative to the staging folder: global/<E>.json or shows/<show folder>/<E>.json.
std::string partition_file(const Partition& key) {
  if (key.is_global()) return join("global", key.entity + ".json");
  // The plan holds only show ids that show_folder accepts.
  return join(join("shows", store_split_scopes::show_folder(*key.show_id).value()), key.entity + ".json");
}

// Puts the global GameSession part first and the others in map order, so an interrupted write does
// not leave show parts without the sessions they belong to. The pointers refer to keys inside
// `plan`, which must outlive them unchanged; that is why the map's own key is taken and not the
// local `sessions`.
std::vector<const Partition*> write_order(const Plan& plan) {
  std::vector<const Partition*> out;
  const Partition sessions = Partition::global(std::string(kGameSession));
  if (plan.contains(sessions)) out.push_back(&plan.find(sessions)->first);
  for (const auto& [key, rows] : plan)
    if (key != sessions) out.push_back(&key);
  return out;
}

Status write_partitions(const std::string& staging, const Plan& plan) {
  for (const Partition* key : write_order(plan)) {
    const std::string path = join(staging, partition_file(*key));
    auto dir = parent_of(path);
    if (!dir) return fail("Missing partition parent.");
    TRY(fs::make_dirs(*dir));
    TRY(store_files::write(path, plan.at(*key)));
  }
  return ok();
}

// Collects file paths relative to the staging folder, descending into directories. Directories
// themselves are not recorded, so an empty one goes unnoticed. lstat keeps a link from being
// followed and makes it an error.
Status list_staged(const std::string& staging, const std::string& relative, std::set<std::string>& out) {
  const std::string dir = relative.empty() ? staging : join(staging, relative);
  for (const std::string& name : TRY(fs::current().list_dir(dir))) {
    const std::string rel = relative.empty() ? name : join(relative, name);
    fs::Stat st = TRY(fs::current().lstat(join(staging, rel)));
    if (st.kind == fs::Kind::dir) {
      TRY(list_staged(staging, rel, out));
    } else if (st.kind == fs::Kind::file) {
      out.insert(rel);
    } else {
      return fail("Unexpected link or special file in staged store.");
    }
  }
  return ok();
}

Result<Plan> read_partitions(const std::string& staging, const Plan& plan) {
  std::set<std::string> on_disk;
  TRY(list_staged(staging, "", on_disk));
  std::set<std::string> expected;
  for (const auto& [key, rows] : plan) expected.insert(partition_file(key));
  // Set equality catches both a partition that was never written and a stray file that no plan
  // entry explains.
  if (on_disk != expected) return fail("Missing or unexpected staged partition.");

  Plan read_back;
  for (const auto& [key, rows] : plan) {
    const std::string path = join(staging, partition_file(key));
    fs::Stat st = TRY(fs::current().stat(path));
    if (st.kind != fs::Kind::file) return fail("Missing staged partition.");
    read_back.emplace(key, TRY(store_files::read(path)));
  }
  return read_back;
}

Status write_marker_steps(const std::string& staging, const std::string& data, const std::string& bytes) {
  fs::Fs& f = fs::current();
  const std::string temp = join(staging, kMarkerTemp);
  {
    // O_EXCL refuses a name that already exists, so the bytes go into a file this call created.
    fs::File file = TRY(f.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only));
    TRY(f.write_all(file, bytes));
    TRY(f.fsync(file));
    // Closed explicitly so that an error reported at close stops the marker from being published.
    TRY(file.close());
  }
  if (TRY(fs::read_kept(temp)) != bytes) return fail("Staging marker readback failed.");
  TRY(rename_noreplace(temp, join(staging, kLayoutFile)));
  // The first sync makes the rename inside the staging folder durable, the second the staging
  // folder's own entry in the data folder.
  TRY(sync_dir(staging));
  return sync_dir(data);
}

Status write_staging_marker(const std::string& staging, const std::string& data,
                            const StagingCounts& counts) {
  Status st = write_marker_steps(staging, data, staging_marker(counts));
  // The steps can fail before or after the rename, so both names are removed. Unlink errors are
  // ignored, and the caller gets the original failure.
  if (!st) {
    (void)fs::current().unlink(join(staging, kMarkerTemp));
    (void)fs::current().unlink(join(staging, kLayoutFile));
  }
  return st;
}

}  // namespace

std::vector<std::string> parent_first(const std::vector<std::string>& names) {
  std::vector<std::string> out = names;
  // GameSession sorts before everything else, the rest by name: Team, GameSession, AppSettings
  // becomes GameSession, AppSettings, Team.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    if ((a == kGameSession) != (b == kGameSession)) return a == kGameSession;
    return a < b;
  });
  return out;
}

// Checks, backs up and splits, in that order. A failure returns at once and leaves the folders
// created so far in place.
Result<StageReceipt> stage_locked(const std::string& flat_dir, const ScopeTable& scopes) {
  auto st = TRY(optional_metadata(flat_dir));
  if (!st || st->kind != fs::Kind::dir) return fail("Migration requires a real flat-store directory.");
  auto data = parent_of(flat_dir);
  if (!data) return fail(std::string(kMissingDataParent));
  const std::string id = uuid::new_v4();
  StageReceipt receipt;
  receipt.backup = join(*data, std::string(kBackupPrefix) + id);
  receipt.staging = join(*data, std::string(kStagingPrefix) + id);

  // This one list drives the copy, both comparisons and the loading of the tables.
  const Inventory files = TRY(inventory(flat_dir));
  // Everything that can refuse this store without writing runs first, on the store itself: a
  // store refused here is refused again at every launch, and must not leave a copy each time.
  TRY(store_split_plan::plan(TRY(load_flat(flat_dir, files, scopes)), scopes));

  TRY(make_dir_new(receipt.backup));
  for (const std::string& name : files) TRY(copy_new(join(flat_dir, name), join(receipt.backup, name)));
  TRY(sync_dir(receipt.backup));
  failpoint::hit("stage.backup_copied");
  TRY(verify_backup(flat_dir, receipt.backup, files));
  TRY(sync_dir(*data));

  // From here on the tables come from the verified copy, never from the live folder.
  const TableSet tables = TRY(load_flat(receipt.backup, files, scopes));
  // Planned again from the copy; the earlier plan served only to refuse and was discarded.
  const Plan plan = TRY(store_split_plan::plan(tables, scopes));
  TRY(make_dir_new(receipt.staging));
  TRY(write_partitions(receipt.staging, plan));
  const Plan read_back = TRY(read_partitions(receipt.staging, plan));
  // The partitions read back are checked against the tables themselves, not only against the plan
  // they were written from.
  TRY(store_split_plan::verify_readback(tables, scopes, read_back));
  // Compared a second time because the flat store could have changed while the split was being
  // written.
  TRY(verify_backup(flat_dir, receipt.backup, files));
  // The partitions are synced before the marker exists, so a marker that survives a power cut does
  // not vouch for unsynced files.
  TRY(sync_tree(receipt.staging));

  // An empty table counts as an entity but adds no rows, and if it is show-scoped no partition:
  // the test sample gives 6 entities, 11 rows and 8 partitions.
  receipt.counts.entities = tables.size();
  for (const auto& [entity, rows] : tables) receipt.counts.rows += rows.size();
  receipt.counts.partitions = plan.size();
  TRY(write_staging_marker(receipt.staging, *data, receipt.counts));
  failpoint::hit("stage.staged");
  return receipt;
}

}  // namespace corvanta::store_split_stage::detail

/*
 * Writes a table set out as flat entity files, proves that they read back to the same tables, and
 * ties them to the retry journal through a recovery image. The image is built from the layout
 * marker's hash, the tables' hash and the journal; the caller makes it first and hands it to
 * publish_recovery, which stores and checks it. Later readers use the same verify_recovery and
 * load_copy, so a copy is read under the rules it was published under. Errors return at the first
 * failing step, and the rename to the published name follows all checks of the content.
 */
#include "archive/rollback_copy.hpp"

#include "archive/archive_records.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "storage/active_layout.hpp"
#include "storage/flat_store.hpp"
#include "storage/stage_support.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"
#include "store/store_row.hpp"

namespace corvanta::store_split_stage {

namespace {

using paths::join;

// The image holds the whole retry queue and identifier map.
constexpr std::size_t kRecoveryFileLimit = std::size_t{256} << 20;

// Every level of the image read strictly: no unknown, repeated or missing member, no wrong type.
Status read_strict(const Json& value) {
  auto top = TRY(json::RecordReader::open(value, "Recovery",
                                          {"version", "layout", "tables", "original", "journal"},
                                          {.deny_unknown = true}));
  // The values are dropped: these reads settle presence and type, and verify_recovery compares the
  // content afterwards.
  TRY(top.required<std::uint32_t>("version"));
  TRY(top.required<std::string>("layout"));
  TRY(top.required<std::string>("tables"));
  Json original = TRY(top.required<Json>("original"));
  auto legacy = TRY(json::RecordReader::open(original, "Legacy", {"queue", "map"},
                                             {.deny_unknown = true}));
  TRY(legacy.required<std::optional<std::string>>("queue"));
  TRY(legacy.required<std::optional<std::string>>("map"));
  Json journal = TRY(top.required<Json>("journal"));
  auto image = TRY(json::RecordReader::open(journal, "ReplicaImage", {"revision", "queue", "id_map"},
                                            {.deny_unknown = true}));
  TRY(image.required<std::uint64_t>("revision"));
  Json queue = TRY(image.required<Json>("queue"));
  // Reading a member as plain Json leaves its kind open, so the container type is checked by hand
  // here and for id_map. The elements inside are left to the value comparison.
  if (!queue.is_array()) return fail(json::invalid_type(queue, "a sequence"));
  Json id_map = TRY(image.required<Json>("id_map"));
  if (!id_map.is_object()) return fail(json::invalid_type(id_map, "a map"));
  return ok();
}

// GameSession first: a reader that finds the copy's shows can place every other row.
std::vector<std::string> write_order(const TableSet& tables) {
  std::vector<std::string> order;
  if (tables.contains("GameSession")) order.emplace_back("GameSession");
  // Tables AppSettings, GameLog, GameSession, Message come out as GameSession, AppSettings,
  // GameLog, Message.
  for (const auto& [entity, rows] : tables) {
    if (entity != "GameSession") order.push_back(entity);
  }
  return order;
}

// Walks both sets in step, which works because they iterate in the same entity order. Comparing
// the row counts first avoids a deep comparison when the sizes already differ.
bool same_tables(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    if (!json::equal(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

// `recovery` must be the image of these same `tables`: the stored file is checked against
// `recovery`, but `recovery` is not checked against the tables here.
Result<std::string> publish_recovery(const std::string& data_dir, const ScopeTable& scopes,
                                     const TableSet& tables, const Recovery& recovery,
                                     const FinalCheck& final_check, const HeldTables* held) {
  const std::string id = uuid::new_v4();
  const std::string stage = join(data_dir, std::string(kRecoveryStagePrefix) + id);
  const std::string published = join(data_dir, std::string(kRollbackPrefix) + id);
  TRY(detail::make_dir_new(stage));
  for (const std::string& entity : write_order(tables)) {
    const std::string path = join(stage, entity + ".json");
    // The default iterator is just a placeholder for a null `held`; the test below short-circuits
    // before touching it. An entity that is not held as stored rows is written from `tables`.
    auto read = held ? held->find(entity) : HeldTables::const_iterator();
    if (held && read != held->end() && read->second.stored) {
      TRY(store_files::write_canonical(path, store_row::serialise(read->second.rows)));
    } else {
      TRY(store_files::write(path, tables.at(entity)));
    }
  }
  // Taken before the recovery file is installed, so it lists the entity files alone. The
  // comparison with `tables` also covers files written from held bytes.
  Inventory files = TRY(inventory(stage));
  TableSet back = TRY(load_copy(stage, files, scopes));
  if (!same_tables(back, tables)) return fail(std::string(kExportMismatch));
  TRY(store_files::install(join(stage, kRecoveryFile), store_replica_journal::encode(recovery)));
  TRY(verify_recovery(stage, recovery));
  // Contents are flushed before the rename, or a crash could leave the published name on files
  // that had not reached the disk.
  TRY(sync_tree(stage));
  // Runs as late as possible, so a change made while the copy was being written can still stop the
  // publication. An empty function is skipped.
  if (final_check) TRY(final_check());
  TRY(detail::rename_noreplace(stage, published));
  // Makes the rename itself durable. If this fails, the caller gets an error although the folder
  // already has its published name.
  TRY(sync_dir(data_dir));
  return published;
}

Status verify_recovery(const std::string& dir, const Recovery& expected) {
  const std::string path = join(dir, kRecoveryFile);
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  // lstat describes the link itself, so a symlink to a correct image is still refused.
  if (st.kind != fs::Kind::file) return fail(std::string(kRedirectedRecovery));
  auto bytes = fs::read_kept(path, {.max_bytes = kRecoveryFileLimit});
  if (!bytes) {
    // The path can change between the lstat and the read, so a refusal by the read gets the same
    // message as a redirected file.
    if (fs::is_kept_refusal(bytes.error(), path)) return fail(std::string(kRedirectedRecovery));
    return fail(std::move(bytes).error());
  }
  Json value = TRY(json::parse(*bytes));
  TRY(read_strict(value));
  // The expected image takes the same encode and parse route as the file, so both sides are
  // compared as parsed values.
  Json wanted = TRY(json::parse(store_replica_journal::encode(expected)));
  if (!json::equal(value, wanted)) return fail(std::string(kRecoveryMismatch));
  return ok();
}

Result<TableSet> load_copy(const std::string& dir, const Inventory& files, const ScopeTable& scopes) {
  return load_flat(dir, files, scopes, kCopyEntityLimit);
}

Result<Recovery> recovery_image(const std::string& store_dir, const TableSet& tables) {
  return recovery_image_of(store_dir, archive_transaction::hash(tables));
}

// Reads the marker and the journal at call time, so the same tables hash gives a different image
// once either has changed.
Result<Recovery> recovery_image_of(const std::string& store_dir, const std::string& tables_hash) {
  ActiveLayout layout = TRY(active_marker(store_dir));
  return store_replica_journal::recovery(store_dir, layout_hash(layout), tables_hash);
}

}  // namespace corvanta::store_split_stage

#pragma once
// One show-scoped entity of the partitioned layout, loaded (`Disk`), and the commit that writes
// its next state. File names and formats are in store_split_manifest.hpp.
//
// Loading verifies everything: every part the manifest names is read, hashed against its
// `sha256` and checked against its `ids`, ids are unique across parts, `order` names each row
// once, and every row of a show part belongs to that show. A missing manifest beside generation
// files is damage, never an empty entity. The scoped query reads the manifest, the global part
// and one show's part only (or, for an id, only the parts that list it).
//
// A commit makes a new state visible in one step: new generation files for the changed parts
// (created new, flushed with their folders), then the manifest through the durable install, and
// only after that the deletion of generation files that neither the manifest nor either backup
// manifest names. A crash anywhere leaves the old or the new manifest, each with all of its
// files; at worst unnamed generation files or a staged manifest copy remain. All of a commit's
// file work runs under the manifest's advisory lock; the checkpoints it may run take that lock
// themselves, so they run before it.
//
// A failed manifest install may still have renamed the new manifest into place (the folder flush
// comes after the rename), so the Disk marks itself unconfirmed and refuses every later use until
// the entity is loaded again.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_checkpoint.hpp"
#include "store/store_split_manifest.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_disk {

using store_files::CachedFile;
using Clock = std::chrono::steady_clock;

// A part's rows (a JSON array), shared between copies of a Disk and never changed in place.
using SharedRows = std::shared_ptr<const Json>;
using LoadedParts = std::map<Partition, SharedRows>;
using IdIndex = std::unordered_map<std::string, Partition>;
using ChangedParts = std::map<Partition, Json>;

struct Validated {
  LoadedParts parts;
  Json rows = Json::array();  // the entity's rows in manifest order
};

// Loads every part of `manifest` and checks it against the manifest and the scope.
Result<Validated> validate_manifest(const std::string& root, std::string_view entity, Scope scope,
                                    const Manifest& manifest);

// A commit as decided before any file is touched: every refusal of the commit that depends on
// its rows comes from this plan, so a bad row never leaves a stray generation file behind.
struct CommitPlan {
  struct NewPart {
    Partition key;
    Part part;  // a fresh generation, the hash of `bytes`, the ids in file order
    std::string path;
    std::string bytes;  // the canonical compact rows
    SharedRows rows;
  };
  std::vector<NewPart> written;  // the generation files to create, in partition order
  std::set<Partition> removed;   // parts the next manifest leaves out
  std::vector<Part> superseded;  // parts of the current manifest replaced or left out
  Manifest next;                 // the manifest to install; the current one: nothing to write
};

struct Disk {
  struct Loaded;

  std::string root;
  std::string entity;
  Scope scope = Scope::ByGameSession;
  Manifest manifest;
  CachedFile manifest_cache;  // of R/index/E.json; its rows are not kept
  std::optional<Manifest> backup;    // from E.json.bak
  std::optional<Manifest> backup_1;  // from E.json.bak.1
  std::set<std::string> protected_generations;  // named by either backup
  LoadedParts parts;
  std::shared_ptr<const IdIndex> id_index = std::make_shared<const IdIndex>();
  Clock::time_point last_checkpoint_time{};
  std::optional<std::set<std::string>> known_shows;  // none after a load
  bool unconfirmed = false;

  // The entity as the files hold it, with its rows in manifest order. Creates R/index.
  static Result<Loaded> load(const std::string& root, std::string_view entity, Scope scope);

  // The rows of E that may have `field` == `value` ("id", "session_id" or "game_session_id"),
  // in manifest order, reading only the parts that can hold them.
  static Result<Json> read_candidates_from_disk(const std::string& root, std::string_view entity,
                                                Scope scope, std::string_view field,
                                                std::string_view value);

  // "Partition commit could not be confirmed; close and reopen before using this entity." once
  // a commit could not confirm its manifest.
  Status ensure_healthy() const;

  // Rotates the manifest's two backups from memory and deletes the generation files that drop
  // out of the older one. Takes the manifest's lock.
  Status checkpoint();

  // Deletes the files of `expired` unless the manifest or a backup manifest still names their
  // generation. A file already gone is fine.
  Status prune_expired(const std::vector<Part>& expired);

  // Writes `rows` (the entity's complete new rows) as its next state, re-partitioned with the
  // partition plan (the known shows come from R/global/GameSession.json). Refuses with
  // "Partition manifest changed; reopen store before saving." when the manifest on disk is no
  // longer the one this Disk holds.
  Status commit(const Json& rows);

  // The writer's commit: `rows` are the complete new rows, `touched` the ids changed or removed
  // since the last write, `known_shows` the writer's GameSession ids. Only the parts the touched
  // rows can affect are re-partitioned, unless the known shows differ from the last commit's.
  Status commit_touched(const Json& rows, const std::set<std::string>& touched,
                        const std::set<std::string>& known_shows);

  // The shared end: writes `changed` (partition -> its new rows) and drops `removed`.
  Status commit_parts(const Json& rows, const ChangedParts& changed,
                      const std::set<Partition>& removed);

  // The plan of commit_parts against the manifest this Disk holds; reads and writes no file.
  // Refuses "Invalid partition row id." and "Duplicate ID across partitions." for `rows`, and the
  // row id and path refusals of the parts to write.
  Result<CommitPlan> plan_commit(const Json& rows, ChangedParts changed,
                                 const std::set<Partition>& removed) const;

 private:
  // `recheck_manifest`: compare the manifest on disk with ours again under the lock, so that a
  // commit of another process since our unlocked read is caught too.
  Status commit_parts_checked(const Json& rows, ChangedParts changed,
                              const std::set<Partition>& removed, bool recheck_manifest);
  // The steps of a commit after its plan: the first manifest of the entity (with its backup),
  // the generation files and the manifest under the lock, then the new state taken on.
  Status install_first_manifest(const std::string& path);
  Result<std::string> write_plan(const CommitPlan& plan, const std::string& path);
  void adopt(CommitPlan& plan, std::string installed);
};

struct Disk::Loaded {
  Disk disk;
  Json rows = Json::array();
};

}  // namespace corvanta::store_split_disk

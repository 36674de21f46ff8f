// Repair of one entity through the writer: the file-level repair under the writer's lock, then the
// cache and revision bookkeeping that makes every window reload the entity.

#include "store/store_repair.hpp"

#include <limits>
#include <utility>

#include "store/store_files.hpp"

namespace corvanta::store_writer {

Result<store_repair::RepairReport> repair(Store& store, std::string_view entity, bool fresh,
                                          const Notifier& notify) {
  auto guard = TRY(store.lock());
  TRY(store.wait(guard));
  Data& data = *guard;

  auto cached = data.entries.find(entity);
  // The repair replaces the file underneath the cache; unsaved changes would then either be lost
  // or written over the restored content.
  if (cached != data.entries.end() && cached->second.pending)
    return fail("Flush pending changes before repairing this entity.");

  const std::optional<Scope> scope = TRY(store.scope(entity));
  store_repair::RepairReport report;
  if (store.layout() == Layout::partitioned && scope && *scope != Scope::Global) {
    report = TRY(store_split_disk::repair(store.root(), entity, *scope, fresh));
  } else {
    const std::string path = TRY(store.entity_path(entity));
    // Writer lock first, file lock second: the order every writer path keeps.
    auto file_lock = TRY(store_files::lock(path));
    report = TRY(store_files::repair(path, fresh));
  }

  std::uint64_t revision = 0;
  if (cached != data.entries.end()) {
    revision = cached->second.revision;
  } else if (auto it = data.revisions.find(entity); it != data.revisions.end()) {
    revision = it->second;
  }
  // Dropped even when the revision cannot rise: the cache no longer describes the files, and a
  // later change must start from what the repair left on disk.
  if (cached != data.entries.end()) data.entries.erase(cached);
  if (revision == std::numeric_limits<std::uint64_t>::max())
    return fail(std::string(kRevisionExhausted));
  ++revision;
  data.revisions.insert_or_assign(std::string(entity), revision);
  // The restored shows decide where show-scoped rows go: an entity still cached must not keep
  // committing by the show list from before the repair. A reload that fails here fails again, with
  // its message, at the next use of the shows.
  if (store.layout() == Layout::partitioned && entity == "GameSession") (void)store.load(data, "GameSession");

  if (notify) {
    Change change;
    change.entity = std::string(entity);
    change.action = "reload";
    change.revision = revision;
    notify(change);
  }
  return report;
}

}  // namespace corvanta::store_writer

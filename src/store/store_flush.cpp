// Flush and write-back: changes the writer holds only in memory reach the disk here.
//
// A flush runs in three phases: under the lock it loads (when forced) and takes a snapshot of
// what to write; with `busy` set and the lock released it writes and checkpoints; under the lock
// again it hands the results back. Deferred and volatile mutations keep running during the
// second phase, so the disk's time never holds them up; the revision comparison of the third
// phase keeps an entity that changed meanwhile pending.

#include <chrono>
#include <exception>

#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "store/store_files.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_rows.hpp"

namespace corvanta::store_writer {

namespace {

constexpr auto kCheckpointEvery = std::chrono::seconds(60);

using paths::NameParts;
using paths::split_name;

// Whether the writer has lost track of what the disk holds for this entity: a failed install
// may have replaced its file or manifest after all.
bool unconfirmed(const Backing& backing) {
  if (const auto* file = std::get_if<CachedFile>(&backing)) return file->unconfirmed;
  return std::get<Disk>(backing).unconfirmed;
}

// `.json.bak` already holds exactly what the file holds: a rotation would only overwrite the
// older backup with the same content, so a close leaves such an entity alone.
bool checkpointed_as_is(const CachedFile& file) {
  return file.current_bytes && !file.unconfirmed && file.current_bytes == file.checkpoint_bytes;
}

bool checkpointed_as_is(const Backing& backing) {
  if (const auto* file = std::get_if<CachedFile>(&backing)) return checkpointed_as_is(*file);
  const Disk& disk = std::get<Disk>(backing);
  return !disk.unconfirmed && checkpointed_as_is(disk.manifest_cache);
}

// The same for a file not in the cache, from its bytes and its backup's: no rows are built for
// what needs nothing. Anything unreadable or different is loaded as before.
bool saved_as_checkpointed(const std::string& path) {
  auto file = fs::stat(path);
  auto backup = fs::stat(path + ".bak");
  if (!file || !backup || !file->exists || !backup->exists || file->kind != fs::Kind::file ||
      backup->kind != fs::Kind::file || file->size != backup->size)
    return false;
  auto current = store_files::read_optional(path);
  auto checkpoint = store_files::read_optional(path + ".bak");
  return current && checkpoint && *current && *checkpoint && **current == **checkpoint;
}

}  // namespace

struct Store::FlushItem {
  std::string entity;
  RowList rows;
  Backing backing;
  std::uint64_t revision = 0;
  bool pending = false;
  std::set<std::string> touched;
  KnownShows known;
  Status written = ok();       // the write of a pending item
  Status checkpointed = ok();  // the backup checkpoint of a full flush
  bool from_disk = false;      // not cached: its backups rotate from its files' bytes
};

// Every entity that has a file (or the backups of one) joins the cache, so that a forced flush
// checkpoints all of them. `lenient` (a close): an entity that cannot be loaded holds nothing
// unsaved, so it is passed over instead of ending the flush; a single file is then not loaded at
// all but listed in `rotations`, and a show-scoped entity whose manifest its backup already
// holds is left alone.
Status Store::preload_all(Data& data, bool lenient, std::vector<std::string>* rotations) {
  auto each = [&](auto&& step) -> Status {
    Status st = step();
    return lenient ? ok() : st;
  };
  if (layout_ == Layout::partitioned) {
    for (const auto& [name, kind] : scopes_) {
      if (data.entries.contains(name)) continue;
      TRY(each([&]() -> Status {
        const std::string path = TRY(entity_path(name));
        bool saved = TRY(fs::exists(path)) || TRY(fs::exists(path + ".bak")) ||
                     TRY(fs::exists(path + ".bak.1"));
        if (!saved) return ok();
        if (rotations && kind == Scope::Global) {
          rotations->push_back(name);
          return ok();
        }
        if (lenient && saved_as_checkpointed(path)) return ok();
        TRY(load(data, name));
        return ok();
      }));
    }
    return ok();
  }
  return each([&]() -> Status {
    // A store folder that was never created holds nothing yet.
    fs::Stat root = TRY(fs::stat(root_));
    if (!root.exists) return ok();
    for (const std::string& name : TRY(fs::list_dir(root_))) {
      TRY(each([&]() -> Status {
        fs::Stat st = TRY(fs::lstat(detail::join(root_, name)));
        if (st.kind != fs::Kind::file) return ok();
        NameParts parts = split_name(name);
        if (parts.extension != "json" || !utf8::valid(parts.stem)) return ok();
        if (data.entries.contains(parts.stem)) return ok();
        if (rotations) {
          rotations->push_back(std::string(parts.stem));
          return ok();
        }
        TRY(load(data, parts.stem));
        return ok();
      }));
    }
    return ok();
  });
}

Status Store::checkpoint_item(std::string_view entity, Backing& backing) {
  if (auto* file = std::get_if<CachedFile>(&backing)) {
    const std::string path = TRY(entity_path(entity));
    auto file_lock = TRY(store_files::lock(path));
    TRY(store_files::checkpoint_cached(path, *file));
    // The checkpoint cadence runs on the writer's clock.
    if (file->current_bytes) file->checkpoint_time = monotonic();
    return ok();
  }
  return std::get<Disk>(backing).checkpoint();
}

// What a forced flush does for a clean entity, without its rows: the file's bytes must read as
// an array (else it is passed over, as a close passes over what it cannot load), and its backup
// counts as a checkpoint only when it does too.
Status Store::rotate_from_disk(std::string_view entity) {
  const std::string path = TRY(entity_path(entity));
  auto file_lock = TRY(store_files::lock(path));
  auto bytes = store_files::read_optional(path);
  if (!bytes || !*bytes) return ok();
  auto bak = store_files::read_optional(path + ".bak");
  const bool has_bak = bak && *bak;
  // Compared before anything is parsed: the common case at a close is a backup that holds it.
  if (has_bak && **bak == **bytes) return ok();
  if (!json_scan::split_array(**bytes)) return ok();
  CachedFile file;
  file.current_bytes = std::move(**bytes);
  if (has_bak && json_scan::split_array(**bak)) file.checkpoint_bytes = std::move(**bak);
  return store_files::checkpoint_cached(path, file);
}

Status Store::write_backing(std::string_view entity, const Rows& rows, Backing& backing,
                            const std::set<std::string>& touched,
                            const KnownShows& known) {
  auto* file = std::get_if<CachedFile>(&backing);
  if (!file) {
    Disk& disk = std::get<Disk>(backing);
    if (disk.unconfirmed) {
      // A failed manifest install left a manifest this Disk cannot vouch for, and changes that
      // were accepted wait to be written. Reading the entity again is what reopening the store
      // would do; the rows written are still the writer's own.
      Disk::LoadedRows again = TRY(Disk::load_rows(root_, entity, disk.scope));
      disk = std::move(again.disk);
    }
    return disk.commit_touched(rows, touched, known);
  }

  const std::string path = TRY(entity_path(entity));
  auto file_lock = TRY(store_files::lock(path));
  std::string bytes = serialise(rows);
  if (file->current_bytes && *file->current_bytes == bytes) return ok();
  // Backups rotate at most once a minute, so both always hold earlier complete contents.
  if (!file->checkpoint_time ||
      std::chrono::duration_cast<std::chrono::seconds>(monotonic() - *file->checkpoint_time) >=
          kCheckpointEvery) {
    TRY(store_files::checkpoint_cached(path, *file));
    if (file->current_bytes) file->checkpoint_time = monotonic();
  }
  if (Status installed = store_files::install(path, bytes); !installed) {
    // A failure after the rename (the folder flush) leaves the new bytes in place although the
    // caller hears of a failure. Forget what we cached unless the file still holds it, so the
    // next write compares against nothing and rewrites what memory holds.
    auto now = fs::read_if_exists(path);
    if (!now || *now != file->current_bytes) {
      file->current_bytes.reset();
      file->unconfirmed = true;
    }
    return installed;
  }
  file->current_bytes = std::move(bytes);
  file->unconfirmed = false;
  store_files::release_checkpoint(*file);
  return ok();
}

Result<Health> Store::flush(bool forced) { return flush_all(forced, false); }

struct Store::FlushBatch {
  std::vector<FlushItem> items;
  std::optional<std::string> preload_error;
  bool full = false;  // forced and every saved entity loaded: checkpoint them all
};

Result<Health> Store::flush_all(bool forced, bool closing) {
  FlushBatch batch;
  {
    auto guard = TRY(lock());
    TRY(wait(guard));
    Data& data = *guard;
    batch = collect_flush(data, forced, closing);
    if (batch.items.empty()) {
      if (batch.preload_error) {
        failure(data, *batch.preload_error);
        return fail(*batch.preload_error);
      }
      return health(data);
    }
    data.busy = true;
    data.forced_flush = forced;
  }
  write_back(batch);
  return settle_flush(batch, closing);
}

Store::FlushBatch Store::collect_flush(Data& data, bool forced, bool closing) {
  FlushBatch batch;
  if (forced) {
    // Nothing of these is unsaved, and no checkpoint could vouch for what their disk holds:
    // they leave the cache and are read again below, as a reopened store would read them.
    std::erase_if(data.entries, [](const auto& e) {
      return !e.second.pending && unconfirmed(e.second.backing);
    });
    // A file that cannot be loaded must not keep the pending changes of the others in memory:
    // those are written first, and the flush still fails with the load's message.
    std::vector<std::string> rotations;
    if (Status loaded = preload_all(data, closing, closing ? &rotations : nullptr); !loaded)
      batch.preload_error = std::move(loaded).error();
    batch.full = !batch.preload_error;
    for (std::string& name : rotations) {
      FlushItem item;
      item.entity = std::move(name);
      item.from_disk = true;
      batch.items.push_back(std::move(item));
    }
  }
  for (auto& [name, entry] : data.entries) {
    if (!entry.pending && !batch.full) continue;
    // A close rotates nothing that its backup already holds as it is.
    if (!entry.pending && closing && checkpointed_as_is(entry.backing)) continue;
    // Shared rows, not copies; only a pending entry's rows are written.
    FlushItem item{name, entry.pending ? entry.rows : RowList{}, {}, entry.revision, entry.pending,
                   entry.touched, data.known_shows};
    // Nothing else touches an entry's backing while `busy` is set (immediate writes, set_live
    // and repair wait for the flush), so a single file's state is lent rather than copied; a
    // Disk copy shares its parts and is cheap.
    if (std::holds_alternative<CachedFile>(entry.backing))
      item.backing = std::move(entry.backing);
    else
      item.backing = entry.backing;
    batch.items.push_back(std::move(item));
  }
  return batch;
}

void Store::write_back(FlushBatch& batch) {
  try {
    hook("flush.write_back");
    for (FlushItem& item : batch.items) {
      if (item.pending)
        item.written =
            write_backing(item.entity, item.rows, item.backing, item.touched, item.known);
      if (item.from_disk) {
        // A close's: what cannot be rotated holds nothing unsaved.
        (void)rotate_from_disk(item.entity);
      } else if (item.written && batch.full) {
        item.checkpointed = checkpoint_item(item.entity, item.backing);
      }
    }
  } catch (...) {
    abandon_flush(batch.items);
    throw;
  }
}

// An exception or a failed lock after the write-back would leave `busy` set and every waiter
// asleep: hand the lent state back, poison the lock (the results are lost), and wake them.
void Store::abandon_flush(std::vector<FlushItem>& items) {
  auto guard = data_.lock_anyway();
  for (FlushItem& item : items)
    if (auto it = guard->entries.find(item.entity); !item.from_disk && it != guard->entries.end())
      it->second.backing = std::move(item.backing);
  guard->busy = false;
  guard->forced_flush = false;
  data_.poison();
  writes_done_.notify_all();
}

Result<Health> Store::settle_flush(FlushBatch& batch, bool closing) {
  auto relocked = lock();
  if (!relocked) {
    abandon_flush(batch.items);
    return fail(std::move(relocked).error());
  }
  Data& data = **relocked;
  std::optional<std::string> last_error;
  for (FlushItem& item : batch.items) {
    // Still cached: nothing drops an entry while `busy` is set.
    auto it = data.entries.find(item.entity);
    if (item.from_disk || it == data.entries.end()) continue;
    Entry& entry = it->second;
    // As the write-back left it: a Disk marked unconfirmed stays marked.
    entry.backing = std::move(item.backing);
    if (!item.written) {
      entry.pending = true;
      last_error = item.written.error();
      continue;
    }
    if (item.pending && entry.revision == item.revision) {
      entry.pending = false;
      entry.touched.clear();
    }
    if (!item.checkpointed) {
      // Its changes are on disk; only the backups could not follow. A close does not fail for
      // that. An entity that holds nothing unsaved leaves the cache instead of becoming
      // pending: its next use reads the disk again.
      if (!closing) last_error = item.checkpointed.error();
      if (!entry.pending && entry.revision == item.revision) data.entries.erase(it);
    }
  }
  data.busy = false;
  data.forced_flush = false;
  writes_done_.notify_all();
  if (batch.preload_error) last_error = std::move(batch.preload_error);
  if (last_error) {
    failure(data, *last_error);
    return fail(*last_error);
  }
  success(data);
  return health(data);
}

}  // namespace corvanta::store_writer

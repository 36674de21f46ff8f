// The live show switch. Taking a show live writes everything pending and then a complete copy of
// the cache into a new folder beside the store: while the show runs, its fast-changing state
// waits for the flush, so this copy is the known-good library as the show started. Nothing of
// the store reads these folders back or removes them; one accumulates per show taken live.

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_rows.hpp"

namespace corvanta::store_writer {

Result<Health> Store::set_live(const std::string& show_id, bool live) {
  {
    auto guard = TRY(lock());
    // Set before anything can fail: a show that was about to go live keeps maintenance away.
    if (live) guard->show_used = true;
    if (live && guard->health.live_show == show_id) return health(*guard);
  }
  TRY(flush(true));

  auto guard = TRY(lock());
  TRY(wait(guard));
  Data& data = *guard;
  // From here the lock is held to the end: nothing changes while the copy is taken.
  for (auto& [name, entry] : data.entries) {
    if (!entry.pending) continue;
    if (Status written =
            write_backing(name, entry.rows, entry.backing, entry.touched, data.known_shows);
        !written) {
      failure(data, written.error());
      return fail(std::move(written).error());
    }
    entry.pending = false;
    entry.touched.clear();
  }
  if (live) {
    if (Status copied = write_live_checkpoint(data, show_id); !copied) {
      failure(data, copied.error());
      return fail(std::move(copied).error());
    }
  }
  data.health.live_show = live ? std::optional<std::string>(show_id) : std::nullopt;
  success(data);
  return health(data);
}

Status Store::write_live_checkpoint(const Data& data, const std::string& show_id) {
  struct Contribution {
    std::string_view entity;
    std::string_view bytes;
  };
  std::vector<Contribution> contributions;
  std::vector<std::string> serialised;  // owns the bytes of show-scoped entities
  serialised.reserve(data.entries.size());
  for (const auto& [name, entry] : data.entries) {
    if (const auto* file = std::get_if<CachedFile>(&entry.backing)) {
      // What the file holds; a file that does not exist contributes nothing.
      if (file->current_bytes) contributions.push_back({name, *file->current_bytes});
    } else {
      serialised.push_back(serialise(entry.rows));
      contributions.push_back({name, serialised.back()});
    }
  }

  std::string_view root = root_;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root == "/") return fail("Missing store parent");
  const std::string folder =
      detail::join(fs::parent_dir(root), "local-first-checkpoints");
  TRY(fs::make_dirs(folder));
  const std::string target = detail::join(folder, uuid::new_v4());
  TRY(fs::current().mkdir(target, fs::owner_only_dir));

  Json description = Json::object();
  description["entities"] = Json::array();
  for (const Contribution& c : contributions) {
    TRY(store_files::install(detail::join(target, std::string(c.entity) + ".json"), c.bytes));
    description["entities"].push_back(std::string(c.entity));
  }
  description["showId"] = show_id;
  description["version"] = 1;
  // Written last: a folder without it is a copy that was cut off.
  TRY(store_files::install(detail::join(target, "checkpoint.json"), json::compact(description)));
  return store_files::sync_dir(folder);
}

}  // namespace corvanta::store_writer

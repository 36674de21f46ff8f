// The store commands: health, flush, information, the open show, the live-show switch, repair and
// the layout profile. They check who calls and what was given, open the writer and call one or
// two of its operations.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "local_store/local_store.hpp"
#include "local_store/local_store_commands.hpp"
#include "local_store/store_measurements.hpp"
#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/store_repair.hpp"

namespace corvanta::local_store {

namespace {

using store_measurements::FileSize;
using store_measurements::Measured;
using store_measurements::Stopwatch;
using store_repair::RepairReport;
using store_writer::Health;

// Bytes that are not UTF-8 become U+FFFD, one for each, as every path shown to the web application.
using utf8::lossy_per_byte;

// Uses stat, which follows links, while scan uses lstat: a link to a folder counts here as that
// folder. A missing path and a failed stat both answer false.
bool is_kind(const std::string& path, fs::Kind kind) {
  auto st = fs::stat(path);
  return st && st->exists && st->kind == kind;
}

// One folder to list and the word its rows carry. The label is a view, so it must point at text
// that outlives the Area; the string literals used below do.
struct Area {
  std::string folder;
  std::string_view label;
};

// Every regular file of `folder` (its own type: a link is not followed); a folder that cannot be
// listed and an entry that cannot be examined are left out.
template <class Row>
void scan(const std::string& folder, Row&& row) {
  auto names = fs::list_dir(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    auto st = fs::lstat(paths::join(folder, name));
    if (!st || !st->exists || st->kind != fs::Kind::file) continue;
    row(name, st->size);
  }
}

Result<Json> reply(Result<Health> health) {
  if (!health) return fail(std::move(health).error());
  return store_writer::to_json(*health);
}

// The Health commands: the reply resolves with the Health or rejects with the message.
Result<Json> health_off_thread(const std::function<Result<Health>()>& work) {
  Result<Health> health = TRY(store_measurements::off_thread(work));
  return reply(std::move(health));
}

// Opens a show on the one writer in two locked steps, with set_live between them. Health is
// published on each way out once the writer exists, while a refused opening of the writer returns
// before that.
Result<Health> open_show(AppHandle& app, const std::string& show_id) {
  std::shared_ptr<Store> writer = TRY(store(app));
  auto result = [&]() -> Result<Health> {
    {
      auto guard = TRY(writer->lock());
      guard->show_used = true;
      // Opening the show that is already open skips set_live, so a live show stays live. While the
      // store is closing the shortcut is not taken, and the full path clears the flag.
      if (guard->open_show == show_id && !guard->closing) return store_writer::health(*guard);
      guard->closing = false;
    }
    // Unlocked meanwhile: two open-show calls may interleave; the last to record its show wins.
    Health health = TRY(writer->set_live(show_id, false));
    // The show is recorded once set_live has succeeded, so a failure there leaves the earlier
    // open_show in place.
    auto guard = TRY(writer->lock());
    guard->open_show = show_id;
    return health;
  }();
  // The guards inside the lambda are gone by now, so publishing runs without this function holding
  // the writer's lock.
  publish_health(app, *writer);
  return result;
}

// Health goes out even when the switch fails, and the caller still gets the writer's own result.
Result<Health> set_live(AppHandle& app, const std::string& show_id, bool live) {
  std::shared_ptr<Store> writer = TRY(store(app));
  auto result = writer->set_live(show_id, live);
  publish_health(app, *writer);
  return result;
}

// Notices are delivered after the repair has returned, whatever its outcome, so an error does not
// hold back changes it has already announced.
Result<RepairReport> repair_on(AppHandle& app, Store& writer, const std::string& entity, bool fresh) {
  auto report = store_writer::repair(writer, entity, fresh, change_notifier(app));
  deliver_notices(app);
  return report;
}

// The window and the name are checked before the claim, so a refused call touches no local data.
// From there on the trimmed name is used, not the text as given.
Result<RepairReport> repair(AppHandle& app, bool from_main, const std::string& entity, bool fresh) {
  if (!from_main) return fail("Open Repair Local Data in the main Producer window.");
  const std::string name = TRY(validate_entity(entity));
  TRY(claim_instance(app));
  if (uses_partitioned_layout(app)) {
    const std::string data = TRY(storage_recovery::data_dir(app));
    // Before the migration the flat library is still the source of truth: repair it there, on a
    // writer of its own, without activating (and so migrating) the partitioned layout.
    std::optional<RepairReport> unmigrated = TRY(with_unmigrated_source<RepairReport>(
        app, data, [&]() -> Result<RepairReport> {
          std::shared_ptr<Store> flat = Store::flat(paths::join(data, kFlatFolder));
          return repair_on(app, *flat, name, fresh);
        }));
    // An empty optional means that the guard did not run the step, because the partitioned store
    // is already in place. A refusal or a failed flat repair has left through TRY, so neither can
    // fall through to store() and activate the layout.
    if (unmigrated) return *unmigrated;
  }
  std::shared_ptr<Store> writer = TRY(store(app));
  return repair_on(app, *writer, name, fresh);
}

// Does not fail itself: the error travels inside the Measured value together with the time spent.
// The time covers the repair and the layout retry, and the byte count is filled in on success
// alone.
Measured<RepairReport> measured_repair(AppHandle& app, bool from_main, const std::string& entity, bool fresh) {
  const auto file = path(app, entity);
  const Stopwatch timer;
  Result<RepairReport> outcome = repair(app, from_main, entity, fresh);
  // A repair can remove the reason why an activation was refused. That refusal is remembered, so
  // it must be dropped here, or the next opening would repeat it.
  if (outcome && outcome->state == store_repair::RepairState::repaired) retry_storage_layout(app);
  Measured<RepairReport> out;
  out.elapsed_ms = timer.elapsed_ms();
  if (!outcome) {
    out.error = std::move(outcome).error();
    return out;
  }
  out.bytes = store_measurements::file_size(file);
  out.value = std::move(*outcome);
  return out;
}

// The time includes opening the writer when this is the first call. If any step fails, the
// half-filled information is dropped and the message alone is kept.
Measured<LocalStoreInfo> info(AppHandle& app) {
  const Stopwatch timer;
  auto outcome = [&]() -> Result<LocalStoreInfo> {
    std::shared_ptr<Store> writer = TRY(store(app));
    LocalStoreInfo out;
    out.path = lossy_per_byte(writer->root());
    // The count and the byte total below come from this one listing, so they agree with the files
    // shown even if the folder changes meanwhile.
    out.files = list_store_files(writer->root());
    out.entity_files = out.files.size();
    // Follows the choice made for this app, whereas list_store_files judges the layout by what it
    // finds on disk.
    out.layout_version = uses_partitioned_layout(app) ? 2 : 1;
    for (const FileSize& file : out.files) out.bytes += file.bytes;
    out.writer = TRY(writer->status());
    return out;
  }();
  Measured<LocalStoreInfo> out;
  out.elapsed_ms = timer.elapsed_ms();
  if (outcome) {
    out.value = std::move(*outcome);
  } else {
    out.error = std::move(outcome).error();
  }
  return out;
}

}  // namespace

// These names are the reply's member names, so renaming one changes what the web application
// receives. The writer goes through store_writer::to_json and so has the same form as the reply of
// the Health commands.
constexpr auto json_fields(std::type_identity<LocalStoreInfo>) {
  return json::fields<LocalStoreInfo>(
      "LocalStoreInfo", {}, json::field("ok", &LocalStoreInfo::ok), json::field("path", &LocalStoreInfo::path),
      json::field("entityFiles", &LocalStoreInfo::entity_files),
      json::field("layoutVersion", &LocalStoreInfo::layout_version), json::field("bytes", &LocalStoreInfo::bytes),
      json::field("files", &LocalStoreInfo::files),
      json::field("writer", &LocalStoreInfo::writer).write_with(store_writer::to_json));
}

Json to_json(const LocalStoreInfo& info) { return json::record_value(info); }

// Answers what can be listed and reports no error: an unreadable root gives an empty list.
std::vector<FileSize> list_store_files(const std::string& root) {
  std::vector<FileSize> rows;
  // The marker file alone is not enough. Without a shows or index folder beside it, the root is
  // listed as a flat one.
  const bool partitioned = is_kind(paths::join(root, "layout.json"), fs::Kind::file) &&
                           (is_kind(paths::join(root, "shows"), fs::Kind::dir) ||
                            is_kind(paths::join(root, "index"), fs::Kind::dir));
  if (!partitioned) {
    // A flat root is listed one level deep, since scan skips folders.
    scan(root, [&](const std::string& name, std::uint64_t size) { rows.push_back({lossy_per_byte(name), size}); });
  } else {
    std::vector<Area> areas{{paths::join(root, "global"), "global"}, {paths::join(root, "index"), "index"}};
    const std::string shows = paths::join(root, "shows");
    if (auto names = fs::list_dir(shows))
      for (const std::string& name : *names)
        if (is_kind(paths::join(shows, name), fs::Kind::dir)) areas.push_back({paths::join(shows, name), "show"});
    for (const Area& area : areas) {
      scan(area.folder, [&](const std::string& name, std::uint64_t size) {
        // Cuts at the first dot, so "Team.json" gives "Team". Without a dot, find answers npos and
        // substr keeps the whole name.
        const std::string stem = name.substr(0, name.find('.'));
        // The number runs on through all areas and tells apart files of the same name, as the
        // show's folder is not shown: with three rows already there, a show's Team.json becomes
        // "Team (show file 4)". It is given before the sort, so it does not follow the final
        // order.
        rows.push_back({fmt::format("{} ({} file {})", lossy_per_byte(stem), area.label, rows.size() + 1), size});
      });
    }
  }
  // Largest first; files of equal size go by name.
  std::stable_sort(rows.begin(), rows.end(), [](const FileSize& a, const FileSize& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  return rows;
}

void register_store_commands(command::Catalogue& catalogue) {
  using command::Call;
  using command::Kind;
  // The async store commands are store work from their first step: each runs on the blocking pool.
  catalogue.add_blocking("native_local_store_health", [](Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    return health_off_thread([&app]() -> Result<Health> {
      std::shared_ptr<Store> writer = TRY(store(app));
      return writer->status();
    });
  });
  catalogue.add_blocking("native_local_store_flush", [](Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    return health_off_thread([&app]() -> Result<Health> {
      std::shared_ptr<Store> writer = TRY(store(app));
      auto flushed = writer->flush(false);
      publish_health(app, *writer);
      return flushed;
    });
  });
  catalogue.add_blocking("native_local_store_info", [](Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    // A failed opening still resolves here, with the message inside the measured value, whereas
    // the health command rejects.
    Measured<LocalStoreInfo> measured = TRY(store_measurements::off_thread([&app] { return info(app); }));
    return store_measurements::to_json(measured);
  });
  catalogue.add_blocking("native_local_store_open_show", [](Call& call) -> Result<Json> {
    std::string show_id = TRY(call.arg<std::string>("showId"));
    if (call.window() != "main") return fail("Only Producer can open the local saving mode.");
    AppHandle& app = call.app();
    // show_id is captured by reference, which holds because this frame stays until the work has
    // given its result.
    return health_off_thread([&app, &show_id] { return open_show(app, show_id); });
  });
  catalogue.add_blocking("native_local_store_set_live", [](Call& call) -> Result<Json> {
    std::string show_id = TRY(call.arg<std::string>("showId"));
    const bool live = TRY(call.arg<bool>("live"));
    if (call.window() != "main") return fail("Only Producer can change the local saving mode.");
    // Trimmed for the check, so an id made of spaces is refused like an empty one.
    if (trim(show_id).empty()) return fail("Open a show before changing saving mode.");
    AppHandle& app = call.app();
    return health_off_thread([&app, &show_id, live] { return set_live(app, show_id, live); });
  });
  catalogue.add_blocking("native_local_store_repair", [](Call& call) -> Result<Json> {
    std::string entity = TRY(call.arg<std::string>("entity"));
    const bool fresh = TRY(call.arg<bool>("fresh"));
    // The window is not refused here but inside the measured work, so this refusal arrives as a
    // measured error and not as a rejection.
    const bool from_main = call.window() == "main";
    AppHandle& app = call.app();
    Measured<RepairReport> measured = TRY(store_measurements::off_thread(
        [&app, from_main, &entity, fresh] { return measured_repair(app, from_main, entity, fresh); }));
    return store_measurements::to_json(measured);
  });
  catalogue.add("native_replica_profile", Kind::Sync,
                [](Call& call) -> Result<Json> { return Json(uses_partitioned_layout(call.app())); });
}

void register_commands(command::Catalogue& catalogue) {
  register_entity_commands(catalogue);
  register_store_commands(catalogue);
}

}  // namespace corvanta::local_store

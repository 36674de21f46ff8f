/*
 * Proves that this computer's folders, saved entities and media can be used, and publishes the
 * course of that work in one lock-guarded StartupProgress. begin resets the record under its lock
 * and then starts a thread in prepare, which looks up the two root folders, hands them to
 * run_steps and writes the closing phase from its result. The entity passes return how many
 * entities they counted, and that number goes into the media pass so that its total covers both.
 * status copies the record while the thread works, and the media hooks read the same record to
 * judge a single file. can_fast_launch stands apart and judges the disk by itself.
 */
#include "app/startup_check.hpp"

#include <fcntl.h>

#include <system_error>

#include <fmt/format.h>

#include "app/startup_media_check.hpp"
#include "archive/store_archive_transaction.hpp"
#include "local_store/local_store.hpp"
#include "local_store/store_measurements.hpp"
#include "media/media_folder.hpp"
#include "media/media_namespace.hpp"
#include "media/media_resolve.hpp"
#include "platform/async.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "storage/active_tables.hpp"
#include "recovery/legacy_exit.hpp"
#include "storage/storage_identity.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/store_files.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta {

// Cuts at the last separator, so a path that holds one itself is still dropped whole: "/a: b/c:
// Permission denied" gives "Permission denied". A text without the separator comes back unchanged.
// Callers put the cause into a sentence that has already named the folder.
std::string system_error_text(std::string_view error) {
  // The seam's texts are "<path>: <strerror>"; system texts themselves hold no ": ".
  const auto at = error.rfind(": ");
  return std::string(at == std::string_view::npos ? error : error.substr(at + 2));
}

constexpr auto json_fields(std::type_identity<StartupMediaWarning>) {
  using W = StartupMediaWarning;
  return json::fields<W>("StartupMediaWarning", {}, json::field("path", &W::path), json::field("name", &W::name),
                         json::field("message", &W::message));
}

// The keys are dumped in the order given here. An unset error or repair_entity is written as null
// rather than left out.
constexpr auto json_fields(std::type_identity<StartupProgress>) {
  using P = StartupProgress;
  return json::fields<P>("StartupProgress", {}, json::field("phase", &P::phase), json::field("detail", &P::detail),
                         json::field("checked", &P::checked), json::field("total", &P::total),
                         json::field("bytes", &P::bytes), json::field("error", &P::error),
                         json::field("warnings", &P::warnings), json::field("repairEntity", &P::repair_entity));
}

Json to_json(const StartupMediaWarning& warning) { return json::record_value(warning); }

Json to_json(const StartupProgress& progress) { return json::record_value(progress); }

}  // namespace corvanta

namespace corvanta::startup {

namespace {

using store_split_scopes::Scope;

// Owner-only, as every folder and file of the user's data that this program creates.
constexpr fs::Mode kFolderMode = fs::owner_only_dir;
constexpr fs::Mode kProbeMode = fs::owner_only;
// The one entity that the flat pass does not let be absent, and the one whose content
// can_fast_launch looks at.
constexpr std::string_view kGameSession = "GameSession";

// Leaves the file behind on success and on failure alike; check_write_access unlinks it. O_EXCL
// makes the open fail on a name that is already taken, so the probe cannot overwrite an existing
// file.
Status write_probe(const std::string& path) {
  auto file = TRY(fs::current().open(path, O_WRONLY | O_CREAT | O_EXCL, kProbeMode));
  failpoint::hit("startup.probe_created");
  TRY(fs::current().write_all(file, kProbeContent));
  // A write can be accepted into memory and fail only on its way to the disk. The flush brings
  // such an error out here, while it can still be tied to this folder.
  TRY(fs::current().fsync(file));
  return file.close();
}

void set_detail(Guarded<StartupProgress>& progress, std::string detail) {
  update_progress(progress, [&](StartupProgress& p) { p.detail = std::move(detail); });
}

// Notes which entity failed beside the message, but leaves the phase alone: prepare sets "error"
// once the failure has come up through the callers. The unexpected type converts to the Result of
// either pass.
std::unexpected<std::string> fail_entity(Guarded<StartupProgress>& progress, const std::string& entity,
                                         std::string message) {
  update_progress(progress, [&](StartupProgress& p) { p.repair_entity = entity; });
  return fail(std::move(message));
}

// Every entity file of the flat folder read and parsed; answers how many were counted. In the flat
// layout a file that is not there is skipped (GameSession excepted: a lost show file must be
// noticed); a file whose metadata cannot be read for another reason still goes to the reader,
// whose refusal names it.
Result<std::uint64_t> entity_file_pass(Guarded<StartupProgress>& progress, const std::string& flat_dir,
                                       bool flat_layout, const std::stop_token& stop) {
  const auto scopes = store_split_scopes::scopes();
  // The total covers skipped entities too. With 30 scopes and 4 absent flat files this pass ends
  // at 26 of 30; the media pass later sets the total anew from the number really counted.
  update_progress(progress, [&](StartupProgress& p) { p.total = scopes.size(); });
  std::uint64_t counted = 0;
  for (const auto& [entity, scope] : scopes) {
    // A stop is no failure: the count so far is returned as a success, and run_steps asks the
    // token again before going on.
    if (stop.stop_requested()) return counted;
    const std::string path = paths::join(flat_dir, entity + ".json");
    auto st = fs::stat(path);
    if (flat_layout && entity != kGameSession && st && !st->exists) continue;
    set_detail(progress, "Checking saved data: " + entity);
    auto rows = store_files::read(path);
    // The rows themselves are dropped; only whether they could be read matters here.
    if (!rows) return fail_entity(progress, entity, rows.error());
    // When the metadata could not be read but the reader succeeded, the entity counts as checked
    // with 0 bytes.
    const std::uint64_t size = st && st->exists ? st->size : 0;
    ++counted;
    update_progress(progress, [&](StartupProgress& p) {
      p.checked += 1;
      p.bytes += size;
    });
  }
  return counted;
}

// Prepares (on first use, migrates) and verifies the partitioned store; answers how many entities
// were counted.
Result<std::uint64_t> partitioned_pass(AppHandle& app, Guarded<StartupProgress>& progress, std::uint64_t before,
                                       const std::stop_token& stop) {
  set_detail(progress, "Verifying and preparing show-scoped local storage");
  // Has to come before the loop, because the root it answers is the folder in which each entity is
  // validated.
  const std::string root = TRY(local_store::active_storage_root(app));
  const auto scopes = store_split_scopes::scopes();
  // The checked count is not reset between the passes, so the total starts from what the flat pass
  // counted. With 30 counted before and 30 scopes it becomes 60.
  update_progress(progress, [&](StartupProgress& p) { p.total = before + scopes.size(); });
  std::uint64_t counted = 0;
  for (const auto& [entity, scope] : scopes) {
    if (stop.stop_requested()) return counted;
    if (auto valid = store_split_stage::validate_active_entity(root, entity, scope); !valid)
      return fail_entity(progress, entity, valid.error());
    ++counted;
    update_progress(progress, [&](StartupProgress& p) { p.checked += 1; });
  }
  // The loop looked at the entities one by one; this looks at them as a set. A failure here
  // belongs to no single entity, so repair_entity stays unset.
  TRY(store_split_stage::validate_active_entities(root, scopes));
  return counted;
}

// Stops at the first folder that cannot be made. Those made before it stay, and a retry goes
// through the whole list again.
Status create_category_folders(const std::string& media_folder) {
  for (std::string_view name : kCategoryFolders) TRY(fs::make_dirs(paths::join(media_folder, name), kFolderMode));
  return ok();
}

// The steps after the two folder lookups; a stop request makes the rest a no-op.
Status run_steps(AppHandle& app, Guarded<StartupProgress>& progress, const std::string& app_data,
                 const std::string& media_folder, const std::stop_token& stop, bool& stopped) {
  // The assignment is intended: each question to the token also leaves its answer in the caller's
  // flag, which prepare reads.
  auto halted = [&] { return stopped = stop.stop_requested(); };
  set_detail(progress, "Checking folder access and creating the media folders");
  TRY(check_write_access(app_data));
  if (halted()) return ok();

  const std::string data_dir = TRY(storage_recovery::data_dir(app));
  const std::string flat_dir = paths::join(data_dir, local_store::kFlatFolder);
  // Done for both layouts. The probe creates the folder when it is absent, so the entity pass
  // finds a folder even on a first start.
  TRY(check_write_access(flat_dir));
  if (halted()) return ok();

  std::uint64_t counted = 0;
  // Asked once and kept, so that both branches below follow the same answer although the
  // partitioned pass may migrate the store.
  const bool partitioned = local_store::uses_partitioned_layout(app);
  if (!partitioned) {
    counted = TRY(entity_file_pass(progress, flat_dir, true, stop));
  } else {
    // The flat files are read before the partitioned pass works on the store. An empty answer
    // means that the inner pass did not run, which counts as 0 entities.
    auto ran = TRY(local_store::with_unmigrated_source<std::uint64_t>(
        app, data_dir, [&]() -> Result<std::uint64_t> { return entity_file_pass(progress, flat_dir, false, stop); }));
    counted = ran.value_or(0);
  }
  // A stopped pass returns a partial count as a success, so the token has to be asked before the
  // count is used.
  if (halted()) return ok();
  if (partitioned) {
    counted += TRY(partitioned_pass(app, progress, counted, stop));
    if (halted()) return ok();
  }

  // Goes before the category folders because it creates the media folder itself, with an error
  // sentence that names it.
  TRY(check_write_access(media_folder));
  TRY(create_category_folders(media_folder));
  if (halted()) return ok();
  TRY(media::native_media_initialize(app, media::MediaInitRequest{}));
  if (halted()) return ok();

  const std::string cache_file = paths::join(app_data, startup_media::kCacheFileName);
  // The pass answers ok both when it finished and when it was stopped; only the flag tells the two
  // apart.
  TRY(startup_media::run_pass(media_folder, cache_file, progress, counted, stop, &stopped));
  return ok();
}

// Takes the lock by reference, so it stays with the caller and is still held while the record is
// copied.
StartupProgress copy_of(Guarded<StartupProgress>::Lock& lock) { return *lock; }

}  // namespace

// Success rests on a file really made, written and flushed here, not on permission bits. The two
// error sentences tell a folder that cannot be made from one that is there but refuses files.
Status check_write_access(const std::string& folder) {
  if (auto made = fs::make_dirs(folder, kFolderMode); !made)
    return fail(fmt::format("Cannot create {}: {}", folder, system_error_text(made.error())));
  (void)fs::sweep_staged(folder, kProbeStem);
  const std::string probe = paths::join(folder, fs::staged_name(kProbeStem));
  // The result is kept and judged only after the unlink, so a probe that failed half-way is
  // removed as well.
  Status written = write_probe(probe);
  (void)fs::unlink(probe);
  if (!written)
    return fail(fmt::format("Corvanta cannot save in {}: {}. Allow folder access and retry.", folder,
                            system_error_text(written.error())));
  return ok();
}

void prepare(AppHandle& app, SharedProgress shared, std::stop_token stop) {
  Guarded<StartupProgress>& progress = *shared;
  bool stopped = false;
  // The lambda gives TRY something to return from. A failed folder lookup lands in outcome like
  // any failed step, so one place below writes "error" for all of them.
  Status outcome = [&]() -> Status {
    const std::string app_data = TRY(app.app_data_dir());
    const std::string media_folder = TRY(media::managed_media_root(app));
    return run_steps(app, progress, app_data, media_folder, stop, stopped);
  }();
  // Stopped for the exit: the process is going, and the record says what was reached.
  if (stopped || stop.stop_requested()) return;
  // Phase and text change in one update, so a reader does not meet "ready" with the detail of an
  // earlier step. On an error the detail is left alone and still tells which step was under way.
  update_progress(progress, [&](StartupProgress& p) {
    if (!outcome) {
      p.phase = "error";
      p.error = outcome.error();
      return;
    }
    // Warnings do not hold back "ready"; they change only the text and the hooks' verdict on the
    // files concerned.
    p.phase = "ready";
    p.detail = p.warnings.empty()
                   ? std::string("Local folders and files are ready")
                   : fmt::format("Local files checked; {} media files need attention", p.warnings.size());
  });
}

Result<StartupProgress> begin(AppHandle& app, bool retry) {
  StartupState& state = app.state<StartupState>();
  StartupProgress reply;
  {
    auto lock = TRY(state.progress->lock(kStartupUnavailable));
    // A running check is not doubled, even with retry. "idle" and "error" start one, while "ready"
    // does so only with retry; begin(app, false) after a finished check just answers with the
    // record.
    const bool starts = lock->phase != "preparing" && (lock->phase != "ready" || retry);
    if (!starts) return copy_of(lock);
    if (retry) local_store::retry_storage_layout(app);
    *lock = StartupProgress{};
    // Set while the lock is still held and before the thread exists: a second begin that arrives
    // in between finds "preparing" and starts nothing.
    lock->phase = "preparing";
    lock->detail = "Checking local files";
    // Copied before the thread can change anything, so the caller gets the starting record.
    reply = copy_of(lock);
  }
  try {
    // Started after the lock is released, since the thread needs that lock for its first update.
    // The app is captured by reference and has to outlive the thread.
    state.start([&app, shared = state.progress](std::stop_token stop) { prepare(app, shared, stop); });
  } catch (const std::system_error& e) {
    async::panic("native_startup_begin", fmt::format("cannot start the start-up check thread: {}", e.what()));
  }
  return reply;
}

Result<StartupProgress> status(AppHandle& app) {
  auto lock = TRY(app.state<StartupState>().progress->lock(kStartupUnavailable));
  return copy_of(lock);
}

// Answers an error only when a root folder cannot be looked up. Any later test that cannot be
// carried out counts as false, which sends the caller to the full check.
Result<bool> can_fast_launch(AppHandle& app) {
  const std::string media_folder = TRY(media::managed_media_root(app));
  const std::string data_dir = TRY(storage_recovery::data_dir(app));
  auto is_dir = [](const std::string& path) {
    auto st = fs::stat(path);
    return st && st->kind == fs::Kind::dir;
  };
  if (!is_dir(media_folder)) return false;

  if (!local_store::uses_partitioned_layout(app)) {
    const std::string flat_dir = paths::join(data_dir, local_store::kFlatFolder);
    // Without a flat folder this layout has no saved data to read, so nothing speaks against a
    // fast launch.
    if (!is_dir(flat_dir)) return true;
    return store_files::read(paths::join(flat_dir, "GameSession.json")).has_value();
  }

  if (!legacy_exit::require_idle(data_dir)) return false;
  if (!archive_transaction::require_idle(data_dir)) return false;
  const std::string v2 = paths::join(data_dir, local_store::kPartitionedFolder);
  auto id = store_split_stage::installation_id(v2 + ".installed");
  // A failed lookup and an absent id are different results, but either one rules out the fast
  // launch. The tests of the installed directory and of layout.json follow the same pattern.
  if (!id || !*id) return false;
  auto installed = store_split_stage::installed_directory(v2);
  if (!installed || !*installed) return false;
  // Only a failed look refuses here; the inner value is not asked for.
  if (!store_split_stage::installed_directory(paths::join(v2, "replica-v1"))) return false;
  auto layout = store_split_stage::optional_metadata(paths::join(v2, "layout.json"));
  if (!layout || !*layout || (*layout)->kind != fs::Kind::file) return false;
  if (!is_dir(paths::join(v2, "index")) || !is_dir(paths::join(v2, "global"))) return false;
  // One entity stands for the store here, whereas the full check validates each of them.
  return store_split_stage::validate_active_entity(v2, kGameSession, Scope::Global).has_value();
}

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_startup_begin", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    const auto retry = TRY(call.opt<bool>("retry"));
    return to_json(TRY(begin(call.app(), retry.value_or(false))));
  });
  catalogue.add("native_startup_status", command::Kind::Sync,
                [](command::Call& call) -> Result<Json> { return to_json(TRY(status(call.app()))); });
  catalogue.add("native_startup_can_fast_launch", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    // Two results are nested: the outer one tells whether the work could be run off the thread,
    // the inner one is can_fast_launch's own. Each needs its TRY.
    auto answer = TRY(store_measurements::off_thread([&app] { return can_fast_launch(app); }));
    return Json(TRY(std::move(answer)));
  });
}

void install_media_hooks() {
  media::StartupHooks hooks;
  hooks.verdict = [](AppHandle& app, const std::string& path) {
    // Without a StartupState the file is judged as if the check had not finished.
    if (!app.has_state<StartupState>()) return media::StartupVerdict::running;
    auto lock = app.state<StartupState>().progress->lock(kStartupUnavailable);
    if (!lock) return media::StartupVerdict::lock_failed;
    // Warnings are asked before the phase, so a warned file is refused both during the check and
    // after "ready".
    for (const auto& w : (*lock)->warnings)
      if (startup_media::same_path(w.path, path)) return media::StartupVerdict::warned;
    // "idle", "preparing" and "error" all count as running here; only "ready" vouches for a file
    // without a warning.
    return (*lock)->phase == "ready" ? media::StartupVerdict::ready : media::StartupVerdict::running;
  };
  hooks.media_repaired = [](AppHandle& app, const std::string& path) {
    if (app.has_state<StartupState>()) startup_media::media_repaired(*app.state<StartupState>().progress, path);
  };
  media::install_startup_hooks(std::move(hooks));
}

}  // namespace corvanta::startup

// Guarded ways into the store: entity names and files, the writer for show maintenance, work on
#include "platform/json.hpp"
// the unmigrated flat library, and the retry of a failed activation.

#include <cstdint>

#include "archive/store_archive_transaction.hpp"
#include "local_store/local_store.hpp"
#include "local_store/local_store_service.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/storage_recovery.hpp"
#include "recovery/store_split_stage.hpp"
#include "platform/utf8.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::local_store {

namespace {

constexpr std::size_t kMaxEntityName = 96;

bool name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A missing member counts as running: only an explicit false lets maintenance go ahead.
bool lan_running(AppHandle& app) {
  auto status = app.state<LocalStoreState>().lan_status();
  if (!status) return false;
  const Json value = status();
  if (!value.is_object()) return true;
  const Json* running = json::member(value, "running");
  return !running || !(running->is_boolean() && !running->get<bool>());
}

}  // namespace

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }


Result<std::string> validate_entity(std::string_view entity) {
  const std::string_view name = utf8::trim_white_space(entity);
  if (name.empty() || name.size() > kMaxEntityName) return fail(std::string(kInvalidEntityName));
  for (char c : name)
    if (!name_character(c)) return fail(std::string(kInvalidEntityName));
  return std::string(name);
}

std::optional<std::string> path(AppHandle& app, std::string_view entity) {
  auto name = validate_entity(entity);
  if (!name) return std::nullopt;
  auto data = storage_recovery::data_dir(app);
  if (!data) return std::nullopt;
  const std::string file = *name + ".json";
  if (!uses_partitioned_layout(app)) return paths::join(paths::join(*data, kFlatFolder), file);
  // Asked on every entity command: the table is fixed, so it is built once.
  static const store_split_scopes::ScopeTable scopes = store_split_scopes::scopes();
  auto it = scopes.find(*name);
  if (it == scopes.end() || it->second != store_split_scopes::Scope::Global) return std::nullopt;
  return paths::join(paths::join(paths::join(*data, kPartitionedFolder), "global"), file);
}

Result<std::shared_ptr<Store>> maintenance_store(AppHandle& app) {
  constexpr std::string_view kOtherWindows = "Close all other Release Q windows before managing shows.";
  if (!uses_partitioned_layout(app)) return fail(std::string(kOtherWindows));
  for (const std::string& label : app.shell().windows())
    if (label != "main") return fail(std::string(kOtherWindows));
  if (lan_running(app)) return fail("Stop Local Wi-Fi before managing shows.");
  return store(app);
}

Result<bool> with_unmigrated_source(AppHandle& app, const std::string& data_dir,
                                    const std::function<Status()>& step) {
  TRY(claim_instance(app));
  // Held until the step is done, so that no activation (which would migrate this very library)
  // can start meanwhile.
  auto layout = TRY(service(app).layout.lock());
  TRY(legacy_exit::require_idle(data_dir));
  const bool installed =
      TRY(store_split_stage::installed_directory(paths::join(data_dir, kPartitionedFolder)));
  if (installed) return false;
  TRY(archive_transaction::require_idle(data_dir));
  if (*layout && (*layout)->has_value())
    return fail("Active storage disappeared. Keep the original library intact for recovery.");
  auto metadata = TRY(store_split_stage::optional_metadata(paths::join(data_dir, kFlatFolder)));
  if (!metadata || metadata->kind != fs::Kind::dir) return fail("Missing or redirected legacy library.");
  TRY(step());
  return true;
}

void retry_storage_layout(AppHandle& app) {
  auto layout = service(app).layout.try_lock();
  if (!layout) return;
  if (**layout && !(**layout)->has_value()) (**layout).reset();
}

}  // namespace corvanta::local_store

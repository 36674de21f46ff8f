#include "app/setup.hpp"

#include <array>
#include <optional>

#include "app/panic_log.hpp"
#include "journal/sample_contexts.hpp"
#include "local_store/local_store.hpp"
#include "media/media_namespace.hpp"
#include "native/capture_engine.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "recovery/storage_recovery.hpp"

namespace corvanta::app {

namespace {

namespace ns = media_namespace;

// A marker counts only when the lookup found it: the entry page it answers for anything else is
// not a marker.
std::optional<std::string> marker(const AssetLookup& assets, std::string_view path) {
  shell::Asset asset = assets(path);
  if (asset.mime == "text/html" || asset.mime.starts_with("text/html;")) return std::nullopt;
  return std::move(asset.bytes);
}

// How messages name a test copy.
std::string copy_name(const ns::BuildProfile& row) { return row.label + " TEST"; }

// A missing field, or one that is not a string, reads as empty.
std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const Json* found = nullptr;
  for (const auto& [k, v] : object.items())
    if (k == key) found = &v;
  return found && found->is_string() ? found->get<std::string>() : "";
}

Json field_or_null(const Json& object, std::string_view key) {
  for (const auto& [k, v] : object.items())
    if (k == key) return v;
  return nullptr;
}

Status check_sample_marker(const AppIdentity& id, const ns::BuildProfile& row, const std::string& bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail("D1 Sample marker unreadable");
  const Json& m = *parsed;
  const auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    if (!m.is_object()) return std::nullopt;
    Json v = field_or_null(m, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  const auto identifier = string_member("identifier");
  const auto product = string_member("productName");
  if (!identifier || *identifier != id.identifier || product != id.product_name)
    return fail("D1 embedded marker does not match this installed application.");

  for (const auto& [copy, check] : d1_sample_journal::bound_copies()) {
    if (id.identifier != copy) continue;
    const Json context{{"origin", field_or_null(m, "origin")},
                       {"sourceSha", field_or_null(m, "sourceSha")},
                       {"copyId", field_or_null(m, "copyId")}};
    if (!check(context)) return fail("D1 embedded marker does not match the " + copy_name(row) + " copy.");
  }
  return ns::validate_d1_marker(row, text_field(m, "profile"), text_field(m, "identifier"),
                                text_field(m, "productName"), text_field(m, "appId"), text_field(m, "origin"),
                                text_field(m, "sourceSha"));
}

Status check_rehearsal_marker(const ns::BuildProfile& row, const std::optional<std::string>& bytes) {
  if (!bytes) return fail(copy_name(row) + " frontend identity is missing. Rebuild the matched TEST frontend.");
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail(copy_name(row) + " frontend identity is unreadable.");
  const Json& m = *parsed;
  return ns::validate_marker(row, text_field(m, "profile"), text_field(m, "appId"), text_field(m, "origin"),
                             text_field(m, "identifier"), text_field(m, "productName"), text_field(m, "build"),
                             text_field(m, "version"));
}

// The producer window, with the recovery configuration the process started with.
Status create_windows(AppHandle& app, const std::vector<shell::WindowConfig>& windows) {
  const bool pending = storage_recovery::pending(app);
  for (const auto& def : windows) {
    if (pending) {
      // Until the pending recovery is finished, only the recovery page may show.
      if (def.label != "main") continue;
      shell::WindowConfig page = def;
      page.url = "storage-recovery.html";
      TRY(app.shell().create_window(shell::WindowBuilder::from(std::move(page))));
      continue;
    }
    TRY(app.shell().create_window(TRY(storage_recovery::configure(app, shell::WindowBuilder::from(def)))));
  }
  return ok();
}

// Last step: from here on, every panic leaves a record. A data folder that cannot be found or
// created costs the log, never the start.
void install_panic_log(AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  const std::string logs = paths::join(*dir, "logs");
  (void)fs::make_dirs(logs);
  panic_log::install(paths::join(logs, "native-panic.log"));
}

}  // namespace

Status setup_app(AppHandle& app, const std::vector<shell::WindowConfig>& windows, const AssetLookup& assets) {
  const AppIdentity& id = app.identity();
  // Capture requests run on the main thread, which this runs on; other threads hand theirs over.
  native::attach_capture_main_queue([&app](std::function<void()> task) { app.shell().post(std::move(task)); });
  // 1. The media folder of this identity; the row also says which marker the web app carries.
  TRY(ns::library_name(id.identifier, id.product_name));
  const ns::BuildProfile* row = ns::profile_for(id.identifier, id.product_name);
  if (!row) return fail(std::string(ns::kIdentityMismatch));

  // 2-3. The sample-journal marker.
  const auto sample = marker(assets, ns::kSampleMarkerPath);
  const bool sample_build = row->marker == ns::MarkerKind::sample;
  TRY(ns::require_marker(sample_build, sample.has_value()));
  if (sample_build) TRY(check_sample_marker(id, *row, *sample));

  // 4-5. The rehearsal marker.
  const auto rehearsal = marker(assets, ns::kRehearsalMarkerPath);
  const bool rehearsal_build = row->marker == ns::MarkerKind::rehearsal;
  TRY(ns::require_marker(rehearsal_build, rehearsal.has_value()));
  if (rehearsal_build) TRY(check_rehearsal_marker(*row, rehearsal));

  // 6. One process owns the local data.
  TRY(local_store::claim_instance(app));

  // 7. The producer window.
  TRY(create_windows(app, windows));

  // 8. The panic log.
  install_panic_log(app);
  return ok();
}

}  // namespace corvanta::app

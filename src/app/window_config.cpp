#include "app/window_config.hpp"

#include "lan/local_wifi.hpp"
#include "local_store/local_store.hpp"

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "recovery/storage_recovery.hpp"

namespace corvanta::app {

std::string recovery_mode_script(std::string_view phase) {
  return "window.__KVX_STORAGE_RECOVERY_MODE__=" + json::compact(Json(std::string(phase))) + ";";
}

Result<shell::WindowBuilder> configure_window(AppHandle& app, shell::WindowBuilder builder) {
  const auto selection = storage_recovery::initial(app);
  if (!selection) return builder;
  if (selection->phase != "split" && selection->phase != "flat")
    return fail("Finish recovery before opening other windows.");
  builder.init_scripts.push_back(recovery_mode_script(selection->phase));
  auto browser = uuid::parse(selection->browser);
  if (!browser) return fail("Invalid browser profile.");
  // WebKitGTK keeps an isolated website data store on every version this program supports, so
  // there is no system version to check before using one.
  builder.data_store = browser->str();
  return builder;
}

const windows::Services& window_services() {
  static const windows::Services services{
      .configure = [](AppHandle& app, shell::WindowBuilder builder) { return configure_window(app, std::move(builder)); },
      .close_store = [](AppHandle& app) { return local_store::close(app); },
      .stop_local_wifi = [](AppHandle& app) { local_wifi::shutdown_with_producer(app); },
      .karaoke = {},
  };
  return services;
}

}  // namespace corvanta::app

#include "app/window_config.hpp"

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

}  // namespace corvanta::app

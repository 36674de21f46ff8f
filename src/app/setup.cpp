#include "app/setup.hpp"

#include "app/panic_log.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace corvanta::app {

namespace {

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

Status setup_app(AppHandle& app, const std::vector<shell::WindowConfig>& windows) {
  for (const auto& def : windows) TRY(app.shell().create_window(shell::WindowBuilder::from(def)));
  install_panic_log(app);
  return ok();
}

}  // namespace corvanta::app

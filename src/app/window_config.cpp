/*
 * Gathers the calls that the window code makes into storage recovery, the local store, Local Wi-Fi
 * and karaoke in one table of functions.
 */
#include "app/window_config.hpp"

#include "lan/local_wifi.hpp"
#include "local_store/local_store.hpp"
#include "recovery/storage_recovery.hpp"

namespace corvanta::app {

const windows::Services& window_services() {
  // Built on the first call; C++ guarantees that callers arriving together still initialise it
  // only once.
  static const windows::Services services{
      .configure = [](AppHandle& app, shell::WindowBuilder builder) {
        return storage_recovery::configure(app, std::move(builder));
      },
      .close_store = [](AppHandle& app) { return local_store::close(app); },
      .stop_local_wifi = [](AppHandle& app) { local_wifi::shutdown_with_producer(app); },
      .karaoke = karaoke::configured_service(),
  };
  return services;
}

}  // namespace corvanta::app

/*
 * Fills an empty command catalogue and compares it with the command table before handing it out.
 * registered_commands() passes the same catalogue through the register function of one subsystem
 * after another; build_catalogue() then runs the check, which throws std::logic_error on a
 * mismatch. A new command therefore needs both a handler registered through one of these calls and
 * a row in kRows with the same kind: either one alone stops the start-up.
 */
#include "app/catalogue.hpp"
#include "app/command_table.hpp"

#include "app/embedded_assets.hpp"
#include "app/router.hpp"
#include "app/startup_check.hpp"
#include "app/window_config.hpp"
#include "games/local_game_commands.hpp"
#include "games/mac_local_commands.hpp"
#include "journal/d1_sample_commands.hpp"
#include "lan/local_wifi.hpp"
#include "local_store/local_store_commands.hpp"
#include "local_store/recovery_commands.hpp"
#include "local_store/replica_journal_command.hpp"
#include "local_store/rollback_commands.hpp"
#include "local_store/show_library_commands.hpp"
#include "media/media_commands.hpp"
#include "music/music_commands.hpp"
#include "releases/media_export_package.hpp"
#include "releases/media_import_package.hpp"
#include "releases/relpack.hpp"
#include "transfer/desktop_transfer_commands.hpp"
#include "transfer/cloud_upload_commands.hpp"

namespace corvanta::app {

namespace {

command::Catalogue registered_commands() {
  command::Catalogue catalogue;
  register_router_commands(catalogue);
  media::register_commands(catalogue);
  music_library::register_commands(catalogue);
  media::register_package_commands(catalogue);
  media::register_export_commands(catalogue, find_asset);
  relpack::register_commands(catalogue);
  desktop_transfer::register_commands(catalogue, find_asset);
  cloud_upload::register_commands(catalogue);
  local_wifi::register_commands(catalogue);
  local_store::register_commands(catalogue);
  local_store::register_replica_journal_commands(catalogue);
  local_store::register_show_library_commands(catalogue);
  local_store::register_rollback_commands(catalogue);
  local_store::register_recovery_commands(catalogue);
  startup::register_commands(catalogue);
  d1_sample_journal::register_commands(catalogue);
  // window_services() is evaluated here, while the catalogue is being filled, not when a window
  // command is later called.
  windows::register_commands(catalogue, window_services());
  local_games::register_commands(catalogue);
  mac_local_games::register_commands(catalogue);
  return catalogue;
}

}  // namespace

command::Catalogue build_catalogue() {
  // Registration has to be complete before the check, since a row whose handler came later would
  // be reported as having none.
  command::Catalogue catalogue = registered_commands();
  // Every build: a handler out of step with the table is a fault of the program itself, found
  // here before any window opens.
  command_table::check_catalogue(catalogue);
  return catalogue;
}

}  // namespace corvanta::app

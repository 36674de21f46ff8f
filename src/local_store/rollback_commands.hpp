#pragma once
// The rollback commands of the Diagnostics page: the export of a sealed rollback copy and its
// rehearsal on a private scratch copy (recovery/legacy_exit_export.hpp,
// recovery/legacy_exit_rehearsal.hpp).
//
//   native_local_store_export_rollback {}            -> "<data folder>/local-first-rollback-<id>"
//   native_local_store_rehearse_rollback {id, observed} -> "<id>"
//
// Both answer only the main window and run on the blocking pool under the replica gate and then
// the writer's lock, in the form of the maintenance conditions that keeps the writer: the store
// stays usable afterwards. The data folder is resolved before the writer's lock is taken.

#include <string_view>

#include "shell/command.hpp"

namespace corvanta::local_store {

inline constexpr std::string_view kExportWindow =
    "Open rollback export in the Release Q Producer window.";

void register_rollback_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

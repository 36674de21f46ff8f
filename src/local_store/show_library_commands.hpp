#pragma once
// The show library commands of the Diagnostics page, and the archive catalogue command.
//
//   native_local_show_library {owner}                      -> {"shows":[...],"staying":N}
//   native_local_show_choices {owner}                      -> [Choice...]
//   native_local_show_manage {owner, selection, operation} -> the new archive id
//   native_local_show_archive_all {owner, reviewed, keep}  -> the number archived
//   native_replica_archives {}                             -> the archive catalogue
//
// The four show commands answer only the main window ("Open Diagnostics in the main window."),
// then on the blocking pool: the maintenance writer (partitioned layout, no other window, Local
// Wi-Fi stopped), the replica gate, the writer's maintenance gate (retiring for the two changes),
// and the show transaction under both. A change that succeeds ends the program with code 0 once
// the store has closed; one that fails with the writer retired answers its message after
// "Quit and restart Corvanta before continuing. ", and every later store call of the process
// answers the retired-writer message.
//
// native_replica_archives builds the catalogue once per process (under the gate, with an active
// writer) and keeps the first result, success or message, for every later call.

#include <string_view>

#include "shell/command.hpp"

namespace corvanta::local_store {

inline constexpr std::string_view kDiagnosticsWindow = "Open Diagnostics in the main window.";
inline constexpr std::string_view kRestartPrefix = "Quit and restart Corvanta before continuing. ";
inline constexpr std::string_view kArchivesNeedStandardProfile =
    "Archives require the standard desktop profile.";

void register_show_library_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

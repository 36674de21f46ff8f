#pragma once
// The recovery commands that need nothing of the rollback itself:
//
//   native_recovery_mode     (sync, any window) the phase of the selection read at start, as a
//                            JSON string, or null; later changes of the file do not show.
//   native_recovery_restart  (sync, `main` only, "Restart from the main window.") with a selection
//                            on disk ("No recovery selection." without one; "Recovery unavailable."
//                            without a broker, as for any identifier but the production one):
//                            closes the store writer when one is open and not retired, so
//                            deferred changes reach the disk and the new process finds its store
//                            free (a failed close rejects the command with its message and
//                            nothing restarts), then restarts the program. The caller gets no
//                            answer: the program replaces itself.

#include <string_view>

#include "shell/command.hpp"

namespace corvanta::local_store {

inline constexpr std::string_view kRestartFromMain = "Restart from the main window.";
inline constexpr std::string_view kNoRecoverySelection = "No recovery selection.";
inline constexpr std::string_view kInvalidRecoveryPhase = "Invalid recovery phase.";

void register_recovery_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

#pragma once
// The recovery commands, driven by the recovery screens across the restarts of one recovery:
//
//   native_local_store_begin_recovery   (async, `main`) hands the partitioned library back: the
//                            rollback intent and the "preparing" selection, the writer retired.
//   native_local_store_finish_recovery  (async, `main` alone, started in "flat", Local Wi-Fi
//                            stopped) returns the synced recovery library to the partitioned
//                            layout at the next start ("split").
//   native_recovery_plan     (sync, `main` or the target window, while pending) the plan, the
//                            selection on disk and whether the caller is the target window.
//   native_recovery_target_finished  (sync, the target window, while pending) passes its boolean
//                            to `main` alone as `storage-recovery-finished`.
//   native_recovery_open_target  (async, `main`, while pending) checks and keeps the original
//                            browser's readback and opens the hidden target window on the
//                            selection's isolated web data store, without the recovery script.
//   native_recovery_verify   (async, the target window, while pending) prepares or verifies the
//                            recovery profile against both readbacks; the selection's receipt.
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
inline constexpr std::string_view kBeginInMain = "Open recovery in the main window.";
inline constexpr std::string_view kAlreadyInRecovery = "This copy is already in recovery.";
inline constexpr std::string_view kFinishAlone = "Close other windows and open Diagnostics in the recovery library.";
inline constexpr std::string_view kStopLanFirst = "Stop Local Wi-Fi first.";
inline constexpr std::string_view kNotPending = "Recovery is not pending.";
inline constexpr std::string_view kWrongRecoveryWindow = "Wrong recovery window.";
inline constexpr std::string_view kOriginalChanged = "Original browser state changed. Keep both copies.";
inline constexpr std::string_view kObservationLockFailed = "Recovery observation lock failed.";
inline constexpr std::string_view kReadOriginalFirst = "Read the original browser first.";
inline constexpr std::string_view kAlreadyRunning = "Recovery is already running.";
inline constexpr std::string_view kTargetLabel = "storage-recovery-target";
inline constexpr std::string_view kRecoveryPage = "storage-recovery.html";
inline constexpr std::string_view kTargetTitle = "Corvanta recovery verification";
inline constexpr std::string_view kFinishedEvent = "storage-recovery-finished";

void register_recovery_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

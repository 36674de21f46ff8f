#pragma once
// The rollback rehearsal: proves on a private scratch copy that an exported rollback copy really
// is the current library and that the hand-back round trip works, while the live library is only
// read. In the data folder, for the length of one call:
//   rollback-check-<uuid>/            owner-only, removed at the end whatever happened
//     local-first/                    owner-only; the copy's <Entity>.json files, byte for byte,
//                                     installed anew (never linked), and the scratch instance lock
//     local-first-v2, its byte backup and staging folders, replica-v1 inside it: what the
//                                     migration and the retry journal write beside a store
// The scratch store is opened as a flat writer and read back, migrated, given a retry journal
// seeded from the state the older release will hold after the exit, opened again, and compared
// with the live tables and the live journal.
//
// Failpoints: rollback.rehearsal_copied (the entity files are in the scratch store),
// rollback.rehearsal_activated and rollback.rehearsal_reactivated (after each migration call).

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"

namespace corvanta::legacy_exit {

inline constexpr std::string_view kScratchPrefix = "rollback-check-";

inline constexpr std::string_view kWrongLibrary = "Wrong library or unfinished browser handoff.";
inline constexpr std::string_view kRedirectedCandidate = "Missing or redirected flat candidate.";
inline constexpr std::string_view kUnexpectedLock = "Unexpected recovery instance lock.";
inline constexpr std::string_view kIrregularFile = "Expected a regular recovery file.";
inline constexpr std::string_view kSharedFile = "Shared rollback file.";
inline constexpr std::string_view kUnexpectedFile = "Unexpected rollback file.";
inline constexpr std::string_view kCopyReadback = "Rollback copy failed exact readback.";
inline constexpr std::string_view kIncompleteCopy = "Incomplete rollback copy.";
inline constexpr std::string_view kFlatRowsDiffer = "Flat store rows differ from the current library.";
inline constexpr std::string_view kRoundTripFailed =
    "Recovery rows or retry identities failed readback.";
inline constexpr std::string_view kCleanupFailed =
    "Private rehearsal cleanup failed. Keep Release R closed.";
inline constexpr std::string_view kChangedDuringRehearsal = "The library changed during rehearsal.";

// The bytes of one table's file in a flat copy: its rows in the store's compact form (members in
// byte order), as the store's entity-file save writes them.
std::string copy_bytes(const Json& rows);

// `dir` holds exactly one `<Entity>.json` per table, each a plain file with one link whose bytes
// are the table's rows in the store's compact form; a plain `.corvanta-instance.lock` is allowed
// beside them and nothing else.
Status verify_copy(const std::string& dir, const TableSet& tables);

// The export id once the rehearsal passed. The caller holds the replica gate and the live
// writer's lock (in the form that keeps the writer); `live_root` is that writer's folder.
Result<std::string> rehearse_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                    std::string_view id, const Observation& observed,
                                    const std::string& live_root);

}  // namespace corvanta::legacy_exit

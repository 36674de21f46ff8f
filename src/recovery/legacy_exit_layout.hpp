#pragma once
// The sealed exit layout: one value that names this very installation of the partitioned
// library, so a rollback copy cannot be handed back against another one. It is the SHA-256 (64
// lower-case hex digits) of the compact four-element array
//   ["legacy-exit-v1", <layout.json of local-first-v2 in its hash form>,
//    "<identity of local-first-v2>", "<identity of local-first-v2/replica-v1>"]
// streamed, never assembled. A new layout marker, another byte backup or either folder swapped
// for a copy (a new storage identity) gives another value.
//
// Every function here takes the flat folder `<data folder>/local-first`; `local-first-v2` is its
// sibling. Nothing here writes or locks.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::legacy_exit {

inline constexpr std::string_view kMissingLibraryParent = "Missing library parent.";
inline constexpr std::string_view kRedirectedInput = "Missing or redirected recovery input.";
inline constexpr std::string_view kRedirectedBackup = "Missing or redirected original backup.";
inline constexpr std::string_view kRedirectedStore = "Missing or redirected rollback store.";
inline constexpr std::string_view kRedirectedReceipt = "Missing or redirected installation receipt.";
inline constexpr std::string_view kMissingReceipt = "Missing installation receipt.";
inline constexpr std::string_view kIdentityMismatch =
    "Rollback installation identity mismatch. Keep both copies.";
inline constexpr std::string_view kInstallationChanged =
    "The installation changed during rollback verification.";

// The data folder, once the flat folder and local-first-v2 are real folders, layout.json a real
// file with a valid marker, and the byte backup it names a real folder (links never followed).
Result<std::string> checked_parent(const std::string& flat_dir);

// The storage identity of a migrated folder: its inner `.installation-id` and the marker
// `<folder>.installed` beside it, both plain files holding the same canonical UUID.
Result<std::string> sealed_id(const std::string& migrated_dir);

Result<std::string> rollback_layout(const std::string& flat_dir);

// The layout computed again must still be `expected`.
Status check_layout(const std::string& flat_dir, const std::string& expected);

}  // namespace corvanta::legacy_exit

#pragma once
// Storage identity of a migrated folder, and the folder flushes that follow renames and copies.
//
// A migrated folder D (the partitioned store `local-first-v2`, the retry journal `replica-v1`)
// carries one UUID twice:
//   D/.installation-id        inside the folder
//   <parent>/<name of D>.installed   beside it
// Each file holds exactly 36 bytes: the v4 UUID in lower-case hyphenated form, no line ending.
// Both are written with the store's durable install (staged copy, flush, read-back, rename,
// folder flush), created once and never rewritten; the inner file is always written first, so a
// crash between the two leaves "inner only", which the next record_installation completes.
// Because the outer marker lives outside D, the pair notices a folder that was swapped for
// another copy, one that vanished while its marker stayed, and one turned into a link.
//
// Nothing here takes a lock: callers hold the store service's layout lock or the writer's
// maintenance section.

#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace corvanta::store_split_stage {

inline constexpr std::string_view kIdentityFile = ".installation-id";
inline constexpr std::string_view kDamagedIdentity = "Damaged or redirected storage identity.";
inline constexpr std::string_view kInvalidIdentity = "Invalid storage identity.";
inline constexpr std::string_view kMissingOrRedirected =
    "A migrated storage directory is missing or redirected. Restore the verified copy before "
    "reopening.";
inline constexpr std::string_view kIdentityChanged =
    "Storage identity changed. Keep both copies for recovery.";

// The metadata of the path itself (a final link is not followed), none when it does not exist,
// or the file system's error text.
Result<std::optional<fs::Stat>> optional_metadata(const std::string& path);

// The sibling marker of a folder: "<parent>/<name>.installed".
Result<std::string> installed_marker(const std::string& dir);

// The identity held by one identity file, none when the path does not exist. Anything but a
// plain 36-byte file at the path (a link, a folder, a FIFO, a longer file) is "Damaged or
// redirected storage identity.", also when it was swapped in after the first look.
Result<std::optional<std::string>> installation_id(const std::string& path);

// False when neither D nor its marker exists; true when D is a real folder whose marker is
// absent (an interrupted recording) or agrees with D's own identity; else a message.
Result<bool> installed_directory(const std::string& dir);

// Gives the existing folder D its identity on first use (keeping an inner identity that is
// already there), then verifies the pair. Idempotent once complete.
Status record_installation(const std::string& dir);

// Flushes one folder, so the names created or renamed in it survive a power loss.
Status sync_dir(const std::string& dir);

// Flushes every sub-folder depth first, then the folder itself; links are not followed. Files are
// expected to have been flushed by whoever wrote them.
Status sync_tree(const std::string& dir);

}  // namespace corvanta::store_split_stage

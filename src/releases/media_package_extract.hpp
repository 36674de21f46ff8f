#pragma once
// Extraction: the gate through which a package ZIP's files enter the show computer. It decides the
// package kind, reads the inventory, proves the ZIP holds exactly the inventory's files and
// nothing else, checks free space for all of them, writes each file into the (empty) staging
// folder and reads it back against the size and SHA-256 the inventory promises. Only then does it
// return the inventory.
//
// Hostile archives: names are compared as raw bytes (and, for twins, by full Unicode lower case),
// a member whose Unix mode says link is refused, files are created O_EXCL|O_NOFOLLOW below the
// staging folder only (every path passed safe_path first), and no member is believed about its
// size: the inventory and the companions are read to at most 16 MiB + 1 byte, a file to at most
// its `bytes` + 1.
//
// It never deletes or renames; on failure the caller removes the whole staging folder.

#include <string>

#include "platform/result.hpp"
#include "releases/media_package.hpp"

namespace corvanta::media_package {

inline constexpr std::uint64_t kMaxMembers = 20'001;
inline constexpr std::uint64_t kMaxFileBytes = 10'737'418'240;

Result<Manifest> extract(const std::string& zip_path, const std::string& stage);

}  // namespace corvanta::media_package

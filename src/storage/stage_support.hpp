#pragma once
// Small folder steps shared by the store migration and the retry journal, which both stage a
// folder and move it into place once: splitting paths, the strict check of a text that is about
// to become a path component, one-level folder creation, a streamed copy into a new file, and the
// rename that never replaces its target. All of them go through the platform/fs seam, so a fault
// wrapper sees (and can stop) every step.

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/result.hpp"

namespace corvanta::store_split_stage::detail {

// The path functions (platform/path_text.hpp), by the names this module's files use.
// The flat store's folder has no folder above it to hold the partitioned layout.
inline constexpr std::string_view kMissingDataParent = "Missing app data parent.";

using paths::file_name;
using paths::join;
using paths::NameParts;
using paths::parent_of;
using paths::plain_component;
using paths::split_name;

// Texts read from files are held to plain_component before they are joined to a folder, so a
// marker cannot point outside the data folder.

// Creates one folder level, owner-only; an existing entry of that name is an error.
Status make_dir_new(const std::string& path);

// Copies `from` (a regular file, not followed through a link) into the new file `to` (created
// exclusively, owner-only) in bounded chunks, flushes it and closes both.
Status copy_new(const std::string& from, const std::string& to);

// Renames `from` to `to` only while nothing is named `to`: renameat2 with RENAME_NOREPLACE, so a
// folder is never silently put over an existing (even empty) one. The target is probed through
// the fs seam first, so a fault wrapper can fail or end the process at this step.
Status rename_noreplace(const std::string& from, const std::string& to);

}  // namespace corvanta::store_split_stage::detail

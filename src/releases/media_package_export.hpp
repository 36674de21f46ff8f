#pragma once
// Writing a portable package ZIP onto a path the operator chose, which is never replaced.
//
// The archive is written under "<stem>.<uuid>.part" beside the target: one stored member
// "Corvanta/<relative path>" per source, in order, then the inventory "Corvanta/media-package.json"
// (media_package.hpp) last. The file is synced and closed, then moved onto the target without
// replacing anything: a hard link, else a no-replace rename (removable sticks without links take
// it with no second copy), else install_new's checked copy. The target therefore only ever
// appears complete, and the ".part" name is gone after any outcome.
//
// Each source is read twice: once for its size, SHA-256 and CRC-32 (the member's header), once
// while it is copied, hashed and checked again. The second reading must match the first in all
// three and in the file's modification time, so the bytes in the ZIP are exactly the bytes listed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "releases/media_package.hpp"

namespace corvanta::media_package {

inline constexpr std::string_view kTargetExists = "Choose a new ZIP filename; existing packages are kept.";
inline constexpr std::string_view kSamePortablePath = "Two package files have the same portable path";
inline constexpr std::string_view kMediaChanged = "Media changed while creating ZIP; retry after copying finishes";
inline constexpr std::string_view kInventoryTooLarge = "The show setup and file list exceed the 16 MB inventory limit.";
inline constexpr std::string_view kCreatingZip = "Creating ZIP";
inline constexpr std::size_t kCopyChunk = 8'192;

struct Source {
  std::string path;           // canonical local file
  std::string relative_path;  // inside the package, "/" separated
  std::vector<std::string> references;
};

// stage, done (files before this one), total, label (the file's relative path)
using Progress = std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total, std::string_view label)>;

// "Show.zip" -> "Show.<uuid>.part"; a name without extension gets ".<uuid>.part" appended.
std::string part_path(std::string_view target, std::string_view uuid);

// Moves a finished file onto `target`, never replacing anything there (see above).
Status move_into_place(const std::string& part, const std::string& target);

Result<Manifest> export_with_setup(const std::string& target, const std::vector<Source>& sources,
                                   const std::vector<std::string>& missing, const std::optional<Json>& show_setup,
                                   const Progress& progress);

}  // namespace corvanta::media_package

#pragma once
// Putting staged package files into the media folder: the only ways in which package and release
// files enter it.
//
// install_at refuses links on the way down from the media folder and destinations that resolve
// outside it, reuses an identical file already in place (same size and SHA-256: nothing written),
// and puts a different one's newcomer aside at "<folder>/Alternate Copies/<n>/<name>", n = 2, 3, ...
// install_new never replaces anything: a hard link first (no data copied on one volume), else,
// after a free-space check, an fsynced copy under a hidden ".<name>.<uuid>.part" beside the
// destination, moved in with a no-replace rename; a failed copy leaves nothing behind, and a
// crash at most a hidden leftover, never a partial file under the destination's name.
// check_space measures the nearest existing folder with statvfs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_download.hpp"
#include "platform/result.hpp"
#include "releases/media_package.hpp"

namespace corvanta::media_package {

// A newcomer is put aside under the media library's one folder name for such copies.
using media::kAlternateCopies;
inline constexpr std::string_view kLinkedDestination = "Linked package destination refused";
inline constexpr std::string_view kMissingParent = "Missing destination parent";
inline constexpr std::string_view kMissingFilename = "Missing filename";
inline constexpr std::string_view kOutsideMedia = "Package destination is outside media folder";
inline constexpr std::string_view kMissingDirectory = "Missing destination directory";
inline constexpr std::string_view kSpaceUnreadable = "Could not read available space on the destination disk.";
inline constexpr std::string_view kSpaceUnknown = "Could not determine destination disk space.";

struct Installed {
  std::string path;  // absolute
  bool reused = false;
};

// `stage` holds the file at entry.relative_path; `destination` is relative to `root`.
Result<Installed> install_at(const std::string& stage, const std::string& root, const Entry& entry,
                             std::string_view destination);

// Where install_at put (or found) the entry's file for `destination`, read without writing: the
// first place of its chain holding the entry's size and SHA-256, or none when the chain reaches a
// free place first. For finishing the work of an import that stopped between installing its files
// and recording them.
Result<std::optional<std::string>> find_installed(const std::string& root, const Entry& entry,
                                                  std::string_view destination);

// `destination` must not exist yet.
Status install_new(const std::string& source, const std::string& destination);

Status check_space(const std::string& directory, std::uint64_t needed);

// "Portable show needs <needed> free bytes on <folder>. Only <available> are available."
std::string space_message(std::uint64_t needed, std::string_view folder, std::uint64_t available);

// The free bytes that the portable "df -Pk" output reports: on the first line after the header,
// the first number that stands just before a "<n>%" field, times 1024. kSpaceUnknown when there is
// none or it would not fit 64 bits. For systems that can only ask df.
Result<std::uint64_t> df_available_bytes(std::string_view output);

}  // namespace corvanta::media_package

#pragma once
// Putting a verified content release into the media folder. The archive is a Studio package
// whose own inventory must equal, as a JSON value, the inventory the release announced; only then
// is the media folder touched. Every file is installed through install_at and indexed under a URL
// made from its content alone, "corva-local://media/<sha256>/recording.<ext>", so the release's
// show data can name a recording without knowing where it lies.
//
// An archive is installed as a Studio package only: one that also carries a portable inventory
// (or a second Studio manifest that extraction would prefer) is refused, so the inventory checked
// is the one installed. A supplemental file goes to "Shared/Sampler/<sha256>.<ext>", hard-linked
// into its staging folder from the release folder (copied only when no link can be made).
//
// Progress of an archive, `corva-relpack-progress` {done, file, stage: "installing", total},
// before each entry of its file list.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::media {

inline constexpr std::string_view kRelpackProgressEvent = "corva-relpack-progress";
inline constexpr std::string_view kManifestMissing = "Zorodav Uzodiz manifest is missing";
inline constexpr std::string_view kInventoryTooLarge = "Content inventory is too large";
inline constexpr std::string_view kInventoryUnreadable = "Content inventory is unreadable";
inline constexpr std::string_view kInventoryMismatch = "Downloaded ZIP does not match the assigned release inventory";
inline constexpr std::string_view kMissingMedia = "The release contains missing media";
inline constexpr std::string_view kExtensionMissing = "Media extension is missing";
inline constexpr std::string_view kReleaseStagePrefix = ".relpack-stage-";
inline constexpr std::string_view kExtraStagePrefix = ".relpack-extra-";
inline constexpr std::uint64_t kContentInventoryLimit = 16'777'216;

// "corva-local://media/<sha256>/recording.<ext>".
std::string content_url(std::string_view sha256, std::string_view ext);

// {ok, files, uniqueFiles, assignments}; each file {sha256, size, path, url, reused}.
Result<Json> install_content_archive(AppHandle& app, const std::string& archive, const Json& expected);

// One file record. `ext` is lower-case already and one of the accepted media types.
Result<Json> install_content_file(AppHandle& app, const std::string& source, const std::string& sha256,
                                  const std::string& ext, std::uint64_t size);

}  // namespace corvanta::media

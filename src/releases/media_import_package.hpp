#pragma once
// Importing a package ZIP the operator chooses: a portable show or media package made by the
// export, or a Studio package. The ZIP is extracted into ".portable-stage-<uuid>" directly in the
// media folder (verified file by file), every file is installed with install_at and recorded in
// the media index, and the staging folder is removed whatever the outcome.
//
// A show import ({"requireShow": true}) insists on a portable show and installs each file once per
// content, at "Show Media/Portable/<sha256>/<file name>", mapping the show's media references to
// the installed files' local URLs (`mediaRefs`). A plain media import keeps the package's own
// paths and records each reference as an alias of its file.
//
// Files are installed a batch at a time (at most 1,000) and the batch is then recorded in the
// index with one write. The batch's plan (destinations, digests, references) is written durably
// beside the index before its first file is installed and removed once the index holds it; an
// import that finds a plan left by a process that stopped in between first adopts every planned
// file it finds installed, so an installed file never stays outside the index.
//
// Progress, `corva-media-package-progress` {done, label, stage, total}: "Verifying ZIP" once
// before the ZIP is read, then "Installing" once per file before it is installed.

#include <string>
#include <string_view>

#include "media/media_download.hpp"  // kInvalidMediaFilename, the library's one sentence for it
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::media {

inline constexpr std::string_view kImportPrompt = "Open a portable Corvanta ZIP";
inline constexpr std::string_view kPackageProgressEvent = "corva-media-package-progress";
inline constexpr std::string_view kMediaOnly =
    "This ZIP contains media only. Choose a file made with Save Portable Show.";
inline constexpr std::string_view kUnsupportedReference = "Unsupported package media reference";
inline constexpr std::string_view kNoLocalUrl = "Imported media has no local URL";
inline constexpr std::string_view kImportedMessage =
    "Media imported and checked. Open or sync the matching show to use its assignments.";
inline constexpr std::string_view kStagePrefix = ".portable-stage-";

// Whether a media reference has an accepted form ("https://", "corva-local://", or "/" but not "//").
bool accepted_reference(std::string_view reference);

// The whole command: lock, chooser, staging folder, install, removal of the staging folder.
Result<Json> native_media_import_package(AppHandle& app, const Json& request);

// Verification and installation, with the lock held and the staging folder made.
Result<Json> native_media_import_package_install(AppHandle& app, const std::string& zip_path,
                                                 const std::string& stage, const Json& request,
                                                 const std::string& media_root);

void register_package_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media

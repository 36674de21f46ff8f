#pragma once
// Turning a media reference into a verified local file. `reconcile_path` is what every caller
// uses (downloads ask it whether the item is already here, removal which file to delete, the
// export and transfer code which file to send); `native_media_resolve` is the command on top,
// which also admits the file to the web view's asset scope so a viewer can play it.
//
// The start-up check knows things the lookup must respect: a media file it found empty,
// unreadable or changing is not used until it is repaired, and while the check is still running a
// file whose content is not on this machine yet (a cloud placeholder) is skipped. That state lives
// in the application layer, above this library, so it reaches us through hooks the application
// installs at assembly (`install_startup_hooks`); without them the check counts as still running
// with no warnings.

#include <functional>
#include <optional>
#include <string>

#include "media/media_lookup.hpp"
#include "media/media_result.hpp"
#include "shell/app_handle.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

// Where the start-up check stands for one media file.
enum class StartupVerdict {
  lock_failed,  // its progress lock is poisoned: no file is usable
  warned,       // it found this file empty, unreadable or changing
  ready,        // it has finished and has nothing against the file
  running,      // it is still running and has nothing against the file (yet)
};

struct StartupHooks {
  std::function<StartupVerdict(AppHandle& app, const std::string& path)> verdict;
  // Drops the check's warnings for a file that a download, import or adoption just replaced.
  std::function<void(AppHandle& app, const std::string& path)> media_repaired;
};

void install_startup_hooks(StartupHooks hooks);

// Tells the start-up check that the file at `path` was repaired. No result, no failure; it takes
// no media lock, so callers may hold the index lock.
void media_repaired(AppHandle& app, const std::string& path);

// Whether the start-up check allows the file to be used now.
bool file_usable(AppHandle& app, const std::string& path);

// The platform's "content lives only in cloud storage" flag. Linux has none, so it reads clear;
// tests install a probe to set it.
void set_dataless_probe(std::function<bool(const std::string& path)> probe);
// Whether the probe reports `path` as a placeholder (false without a probe).
bool is_dataless(const std::string& path);

// The path of the item's verified local file, none when it is not here, or a text that stops the
// caller. Never changes `request`; creates the media folder when missing.
Result<std::optional<std::string>> reconcile_path(AppHandle& app, const std::string& media_folder,
                                                  const MediaPathRequest& request);

// The real services of the lookup for one request copy (tests wrap one of them).
media_lookup::Services resolve_services(AppHandle& app, const std::string& media_folder,
                                        const MediaPathRequest& copy);

// The working copy of a request: an absent or empty checksum filled from the digest its URL
// names, when it names one.
MediaPathRequest request_copy(const MediaPathRequest& request);

// The request's index keys: url:: of the URL, then asset:: of the asset key when not blank.
std::vector<std::string> request_aliases(const MediaPathRequest& request);

// The command: "missing_url", "missing" and "media_outside_library" refusals, or ok with the
// file's canonical path, admitted to the asset scope.
Result<MediaResult> native_media_resolve(AppHandle& app, const MediaPathRequest& request);

}  // namespace corvanta::media

#pragma once
// Bringing one media reference of the web application into the media folder as a verified file.
// The reference is a remote address (http or https) or a path of the web application's own
// built-in files ("/sounds/buzz.mp3"). A verified copy already here is reused; otherwise the bytes
// go into a private partial file beside the target, their size and SHA-256 are checked, and only
// then does the file take its place under the index lock, with the index recording its aliases
// and where it came from. Remote downloads hold the playback gate for their whole run.
//
// Partial files: `<target with its extension>.<uuid>.part` ("Clip.mp4.<uuid>.part", or
// "Clip.download.<uuid>.part" for a target without extension). Every run names a fresh one, so a
// leftover never blocks a later run. A body that breaks off (the connection dropped, stalled or
// timed out mid-body) leaves its partial file behind; every other failure removes it. Media
// initialisation removes partial files older than a day.
//
// What is already at the target is never lost: an identical, unchanged file is kept (the new
// bytes are dropped); a different one is moved aside as `<stem>.unverified-<uuid>`; with a
// subfolder and file name given, a different file stays where it is and the download goes to
// `Alternate Copies/<n>/` beside it. A built-in file replaces its target in one rename, and only
// when the index vouches for the file there (or the caller forces it).
//
// The exchange ends as soon as it cannot succeed: an announced length that differs from the
// expected size, or a body growing past it, is `size_mismatch` at once, and a body slower than
// 1 KiB/s for 60 s ends instead of waiting out the total time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_result.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace corvanta::media {

inline constexpr std::string_view kInvalidMediaFolder = "Invalid media folder";
inline constexpr std::string_view kInvalidMediaFilename = "Invalid media filename";
inline constexpr std::string_view kConnectionUnavailable = "Media connection unavailable:";
inline constexpr std::string_view kAlternateCopies = "Alternate Copies";
// Partial files older than this are swept by media initialisation.
inline constexpr std::chrono::hours kStalePartialAge{24};

struct MediaDownloadRequest {
  std::string url;
  bool force_refresh = false;
  std::optional<std::string> subfolder;
  std::optional<std::string> filename;
  std::optional<std::string> asset_key;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> checksum_sha256;

  // An object (unknown members ignored, null as absent) or an array of the fields in order.
  static Result<MediaDownloadRequest> read(const Json& v);
};

// The shell's lookup of the web application's built-in files: nothing, or the file's bytes and
// type. The application installs it at assembly; without one no built-in file is found.
using BuiltinFiles = std::function<std::optional<shell::Asset>(std::string_view path)>;
void install_builtin_files(BuiltinFiles lookup);

// The client rules of remote downloads: connect 20 s, the whole exchange 300 s, at most 10
// redirects, and the stall limit. Test builds read CORVANTA_TEST_MEDIA_STALL_SECONDS to shorten
// the stall window, so a stalled body can be shown without waiting a minute.
http_client::Options download_client_options();

// The partial file for a target: its extension (or "download"), a fresh UUID and ".part".
std::string partial_path_for(const std::string& target);
// Whether a file name has the partial file's form ("<...>.<lower-case uuid>.part").
bool is_partial_name(std::string_view name);

// Removes partial files below `media_folder` whose modification time is more than `age` before
// `now` (links are neither followed nor removed). Answers how many were removed; failures are
// skipped, never reported: the sweep is housekeeping.
std::uint64_t sweep_stale_partials(const std::string& media_folder,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                   std::chrono::seconds age = kStalePartialAge);

Result<MediaResult> native_media_download(AppHandle& app, const MediaDownloadRequest& request);

// native_media_download, asynchronous.
void register_download_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media

#pragma once
// The media files of the music library: a file counts as audio or video by the extension of its
// name alone (lower-cased by text::media_extension), never by its content. The scan, the repair
// and import choosers, import itself and the VirtualDJ catalogue all ask this one table.

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/text.hpp"

namespace corvanta::music_library {

inline constexpr std::array<std::string_view, 10> kAudioExtensions{
    "mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "aiff", "aif", "wma"};
inline constexpr std::array<std::string_view, 10> kVideoExtensions{
    "mp4", "webm", "ogv", "mov", "m4v", "mkv", "avi", "mpg", "mpeg", "3gp"};

// All twenty, audio first, in the order a file chooser's filter lists them.
inline constexpr std::array<std::string_view, 20> kMediaExtensions = [] {
  std::array<std::string_view, 20> all{};
  std::copy(kAudioExtensions.begin(), kAudioExtensions.end(), all.begin());
  std::copy(kVideoExtensions.begin(), kVideoExtensions.end(), all.begin() + 10);
  return all;
}();

// `extension` as text::media_extension gives it (lower case, no dot).
constexpr bool is_media_extension(std::string_view extension) {
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), extension) != kMediaExtensions.end();
}

// Whether a file of this name is indexed.
inline bool is_media_name(std::string_view name) { return is_media_extension(text::media_extension(name)); }

}  // namespace corvanta::music_library

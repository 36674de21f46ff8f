#pragma once
// Studio packages arrive from outside with a manifest of their own at the ZIP root:
// "corvanta-show-manifest.json" for a Complete Show (format "corvanta-show-pack"), or
// "corvanta-av-manifest.json" for an audio-video pack ("corvanta-av-pack"). This turns such a
// manifest into the portable inventory, after checking kind, versions, the show content and saved
// setup a Complete Show must carry, the file list and the assignments that tie show items to
// files. Content, setup and assignments are validated only; they do not enter the result.

#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "releases/media_package.hpp"

namespace corvanta::media_package {

inline constexpr std::string_view kShowManifestMember = "corvanta-show-manifest.json";
inline constexpr std::string_view kAvManifestMember = "corvanta-av-manifest.json";
inline constexpr std::string_view kSetupCompanion = "corvanta-show-setup.json";
inline constexpr std::string_view kPresetCompanion = "corvanta-studio-preset.json";
inline constexpr std::string_view kReadme = "README.txt";
inline constexpr std::string_view kInstallerLevel2 = "corvanta-show-pack/2";

// The integer 1 or 2 as written without fraction or exponent.
bool is_integer(const Json& v, std::uint64_t n);
// Exactly 64 ASCII hexadecimal digits, either case.
bool is_hex64(const Json& v);

// The inventory (format "corvanta-media/1", files in manifest order with empty references, empty
// missing, no showSetup) or the first check's sentence.
Result<Manifest> studio_inventory(Json manifest);

}  // namespace corvanta::media_package

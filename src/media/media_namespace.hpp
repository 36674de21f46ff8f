#pragma once
// Which media folder a build uses, and which identity marker its embedded web application must
// carry. The folder is not a setting: it follows from the compiled-in application identifier and
// product name through a fixed table of build profiles, so a test copy can never read or change
// the production media. Production and the edition builds share "Corvanta"; every test copy has
// its own folder.
//
// The same rows tell setup which marker file the web application must hold: none (production and
// most builds), the sample marker `/d1-sample-profile.json` or the rehearsal marker
// `/desktop-rehearsal-identity.json`. A build refuses to start with a web application built for
// another profile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "platform/result.hpp"

namespace corvanta::media_namespace {

inline constexpr std::string_view kProductionIdentifier = "com.corvanta.desktop";
inline constexpr std::string_view kIdentityMismatch =
    "Desktop application identity does not match its media namespace.";
inline constexpr std::string_view kProfilesDiffer =
    "Native application and embedded frontend profiles differ. Rebuild the matching desktop profile.";
inline constexpr std::string_view kSampleMarkerPath = "/d1-sample-profile.json";
inline constexpr std::string_view kRehearsalMarkerPath = "/desktop-rehearsal-identity.json";

enum class MarkerKind { none, sample, rehearsal };

// Which media folder names `native_media_initialize` accepts from the web application.
enum class FolderRule {
  any,       // production and edition builds
  own_name,  // only the row's own library name, byte for byte
  lookup,    // only a name the table itself accepts for this identifier
};

struct RehearsalIdentity {
  std::string_view profile, app_id, origin, identifier, product_name, build, version;
};

struct BuildProfile {
  std::string identifier;
  std::vector<std::string> product_names;
  std::string library_name;
  MarkerKind marker = MarkerKind::none;
  FolderRule folder_rule = FolderRule::any;
  std::string label;  // names the row in its messages (empty for production)
  // Rows whose sample marker must also match a sample-journal copy's compiled-in context.
  bool journal_copy = false;
  std::optional<RehearsalIdentity> rehearsal;
};

const std::vector<BuildProfile>& profiles();

// The row serving this identity, or none. An absent product name matches no row.
const BuildProfile* profile_for(std::string_view identifier, const std::optional<std::string>& product_name);

// The media folder's name for a build identity, or kIdentityMismatch.
Result<std::string> library_name(std::string_view identifier, const std::optional<std::string>& product_name);

// Succeeds when a marker is present exactly when the row expects one.
Status require_marker(bool expected, bool present);

// The sample marker's identity values against the rules of the application's row.
Status validate_d1_marker(const BuildProfile& row, std::string_view profile, std::string_view identifier,
                          std::string_view product_name, std::string_view app_id, std::string_view origin,
                          std::string_view source_sha);

// The rehearsal marker's seven values against the row's expected identity, in order.
Status validate_marker(const BuildProfile& row, std::string_view profile, std::string_view app_id,
                       std::string_view origin, std::string_view identifier, std::string_view product_name,
                       std::string_view build, std::string_view version);

}  // namespace corvanta::media_namespace

namespace corvanta::media {

// Documents joined with the build's library name, computed anew on every call. Creates nothing.
// Errors: kIdentityMismatch, or the desktop folders' own text when Documents is unknown.
Result<std::string> managed_media_root(const AppHandle& app);

}  // namespace corvanta::media

#pragma once
// The compiled-in application configuration. These values bind the rest of the system: the
// identifier selects the media folder, the data folder and the store layout; the version digits
// name the start-up cache file.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace corvanta::app {

inline constexpr std::string_view kProductName = "Corvanta";
inline constexpr std::string_view kVersion = "0.2.496";
inline constexpr std::string_view kIdentifier = "com.corvanta.desktop";
inline constexpr std::string_view kDescription = "Corvanta desktop production application";

struct Config {
  AppIdentity identity;
  std::string description;
  std::vector<shell::WindowConfig> windows;
  std::string content_security_policy;
  // Everything below this build's media folder in the user's Documents folder (production:
  // "$DOCUMENT/Corvanta/**/*"); empty when the identity names no media folder, so nothing is granted.
  std::string asset_scope;
  std::vector<std::string> capability_windows;  // label patterns; `*` matches any run of characters
};

Config compiled_config();

// The asset scope of a build identity: the media folder its build profile names, so that a test
// copy's pages read the test copy's media and never production's. Empty for an identity that
// matches no profile (setup refuses such a build before any page loads).
std::string asset_scope_for(const AppIdentity& identity);

// The one-line policy applied to every page served from the embedded web application.
std::string content_security_policy();

// Whether a window label matches one of the capability's label patterns. A window that matches
// none (workshop output documents, the karaoke panel) gets no command channel and no events.
bool label_has_capability(std::string_view label);

// Whether the program itself opens windows of this label: those of the capability, workshop
// output windows, the karaoke panel and the producer's other "corva-" windows. A call from one
// of them that the shell refuses is told the command's own sentence; any other label only ever
// hears the shell.
bool label_is_own_window(std::string_view label);

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvanta::app

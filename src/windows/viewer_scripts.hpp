#pragma once
// The scripts the native side writes into viewer pages. Every text value goes in through
// `viewer::js_string`; booleans go in as the bare words true and false.
//
// Page globals they set, which the web application reads:
//   window.name                              "castviewer" in every viewer
//   window.__KVX_NATIVE_OUTPUT__             {label, audioEnabled}
//   window.__KVX_VIEWER_CONNECTION_NAME__    the connection name
// and the DOM event `kvx-native-output-audio-changed` (detail {enabled}) when the audio role
// changes. A page may define window.__castNavigate(route) to move its own router.

#include <string>
#include <string_view>

namespace corvanta::viewer {

// Runs at the start of every page load of a new viewer, top frame only: sets the globals, hands
// Escape back to the producer window and brings the page to the viewer's route, so a reload lands
// where the viewer was opened.
std::string startup_script(std::string_view label, std::string_view route, bool audio_enabled,
                           std::string_view connection_name);

// Evaluated once in an open window to move it to another route: through the page's router when
// it has one, else by replacing the history entry and telling the page with a popstate.
std::string reroute_script(std::string_view route);

// Evaluated once in an open viewer when its audio role or connection name may have changed.
std::string audio_role_script(bool audio_enabled, std::string_view connection_name);

}  // namespace corvanta::viewer

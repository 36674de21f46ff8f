#pragma once
// The producer's tool windows without the shell: which window a request opens, what it is called,
// how big it starts, the script that puts the page on its route before the page's own scripts run,
// and the steps that bring it forward. Also the rule for links handed to the system opener.
//
// Sizes are logical points: they are only used for a newly created window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::tool_windows {

inline constexpr std::string_view kLiveStudioLabel = "corva-live-studio";
inline constexpr std::string_view kLivePreviewLabel = "corva-live-preview";
inline constexpr std::string_view kScoreEditorLabel = "corva-score-editor";
inline constexpr std::string_view kScoreViewerLabel = "corva-score-viewer";
inline constexpr std::string_view kHopperLabel = "corva-hopper-tool";
inline constexpr std::string_view kEntryPage = "index.html";
inline constexpr std::string_view kLiveStudioRoute = "/producer/live";

inline constexpr std::string_view kLivePreviewRouteMessage = "Live preview route is invalid.";
inline constexpr std::string_view kScoreRouteMessage = "Invalid score editor route";
inline constexpr std::string_view kHopperRouteMessage = "Invalid Hopper window route";
inline constexpr std::string_view kProducerUnavailable = "Producer window is not available.";
inline constexpr std::string_view kHttpsOnlyMessage = "Only https links can be opened externally.";

enum class Kind { LiveStudio, LivePreview, ScoreEditor, ScoreViewer, Hopper };

// One shell call on a tool window. `SavedPlacement` is: read the hopper's saved placement and,
// when there is one, move the window to it and then size it (physical pixels).
enum class Step { Show, Unminimize, Maximize, Focus, SavedPlacement };

struct ToolWindow {
  Kind kind;
  std::string_view label;
  std::string_view title;
  uint32_t width;
  uint32_t height;
  std::optional<uint32_t> min_width;
  std::optional<uint32_t> min_height;
  std::vector<Step> after_creation;  // run once the new window is built
  std::vector<Step> bring_forward;   // run on the open window (after any re-route)
};

const ToolWindow& tool_window(Kind kind);

// The three commands that open a window on the caller's route.
enum class Opener { LivePreview, Scoreboard, Hopper };

struct RoutedOpen {
  const ToolWindow* window;
  std::string route;  // trimmed
};

// Which window the route opens, or the refusal: first the internal-route check (its own message),
// then the opener's prefix, byte for byte. A scoreboard route picks the audience scoreboard when
// it is a `/cast/scoreboard?` route and the editor otherwise.
Result<RoutedOpen> routed_window(Opener opener, std::string_view route);

// The main-frame initialization script of a new window of this kind. The live director ignores
// `route`: it always lands on its own.
std::string init_script(Kind kind, std::string_view route);

// A fresh builder for the window: its label and the application's entry page, nothing else, so
// the window recovery configuration sees it before any other setting.
shell::WindowBuilder new_builder(const ToolWindow& window);

// Gives the builder, as the recovery configuration handed it back, the window's title, size,
// frame and focus settings and its initialization script after the scripts it already holds.
void configure_new_tool_window(shell::WindowBuilder& builder, const ToolWindow& window, std::string_view route);

// The address handed to the system opener: the link trimmed and parsed as an absolute URL, in
// its normalized form, or the refusal. Only https links leave the program; a link that does not
// parse gets the parser's message (beginning "Invalid URL: ").
Result<std::string> external_link(std::string_view url);

}  // namespace corvanta::tool_windows

#pragma once
// The rules of audience viewer windows that need no shell: which labels and routes a viewer may
// have, how a script literal is written, what an open request means for a new window and for an
// open one, and how a viewer is described to the page. The commands that drive the shell with
// these answers live beside the shell code; everything here is a plain function of its inputs.
//
// Units: requests, window steps and descriptions are physical pixels; only the settings of a
// newly created window (`configure_new_viewer`) are logical points, because that is what the shell
// takes when it makes a window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta::viewer {

inline constexpr std::string_view kLabelPrefix = "viewer-";
inline constexpr std::string_view kMainViewer = "viewer-main";
inline constexpr std::string_view kDefaultTitle = "Corvanta Viewer";
inline constexpr std::string_view kEntryPage = "index.html";
inline constexpr std::string_view kWindowsChangedEvent = "kvx-viewer-windows-changed";

inline constexpr uint32_t kDefaultWidth = 1280;
inline constexpr uint32_t kDefaultHeight = 720;
inline constexpr uint32_t kMinWidth = 320;
inline constexpr uint32_t kMinHeight = 180;

inline constexpr std::string_view kLabelPrefixMessage = "Native Viewer labels must begin with viewer-.";
inline constexpr std::string_view kLabelCharsMessage = "Native Viewer label contains unsupported characters.";
inline constexpr std::string_view kRouteMessage = "Viewer route must be an internal Corvanta path.";
inline constexpr std::string_view kProducerUnavailable = "Producer window is unavailable";

// "Viewer <label> is not open."
std::string not_open_message(std::string_view label);

// The trimmed label, or one of the two label messages. Letters, digits and - / : _ only, at most
// 80 bytes, beginning with "viewer-" (the bare prefix counts).
Result<std::string> safe_viewer_label(std::string_view text);

// The trimmed route, or the route message: a path of the application itself, never an address
// that could leave it ("//host", "x://", a backslash) and never one that breaks a line.
Result<std::string> safe_internal_route(std::string_view text);

// The text as a JSON string literal, quotes included. U+2028 and U+2029 are escaped as well:
// JSON allows them raw, but older script engines end a string literal at them.
std::string js_string(std::string_view text);

// A window the viewer commands list, close and announce: at least the prefix and beginning with it.
bool is_viewer_label(std::string_view label);

// The argument of the open, apply and move commands. An object, or an array of all fifteen
// values in field order; null counts as absent.
struct NativeViewerRequest {
  std::string label;
  std::string route;
  std::optional<bool> preserve_placement;
  std::optional<bool> keep_producer_focus;
  std::optional<std::string> title;
  std::optional<int32_t> left;
  std::optional<int32_t> top;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<bool> fullscreen;
  std::optional<bool> decorations;
  std::optional<bool> always_on_top;
  std::optional<bool> resizable;
  std::optional<bool> audio_enabled;
  std::optional<std::string> connection_name;

  static Result<NativeViewerRequest> read(const Json& v);
};

// Audio on by default only for the main viewer.
bool audio_role(std::string_view label, const NativeViewerRequest& request);
// The request's name exactly as given (an empty one kept), else "castviewer" for the main viewer,
// else "native:<label>".
std::string connection_name(std::string_view label, const NativeViewerRequest& request);

// Whether a viewer about to be created starts from its saved placement: only when asked, and
// never for a full-screen or fixed-size window, whose own request is what the operator wants.
bool uses_saved_placement(const NativeViewerRequest& request, bool existed);
// The request with all four of position and size taken from the saved placement.
NativeViewerRequest with_placement(NativeViewerRequest request, const window_geometry::Rect& rect);

// Gives a new viewer's builder, as the window configuration handed it back, the viewer's settings
// (logical points) and its start-up script after whatever scripts the builder already holds.
// `label` and `route` are the checked, trimmed ones.
void configure_new_viewer(shell::WindowBuilder& builder, std::string_view label, std::string_view route,
                          const NativeViewerRequest& request);

// One change of an open window, in the order `window_request_steps` gives them.
struct WindowStep {
  enum class Kind { LeaveFullscreen, Move, Resize, Decorations, Resizable, AlwaysOnTop, EnterFullscreen };
  Kind kind;
  int32_t x = 0;   // Move
  int32_t y = 0;   // Move
  uint32_t w = 0;  // Resize (content size)
  uint32_t h = 0;  // Resize
  bool on = false; // Decorations, Resizable, AlwaysOnTop
  bool operator==(const WindowStep&) const = default;
};

// The window fields of a request as steps: out of full screen first (a full-screen window ignores
// moves and resizes), then place and size when both numbers of a pair are given, the three flags,
// and full screen last so it lands on the display the window was moved to.
std::vector<WindowStep> window_request_steps(const NativeViewerRequest& request);

// Runs the steps through `run`, stopping at the first failure and returning its text; the steps
// before it stay in effect.
Status apply_window_request(const NativeViewerRequest& request,
                            const std::function<Status(const WindowStep&)>& run);

// Two windows share a display when both displays are known and their top-left corners coincide.
bool same_display(const std::optional<shell::Display>& a, const std::optional<shell::Display>& b);

// When a viewer opens without taking the focus: on the caller's own display it must not stay
// above the caller or cover it in full screen, so it gives up always-on-top and full screen; on
// another display it keeps what the request asked for. The caller gets the focus either way.
std::vector<WindowStep> keep_focus_steps(const std::optional<shell::Display>& viewer,
                                         const std::optional<shell::Display>& caller, bool viewer_fullscreen);

// What the shell could tell about a window; anything it could not is left empty.
struct ViewerFacts {
  std::string label;
  std::optional<std::string> url;
  std::optional<bool> visible;
  std::optional<bool> focused;
  std::optional<bool> fullscreen;
  std::optional<int32_t> left;   // outer position, physical pixels
  std::optional<int32_t> top;
  std::optional<uint32_t> width;  // outer size, physical pixels
  std::optional<uint32_t> height;
};

// {label, route, open, visible, focused, fullscreen, left, top, width, height} in this order.
Json viewer_info(const ViewerFacts& facts);

// [label, open]
Json windows_changed_payload(std::string_view label, bool open);

}  // namespace corvanta::viewer

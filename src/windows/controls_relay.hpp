#pragma once
// Controls windows: the small always-on-top windows that show one control surface of the web
// application (mixer, sampler, throng desk, custom game controls) beside the page that opened
// them, one window per message channel. The open controls windows are exactly the windows whose
// label begins with "corva-controls-"; no table of channels is kept.
//
// Messages between a channel's two sides travel as one app-wide event named by the channel's
// window label. The page that opened the window is the parent side, the controls window (or the
// producer's responses panel acting for it) the child side; every message says which side sent
// it, and a window may only speak as its own side.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::controls_window {

inline constexpr std::string_view kLabelPrefix = "corva-controls-";
inline constexpr std::size_t kChannelLength = 36;
// Compact JSON bytes of one relayed message; a message of exactly this size passes.
inline constexpr std::size_t kMessageLimit = 524288;

// 36 bytes, each a hexadecimal digit of either case or "-", wherever the hyphens stand.
bool valid_channel(std::string_view channel);
// "corva-controls-" and the channel id unchanged (no case folding); also the channel's event name.
// Error: "Invalid controls channel".
Result<std::string> channel_label(std::string_view channel);
bool is_controls_label(std::string_view label);

// The page, title and frame of a controls window by its kind (compared byte for byte; an unknown,
// absent or null kind opens the custom game controls).
struct Kind {
  std::string_view page;
  std::string_view title;
  bool decorations;
};
Kind kind_for(const std::optional<std::string>& kind);
// "/producer/<page>?channel=<channel id>"
std::string route(const Kind& kind, std::string_view channel);
// Run before the page's own scripts: puts the route in the address bar of the top document (not
// of frames), so the page reads its channel whichever entry page the window was built with.
std::string init_script(std::string_view route);

// Requested width and height in logical points, held to 320..3840 by 120..2160, for a new window
// and for a resize alike.
struct Size {
  double width;
  double height;
  bool operator==(const Size&) const = default;
};
Size clamp_size(double width, double height);

// The first query parameter named exactly "ccChannel" of a page address, decoded as form data
// ("+" a space, percent escapes resolved).
std::optional<std::string> cc_channel(std::string_view url);

// Checks a relay message sent on `channel` from the window `caller_label` showing `caller_url`,
// and answers the event name to emit it under, unchanged. Errors: "Invalid controls channel",
// "Controls message mismatch" (not an object, wrong or missing channel or side, or sent by another
// channel's controls window), "Controls message is too large".
Result<std::string> check_message(std::string_view channel, const Json& message, std::string_view caller_label,
                                  std::string_view caller_url);

}  // namespace corvanta::controls_window

#pragma once
// The karaoke panel: the karaoke service's remote page for a six-digit public remote code, shown
// in a borderless child window that the producer page places over a region of its own content.
// Its place and its navigation filter are pure, so both are here apart from the window calls.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::karaoke {

inline constexpr std::string_view kPanelLabel = "karafun-remote";
inline constexpr std::string_view kPanelTitle = "KaraFun Remote";

// Where the service lives: the origin of its remote page and the two web domains the panel may
// navigate within (each domain itself and every name below it). Settings; these are the defaults.
struct Service {
  std::string remote_origin = "https://www.karafun.com";
  std::array<std::string, 2> domains{"karafun.com", "karafun.net"};
  // The origin is a stand-in for the service on this computer: http or https on a loopback host
  // with a port of its own. Only then is a loopback origin the service's, and the panel may load
  // exactly that origin beside the domains.
  bool loopback_stand_in = false;
};

// The service this build talks to: the defaults, or the stand-in a test build is pointed at, which
// replaces the domains too (so nothing of the real service is loaded).
Service configured_service();

// Exactly six ASCII digits, nothing trimmed.
bool valid_code(std::string_view code);
// The remote page of a code: the origin, "/" and the code; "Invalid public remote code." when that
// is no https address (or, for a stand-in, no loopback address) whose path is the slash and the
// six digits.
Result<std::string> remote_address(std::string_view code, const Service& service = {});

// The panel's navigation filter: https only, no user name or password, no port but the default,
// and a host that is one of the service's domains or a name below one; for a stand-in also its
// own origin (scheme, host and port). Anything else, and any address it cannot read plainly, is
// refused, so the panel stays on the service's pages.
bool permitted(std::string_view url, const Service& service = {});

// Bounds the producer page measures, in logical points from the top-left corner of its content.
struct PanelBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // An object with the four numbers (other members ignored, none given twice), or an array of the
  // four in this order.
  static Result<PanelBounds> read(const Json& v);
};

// The panel's place on the screen, physical pixels.
struct PanelRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PanelRect&) const = default;
};

inline constexpr std::string_view kOutsideProducer = "The Karaoke panel is outside the Producer window.";

// The bounds placed on the producer's content area, whose top-left corner is at (inner_x,
// inner_y) physical pixels, at the given scale factor. Offsets and sizes round half away from
// zero and saturate instead of wrapping; a size is at least one pixel.
Result<PanelRect> panel_rect(int32_t inner_x, int32_t inner_y, double scale, const PanelBounds& bounds);

// Which windows may drive the panel: "main" alone, except that the audio hold may be asked for by
// the pages that play room audio themselves (viewers and controls windows). The refusal names the
// right window.
Status caller_allowed(std::string_view action, std::string_view caller);

// The windows that learn the audio hold: "main", the viewers and the controls windows.
bool is_hold_window(std::string_view label);

// Evaluated in a hold window: sets the page's karaoke audio hold and tells its listeners.
std::string hold_script(bool on);

}  // namespace corvanta::karaoke

#pragma once
// The X11 side of game control: which top-level windows exist, who owns them, their titles and
// sizes, the monitors, and bringing one forward. The calls share one connection to $DISPLAY,
// opened on first use and kept (a busy server refuses a connect now and then, and capture asks
// several questions per request); a refused connect is tried once more, and only when that fails
// too is there no session. Any thread may call: one call at a time uses the connection. A server
// that goes away leaves the connection broken, not the process ended; the next call connects anew,
// as it does when $DISPLAY names another server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace corvanta::native {

struct XWindowInfo {
  uint32_t xid = 0;
  int32_t pid = 0;  // 0 when no owner could be learnt
  std::string title;  // empty when the window has no name
  int32_t x = 0, y = 0;  // root coordinates
  uint32_t width = 0, height = 0;
  bool override_redirect = false;
  bool normal = true;  // no window type, or the normal type
  bool viewable = false;
};

// Stands for every permission sentence where no X11 session with Composite is reachable.
inline constexpr const char* kNoX11Session = "Window capture needs an X11 desktop session on this computer.";

// While one lives on a thread, X errors on that thread are ours and are ignored (a window that
// vanished between two requests); errors of other connections reach the previous handler.
class OwnX11Errors {
 public:
  OwnX11Errors();
  ~OwnX11Errors();
  OwnX11Errors(const OwnX11Errors&) = delete;
  OwnX11Errors& operator=(const OwnX11Errors&) = delete;
};

// A connection of the caller's own to $DISPLAY (a capture stream's, used on its own thread),
// with the shared connection's one retry; null when there is none. The caller closes it.
::_XDisplay* x11_open_display();

// An X11 display is reachable and offers Composite (window capture can work here).
bool x11_capture_available();

struct XMonitor {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// The monitors (RandR's, else the screen as one); none when there is no display.
std::optional<std::vector<XMonitor>> x11_monitors();

// The candidate windows in the window manager's client order (_NET_CLIENT_LIST), else the root's
// top-level windows in stacking order, only the viewable ones unless `hidden_too`. None when there
// is no display.
std::optional<std::vector<XWindowInfo>> x11_top_level_windows(bool hidden_too = false);

// One window's description; none when there is no display or no such window.
std::optional<XWindowInfo> x11_window(uint32_t xid);

// Asks the window manager to activate the window (_NET_ACTIVE_WINDOW); without one, raises it
// and gives it the input focus. False when the request could not be made.
bool x11_activate(uint32_t xid);

}  // namespace corvanta::native

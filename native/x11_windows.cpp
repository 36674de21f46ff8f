#include "native/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvanta::native {

namespace {

// Errors of requests about windows that vanished meanwhile are expected on our own connections;
// the default handler would end the process. Errors of anyone else's connection (the desktop
// shell's toolkit) still reach the handler that was there before.
XErrorHandler previous_handler = nullptr;
thread_local int own_connections = 0;

int on_error(Display* d, XErrorEvent* e) {
  if (own_connections > 0 || !previous_handler) return 0;
  return previous_handler(d, e);
}

// A connect a busy server refused is tried once more, a moment later.
constexpr std::chrono::milliseconds kConnectRetry{50};

Display* connect_once_more() {
  if (Display* d = XOpenDisplay(nullptr)) return d;
  std::this_thread::sleep_for(kConnectRetry);
  return XOpenDisplay(nullptr);
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// The shared connection. Xlib ends the process when a connection's server goes away unless both
// its I/O error handler (one for the process) and the connection's own exit handler return; for
// the shared connection they do, the connection is marked broken and the next call replaces it.
// Every other connection keeps the handler that was there before.
struct Shared {
  std::mutex lock;
  Display* display = nullptr;  // under lock
  std::string name;            // the $DISPLAY it was opened for
};

Shared& shared() {
  static Shared* s = new Shared();  // lives until the process ends, like the connection
  return *s;
}

std::atomic<Display*> shared_display{nullptr};
std::atomic<bool> shared_broken{false};
XIOErrorHandler previous_io_handler = nullptr;

int on_io_error(Display* d) {
  if (d == shared_display.load()) {
    shared_broken = true;
    return 0;
  }
  return previous_io_handler ? previous_io_handler(d) : 0;
}

void on_io_exit(Display*, void*) {}

void drop_shared(Shared& s) {
  if (!s.display) return;
  // Still the shared connection while it closes: a server found gone only now breaks it quietly.
  XCloseDisplay(s.display);
  shared_display = nullptr;
  s.display = nullptr;
}

// Runs `use` on the shared connection under its lock (connecting first when needed); none when
// no connection can be had. A connection that broke during `use` is replaced and `use` runs once
// more on the new one, so a restarted server costs no wrong answer.
template <class F>
auto with_display(F use) -> std::optional<decltype(use(std::declval<Display*>()))> {
  static const bool installed = (previous_io_handler = XSetIOErrorHandler(on_io_error), true);
  (void)installed;
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  OwnX11Errors errors;
  const std::string name = display_name();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.display && (shared_broken || s.name != name)) drop_shared(s);
    if (!s.display) {
      if (name.empty()) return std::nullopt;
      shared_broken = false;
      s.display = connect_once_more();
      if (!s.display) return std::nullopt;
      s.name = name;
      XSetIOErrorExitHandler(s.display, on_io_exit, nullptr);
      shared_display = s.display;
    }
    auto answer = use(s.display);
    if (!shared_broken) return answer;
  }
  drop_shared(s);
  return std::nullopt;
}


struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data) XFree(data);
  }
};

bool read_property(Display* d, Window w, Atom name, Atom type, Property& out) {
  unsigned long after = 0;
  return XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &out.type, &out.format, &out.count, &after,
                            &out.data) == Success &&
         out.data && out.type != None;
}

std::optional<uint32_t> cardinal(Display* d, Window w, const char* name) {
  Property p;
  if (!read_property(d, w, XInternAtom(d, name, False), XA_CARDINAL, p) || p.format != 32 || p.count < 1)
    return std::nullopt;
  return static_cast<uint32_t>(reinterpret_cast<unsigned long*>(p.data)[0]);
}

int32_t owner_pid(Display* d, Window w) {
  int event_base = 0, error_base = 0;
  if (XResQueryExtension(d, &event_base, &error_base)) {
    XResClientIdSpec query{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &query, &count, &values) == Success) {
      pid_t pid = -1;
      for (long i = 0; i < count && pid <= 0; ++i)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
      XResClientIdsDestroy(count, values);
      if (pid > 0) return pid;
    }
  }
  auto pid = cardinal(d, w, "_NET_WM_PID");
  return pid && *pid <= INT32_MAX ? static_cast<int32_t>(*pid) : 0;
}

std::string title(Display* d, Window w) {
  Property p;
  if (read_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), p) &&
      p.format == 8 && p.count > 0)
    return std::string(reinterpret_cast<char*>(p.data), p.count);
  XTextProperty text{};
  std::string out;
  if (XGetWMName(d, w, &text) && text.value && text.nitems > 0) {
    out.assign(reinterpret_cast<char*>(text.value), text.nitems);
  }
  if (text.value) XFree(text.value);
  return out;
}

bool normal_type(Display* d, Window w) {
  Property p;
  if (!read_property(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, p) || p.format != 32 ||
      p.count == 0)
    return true;
  const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  return reinterpret_cast<Atom*>(p.data)[0] == normal;
}

std::optional<XWindowInfo> describe(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
  XWindowInfo info;
  info.xid = static_cast<uint32_t>(w);
  info.width = attrs.width > 0 ? static_cast<uint32_t>(attrs.width) : 0;
  info.height = attrs.height > 0 ? static_cast<uint32_t>(attrs.height) : 0;
  info.override_redirect = attrs.override_redirect;
  info.viewable = attrs.map_state == IsViewable;
  Window child = 0;
  int x = 0, y = 0;
  if (XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) info.x = x, info.y = y;
  info.pid = owner_pid(d, w);
  info.title = title(d, w);
  info.normal = normal_type(d, w);
  return info;
}

bool has_window_manager_list(Display* d, std::vector<Window>& out) {
  Property p;
  if (!read_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, p) ||
      p.format != 32)
    return false;
  auto* ids = reinterpret_cast<unsigned long*>(p.data);
  out.assign(ids, ids + p.count);
  return true;
}

bool activate(Display* dpy, uint32_t xid) {
  const Window w = static_cast<Window>(xid);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs)) return false;
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> clients;
  if (has_window_manager_list(dpy, clients)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager-like tool: the user asked for it
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event)) return false;
  } else {
    XRaiseWindow(dpy, w);
    if (attrs.map_state == IsViewable) XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  }
  XSync(dpy, False);
  return true;
}

}  // namespace

OwnX11Errors::OwnX11Errors() {
  static const bool installed = (previous_handler = XSetErrorHandler(on_error), true);
  (void)installed;
  ++own_connections;
}

OwnX11Errors::~OwnX11Errors() { --own_connections; }

::_XDisplay* x11_open_display() {
  if (display_name().empty()) return nullptr;
  return connect_once_more();
}

bool x11_capture_available() {
  auto available = with_display([](Display* d) {
    // One round trip each time (Xlib keeps the extension's answers), so a server that went away
    // is seen at once.
    XSync(d, False);
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    // Naming a window's pixmap needs Composite 0.2.
    return XCompositeQueryExtension(d, &event_base, &error_base) && XCompositeQueryVersion(d, &major, &minor) &&
           (major > 0 || minor >= 2);
  });
  return available.value_or(false);
}

std::optional<std::vector<XMonitor>> x11_monitors() {
  return with_display([](Display* d) {
    std::vector<XMonitor> out;
    int event_base = 0, error_base = 0, count = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
      if (XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count)) {
        for (int i = 0; i < count; ++i)
          out.push_back({monitors[i].x, monitors[i].y, static_cast<uint32_t>(std::max(monitors[i].width, 0)),
                         static_cast<uint32_t>(std::max(monitors[i].height, 0))});
        XRRFreeMonitors(monitors);
      }
    }
    if (out.empty())
      out.push_back({0, 0, static_cast<uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                     static_cast<uint32_t>(DisplayHeight(d, DefaultScreen(d)))});
    return out;
  });
}

std::optional<std::vector<XWindowInfo>> x11_top_level_windows(bool hidden_too) {
  return with_display([hidden_too](Display* d) {
    std::vector<Window> ids;
    const bool managed = has_window_manager_list(d, ids);
    if (!managed) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        ids.assign(children, children + count);
        if (children) XFree(children);
      }
    }
    std::vector<XWindowInfo> out;
    for (Window w : ids) {
      auto info = describe(d, w);
      if (!info) continue;
      // Without a window manager every helper window is a child of the root; only the ones on
      // screen are application windows.
      if (!managed && !info->viewable && !hidden_too) continue;
      out.push_back(std::move(*info));
    }
    return out;
  });
}

std::optional<XWindowInfo> x11_window(uint32_t xid) {
  if (xid == 0) return std::nullopt;
  auto found = with_display([xid](Display* d) { return describe(d, static_cast<Window>(xid)); });
  return found ? *found : std::nullopt;
}

bool x11_activate(uint32_t xid) {
  return with_display([xid](Display* dpy) { return activate(dpy, xid); }).value_or(false);
}

}  // namespace corvanta::native

#include "native/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>

#include <memory>

namespace corvanta::native {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Errors of requests about windows that vanished meanwhile are expected on our own connections;
// the default handler would end the process. Errors of anyone else's connection (the desktop
// shell's toolkit) still reach the handler that was there before.
XErrorHandler previous_handler = nullptr;
thread_local int own_connections = 0;

int on_error(Display* d, XErrorEvent* e) {
  if (own_connections > 0 || !previous_handler) return 0;
  return previous_handler(d, e);
}

struct OwnConnection {
  OwnX11Errors errors;
  DisplayPtr display;
  OwnConnection() { display.reset(XOpenDisplay(nullptr)); }
  Display* get() const { return display.get(); }
  explicit operator bool() const { return display != nullptr; }
};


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

}  // namespace

OwnX11Errors::OwnX11Errors() {
  static const bool installed = (previous_handler = XSetErrorHandler(on_error), true);
  (void)installed;
  ++own_connections;
}

OwnX11Errors::~OwnX11Errors() { --own_connections; }

bool x11_capture_available() {
  OwnConnection d;
  if (!d) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  // Naming a window's pixmap needs Composite 0.2.
  return XCompositeQueryExtension(d.get(), &event_base, &error_base) &&
         XCompositeQueryVersion(d.get(), &major, &minor) && (major > 0 || minor >= 2);
}

std::optional<std::vector<XWindowInfo>> x11_top_level_windows(bool hidden_too) {
  OwnConnection d;
  if (!d) return std::nullopt;
  std::vector<Window> ids;
  const bool managed = has_window_manager_list(d.get(), ids);
  if (!managed) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) {
      ids.assign(children, children + count);
      if (children) XFree(children);
    }
  }
  std::vector<XWindowInfo> out;
  for (Window w : ids) {
    auto info = describe(d.get(), w);
    if (!info) continue;
    // Without a window manager every helper window is a child of the root; only the ones on
    // screen are application windows.
    if (!managed && !info->viewable && !hidden_too) continue;
    out.push_back(std::move(*info));
  }
  return out;
}

std::optional<XWindowInfo> x11_window(uint32_t xid) {
  if (xid == 0) return std::nullopt;
  OwnConnection d;
  if (!d) return std::nullopt;
  return describe(d.get(), static_cast<Window>(xid));
}

bool x11_activate(uint32_t xid) {
  OwnConnection d;
  if (!d) return false;
  Display* dpy = d.get();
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

}  // namespace corvanta::native

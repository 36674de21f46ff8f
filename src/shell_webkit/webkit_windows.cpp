// The desktop shell's windows: GTK windows built from their configuration, their geometry and
// state, the window events they raise and their destruction, children first. The web view inside
// each window is made in webkit_channel.cpp.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "shell/dispatch.hpp"
#include "shell_webkit/webkit_internal.hpp"
#include "shell_webkit/webkit_test_hooks.hpp"

namespace corvanta::shell {

using webkit::text_of;
using webkit::WebWindow;
using Impl = WebKitShell::Impl;

namespace {

// Keeps a list of window records and carries out on them what callers, GTK signals and queued work
// ask for. Creation checks the request, fills a record, has its view made, builds the GTK window
// around it, enters it in the list and the locked registry, and then loads the page. Signal
// handlers update the record at once but queue what the application must hear, by label, since the
// window may be gone when the queue runs. Removal goes through forget, which takes the record off
// the list before the widget dies. Public members look the label up afresh inside the call they
// hand to the implementation.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

int logical(double v, int lo) {
  if (!std::isfinite(v)) return lo;
  return static_cast<int>(std::clamp(std::lround(v), long{lo}, 32767L));
}

int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

std::string_view kind_name(WindowEventKind k) {
  switch (k) {
    case WindowEventKind::Moved: return "moved";
    case WindowEventKind::Resized: return "resized";
    case WindowEventKind::CloseRequested: return "close-requested";
    case WindowEventKind::Destroyed: return "destroyed";
    case WindowEventKind::Focused: return "focused";
    case WindowEventKind::Unfocused: return "unfocused";
  }
  // Reached only by a value outside the enumerators above; having no default case lets the
  // compiler warn when a new kind is not named here.
  return "unknown";
}

// --- GTK signal handlers; each looks its window up again, so a signal that arrives while a
// window is being taken down finds nothing and does nothing. ----------------------------------

WebWindow* find_gtk(Impl* impl, GtkWidget* window) {
  // The pointer handed back is borrowed from the list and is good only until forget removes the
  // record.
  for (auto& w : impl->windows)
    if (w->window == window) return w.get();
  return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (WebWindow* w = find_gtk(impl, widget)) {
    // Decided outside GTK's event dispatch: the handler may destroy this very window.
    impl->push([impl, label = w->label] { impl->close_requested(label); });
  }
  // TRUE stops GTK's default answer to a close, which is to destroy the window; close_requested
  // decides that later.
  return TRUE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // GTK is already destroying the widget, so forget is told not to. When forget itself started the
  // destruction, the record has left the list and the lookup ends the matter here.
  if (WebWindow* w = find_gtk(impl, widget)) impl->forget(w, false);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = find_gtk(impl, widget);
  if (!w) return FALSE;
  // While last_x is INT32_MIN no position is known, so the event just records one and no move is
  // reported. With a configured position of 100, 100, a first event at 100, 130 does count as a
  // move.
  bool moved = w->last_x != INT32_MIN && (event->x != w->last_x || event->y != w->last_y);
  // Compared before the last values are overwritten below. A window configured as 800 by 600
  // raises nothing when its first event says 800 by 600, but raises Resized when it says 1280 by
  // 720.
  bool resized = event->width != w->last_w || event->height != w->last_h;
  w->last_x = event->x;
  w->last_y = event->y;
  w->last_w = event->width;
  w->last_h = event->height;
  if (event->width == w->size_w && event->height == w->size_h) {
    // The size that was asked for has arrived, so later differences are changes made from outside.
    w->size_pending = false;
  } else if (!w->size_pending && w->resizable) {
    // The user's new size becomes the one set_resizable would hold: dragged from 800 by 600 to 900
    // by 700, the window is later fixed at 900 by 700. While a requested size is pending,
    // in-between sizes must not replace it, and a window that is not resizable keeps its own.
    w->size_w = event->width;
    w->size_h = event->height;
  }
  // Delivered after GTK has taken the new geometry in, so the handler reads the new state.
  if (moved) impl->push([impl, label = w->label] { impl->deliver(WindowEventKind::Moved, label); });
  // The label is captured, not the record, because the window may be forgotten before the queued
  // function runs.
  if (resized) impl->push([impl, label = w->label] { impl->deliver(WindowEventKind::Resized, label); });
  // FALSE lets GTK go on handling the event.
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  // GTK 3 reports these flags through the event, so they are stored for state_of to read.
  if (WebWindow* w = find_gtk(static_cast<Impl*>(data), widget)) w->gdk_state = event->new_window_state;
  return FALSE;
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = find_gtk(impl, GTK_WIDGET(object));
  if (!w) return;
  bool active = gtk_window_is_active(GTK_WINDOW(object));
  // The property can be notified without a change; comparing with the stored value keeps one
  // Focused or Unfocused event for one change.
  if (active == w->active) return;
  w->active = active;
  auto kind = active ? WindowEventKind::Focused : WindowEventKind::Unfocused;
  impl->push([impl, kind, label = w->label] { impl->deliver(kind, label); });
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }

// --- the steps of making a window -------------------------------------------------------------

// The record of a new window, before any widget exists.
std::unique_ptr<WebWindow> new_record(const Handlers* handlers, const WindowConfig& c) {
  auto w = std::make_unique<WebWindow>();
  w->label = c.label;
  w->parent = c.parent;
  // Settled once, by label, when the record is made; create copies the same value into the
  // registry.
  w->capability = dispatch::has_capability(handlers, c.label);
  w->home_address = webkit::page_address(c.url);
  // Derived from the line before, so the address has to be set first.
  w->home_origin = webkit::origin_of(w->home_address);
  // The first configure event is compared with the configured size, so a window manager that
  // changes it is heard; the position is unknown until the window manager has placed it.
  w->last_w = logical(c.width, 1);
  w->last_h = logical(c.height, 1);
  // A position counts only when both coordinates are given, the same test build_window uses before
  // it moves the window.
  if (c.x && c.y) {
    w->last_x = static_cast<int>(std::lround(*c.x));
    w->last_y = static_cast<int>(std::lround(*c.y));
  }
  return w;
}

// GTK gives a window that cannot be resized the size its content asks for, and a web view asks
// for the largest page it has laid out: such a window would grow and never shrink again. So the
// GTK window stays resizable, and one the operator may not resize is held at its size by hints.
void hold_size(WebWindow& w, int width, int height) {
  // A window fixed at 800 by 600 gets that as both minimum and maximum. A resizable one with a
  // minimum of 400 by 300 gets just the minimum.
  GdkGeometry hints{};
  hints.min_width = w.resizable ? w.min_width : width;
  hints.min_height = w.resizable ? w.min_height : height;
  hints.max_width = width;
  hints.max_height = height;
  // The maximum fields are filled in either way, but GTK heeds only what the mask names. Leaving
  // the maximum out is what frees a window that was held before.
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                w.resizable ? GDK_HINT_MIN_SIZE : GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The GTK window around the record's view, as configured; its signals reach `impl`.
void build_window(Impl* impl, WebWindow& w, const WindowConfig& c, const WebWindow* parent) {
  // The view must already exist, so make_view runs before this function.
  GtkWidget* view = GTK_WIDGET(w.view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, c.title.c_str());
  const int width = logical(c.width, 1);
  const int height = logical(c.height, 1);
  gtk_window_set_default_size(gw, width, height);
  w.resizable = c.resizable;
  w.size_w = width;
  w.size_h = height;
  // Stays set until on_configure sees exactly this size, so that a different first size does not
  // replace the configured one.
  w.size_pending = true;
  // A missing minimum becomes 0, which restrains nothing.
  w.min_width = logical(c.min_width.value_or(0), 0);
  w.min_height = logical(c.min_height.value_or(0), 0);
  // Must follow the lines above, because hold_size reads the resizable flag and both minimums from
  // the record.
  if (c.min_width || c.min_height || !c.resizable) hold_size(w, width, height);
  gtk_window_set_decorated(gw, c.decorations);
  gtk_window_set_keep_above(gw, c.always_on_top);
  gtk_window_set_focus_on_map(gw, c.focus);
  if (!c.accept_focus) {
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_widget_set_can_focus(view, FALSE);
  }
  if (parent) gtk_window_set_transient_for(gw, GTK_WINDOW(parent->window));
  if (c.x && c.y) gtk_window_move(gw, static_cast<int>(std::lround(*c.x)), static_cast<int>(std::lround(*c.y)));
  // The window is not mapped yet; GTK remembers both requests and applies them when it is shown.
  if (c.fullscreen) gtk_window_fullscreen(gw);
  if (c.maximized) gtk_window_maximize(gw);
  w.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w.overlay), view);
  gtk_container_add(GTK_CONTAINER(window), w.overlay);
  // Shared, because surface_host gives callers their own reference, which may outlive the record;
  // forget closes the host for them.
  w.surfaces = std::make_shared<webkit::OverlaySurfaceHost>(w.overlay);
  // The handlers are given the implementation and find the record by widget. Until create has put
  // the record in the list, a signal finds nothing and changes nothing.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), impl);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), impl);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), impl);
}

void trace_created(const WebWindow& w, const WindowBuilder& builder) {
  // Leaves before the JSON is built, so a shell that is not tracing does not pay for it.
  if (!webkit::trace_enabled()) return;
  const WindowConfig& c = builder.config;
  Json j = Json::object();
  j["label"] = c.label;
  j["url"] = w.home_address;
  j["title"] = text_of(gtk_window_get_title(GTK_WINDOW(w.window)));
  // The configured size, not a measured one: the window has not been shown yet.
  j["width"] = logical(c.width, 1);
  j["height"] = logical(c.height, 1);
  j["parent"] = optional_json(c.parent);
  j["capability"] = w.capability;
  j["dataStore"] = optional_json(builder.data_store);
  webkit::trace("window-created", std::move(j));
}

// Loads the window's page and shows it as configured.
void open_window(WebWindow& w, const WindowConfig& c) {
  // The load starts for a hidden window too, so its page can be running before anyone shows it.
  webkit_web_view_load_uri(w.view, w.home_address.c_str());
  if (c.visible) {
    gtk_widget_show_all(w.window);
    if (c.focus) gtk_window_present(GTK_WINDOW(w.window));
  } else {
    // The children are marked visible while the top-level window stays hidden, so state_of still
    // reports the window as not visible.
    gtk_widget_show(GTK_WIDGET(w.view));
    gtk_widget_show(w.overlay);
  }
}

}  // namespace

// --- windows ----------------------------------------------------------------------------------

WebWindow* WebKitShell::Impl::find(std::string_view label) {
  // At most one record can match, since create refuses a label already in use. The pointer is
  // borrowed and ends with forget.
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

// With a folder, site data and cache are kept on disk below it; without one, the context is
// ephemeral and keeps its data in memory. This object is passed as the scheme callback's data with
// no release function, so it must outlive the context's requests.
WebKitWebContext* WebKitShell::Impl::make_context(const std::optional<std::string>& folder) {
  WebKitWebContext* context = nullptr;
  if (folder) {
    const std::string data = *folder + "/data";
    const std::string cache = *folder + "/cache";
    // Web storage of the show pages is the user's data: owner-only, like every data folder.
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
        cache.c_str(), nullptr));
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    // The context holds its own reference to the manager, so the one from its creation is dropped
    // here.
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  webkit::refuse_downloads(context, this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The two built-in schemes come first and a handler scheme of the same name is skipped, so no
  // name is registered twice on one context.
  std::vector<std::string> names{std::string(webkit::kAppScheme), std::string(webkit::kAssetScheme)};
  if (handlers)
    for (const auto& [name, handler] : handlers->schemes)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  for (const auto& name : names) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), serve_scheme, this, nullptr);
    // Secure, so the application's pages are a secure context and may frame these documents.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  }
  // Only the built-in schemes accept cross-origin requests; schemes added by the handlers are
  // marked secure and no more.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(webkit::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(webkit::kAssetScheme).c_str());
  return context;
}

Result<WebKitWebContext*> WebKitShell::Impl::context_for(const std::optional<std::string>& store) {
  if (!store) {
    // Made on first use and then shared by the windows that name no store. Without a data folder
    // it is ephemeral.
    if (!default_context)
      default_context = make_context(options.data_dir ? std::optional(paths::join(*options.data_dir, "webview/default"))
                                                      : std::nullopt);
    return default_context;
  }
  // The name becomes part of a path below, so it is checked before anything is looked up or
  // joined.
  if (!webkit::valid_store_name(*store))
    return fail(fmt::format("The web data store name {} is not a plain folder name.", *store));
  if (auto it = store_contexts.find(*store); it != store_contexts.end()) return it->second;
  // Unlike the default, a named store does not fall back to memory: the caller asked for data kept
  // under a name, and gets an error instead.
  if (!options.data_dir) return fail("An isolated web data store needs the application data folder.");
  WebKitWebContext* context = make_context(paths::join(*options.data_dir, "webview/stores/" + *store));
  // Kept by name, so a second window with the same store shares this context rather than opening
  // its folders again.
  store_contexts.emplace(*store, context);
  return context;
}

Status WebKitShell::Impl::create(const WindowBuilder& builder) {
  const WindowConfig& c = builder.config;
  if (c.label.empty()) return fail(std::string(dispatch::kNeedsLabel));
  if (find(c.label)) return fail(dispatch::label_taken(c.label));
  WebWindow* parent = c.parent ? find(*c.parent) : nullptr;
  // A parent has to exist before its child, and the refusal comes before any widget is made.
  if (c.parent && !parent) return fail(dispatch::no_window(*c.parent));
  WebKitWebContext* context = TRY(context_for(builder.data_store));

  std::unique_ptr<WebWindow> w = new_record(handlers.get(), c);
  w->navigation_filter = builder.navigation_filter;
  w->refuse_new_windows = builder.refuse_new_windows;
  // The order matters: build_window places the view made here inside the new window.
  make_view(*w, context, builder.init_scripts);
  build_window(this, *w, c, parent);
  // Moving the unique_ptr into the list leaves the record at its address, so this reference stays
  // good afterwards.
  WebWindow& record = *w;
  windows.push_back(std::move(w));
  {
    // The registry mirrors the list as label and capability pairs; forget removes the entry under
    // the same mutex.
    std::lock_guard lock(registry.mutex);
    registry.windows.emplace_back(c.label, record.capability);
  }
  trace_created(record, builder);
  // Last, so that the record and the registry entry are in place before the page starts to load.
  open_window(record, c);
  return ok();
}

void WebKitShell::Impl::forget(WebWindow* w, bool destroy_widget) {
  // The pointer is only compared, not followed, until it is found in the list, so forgetting a
  // window twice does nothing.
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& p) { return p.get() == w; });
  if (it == windows.end()) return;
  // The record leaves the list but lives to the end of this function. Signals raised by the
  // destruction below therefore find no window, while the label and widget remain usable here.
  std::unique_ptr<WebWindow> owned = std::move(*it);
  windows.erase(it);
  {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.windows, [&](const auto& e) { return e.first == owned->label; });
  }
  Json j = Json::object();
  j["label"] = owned->label;
  webkit::trace("window-destroyed", std::move(j));
  // Closed while the overlay still exists, since others may hold the host after the widget is
  // gone.
  if (owned->surfaces) owned->surfaces->close();
  // Its page is gone: the calls it made that still run are answered now, and their tasks' own
  // answers later find nobody to tell.
  replies.close_window(owned->label, Json(std::string(dispatch::kCallerClosed)));
  if (destroy_widget) gtk_widget_destroy(owned->window);
  g_object_unref(owned->content);
  // Queued, so the handler hears of it once the window can no longer be found by its label.
  push([this, label = owned->label] { deliver(WindowEventKind::Destroyed, label); });
}

void WebKitShell::Impl::destroy_tree(std::string_view label) {
  // Copied before anything is destroyed, because the view may point into a record that is about to
  // be freed.
  std::vector<std::string> gone{std::string(label)};
  // The list grows while it is walked, which reaches grandchildren too, and an index survives the
  // reallocation. For main, its dialog and the dialog's tip it becomes main, dialog, tip, and is
  // taken down as tip, dialog, main.
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& w : windows)
      if (w->parent == gone[i]) gone.push_back(w->label);
  // Children before their parents, as a desktop takes down a window and its dialogs.
  std::reverse(gone.begin(), gone.end());
  for (const auto& l : gone)
    if (WebWindow* w = find(l)) forget(w, true);
}

void WebKitShell::Impl::deliver(WindowEventKind kind, const std::string& label) {
  // There is no check that the window exists: for Destroyed the record is already gone.
  dispatch::window_event(handlers.get(), kind, label);
  Json j = Json::object();
  j["label"] = label;
  j["kind"] = kind_name(kind);
  webkit::trace("window-event", std::move(j));
}

void WebKitShell::Impl::close_requested(const std::string& label) {
  // The request waited in the queue, and the window may have been destroyed meanwhile, for
  // instance by an earlier request.
  if (!find(label)) return;
  WindowEvent event = dispatch::window_event(handlers.get(), WindowEventKind::CloseRequested, label);
  Json j = Json::object();
  j["label"] = label;
  j["kind"] = "close-requested";
  j["prevented"] = event.prevent_close;
  webkit::trace("window-event", std::move(j));
  // Looked up again because the handler may have destroyed the window itself. A prevented close
  // leaves the window and its children as they were.
  if (!event.prevent_close && find(label)) destroy_tree(label);
}

// Reports physical pixels, GTK's logical units times the scale factor: 800 by 600 at scale 2 is
// 1600 by 1200. set_position and set_size divide by the same factor.
WindowState WebKitShell::Impl::state_of(WebWindow& w) {
  GtkWindow* gw = GTK_WINDOW(w.window);
  const int scale = scale_of(w.window);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(gw, &x, &y);
  gtk_window_get_size(gw, &width, &height);
  WindowState s;
  s.x = x * scale;
  s.y = y * scale;
  s.width = static_cast<uint32_t>(std::max(0, width) * scale);
  s.height = static_cast<uint32_t>(std::max(0, height) * scale);
  // Without a realized window (or a window manager drawing frames) the content is the window.
  s.inner_x = s.x;
  s.inner_y = s.y;
  s.outer_width = s.width;
  s.outer_height = s.height;
  // A realized window can tell frame from content. With a 30 unit title bar at scale 1, a frame at
  // y 100 gives y 100 and inner_y 130, and a content height of 600 gives outer_height 630.
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int ix = 0, iy = 0;
    gdk_window_get_origin(gdk, &ix, &iy);
    s.x = frame.x * scale;
    s.y = frame.y * scale;
    s.outer_width = static_cast<uint32_t>(std::max(0, frame.width) * scale);
    s.outer_height = static_cast<uint32_t>(std::max(0, frame.height) * scale);
    s.inner_x = ix * scale;
    s.inner_y = iy * scale;
  }
  s.scale = scale;
  // These three come from the flags on_window_state stored, so they follow what was reported, not
  // what was last requested.
  s.fullscreen = w.gdk_state & GDK_WINDOW_STATE_FULLSCREEN;
  s.maximized = w.gdk_state & GDK_WINDOW_STATE_MAXIMIZED;
  s.minimized = w.gdk_state & GDK_WINDOW_STATE_ICONIFIED;
  s.resizable = w.resizable;
  s.visible = gtk_widget_get_visible(w.window);
  s.focused = gtk_window_is_active(gw);
  s.url = text_of(webkit_web_view_get_uri(w.view));
  s.monitor = webkit::monitor_of(w.window);
  return s;
}

// --- the public members -----------------------------------------------------------------------

namespace {

// One window operation on the main thread: the window must exist.
template <class F>
Status with_window(Impl* impl, std::string_view label, F f) {
  // The label is copied into the closure, and the lookup happens inside it, so the record is found
  // and used in one go. The reference given to f must not be kept beyond that call.
  return impl->call_status([impl, l = std::string(label), f]() -> Status {
    WebWindow* w = impl->find(l);
    if (!w) return fail(dispatch::no_window(l));
    return f(*w);
  });
}

}  // namespace

Status WebKitShell::create_window(const WindowBuilder& builder) {
  return impl_->call_status([impl = impl_.get(), builder] { return impl->create(builder); });
}

Result<WindowState> WebKitShell::window_state(std::string_view label) {
  // Answers with a value rather than a bare status, so it cannot use with_window and repeats its
  // lookup.
  return impl_->call<Result<WindowState>>(
      [impl = impl_.get(), l = std::string(label)]() -> Result<WindowState> {
        WebWindow* w = impl->find(l);
        if (!w) return fail(dispatch::no_window(l));
        return impl->state_of(*w);
      },
      fail(std::string(dispatch::kStopped)));
}

Status WebKitShell::show(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) {
    gtk_widget_show_all(w.window);
    return ok();
  });
}

Status WebKitShell::hide(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) {
    gtk_widget_hide(w.window);
    return ok();
  });
}

Status WebKitShell::focus(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) {
    // Presenting may also show, raise or restore the window, not just give it the focus.
    gtk_window_present(GTK_WINDOW(w.window));
    return ok();
  });
}

Status WebKitShell::minimize(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return ok();
  });
}

Status WebKitShell::unminimize(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return ok();
  });
}

Status WebKitShell::set_maximized(std::string_view label, bool on) {
  return with_window(impl_.get(), label, [on](WebWindow& w) {
    // A request to the window manager, which may ignore it; the state changes once on_window_state
    // hears of it.
    on ? gtk_window_maximize(GTK_WINDOW(w.window)) : gtk_window_unmaximize(GTK_WINDOW(w.window));
    return ok();
  });
}

Status WebKitShell::set_fullscreen(std::string_view label, bool on) {
  return with_window(impl_.get(), label, [on](WebWindow& w) {
    on ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    return ok();
  });
}

Status WebKitShell::set_always_on_top(std::string_view label, bool on) {
  return with_window(impl_.get(), label, [on](WebWindow& w) {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    return ok();
  });
}

Status WebKitShell::set_title(std::string_view label, std::string_view title) {
  // A string_view need not end in a null character, so the closure owns a string whose c_str GTK
  // can read.
  return with_window(impl_.get(), label, [t = std::string(title)](WebWindow& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), t.c_str());
    return ok();
  });
}

Status WebKitShell::set_position(std::string_view label, int32_t x, int32_t y) {
  return with_window(impl_.get(), label, [x, y](WebWindow& w) {
    // A double, so that floor sees the fraction. At scale 2, x of -3 gives -1.5 and moves to -2,
    // where integer division would give -1.
    const double scale = scale_of(w.window);
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::floor(x / scale)),
                    static_cast<int>(std::floor(y / scale)));
    return ok();
  });
}

Status WebKitShell::set_size(std::string_view label, uint32_t width, uint32_t height) {
  return with_window(impl_.get(), label, [width, height](WebWindow& w) {
    const double scale = scale_of(w.window);
    // Rounded to the nearest unit and never below 1: at scale 2, 1601 becomes 801, and 0 becomes
    // 1.
    const int lw = logical(width / scale, 1);
    const int lh = logical(height / scale, 1);
    GtkWindow* gw = GTK_WINDOW(w.window);
    // Recorded before the resize, so the configure event that follows is compared with the new
    // request.
    w.size_w = lw;
    w.size_h = lh;
    w.size_pending = true;
    // The hints have to move first: a window held at 800 by 600 would otherwise be kept at that
    // size when 1000 by 700 is asked for.
    if (!w.resizable) hold_size(w, lw, lh);
    gtk_window_resize(gw, lw, lh);
    return ok();
  });
}

Status WebKitShell::set_decorations(std::string_view label, bool on) {
  return with_window(impl_.get(), label, [on](WebWindow& w) {
    gtk_window_set_decorated(GTK_WINDOW(w.window), on);
    return ok();
  });
}

Status WebKitShell::set_resizable(std::string_view label, bool on) {
  return with_window(impl_.get(), label, [on](WebWindow& w) {
    w.resizable = on;
    // Reads the flag just set. Turning resizing off pins the window at its recorded size, or at a
    // requested size still on its way; turning it on drops the maximum and keeps the configured
    // minimum.
    hold_size(w, w.size_w, w.size_h);
    return ok();
  });
}

Status WebKitShell::navigate(std::string_view label, std::string_view url) {
  // The load passes the window's navigation rule like any other.
  return with_window(impl_.get(), label, [u = std::string(url)](WebWindow& w) {
    webkit_web_view_load_uri(w.view, u.c_str());
    return ok();
  });
}

Status WebKitShell::start_drag(std::string_view label) {
  return with_window(impl_.get(), label, [](WebWindow& w) -> Status {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    // Each step may yield null, so the chain is checked link by link and ends in one error.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("There is no pointer to drag the window with.");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // No button event is at hand, so the drag is begun as if by button 1, at the pointer's present
    // root position and with the current time.
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  });
}

Result<std::optional<Display>> WebKitShell::window_display(std::string_view label) {
  return impl_->call<Result<std::optional<Display>>>(
      [impl = impl_.get(), l = std::string(label)]() -> Result<std::optional<Display>> {
        WebWindow* w = impl->find(l);
        if (!w) return fail(dispatch::no_window(l));
        return webkit::display_of(w->window);
      },
      fail(std::string(dispatch::kStopped)));
}

Status WebKitShell::request_close(std::string_view label) {
  // Checked here so an unknown label fails at once. Success means only that the request was
  // queued; the handler may still prevent the close.
  if (!has_window(label)) return fail(dispatch::no_window(label));
  // As the window manager's close: decided outside the caller, so a command that asks for it
  // never sees the window-event handler re-entered.
  impl_->push([impl = impl_.get(), l = std::string(label)] { impl->close_requested(l); });
  return ok();
}

Result<std::shared_ptr<native::SurfaceHost>> WebKitShell::surface_host(std::string_view label) {
  using Answer = Result<std::shared_ptr<native::SurfaceHost>>;
  return impl_->call<Answer>(
      [impl = impl_.get(), l = std::string(label)]() -> Answer {
        WebWindow* w = impl->find(l);
        if (!w) return fail(dispatch::no_window(l));
        if (!w->surfaces) return fail(native::kOutputClosed);
        // The caller shares ownership with the record. After forget it still holds a valid object,
        // though a closed one.
        return std::shared_ptr<native::SurfaceHost>(w->surfaces);
      },
      Answer(fail(std::string(dispatch::kStopped))));
}

Status WebKitShell::destroy(std::string_view label) {
  return with_window(impl_.get(), label, [impl = impl_.get()](WebWindow& w) {
    // Goes straight to destruction, with no CloseRequested event to prevent it. The label is
    // copied because the record, and w with it, is freed during the call and must not be touched
    // afterwards.
    impl->destroy_tree(std::string(w.label));
    return ok();
  });
}

}  // namespace corvanta::shell

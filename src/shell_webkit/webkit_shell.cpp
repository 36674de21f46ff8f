#include "shell_webkit/webkit_shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/failpoint.hpp"
#include "platform/paths.hpp"
#include "shell_webkit/webkit_bridge.hpp"
#include "shell_webkit/webkit_internal.hpp"
#include "shell_webkit/webkit_test_hooks.hpp"

namespace corvanta::shell {

using webkit::WebWindow;

namespace {

constexpr std::string_view kStopped = "The shell has stopped.";
constexpr std::string_view kMainThreadTask = "main-thread task";
constexpr std::string_view kNotForThisPage = "Commands are not available to this page.";

void diagnose(std::string_view message) { fmt::print(stderr, "corvanta desktop shell: {}\n", message); }

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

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
  return "unknown";
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool is_web_link(std::string_view uri) {
  std::string o = webkit::origin_of(uri);
  return (o.starts_with("https://") && o.size() > 8) || (o.starts_with("http://") && o.size() > 7);
}

// The queue's idle source: runs posted tasks in order, a batch at a time so drawing and input
// are not starved by a flood of them.
struct QueueRef {
  WebKitShell::Impl* impl;
};

gboolean drain(gpointer data) {
  auto* impl = static_cast<QueueRef*>(data)->impl;
  for (int i = 0; i < 64; ++i) {
    std::function<void()> task;
    {
      std::lock_guard lock(impl->queue.mutex);
      if (impl->queue.tasks.empty() || impl->queue.stopped) {
        impl->queue.scheduled = false;
        impl->queue.source = 0;
        return G_SOURCE_REMOVE;
      }
      task = std::move(impl->queue.tasks.front());
      impl->queue.tasks.pop_front();
    }
    // An exception escaping a task is a panic, as on the async runtime: carrying on would leave
    // whatever the task was changing half done, with nobody told.
    try {
      task();
    } catch (const std::exception& e) {
      async::panic(kMainThreadTask, e.what());
    } catch (...) {
      async::panic(kMainThreadTask, "an exception that is not a std::exception");
    }
  }
  return G_SOURCE_CONTINUE;
}

// --- GTK and WebKit signal handlers; each looks its window up again, so a signal that arrives
// while a window is being taken down finds nothing and does nothing. ---------------------------

using Impl = WebKitShell::Impl;

WebWindow* find_gtk(Impl* impl, GtkWidget* window) {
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
  return TRUE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (WebWindow* w = find_gtk(impl, widget)) impl->forget(w, false);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = find_gtk(impl, widget);
  if (!w) return FALSE;
  bool moved = w->last_x != INT32_MIN && (event->x != w->last_x || event->y != w->last_y);
  bool resized = event->width != w->last_w || event->height != w->last_h;
  w->last_x = event->x;
  w->last_y = event->y;
  w->last_w = event->width;
  w->last_h = event->height;
  // Delivered after GTK has taken the new geometry in, so the handler reads the new state.
  if (moved) impl->push([impl, label = w->label] { impl->deliver(WindowEventKind::Moved, label); });
  if (resized) impl->push([impl, label = w->label] { impl->deliver(WindowEventKind::Resized, label); });
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  if (WebWindow* w = find_gtk(static_cast<Impl*>(data), widget)) w->gdk_state = event->new_window_state;
  return FALSE;
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = find_gtk(impl, GTK_WIDGET(object));
  if (!w) return;
  bool active = gtk_window_is_active(GTK_WINDOW(object));
  if (active == w->active) return;
  w->active = active;
  auto kind = active ? WindowEventKind::Focused : WindowEventKind::Unfocused;
  impl->push([impl, kind, label = w->label] { impl->deliver(kind, label); });
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = impl->find_view(view);
  if (!w) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (impl->navigation_allowed(*w, decision, type)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = impl->find_view(view);
  if (!w) return;
  std::string uri = text_of(webkit_web_view_get_uri(view));
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      impl->check_main_frame(*w, false);
      break;
    case WEBKIT_LOAD_COMMITTED:
      w->shows_app_page = webkit::origin_of(uri) == webkit::kAppOrigin;
      impl->check_main_frame(*w, true);
      break;
    case WEBKIT_LOAD_FINISHED: {
      Json j = Json::object();
      j["label"] = w->label;
      j["url"] = uri;
      webkit::trace("page-loaded", std::move(j));
      break;
    }
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Pages never open windows of their own: the program opens every window by label.
  return nullptr;
}

void on_view_close(WebKitWebView* view, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (WebWindow* w = impl->find_view(view))
    impl->push([impl, label = w->label] { impl->close_requested(label); });
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // A crashed page would leave a blank window on the projector: load it again, a few times, so a
  // page that crashes at every load does not spin.
  WebWindow* w = static_cast<Impl*>(data)->find_view(view);
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reloads >= 3) return;
  ++w->reloads;
  webkit_web_view_reload(view);
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  for (auto& w : impl->windows) {
    if (w->content == content) {
      impl->on_message(*w, value, reply);
      return TRUE;
    }
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                          webkit::reply_text(false, Json(kNotForThisPage)).c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }

// WebKit turns call payloads and script results into values of one shared script context, which
// it drops and rebuilds after a few idle seconds unless someone else holds it. The shell holds it
// for its whole life: no script engine is torn down and rebuilt between a show's calls, and that
// teardown never runs mid-show (in sanitizer builds it trips the type checks on the engine's own
// objects, which are built without type information).
JSCContext* g_kept_context = nullptr;

void keep_context(JSCContext* context) {
  if (context && !g_kept_context) g_kept_context = JSC_CONTEXT(g_object_ref(context));
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    keep_context(jsc_value_get_context(value));
    g_object_unref(value);
  }
  if (error) g_error_free(error);
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, nullptr);
}

}  // namespace

// --- the queue --------------------------------------------------------------------------------

WebKitShell::Impl::Impl(WebKitShell& owner, WebKitShellOptions opts)
    : shell(owner), options(std::move(opts)), main_thread(std::this_thread::get_id()) {
  if (options.asset_scope) {
    auto documents = paths::documents_dir();
    auto home = paths::home();
    auto scope = webkit::expand_scope(*options.asset_scope, documents ? std::optional(*documents) : std::nullopt,
                                      home ? std::optional(*home) : std::nullopt);
    if (scope) scopes.grant(scope->first, scope->second);
  }
}

void WebKitShell::Impl::push(std::function<void()> task) {
  {
    std::lock_guard lock(queue.mutex);
    if (!queue.stopped) {
      queue.tasks.push_back(std::move(task));
      // Attached under the lock, so the destructor sees every source it must remove.
      if (!queue.scheduled) {
        queue.scheduled = true;
        queue.source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, new QueueRef{this},
                                       [](gpointer p) { delete static_cast<QueueRef*>(p); });
      }
    }
  }
  // A task refused after the loop ended is dropped here, outside the lock: it may hold a promise
  // whose rejection pushes again.
  task = nullptr;
}

template <class R>
R WebKitShell::Impl::call(std::function<R()> f, R stopped) {
  if (on_main()) return f();
  auto result = std::make_shared<std::optional<R>>();
  push([this, f = std::move(f), result] {
    R r = f();
    {
      std::lock_guard lock(queue.mutex);
      *result = std::move(r);
    }
    queue.done.notify_all();
  });
  std::unique_lock lock(queue.mutex);
  queue.done.wait(lock, [&] { return result->has_value() || queue.stopped; });
  if (!result->has_value()) return stopped;
  return std::move(**result);
}

Status WebKitShell::Impl::call_status(std::function<Status()> f) {
  return call<Status>(std::move(f), fail(std::string(kStopped)));
}

// --- windows ----------------------------------------------------------------------------------

WebWindow* WebKitShell::Impl::find(std::string_view label) {
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

WebWindow* WebKitShell::Impl::find_view(WebKitWebView* view) {
  for (auto& w : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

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
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::vector<std::string> names{std::string(webkit::kAppScheme), std::string(webkit::kAssetScheme)};
  if (handlers)
    for (const auto& [name, handler] : handlers->schemes)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  for (const auto& name : names) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), serve_scheme, this, nullptr);
    // Secure, so the application's pages are a secure context and may frame these documents.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(webkit::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(webkit::kAssetScheme).c_str());
  return context;
}

Result<WebKitWebContext*> WebKitShell::Impl::context_for(const std::optional<std::string>& store) {
  if (!store) {
    if (!default_context)
      default_context = make_context(options.data_dir ? std::optional(paths::join(*options.data_dir, "webview/default"))
                                                      : std::nullopt);
    return default_context;
  }
  if (!webkit::valid_store_name(*store))
    return fail(fmt::format("The web data store name {} is not a plain folder name.", *store));
  if (auto it = store_contexts.find(*store); it != store_contexts.end()) return it->second;
  if (!options.data_dir) return fail("An isolated web data store needs the application data folder.");
  WebKitWebContext* context = make_context(paths::join(*options.data_dir, "webview/stores/" + *store));
  store_contexts.emplace(*store, context);
  return context;
}

Status WebKitShell::Impl::create(const WindowBuilder& builder) {
  const WindowConfig& c = builder.config;
  if (c.label.empty()) return fail("A window needs a label.");
  if (find(c.label)) return fail(fmt::format("A window with the label {} already exists.", c.label));
  WebWindow* parent = nullptr;
  if (c.parent) {
    parent = find(*c.parent);
    if (!parent) return fail(webkit::no_window(*c.parent));
  }
  WebKitWebContext* context = TRY(context_for(builder.data_store));

  auto w = std::make_unique<WebWindow>();
  w->label = c.label;
  w->parent = c.parent;
  w->capability = !handlers || !handlers->has_capability || handlers->has_capability(c.label);
  const std::string address = webkit::page_address(c.url);
  w->home_origin = webkit::origin_of(address);
  w->home_address = address;
  // The first configure event is compared with the configured size, so a window manager that
  // changes it is heard; the position is unknown until the window manager has placed it.
  w->last_w = logical(c.width, 1);
  w->last_h = logical(c.height, 1);
  if (c.x && c.y) {
    w->last_x = static_cast<int>(std::lround(*c.x));
    w->last_y = static_cast<int>(std::lround(*c.y));
  }

  w->content = webkit_user_content_manager_new();
  if (w->capability) {
    w->token = webkit::new_token();
    g_signal_connect(w->content, "script-message-with-reply-received::corvanta", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, std::string(webkit::kChannelName).c_str(), nullptr);
    add_script(w->content, webkit::bridge_script(w->token));
  }
  for (const auto& source : builder.init_scripts) add_script(w->content, source);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->content, nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Sound cues and videos start from the producer's console, not from a click in that window.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, failpoint::enabled);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, c.title.c_str());
  const int width = logical(c.width, 1);
  const int height = logical(c.height, 1);
  gtk_window_set_default_size(gw, width, height);
  if (c.min_width || c.min_height) {
    GdkGeometry hints{};
    hints.min_width = logical(c.min_width.value_or(0), 0);
    hints.min_height = logical(c.min_height.value_or(0), 0);
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, c.resizable);
  // A window that cannot be resized takes its children's size: the view asks for the configured one.
  if (!c.resizable) gtk_widget_set_size_request(view, width, height);
  gtk_window_set_decorated(gw, c.decorations);
  gtk_window_set_keep_above(gw, c.always_on_top);
  gtk_window_set_focus_on_map(gw, c.focus);
  if (parent) gtk_window_set_transient_for(gw, GTK_WINDOW(parent->window));
  if (c.x && c.y) gtk_window_move(gw, static_cast<int>(std::lround(*c.x)), static_cast<int>(std::lround(*c.y)));
  if (c.fullscreen) gtk_window_fullscreen(gw);
  if (c.maximized) gtk_window_maximize(gw);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);

  WebWindow* record = w.get();
  windows.push_back(std::move(w));
  {
    std::lock_guard lock(registry.mutex);
    registry.windows.emplace_back(c.label, record->capability);
  }
  if (webkit::trace_enabled()) {
    Json j = Json::object();
    j["label"] = c.label;
    j["url"] = address;
    j["title"] = text_of(gtk_window_get_title(gw));
    j["width"] = width;
    j["height"] = height;
    j["parent"] = optional_json(c.parent);
    j["capability"] = record->capability;
    j["dataStore"] = optional_json(builder.data_store);
    webkit::trace("window-created", std::move(j));
  }
  webkit_web_view_load_uri(record->view, address.c_str());
  if (c.visible) {
    gtk_widget_show_all(window);
    if (c.focus) gtk_window_present(gw);
  } else {
    gtk_widget_show(view);
  }
  return ok();
}

void WebKitShell::Impl::forget(WebWindow* w, bool destroy_widget) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& p) { return p.get() == w; });
  if (it == windows.end()) return;
  std::unique_ptr<WebWindow> owned = std::move(*it);
  windows.erase(it);
  {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.windows, [&](const auto& e) { return e.first == owned->label; });
  }
  Json j = Json::object();
  j["label"] = owned->label;
  webkit::trace("window-destroyed", std::move(j));
  if (destroy_widget) gtk_widget_destroy(owned->window);
  g_object_unref(owned->content);
  push([this, label = owned->label] { deliver(WindowEventKind::Destroyed, label); });
}

void WebKitShell::Impl::destroy_tree(std::string_view label) {
  std::vector<std::string> gone{std::string(label)};
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& w : windows)
      if (w->parent == gone[i]) gone.push_back(w->label);
  // Children before their parents, as a desktop takes down a window and its dialogs.
  std::reverse(gone.begin(), gone.end());
  for (const auto& l : gone)
    if (WebWindow* w = find(l)) forget(w, true);
}

void WebKitShell::Impl::deliver(WindowEventKind kind, const std::string& label) {
  WindowEvent event{kind, label};
  if (handlers && handlers->on_window_event) handlers->on_window_event(event);
  Json j = Json::object();
  j["label"] = label;
  j["kind"] = kind_name(kind);
  webkit::trace("window-event", std::move(j));
}

void WebKitShell::Impl::close_requested(const std::string& label) {
  if (!find(label)) return;
  WindowEvent event{WindowEventKind::CloseRequested, label};
  if (handlers && handlers->on_window_event) handlers->on_window_event(event);
  Json j = Json::object();
  j["label"] = label;
  j["kind"] = "close-requested";
  j["prevented"] = event.prevent_close;
  webkit::trace("window-event", std::move(j));
  if (!event.prevent_close && find(label)) destroy_tree(label);
}

void WebKitShell::Impl::handle_exit(std::optional<int> code) {
  ExitRequest request{code};
  if (handlers && handlers->on_exit_request) handlers->on_exit_request(request);
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["prevented"] = request.prevent;
  webkit::trace("exit-request", std::move(j));
  if (request.prevent || exit_code) return;
  exit_code = code.value_or(0);
  Json e = Json::object();
  e["code"] = *exit_code;
  webkit::trace("exit", std::move(e));
  if (loop) g_main_loop_quit(loop);
}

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
  s.scale = scale;
  s.fullscreen = w.gdk_state & GDK_WINDOW_STATE_FULLSCREEN;
  s.maximized = w.gdk_state & GDK_WINDOW_STATE_MAXIMIZED;
  s.minimized = w.gdk_state & GDK_WINDOW_STATE_ICONIFIED;
  s.resizable = gtk_window_get_resizable(gw);
  s.visible = gtk_widget_get_visible(w.window);
  s.focused = gtk_window_is_active(gw);
  s.url = text_of(webkit_web_view_get_uri(w.view));
  s.monitor = webkit::monitor_of(w.window);
  return s;
}

// --- pages: navigation, calls and events ----------------------------------------------------

bool WebKitShell::Impl::navigation_allowed(WebWindow&, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is ever downloaded behind the producer's back.
    return webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (is_web_link(uri)) (void)shell.open_url(uri);
    return false;
  }
  // WebKit asks here for frames too and does not say which frame navigates: the main frame's own
  // rule is applied when its load starts (check_main_frame). Here only what no frame may load.
  std::string scheme = uri.substr(0, uri.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kFrameSchemes[] = {"about", "data", "blob", "https", "http",
                                                       "corvanta", "asset"};
  for (auto s : kFrameSchemes)
    if (scheme == s) return true;
  if (handlers)
    for (const auto& [name, handler] : handlers->schemes)
      if (scheme == name) return true;
  return false;
}

void WebKitShell::Impl::check_main_frame(WebWindow& w, bool committed) {
  std::string uri = text_of(webkit_web_view_get_uri(w.view));
  if (uri.empty() || uri.starts_with("about:") || webkit::origin_of(uri) == w.home_origin) {
    if (committed) w.refused_uri.clear();
    return;
  }
  // The main frame stays on the origin the window was opened on; a web link goes to the browser.
  // WebKit asks the navigation policy for frames too without saying which frame navigates, so
  // the main frame's rule is applied here, once its load has begun (and, where the address only
  // shows once the page commits, then).
  if (uri != w.refused_uri) {
    w.refused_uri = uri;
    Json j = Json::object();
    j["label"] = w.label;
    j["url"] = uri;
    webkit::trace("navigation-refused", std::move(j));
    if (is_web_link(uri)) (void)shell.open_url(uri);
  }
  if (!committed) {
    webkit_web_view_stop_loading(w.view);
    return;
  }
  // Too late to stop: back to the page it left, which WebKit keeps in its page cache.
  if (webkit_web_view_can_go_back(w.view)) {
    webkit_web_view_go_back(w.view);
  } else {
    webkit_web_view_load_uri(w.view, w.home_address.c_str());
  }
}

void WebKitShell::Impl::on_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  keep_context(context);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = text_of(s);
    g_free(s);
  }
  auto refuse = [&](const std::string& message, std::string_view reason, const std::string& cmd) {
    JSCValue* answer = jsc_value_new_string(context, webkit::reply_text(false, Json(message)).c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    Json j = Json::object();
    j["label"] = w.label;
    j["cmd"] = cmd;
    j["accepted"] = false;
    j["reason"] = reason;
    webkit::trace("call", std::move(j));
  };
  auto message = webkit::read_message(text);
  const std::string cmd = message ? message->command : std::string();
  if (!w.shows_app_page) return refuse(std::string(kNotForThisPage), "origin", cmd);
  if (!message) return refuse(message.error(), "malformed", cmd);
  if (message->token != w.token) return refuse(std::string(kNotForThisPage), "token", cmd);
  if (handlers && handlers->has_capability && !handlers->has_capability(w.label))
    return refuse(fmt::format("Command {} not allowed for window {}.", cmd, w.label), "capability", cmd);

  if (webkit::trace_enabled()) {
    Json j = Json::object();
    j["label"] = w.label;
    j["cmd"] = cmd;
    if (const Json* args = std::get_if<Json>(&message->payload)) {
      j["args"] = *args;
    } else {
      j["bytes"] = std::get<Bytes>(message->payload).size();
    }
    Json headers = Json::object();
    for (const auto& [k, v] : message->headers) headers[k] = v;
    j["headers"] = std::move(headers);
    j["accepted"] = true;
    webkit::trace("call", std::move(j));
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto promise = std::make_shared<Promise>([this, reply, context, label = w.label, cmd](bool ok, const Json& v) {
    std::string answer = webkit::reply_text(ok, v);
    if (webkit::trace_enabled()) {
      Json j = Json::object();
      j["label"] = label;
      j["cmd"] = cmd;
      j["ok"] = ok;
      j[ok ? "value" : "error"] = v;
      webkit::trace("answer", std::move(j));
    }
    auto send = [reply, context, answer] {
      JSCValue* jv = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, jv);
      g_object_unref(jv);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main()) {
      send();
    } else {
      push(send);
    }
  });
  Invocation invocation;
  invocation.command = cmd;
  invocation.payload = std::move(message->payload);
  invocation.headers = std::move(message->headers);
  invocation.window = w.label;
  invocation.promise = promise;
  bool found = false;
  try {
    found = handlers && handlers->invoke && handlers->invoke(std::move(invocation));
  } catch (const std::exception& e) {
    diagnose(fmt::format("the command {} failed: {}", cmd, e.what()));
    found = true;  // the promise is rejected when the last holder lets it go
  }
  if (!found) promise->reject(Json("Command " + cmd + " not found"));
}

void WebKitShell::Impl::deliver_event(const std::string& event, const Json& payload,
                                      const std::optional<std::string>& to) {
  Json reached = Json::array();
  for (auto& w : windows) {
    if (!w->capability || !w->shows_app_page) continue;
    if (to && w->label != *to) continue;
    auto script = webkit::event_script(w->token, event, payload);
    if (!script) continue;
    evaluate(w->view, *script);
    reached.push_back(w->label);
  }
  if (webkit::trace_enabled()) {
    Json j = Json::object();
    j["event"] = event;
    j["to"] = to ? *to : std::string("*");
    j["payload"] = payload;
    j["windows"] = std::move(reached);
    webkit::trace("emit", std::move(j));
  }
}

std::string webkit::no_window(std::string_view label) { return fmt::format("No window with the label {}.", label); }

// --- the public members ---------------------------------------------------------------------

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  static const bool opened = gtk_init_check(nullptr, nullptr);
  return opened;
}

WebKitShell::WebKitShell(WebKitShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  if (!impl_->options.identifier.empty()) g_set_prgname(impl_->options.identifier.c_str());
}

WebKitShell::~WebKitShell() {
  {
    std::lock_guard lock(impl_->queue.mutex);
    impl_->queue.stopped = true;
    if (impl_->queue.source) g_source_remove(impl_->queue.source);
    impl_->queue.source = 0;
  }
  impl_->queue.done.notify_all();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

int WebKitShell::run(Handlers handlers) {
  Impl& impl = *impl_;
  impl.handlers = std::make_shared<const Handlers>(std::move(handlers));
  impl.loop = g_main_loop_new(nullptr, FALSE);
  webkit::ControlHooks hooks;
  hooks.close_window = [&impl](std::string label) -> Status {
    webkit::WebWindow* w = impl.find(label);
    if (!w) return fail(webkit::no_window(label));
    gtk_window_close(GTK_WINDOW(w->window));
    return ok();
  };
  hooks.screenshot = [](std::string path) { return webkit::screenshot(path); };
  hooks.answer_dialog = [](std::optional<std::vector<std::string>> paths) { return webkit::answer_open_dialog(paths); };
  auto control = webkit::start_control(*this, std::move(hooks),
                                       [&impl](std::function<Status()> f) { return impl.call_status(std::move(f)); });
  impl.push([&impl] {
    Status setup = ok();
    if (impl.handlers->setup) {
      try {
        setup = impl.handlers->setup();
      } catch (const std::exception& e) {
        setup = fail(e.what());
      }
    }
    if (!setup) {
      fmt::print(stderr, "error while running Corvanta desktop: {}\n", setup.error());
      Json j = Json::object();
      j["error"] = setup.error();
      webkit::trace("setup-failed", std::move(j));
      impl.exit_code = 1;
      g_main_loop_quit(impl.loop);
      return;
    }
    webkit::trace("ready", Json::object());
  });
  g_main_loop_run(impl.loop);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl.queue.mutex);
    impl.queue.stopped = true;
    dropped.swap(impl.queue.tasks);
  }
  impl.queue.done.notify_all();
  // Every wait on the shell has now returned, so the control channel's threads can be joined.
  control.reset();
  dropped.clear();
  return impl.exit_code.value_or(0);
}

void WebKitShell::post(std::function<void()> task) { impl_->push(std::move(task)); }

void WebKitShell::request_exit(std::optional<int> code) {
  impl_->push([impl = impl_.get(), code] { impl->handle_exit(code); });
}

Status WebKitShell::create_window(const WindowBuilder& builder) {
  return impl_->call_status([impl = impl_.get(), builder] { return impl->create(builder); });
}

bool WebKitShell::has_window(std::string_view label) {
  std::lock_guard lock(impl_->registry.mutex);
  for (const auto& [l, capability] : impl_->registry.windows)
    if (l == label) return true;
  return false;
}

std::vector<std::string> WebKitShell::windows() {
  std::lock_guard lock(impl_->registry.mutex);
  std::vector<std::string> labels;
  for (const auto& [l, capability] : impl_->registry.windows) labels.push_back(l);
  return labels;
}

Result<WindowState> WebKitShell::window_state(std::string_view label) {
  return impl_->call<Result<WindowState>>(
      [impl = impl_.get(), l = std::string(label)]() -> Result<WindowState> {
        webkit::WebWindow* w = impl->find(l);
        if (!w) return fail(webkit::no_window(l));
        return impl->state_of(*w);
      },
      fail(std::string(kStopped)));
}

namespace {

// One window operation on the main thread: the window must exist.
template <class F>
Status with_window(WebKitShell::Impl* impl, std::string_view label, F f) {
  return impl->call_status([impl, l = std::string(label), f]() -> Status {
    webkit::WebWindow* w = impl->find(l);
    if (!w) return fail(webkit::no_window(l));
    return f(*w);
  });
}

}  // namespace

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
  return with_window(impl_.get(), label, [t = std::string(title)](WebWindow& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), t.c_str());
    return ok();
  });
}

Status WebKitShell::set_position(std::string_view label, int32_t x, int32_t y) {
  return with_window(impl_.get(), label, [x, y](WebWindow& w) {
    const double scale = scale_of(w.window);
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::floor(x / scale)),
                    static_cast<int>(std::floor(y / scale)));
    return ok();
  });
}

Status WebKitShell::set_size(std::string_view label, uint32_t width, uint32_t height) {
  return with_window(impl_.get(), label, [width, height](WebWindow& w) {
    const double scale = scale_of(w.window);
    const int lw = logical(width / scale, 1);
    const int lh = logical(height / scale, 1);
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(GTK_WIDGET(w.view), lw, lh);
    gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
    return ok();
  });
}

Status WebKitShell::destroy(std::string_view label) {
  return with_window(impl_.get(), label, [impl = impl_.get()](WebWindow& w) {
    impl->destroy_tree(std::string(w.label));
    return ok();
  });
}

std::vector<Display> WebKitShell::displays() {
  return impl_->call<std::vector<Display>>([] { return webkit::list_displays(); }, {});
}

Status WebKitShell::emit(std::string_view event, const Json& payload) {
  // The payload is checked here so that the caller hears of text that cannot be sent.
  if (auto script = webkit::event_script("0", event, payload); !script)
    return fail("The event payload is not valid JSON text.");
  auto deliver = [impl = impl_.get(), e = std::string(event), payload] { impl->deliver_event(e, payload, std::nullopt); };
  if (impl_->on_main()) {
    deliver();
  } else {
    impl_->push(std::move(deliver));
  }
  return ok();
}

Status WebKitShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(impl_->registry.mutex);
    auto& list = impl_->registry.windows;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == label; });
    if (it == list.end()) return fail(webkit::no_window(label));
    if (!it->second) return fail(fmt::format("The window {} may not receive events.", label));
  }
  if (auto script = webkit::event_script("0", event, payload); !script)
    return fail("The event payload is not valid JSON text.");
  auto deliver = [impl = impl_.get(), e = std::string(event), payload, l = std::string(label)] {
    impl->deliver_event(e, payload, l);
  };
  if (impl_->on_main()) {
    deliver();
  } else {
    impl_->push(std::move(deliver));
  }
  return ok();
}

Status WebKitShell::eval(std::string_view label, std::string_view script) {
  if (!has_window(label)) return fail(webkit::no_window(label));
  auto run = [impl = impl_.get(), l = std::string(label), s = std::string(script)] {
    webkit::WebWindow* w = impl->find(l);
    if (!w) return;
    evaluate(w->view, s);
    Json j = Json::object();
    j["label"] = l;
    webkit::trace("eval", std::move(j));
  };
  if (impl_->on_main()) {
    run();
  } else {
    impl_->push(std::move(run));
  }
  return ok();
}

Result<DialogAnswer> WebKitShell::dialog(const DialogRequest& request) {
  if (impl_->on_main()) return fail("A dialog cannot wait on the main thread.");
  struct Waiting {
    std::optional<Result<DialogAnswer>> answer;
  };
  auto waiting = std::make_shared<Waiting>();
  Impl* impl = impl_.get();
  impl->push([impl, request, waiting] {
    GtkWindow* parent = nullptr;
    if (request.parent)
      if (webkit::WebWindow* w = impl->find(*request.parent)) parent = GTK_WINDOW(w->window);
    webkit::show_dialog(request, parent, [impl, waiting](Result<DialogAnswer> answer) {
      {
        std::lock_guard lock(impl->queue.mutex);
        waiting->answer = std::move(answer);
      }
      impl->queue.done.notify_all();
    });
  });
  std::unique_lock lock(impl->queue.mutex);
  impl->queue.done.wait(lock, [&] { return waiting->answer.has_value() || impl->queue.stopped; });
  if (!waiting->answer) return fail(std::string(kStopped));
  return std::move(*waiting->answer);
}

Status WebKitShell::open_url(std::string_view url) {
  std::string target = TRY(webkit::external_target(url));
  Json j = Json::object();
  j["url"] = url;
  webkit::trace("open-url", std::move(j));
  return webkit::spawn_opener(target);
}

void WebKitShell::allow_asset_path(std::string_view path, bool recursive) { impl_->scopes.grant(path, recursive); }

std::unique_ptr<Shell> make_webkit_shell(std::string_view identifier, std::string_view asset_scope) {
  WebKitShellOptions options;
  options.identifier = std::string(identifier);
  if (auto dir = paths::app_data_dir(identifier)) options.data_dir = *dir;
  if (!asset_scope.empty()) options.asset_scope = std::string(asset_scope);
  return std::make_unique<WebKitShell>(std::move(options));
}

}  // namespace corvanta::shell

#pragma once
// Inside the desktop shell: the state of its windows and the pieces its source files share.
// Everything here is touched on the main thread only, except where a member says otherwise.
//
// The shell's source files, one idea each:
//   webkit_shell.cpp     the main-thread queue and loop, and the members that are neither
//                        windows nor pages (displays, dialogs, links, the asset scope)
//   webkit_windows.cpp   GTK windows: creation, geometry, state, window events, destruction
//   webkit_channel.cpp   the pages: web views, navigation, the command channel, events, scripts
//   webkit_schemes.cpp   the URL schemes the pages load from
//   webkit_downloads.cpp why WebKit writes no file for a page, and how that is kept
//   webkit_desktop.cpp   what the desktop offers: monitors, file choosers, the link opener
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/asset_scope.hpp"
#include "shell/replies.hpp"
#include "shell/shell.hpp"
#include "shell_webkit/webkit_resources.hpp"
#include "shell_webkit/webkit_shell.hpp"
#include "shell_webkit/webkit_surfaces.hpp"

namespace corvanta::shell::webkit {

struct WebWindow {
  std::string label;
  std::optional<std::string> parent;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;  // holds the view, with captured pictures above it
  std::shared_ptr<OverlaySurfaceHost> surfaces;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // our own reference
  bool capability = false;
  std::string token;
  std::string home_origin;     // the origin the main frame may show
  std::string home_address;    // the page it was opened on
  bool main_load_refused = false;  // the main frame's current load was refused (and said so)
  bool shows_app_page = false; // the committed main-frame page is of the app origin
  GdkWindowState gdk_state = GdkWindowState(0);
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;  // logical, last configured
  bool active = false;
  int reloads = 0;  // after a crash of its web process
  // Where its pages may go, when the program said (WindowBuilder::navigation_filter).
  std::function<bool(std::string_view)> navigation_filter;
  bool refuse_new_windows = false;
  // Whether the operator may resize it, and the least size it takes when they may (logical).
  bool resizable = true;
  int min_width = 0, min_height = 0;
  // The content size it is to have (logical): the program's last, until the window has it; then
  // the operator's, as they resize it. What it is held at when it may no longer be resized.
  int size_w = 0, size_h = 0;
  bool size_pending = false;
};

// A line on stderr about the shell itself (a failed handler, a refused page).
void diagnose(std::string_view message);

inline std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// Monitors, in the order GDK lists them, named uniquely.
std::vector<Display> list_displays();
// The name list_displays() gives the monitor that holds most of the window, if any.
std::optional<std::string> monitor_of(GtkWidget* window);
// The monitor that holds most of the window, as list_displays() lists it.
std::optional<Display> display_of(GtkWidget* window);

// Every download the context starts is cancelled before WebKit chooses a file for it. Connect
// before the context has a view.
void refuse_downloads(WebKitWebContext* context, WebKitShell::Impl* impl);
// Whether a response may be shown: of a type WebKit shows, and not one asked to be saved. A
// refused one is never downloaded.
bool response_shown(const WebWindow& w, WebKitResponsePolicyDecision* decision);

// Dialogs: shows one and calls `done` once with the answer (on the main thread).
void show_dialog(const DialogRequest& request, GtkWindow* parent,
                 std::function<void(Result<DialogAnswer>)> done);
// Answers the open file chooser as the user would (test builds).
Status answer_open_dialog(const std::optional<std::vector<std::string>>& paths);
// Writes the whole screen to `path`: PPM for ".ppm", PNG otherwise (test builds).
Status screenshot(const std::string& path);

// The xdg-open argument for a link or folder, or a message saying why it is refused.
Result<std::string> external_target(std::string_view url);
// Starts the opener on `target` without waiting for it; a failure to start it is the error.
Status start_opener(const std::string& target);

}  // namespace corvanta::shell::webkit

namespace corvanta::shell {

struct WebKitShell::Impl {
  explicit Impl(WebKitShell& owner, WebKitShellOptions options);

  WebKitShell& shell;
  WebKitShellOptions options;
  const std::thread::id main_thread;
  asset_scope::Scopes scopes;

  // --- any thread -------------------------------------------------------------------------
  struct Queue {
    std::mutex mutex;
    std::condition_variable done;  // a marshalled call finished, or the loop stopped
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
    bool stopped = false;
    guint source = 0;  // the pending idle source, if any
  } queue;

  // The labels, capabilities and order of the windows, for the members that need no GTK call.
  struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> windows;  // label, capability; creation order
  } registry;

  std::shared_ptr<const Handlers> handlers;  // set once by run(), before the loop starts

  // The calls not answered yet. After the queue, which its hook uses: it goes first.
  ReplyTable replies{ReplyLimits::program()};
  // Set once the exit has passed: new calls are refused, and the loop ends when the last call
  // is answered or the stop wait is over.
  std::atomic<bool> stopping{false};

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void push(std::function<void()> task);
  // Runs `f` on the main thread and answers its result; `stopped` once the loop has ended.
  template <class R>
  R call(std::function<R()> f, R stopped);
  Status call_status(std::function<Status()> f);
  // Runs `f` at once on the main thread, else as a task of the queue.
  void on_main_or_push(std::function<void()> f);

  // --- main thread --------------------------------------------------------------------------
  GMainLoop* loop = nullptr;
  std::optional<int> exit_code;
  std::vector<std::unique_ptr<webkit::WebWindow>> windows;  // creation order
  WebKitWebContext* default_context = nullptr;
  std::map<std::string, WebKitWebContext*> store_contexts;

  // The loop (webkit_shell.cpp).
  void start();
  void handle_exit(std::optional<int> code);
  // The exit has passed: the calls still running get a bounded time, then the loop ends.
  void finish_calls();
  void check_finished();
  std::chrono::steady_clock::time_point stop_deadline;
  guint stop_timer = 0;
  bool quitting = false;

  // Windows (webkit_windows.cpp).
  webkit::WebWindow* find(std::string_view label);
  Result<WebKitWebContext*> context_for(const std::optional<std::string>& store);
  WebKitWebContext* make_context(const std::optional<std::string>& folder);
  Status create(const WindowBuilder& builder);
  void destroy_tree(std::string_view label);
  void forget(webkit::WebWindow* w, bool destroy_widget);
  void deliver(WindowEventKind kind, const std::string& label);
  void close_requested(const std::string& label);
  WindowState state_of(webkit::WebWindow& w);

  // Pages (webkit_channel.cpp).
  webkit::WebWindow* find_view(WebKitWebView* view);
  // The window's content manager (with the channel where it has the capability) and web view.
  void make_view(webkit::WebWindow& w, WebKitWebContext* context, const std::vector<std::string>& init_scripts);
  void deliver_event(const std::string& event, const Json& payload, const std::optional<std::string>& to);
  void on_message(webkit::WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  std::shared_ptr<Promise> reply_promise(JSCContext* context, WebKitScriptMessageReply* reply, std::string label,
                                         std::string cmd);
  // Whether the window's main frame may show `uri`; a refusal is said once for each load, and a
  // web link refused before its page is shown goes to the desktop's browser.
  bool main_frame_may_show(const webkit::WebWindow& w, const std::string& uri) const;
  void refuse_main_frame(webkit::WebWindow& w, const std::string& uri, bool to_browser);
  void check_main_frame(webkit::WebWindow& w, bool committed);
  bool navigation_allowed(webkit::WebWindow& w, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type);
  // Scheme requests (webkit_schemes.cpp).
  void serve(WebKitURISchemeRequest* request);
  bool app_reader(WebKitURISchemeRequest* request);
};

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

}  // namespace corvanta::shell

// The desktop shell's loop: the main-thread queue that every other thread goes through, setup,
// exit requests, and the members that are neither windows nor pages (displays, dialogs, links,
// the asset scope). Windows are in webkit_windows.cpp, pages and their channel in
// webkit_channel.cpp.

#include "shell_webkit/webkit_shell.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "shell/dispatch.hpp"
#include "shell_webkit/webkit_internal.hpp"
#include "shell_webkit/webkit_test_hooks.hpp"

namespace corvanta::shell {

namespace {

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
    dispatch::run_task(task);
  }
  return G_SOURCE_CONTINUE;
}

// The control channel of test builds: what it needs beyond the public members.
std::unique_ptr<webkit::ControlChannel> start_control(WebKitShell& shell, WebKitShell::Impl& impl) {
  webkit::ControlHooks hooks;
  hooks.close_window = [&impl](std::string label) -> Status {
    webkit::WebWindow* w = impl.find(label);
    if (!w) return fail(dispatch::no_window(label));
    gtk_window_close(GTK_WINDOW(w->window));
    return ok();
  };
  hooks.screenshot = [](std::string path) { return webkit::screenshot(path); };
  hooks.answer_dialog = [](std::optional<std::vector<std::string>> paths) { return webkit::answer_open_dialog(paths); };
  return webkit::start_control(shell, std::move(hooks),
                               [&impl](std::function<Status()> f) { return impl.call_status(std::move(f)); });
}

}  // namespace

void webkit::diagnose(std::string_view message) { fmt::print(stderr, "corvanta desktop shell: {}\n", message); }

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

Status WebKitShell::Impl::call_status(std::function<Status()> f) {
  return call<Status>(std::move(f), fail(std::string(dispatch::kStopped)));
}

void WebKitShell::Impl::on_main_or_push(std::function<void()> f) {
  if (on_main()) {
    f();
  } else {
    push(std::move(f));
  }
}

// --- the loop ---------------------------------------------------------------------------------

// The first task of the loop: setup, whose failure ends the loop with 1.
void WebKitShell::Impl::start() {
  Status setup = dispatch::run_setup(handlers.get());
  if (!setup) {
    Json j = Json::object();
    j["error"] = setup.error();
    webkit::trace("setup-failed", std::move(j));
    exit_code = 1;
    g_main_loop_quit(loop);
    return;
  }
  webkit::trace("ready", Json::object());
}

void WebKitShell::Impl::handle_exit(std::optional<int> code) {
  ExitRequest request = dispatch::exit_request(handlers.get(), code);
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["prevented"] = request.prevent;
  webkit::trace("exit-request", std::move(j));
  if (request.prevent || exit_code) return;
  exit_code = code.value_or(0);
  Json e = Json::object();
  e["code"] = *exit_code;
  webkit::trace("exit", std::move(e));
  finish_calls();
}

void WebKitShell::Impl::finish_calls() {
  stopping.store(true);
  stop_deadline = std::chrono::steady_clock::now() + replies.limits().stop_wait;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(replies.limits().stop_wait);
  stop_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->stop_timer = 0;
        impl->check_finished();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  check_finished();
}

// Ends the loop once no call runs or the wait is over; what is still open then is answered with
// the stopping error. The loop ends by a task of its own, behind the answers already queued.
void WebKitShell::Impl::check_finished() {
  if (quitting) return;
  if (!replies.empty() && std::chrono::steady_clock::now() < stop_deadline) return;
  quitting = true;
  replies.close_all(Json(std::string(dispatch::kStopped)));
  push([this] {
    if (loop) g_main_loop_quit(loop);
  });
}

// --- the public members -----------------------------------------------------------------------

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
  auto control = start_control(*this, impl);
  impl.push([&impl] { impl.start(); });
  // While the program stops, each answer lets the loop look again whether it may end.
  impl.replies.on_settled([&impl] {
    if (impl.stopping.load()) impl.push([&impl] { impl.check_finished(); });
  });
  g_main_loop_run(impl.loop);
  if (impl.stop_timer) g_source_remove(impl.stop_timer);
  impl.stop_timer = 0;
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

void WebKitShell::restart() {
  impl_->push([impl = impl_.get()] {
    if (impl->exit_code) return;
    impl->exit_code = kRestartExitCode;
    webkit::trace("restart", Json::object());
    impl->finish_calls();
  });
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

std::vector<Display> WebKitShell::displays() {
  return impl_->call<std::vector<Display>>([] { return webkit::list_displays(); }, {});
}

Result<DialogAnswer> WebKitShell::dialog(const DialogRequest& request) {
  if (impl_->on_main()) return fail(std::string(dispatch::kDialogOnMainThread));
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
  if (!waiting->answer) return fail(std::string(dispatch::kStopped));
  return std::move(*waiting->answer);
}

Status WebKitShell::open_url(std::string_view url) {
  std::string target = TRY(webkit::external_target(url));
  Json j = Json::object();
  j["url"] = url;
  webkit::trace("open-url", std::move(j));
  return webkit::start_opener(target);
}

Status WebKitShell::open_external(std::string_view url) {
  if (!webkit::is_web_link(url)) return fail("Only web links can be opened outside Corvanta.");
  Json j = Json::object();
  j["url"] = url;
  webkit::trace("open-url", std::move(j));
  return webkit::start_opener(std::string(url));
}

Status WebKitShell::open_folder(std::string_view path) {
  std::string target = TRY(webkit::external_target(path));
  Json j = Json::object();
  j["path"] = path;
  webkit::trace("open-folder", std::move(j));
  return webkit::start_opener(target);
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

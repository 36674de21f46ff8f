#include "app/run.hpp"

#include <pthread.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "app/config.hpp"
#include "app/embedded_assets.hpp"
#include "app/events.hpp"
#include "app/router.hpp"
#include "app/setup.hpp"
#include "app/startup_check.hpp"
#include "app/startup_state.hpp"
#include "games/local_game_state.hpp"
#include "lan/local_wifi.hpp"
#include "lan/local_wifi_state.hpp"
#include "media/media_download.hpp"
#include "platform/async.hpp"
#include "local_store/local_store_state.hpp"
#include "platform/exit_signals.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"
#include "recovery/storage_recovery_state.hpp"
#include "shell/headless_shell.hpp"
#include "windows/karaoke_state.hpp"
#include "windows/window_commands.hpp"

namespace corvanta::app {

namespace {

struct Context {
  Config config;
};

Result<Context> build_context() {
  Context context{compiled_config()};
#ifdef CORVANTA_FAILPOINTS
  // Test builds can run as a test copy (the black-box tests use the flat-layout check copy); a
  // release build always is the identity it was built as.
  if (const char* id = std::getenv("CORVANTA_TEST_IDENTIFIER"); id && *id) context.config.identity.identifier = id;
  if (const char* product = std::getenv("CORVANTA_TEST_PRODUCT_NAME"); product && *product)
    context.config.identity.product_name = product;
  context.config.asset_scope = asset_scope_for(context.config.identity);
#endif
  if (!find_asset("/index.html")) return fail("The embedded web application has no entry page.");
  return context;
}

[[noreturn]] void fatal(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::_Exit(1);
}

// Assembly that cannot go on: nothing is open yet, so the process ends here.
[[noreturn]] void build_failed(std::string_view message) {
  fatal(fmt::format("error while building Corvanta desktop: {}", message));
}

// The context is built on its own thread with a large stack, as deep configuration and asset
// tables may need, and joined before anything else is registered.
Result<Context> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<Context>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    static_cast<Job*>(p)->out = build_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) fatal("failed to spawn the context thread");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

// Set once the shell exists; a signal before that ends the process, as nothing is open yet.
std::atomic<shell::Shell*> g_shell{nullptr};

std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// What the process needs before any thread starts.
exit_signals::Watcher prepare_process() {
  // A reader that goes away (a closed stdout pipe, a phone that hangs up) must cost one write, not
  // the process and the show with it.
  std::signal(SIGPIPE, SIG_IGN);
  // Logout and shutdown arrive as SIGTERM or SIGHUP: they become an exit request that the run-event
  // handler can hold until the data is saved. The mask must be set before any thread starts.
  auto watcher = exit_signals::Watcher::start([](int signo) {
    if (shell::Shell* s = g_shell.load()) {
      s->request_exit(std::nullopt);
    } else {
      std::_Exit(128 + signo);
    }
  });
  if (!watcher) fatal(watcher.error());
  // Hundreds of phones may park a connection each on the Local Wi-Fi server.
  (void)local_wifi::raise_fd_limit();
  return std::move(*watcher);
}

std::unique_ptr<shell::Shell> make_shell(const Options& options, const Config& config, const Desktop* desktop) {
  if (options.headless || !desktop) return std::make_unique<shell::HeadlessShell>();
  return desktop->make(config.identity.identifier, config.asset_scope);
}

bool asks_headless(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--headless") return true;
  return false;
}

bool display_named() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// The program without windows becomes the desktop program beside it, keeping its process (the
// same pid, standard streams and environment) and its arguments. Runs before any thread starts
// or any signal is blocked, so the desktop program starts as if launched itself.
[[noreturn]] void become_desktop_program(const std::vector<std::string>& argv) {
  auto self = fs::current().readlink("/proc/self/exe");
  if (!self)
    fatal(fmt::format("corvanta: cannot find where this program is installed ({}); reinstall Corvanta, or rebuild it "
                      "(make run).",
                      self.error()));
  const std::string program = fs::parent_dir(*self) + "/" + std::string(desktop_program_name);
  std::vector<std::string> args = argv;
  if (args.empty()) args.emplace_back();
  args[0] = program;
  std::vector<char*> exec_argv;
  for (std::string& arg : args) exec_argv.push_back(arg.data());
  exec_argv.push_back(nullptr);
  ::execv(program.c_str(), exec_argv.data());
  const int err = errno;
  fatal(fmt::format("corvanta: the desktop program {} cannot be started ({}); reinstall Corvanta, or rebuild it "
                    "(make run). `corvanta --headless` runs without windows.",
                    program, std::strerror(err)));
}

// A restart: the loop has ended and the store is closed. The single-instance guard is released
// (its socket must be free for the new image) and so is the broker with its instance locks; every
// other descriptor the program opened is close-on-exec, so the locks held through them end with
// the exec as well and the new image finds the data folder free. The process keeps its pid, its
// standard streams, its arguments and its environment; signals start as in a fresh launch.
[[noreturn]] void restart_program(AppHandle& app, const std::vector<std::string>& argv,
                                  std::optional<single_instance::Guard>& guard) {
  guard.reset();
  if (auto slot = app.state<storage_recovery::State>().broker.lock("")) (**slot).reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // Whatever a library opened without close-on-exec is closed by the exec too.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::vector<std::string> args = argv;
  if (args.empty()) args.emplace_back("corvanta");
  std::vector<char*> exec_argv;
  for (std::string& arg : args) exec_argv.push_back(arg.data());
  exec_argv.push_back(nullptr);
  ::execv("/proc/self/exe", exec_argv.data());
  fatal(fmt::format("corvanta: the program could not start itself again ({}); start Corvanta again.",
                    std::strerror(errno)));
}

// 3. Single instance: a second launch hands its arguments to the running one and ends (nothing
// here then); the first hears later launches and opens their windows again.
std::optional<single_instance::Guard> hold_single_instance(AppHandle& app, const std::vector<std::string>& argv,
                                                           const std::vector<shell::WindowConfig>& windows) {
  const std::string& identifier = app.identity().identifier;
  auto data_dir = paths::app_data_dir(identifier);
  if (!data_dir) build_failed(data_dir.error());
  auto guard = single_instance::acquire(identifier, *data_dir, argv, current_dir());
  if (!guard) build_failed(guard.error());
  if (!*guard) return std::nullopt;
  auto listening = (*guard)->listen([&app, &windows](std::vector<std::string>, std::string) {
    app.shell().post([&app, &windows] { on_second_instance(app, windows); });
  });
  // A launch that cannot hear later launches would let them start second writers on one store.
  if (!listening) build_failed(listening.error());
  return std::move(*guard);
}

// 7. The managed states, in this order.
void manage_states(AppHandle& app) {
  app.manage(std::make_shared<LocalGameState>());
  app.manage(std::make_shared<KaraokeState>());
  app.manage(std::make_shared<LocalStoreState>());
  app.manage(std::make_shared<storage_recovery::State>());
  // Phone pages are served from memory, read once from the embedded web application.
  app.manage(std::make_shared<LocalWifiState>(lan_http::PageSource(
      [](std::string_view path) -> std::optional<std::string> {
        if (auto asset = find_asset(path)) return std::move(asset->bytes);
        return std::nullopt;
      })));
  app.manage(std::make_shared<StartupState>());
  startup::install_media_hooks();
  media::install_builtin_files([](std::string_view path) -> std::optional<shell::Asset> { return lookup_asset(path); });
  // The store sits below Local Wi-Fi: the phone revision and the server's status reach it through
  // callbacks installed here.
  auto& store_state = app.state<LocalStoreState>();
  store_state.set_phone_change([&app](std::string_view entity) { local_wifi::on_entity_changed(app, entity); });
  store_state.set_lan_status([&app] { return app.state<LocalWifiState>().status().to_json(); });
}

// Everything the shell calls back. The references live on run's stack for the whole loop.
shell::Handlers make_handlers(AppHandle& app, const Config& config, const command::Catalogue& catalogue,
                              const std::vector<shell::WindowConfig>& setup_windows,
                              const std::vector<shell::WindowConfig>& second_launch_windows) {
  shell::Handlers handlers;
  // 4. Workshop output documents, served from memory under their sandboxing policy.
  handlers.schemes.emplace_back("kvworkshop", [](std::string_view path) { return windows::serve_workshop_document(path); });
  // 5. Window events.
  handlers.on_window_event = [&app](shell::WindowEvent& event) { on_window_event(app, event); };
  // 6. Setup, with its own copy of the window definitions.
  handlers.setup = [&app, &setup_windows]() { return setup_app(app, setup_windows, lookup_asset); };
  // 8. Opening URLs and native dialogs are members of every shell.
  // 9. The command router.
  handlers.invoke = [&app, &catalogue](shell::Invocation invocation) {
    return invoke_router(app, catalogue, std::move(invocation));
  };
  handlers.has_capability = [](std::string_view label) { return label_has_capability(label); };
  handlers.caller_refusal = [&catalogue](std::string_view command,
                                         std::string_view label) -> std::optional<std::string> {
    if (!label_is_own_window(label)) return std::nullopt;
    const command::Command* found = catalogue.find(command);
    if (!found || !found->caller) return std::nullopt;
    Status served = found->caller(label);
    if (served) return std::nullopt;
    return served.error();
  };
  handlers.asset = [](std::string_view path) { return lookup_asset(path); };
  handlers.content_security_policy = config.content_security_policy;
  handlers.on_second_instance = [&app, &second_launch_windows](std::vector<std::string>, std::string) {
    on_second_instance(app, second_launch_windows);
  };
  // 11. The event loop, with the run-event handler; setup runs when it is ready.
  handlers.on_exit_request = [&app](shell::ExitRequest& request) { on_run_event(app, request); };
  return handlers;
}

}  // namespace

Options parse_options(const std::vector<std::string>& argv, const Desktop* desktop) {
  Options options;
  options.headless = asks_headless(argv);
  // Without a desktop the program still runs, driven by the headless protocol; the operator who
  // expected windows is told why there are none.
  if (!options.headless && !(desktop && desktop->available())) {
    fmt::print(stderr, "corvanta: no display is available; running headless (JSON lines on stdin and stdout).\n");
    options.headless = true;
  }
  return options;
}

int run(const std::vector<std::string>& argv, const Desktop* desktop) {
  if (!desktop && !asks_headless(argv) && display_named()) become_desktop_program(argv);
  const exit_signals::Watcher watcher = prepare_process();

  // 1. The compiled-in context.
  auto context = build_context_on_large_stack();
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    return 101;
  }
  const Config& config = context->config;

  // 2. Take the window definitions out, so that the shell creates no window of its own.
  const std::vector<shell::WindowConfig> setup_windows = std::move(context->config.windows);
  context->config.windows.clear();
  const std::vector<shell::WindowConfig> second_launch_windows = setup_windows;

  std::unique_ptr<shell::Shell> shell = make_shell(parse_options(argv, desktop), config, desktop);
  AppHandle app(*shell, config.identity);
  std::optional<single_instance::Guard> guard = hold_single_instance(app, argv, second_launch_windows);
  if (!guard) return 0;
  manage_states(app);
  const command::Catalogue catalogue = build_catalogue();
  shell::Handlers handlers = make_handlers(app, config, catalogue, setup_windows, second_launch_windows);

  g_shell.store(shell.get());
  const int code = shell->run(std::move(handlers));
  g_shell.store(nullptr);
  // The start-up check stops at its next step boundary and is joined before the process ends.
  app.state<StartupState>().shutdown();
  // Programs still running (a game, an opener) outlive us in their own sessions; the thread that
  // collects them is joined here.
  launch::Reaper::get().stop();
  // An exit passes only once everything durable is done, so nothing is left to wait for; threads
  // still parked on stdin or a socket must not keep the process alive.
  if (code == shell::kRestartExitCode) restart_program(app, argv, guard);
  guard.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvanta::app

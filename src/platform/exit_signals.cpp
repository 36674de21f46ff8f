/*
 * Turns SIGTERM, SIGINT and SIGHUP into callback calls on one thread, by two routes: a signalfd
 * for blocked signals, and a handler that writes the signal number to a pipe. start() prepares
 * both before it starts the thread, whose loop polls them together with a wake descriptor that
 * ends it. The pipe and the handlers belong to the process and outlive a Watcher; the signalfd
 * belongs to its State.
 */
#include "platform/exit_signals.hpp"
#include "platform/wake_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace corvanta::exit_signals {

namespace {

// Threads that libraries start before main (a script engine's, say) do not block the signals, so
// the kernel may hand a signal to one of them. A handler turns that delivery into a byte on this
// pipe instead of the default action, which would end the process without saving.
int g_handler_pipe[2] = {-1, -1};

// Runs in signal context, so it calls only write(), which is async-signal-safe. errno is restored
// because the interrupted code may be about to read it.
void on_unblocked_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  (void)!::write(g_handler_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

struct Watcher::State {
  int signal_fd = -1;
  WakeThread watcher;

  ~State() {
    // The loop uses signal_fd until it ends, so the stop must come before the close.
    watcher.stop();
    if (signal_fd >= 0) ::close(signal_fd);
  }

  void watch(const std::function<void(int)>& on_signal) {
    for (;;) {
      pollfd fds[3] = {{signal_fd, POLLIN, 0}, {watcher.wake_fd(), POLLIN, 0},
                       {g_handler_pipe[0], POLLIN, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return;
      int signo = 0;
      // Handles one signal per pass. If both sources are ready the pipe goes first, and the next
      // poll reports the signalfd again.
      if (fds[2].revents & POLLIN) {
        char byte = 0;
        if (::read(g_handler_pipe[0], &byte, 1) != 1) continue;
        signo = static_cast<unsigned char>(byte);
      } else {
        signalfd_siginfo info{};
        ssize_t n = ::read(signal_fd, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        signo = static_cast<int>(info.ssi_signo);
      }
      try {
        on_signal(signo);
      } catch (const std::exception& e) {
        std::string text = fmt::format("corvanta exit signals: the handler failed: {}\n", e.what());
        (void)!::write(2, text.data(), text.size());
      }
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

Result<Watcher> Watcher::start(std::function<void(int signo)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // A signalfd receives only signals that stay pending, so they must be blocked first.
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return fail(fmt::format("pthread_sigmask: {}", std::strerror(e)));
  auto state = std::make_unique<State>();
  state->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (state->signal_fd < 0) return fail(fmt::format("signalfd: {}", std::strerror(errno)));
  // Created once and reused by later Watchers. It must exist before the handlers are installed,
  // since they write to it.
  if (g_handler_pipe[0] < 0 && ::pipe2(g_handler_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = on_unblocked_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(s, &action, nullptr) != 0) return fail(fmt::format("sigaction: {}", std::strerror(errno)));
  // The raw pointer stays valid when the Watcher is moved, because only the unique_ptr moves and
  // the State keeps its address.
  TRY(state->watcher.start([s = state.get(), cb = std::move(on_signal)] { s->watch(cb); }));
  return Watcher(std::move(state));
}

}  // namespace corvanta::exit_signals

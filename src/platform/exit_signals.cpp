#include "platform/exit_signals.hpp"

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

struct Watcher::State {
  int signal_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      (void)!::write(wake[1], "x", 1);
      thread.join();
    }
    for (int fd : {signal_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void watch(const std::function<void(int)>& on_signal) {
    for (;;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return;
      signalfd_siginfo info{};
      ssize_t n = ::read(signal_fd, &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      try {
        on_signal(static_cast<int>(info.ssi_signo));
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
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return fail(fmt::format("pthread_sigmask: {}", std::strerror(e)));
  auto state = std::make_unique<State>();
  state->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (state->signal_fd < 0) return fail(fmt::format("signalfd: {}", std::strerror(errno)));
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  state->thread = std::thread([s = state.get(), cb = std::move(on_signal)] { s->watch(cb); });
  return Watcher(std::move(state));
}

}  // namespace corvanta::exit_signals

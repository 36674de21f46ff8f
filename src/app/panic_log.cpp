/*
 * Routes three kinds of panic into one log record each and then passes them on. The async hook,
 * on_terminate and on_fatal_signal all write through record(), which also raises g_recorded. The
 * last two check that flag first, so a task panic that goes on to terminate and abort is logged
 * once, by whichever hook saw it first. install() has to run before anything can be written,
 * because record() only raises the flag while the path is empty.
 */
#include "app/panic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "platform/async.hpp"

namespace corvanta::app::panic_log {

namespace {

// Kept in static storage so a signal handler can read it without allocating.
char g_path[4096] = {0};
std::atomic<bool> g_recorded{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous_actions[kFatalSignals.size()];

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // a failed write is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void put_number(int fd, unsigned long long value) {
  // A 64-bit value has at most 20 decimal digits, so 24 bytes are enough; they are filled from the
  // end backwards.
  char digits[24];
  size_t i = sizeof digits;
  // The body runs before the test, so 0 is written as "0" and not as nothing.
  do {
    digits[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  put(fd, std::string_view(digits + i, sizeof digits - i));
}

void on_terminate() {
  if (!g_recorded.load()) {
    std::string message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "an exception that is not a std::exception";
      }
    }
    record("std::terminate", message);
  }
  if (g_previous_terminate) g_previous_terminate();
  // Reached if the previous handler returns or none was set. The SIGABRT this raises enters
  // on_fatal_signal, which finds g_recorded set and adds no second record.
  std::abort();
}

void on_fatal_signal(int signo) {
  if (!g_recorded.load()) record("fatal signal", strsignal(signo));
  // Hand the signal to whoever had it before (by default: end the process with it).
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signo) sigaction(signo, &g_previous_actions[i], nullptr);
  }
  // The signal stays blocked while its own handler runs, so this one is delivered on return, to
  // the action restored above. Without that restore it would come straight back here.
  raise(signo);
}

}  // namespace

void record(std::string_view where, std::string_view message) {
  g_recorded.store(true);
  if (!g_path[0]) return;
  int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "SystemTime { tv_sec: ");
  put_number(fd, static_cast<unsigned long long>(now.tv_sec));
  put(fd, ", tv_nsec: ");
  put_number(fd, static_cast<unsigned long long>(now.tv_nsec));
  put(fd, " } panicked at ");
  put(fd, where);
  put(fd, ": ");
  put(fd, message);
  put(fd, "\n");
  void* frames[128];
  int count = backtrace(frames, 128);
  backtrace_symbols_fd(frames, count, fd);
  put(fd, "\n");
  ::close(fd);
}

void install(std::string log_path) {
  // The terminator needs a byte too: 4095 characters fit, while 4096 return here with no hook
  // installed.
  if (log_path.size() >= sizeof g_path) return;
  memcpy(g_path, log_path.c_str(), log_path.size() + 1);
  // The first backtrace() loads the unwinder; do it now, not inside a signal handler.
  void* warm[1];
  backtrace(warm, 1);

  async::PanicHandler previous = async::panic_handler();
  async::set_panic_handler([previous](std::string_view where, std::string_view what) {
    record(where, what);
    if (previous) previous(where, what);
  });
  g_previous_terminate = std::set_terminate(on_terminate);

  // Fatal signals run on their own stack, so a stack overflow can still be recorded.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Saved under the same index that on_fatal_signal uses to find the action to restore.
    sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

}  // namespace corvanta::app::panic_log

/*
 * Keeps a process-wide map of armed names and ends the process when hit() reaches a name's count.
 * Names come from arm() or from the environment, which the first hit(), arm() or disarm_all()
 * reads under the same mutex that guards the map. pause() stands apart, with its own variable and
 * a FIFO it blocks on.
 */
#include "platform/failpoint.hpp"

#ifdef CORVANTA_FAILPOINTS

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/fs.hpp"

namespace corvanta::failpoint {
namespace {

struct Armed {
  int exit_code = kDefaultExitCode;
  int nth = 1;
  int hits = 0;
};

struct State {
  std::mutex mutex;
  // std::less<> lets hit() look up a string_view without building a string.
  std::map<std::string, Armed, std::less<>> armed;
  // Both let the hot path skip the lock while nothing is armed.
  std::atomic<bool> env_read{false};
  std::atomic<bool> any{false};
  std::atomic<CrashHandler> handler{nullptr};
};

State& state() {
  static State* s = new State;  // never destroyed: hit() may run during static destruction
  return *s;
}

// "name" or "name@N"; anything else (an empty name, N not a positive integer) arms nothing.
void read_environment(State& s) {
  if (s.env_read.load()) return;
  s.env_read.store(true);
  const char* raw = std::getenv("CORVANTA_FAILPOINT");
  if (!raw || !*raw) return;
  std::string_view text(raw);
  Armed a;
  std::string_view name = text;
  // Splits at the last '@', so a name may contain one itself: "a@b@2" arms "a@b" at its second
  // hit.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    std::string_view count = text.substr(at + 1);
    int n = 0;
    auto [end, err] = std::from_chars(count.data(), count.data() + count.size(), n);
    // from_chars stops at the first character that is not a digit: "2x" gives n = 2 with end
    // before the 'x', so the end check refuses it.
    if (err != std::errc() || end != count.data() + count.size() || n < 1) return;
    a.nth = n;
  }
  if (name.empty()) return;
  s.armed.insert_or_assign(std::string(name), a);
  s.any.store(true);
}

}  // namespace

void hit(std::string_view name) {
  State& s = state();
  std::unique_lock lock(s.mutex, std::defer_lock);
  if (!s.env_read.load() || s.any.load()) {
    lock.lock();
    read_environment(s);
  }
  if (!lock.owns_lock()) return;
  auto it = s.armed.find(name);
  if (it == s.armed.end()) return;
  // Counting under the lock gives concurrent hits distinct numbers. With nth = 3, hits 1 and 2
  // return and the third ends the process. The handler must not call hit(), arm() or disarm_all(),
  // which would lock the same mutex again.
  if (++it->second.hits >= it->second.nth) {
    if (CrashHandler handler = s.handler.load()) handler(it->second.exit_code);
    ::_exit(it->second.exit_code);
  }
}

void arm(std::string_view name, int exit_code, int nth) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Read first, so that this call replaces an environment entry of the same name and not the other
  // way round.
  read_environment(s);
  s.armed.insert_or_assign(std::string(name), Armed{exit_code, nth < 1 ? 1 : nth, 0});
  s.any.store(true);
}

void disarm_all() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  read_environment(s);  // a later first hit must not bring the environment's failpoint back
  s.armed.clear();
  s.any.store(false);
}

void set_crash_handler(CrashHandler handler) { state().handler.store(handler); }

void pause(std::string_view name) {
  // "name=path", read once; never destroyed, like the crash state.
  static const std::pair<std::string, std::string>* const armed = [] {
    const char* raw = std::getenv("CORVANTA_FAILPOINT_PAUSE");
    std::string_view text = raw ? raw : "";
    const auto eq = text.find('=');
    // Name and path must both be non-empty. The first '=' splits them, so the path may contain
    // more.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
      return static_cast<std::pair<std::string, std::string>*>(nullptr);
    return new std::pair<std::string, std::string>(text.substr(0, eq), text.substr(eq + 1));
  }();
  if (!armed || armed->first != name) return;
  auto fifo = fs::current().open(armed->second, O_RDONLY | O_CLOEXEC);
  if (!fifo) return;
  char buffer[64];
  for (;;) {
    auto n = fs::current().read(*fifo, buffer);
    if (!n || *n == 0) break;
  }
  (void)fs::current().close(*fifo);
}

}  // namespace corvanta::failpoint

#endif

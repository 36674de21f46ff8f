#include "platform/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/wake_thread.hpp"

extern char** environ;

namespace corvanta::launch {

namespace {

constexpr std::string_view kPoisoned = "The list of started programs is unavailable.";
// Without a process descriptor (an old kernel), ended children are looked for this often.
constexpr int kSweepMs = 250;

std::string reason(int error) {
  const char* text = std::strerror(error);
  return text && *text ? std::string(text) : "error " + std::to_string(error);
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the program's own entries set over it.
std::vector<std::string> environment(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view inherited(*e);
    bool replaced = false;
    for (const auto& mine : own) replaced = replaced || name_of(mine) == name_of(inherited);
    if (!replaced) out.emplace_back(inherited);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the first step that failed.
  int prepare() {
    int rc = 0;
    auto step = [&rc](int result) {
      if (rc == 0) rc = result;
    };
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    // Descriptors opened without close-on-exec (a library's, a pipe of ours) stay with us.
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    step(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A descriptor that becomes readable when the process ends (close-on-exec by nature); -1 where the
// kernel has none. Called through syscall(): this C library declares pidfd_open for C only.
int process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel gives none: the child is then looked for on each sweep
};

// True when the child has ended and was collected, or is not ours to collect any more.
bool collect(const Child& child) {
  int status = 0;
  const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  return r == child.pid || (r < 0 && errno == ECHILD);
}

}  // namespace

struct Reaper::Impl {
  struct State {
    std::vector<Child> children;
    bool stopped = false;
  };
  Guarded<State> state;
  WakeThread thread;
  int added = -1;  // an eventfd: a child was added, look again

  Impl() { added = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Impl() {
    if (added >= 0) ::close(added);
  }

  // Collects every ended child; with `ready`, only those whose descriptor says so (and those
  // without one).
  void sweep(const std::vector<pid_t>* ready) {
    auto s = state.lock(kPoisoned);
    if (!s) return;
    std::erase_if((*s)->children, [&](const Child& c) {
      if (ready && c.pidfd >= 0 && std::find(ready->begin(), ready->end(), c.pid) == ready->end()) return false;
      if (!collect(c)) return false;
      if (c.pidfd >= 0) ::close(c.pidfd);
      return true;
    });
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{thread.wake_fd(), POLLIN, 0}, {added, POLLIN, 0}};
      std::vector<pid_t> pids;
      bool blind = false;
      if (auto s = state.lock(kPoisoned)) {
        for (const Child& c : (*s)->children) {
          if (c.pidfd < 0) {
            blind = true;
            continue;
          }
          fds.push_back({c.pidfd, POLLIN, 0});
          pids.push_back(c.pid);
        }
      } else {
        return;
      }
      const int n = ::poll(fds.data(), fds.size(), blind ? kSweepMs : -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        sweep(nullptr);
        return;
      }
      if (fds[1].revents) {
        uint64_t count = 0;
        (void)!::read(added, &count, sizeof count);
      }
      std::vector<pid_t> ready;
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) ready.push_back(pids[i - 2]);
      sweep(&ready);
    }
  }
};

Reaper::Reaper() : impl_(std::make_unique<Impl>()) {}

Reaper::~Reaper() { stop(); }

Reaper& Reaper::get() {
  static Reaper reaper;
  return reaper;
}

Result<pid_t> Reaper::start(const Program& program) {
  if (program.file.empty()) return fail(reason(ENOENT));
  std::vector<std::string> args = program.argv.empty() ? std::vector<std::string>{program.file} : program.argv;
  std::vector<std::string> env = environment(program.env);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  if (const int rc = setup.prepare(); rc != 0) return fail(reason(rc));
  pid_t pid = 0;
  // posix_spawn returns once the new program runs, or with the reason it could not (exec's error
  // included), so a failed start is answered here and never looks like a start.
  const bool search = program.file.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.file.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data())
                        : ::posix_spawn(&pid, program.file.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return fail(reason(rc));

  // Nobody else collects this pid, so it names our child until the reaper does.
  const Child child{pid, process_descriptor(pid)};
  auto s = impl_->state.lock(kPoisoned);
  if (!s) return pid;
  (*s)->children.push_back(child);
  if (!(*s)->stopped && !impl_->thread.running()) {
    if (!impl_->thread.start([this] { impl_->run(); })) return pid;
  }
  const uint64_t one = 1;
  (void)!::write(impl_->added, &one, sizeof one);
  return pid;
}

void Reaper::stop() {
  if (auto s = impl_->state.lock(kPoisoned)) (*s)->stopped = true;
  impl_->thread.stop();
}

std::size_t Reaper::pending() const {
  auto s = impl_->state.lock(kPoisoned);
  return s ? (*s)->children.size() : 0;
}

Result<pid_t> start(const Program& program) { return Reaper::get().start(program); }

}  // namespace corvanta::launch

/*
 * Starts an X server as a child process and learns its display number from a pipe the child
 * inherits. The Xvfb constructor and dummy(), which first writes an Xorg configuration, both go
 * through start(), which blocks until the number arrives, the pipe closes or 15 seconds pass. The
 * object owns the pid: destruction sends SIGTERM and waits for the child.
 */
#include "tests/support/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

extern char** environ;

namespace corvanta::testing {

XServer::XServer(int width, int height, const std::string& log_path) {
  start("Xvfb",
        {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
        log_path);
}

XServer XServer::dummy(int width, int height, const std::string& folder) {
  const std::string config = folder + "/xorg.conf";
  std::ofstream(config) << "Section \"Device\"\n  Identifier \"d\"\n  Driver \"dummy\"\n  VideoRam 64000\n"
                           "EndSection\nSection \"Screen\"\n  Identifier \"s\"\n  Device \"d\"\n"
                           "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual "
                        << width << " " << height << "\n  EndSubSection\nEndSection\n";
  std::filesystem::create_directories(folder + "/xorg.conf.d");
  XServer x;
  x.start("Xorg",
          {"-config", config, "-configdir", folder + "/xorg.conf.d", "-logfile", folder + "/xorg.log", "-nolisten",
           "tcp", "-noreset"},
          folder + "/xorg.stderr");
  return x;
}

// Taking the pid leaves -1 behind, so the moved-from object's destructor returns early and the
// server is ended once.
XServer::XServer(XServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XServer::~XServer() {
  // Only a child of ours: a pid of 0 or -1 would signal a whole group or every process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void XServer::start(const std::string& program, std::vector<std::string> args, const std::string& log_path) {
  int fds[2];
  // The write end goes to the server under its number; only the read end stays ours.
  if (::pipe2(fds, 0) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Must come before argv is built: argv holds pointers into these strings, and inserting later
  // would move them.
  args.insert(args.begin(), {program, "-displayfd", std::to_string(fds[1])});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after descriptor 1 is opened on the log, so both streams append through the same open
  // file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  pid_ = pid;
  if (pid_ <= 0) {
    ::close(fds[0]);
    return;
  }

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  pollfd p{fds[0], POLLIN, 0};
  // The number may come in pieces, so reading goes on to the newline; "12\n" ends up as display
  // ":12".
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[16];
    const ssize_t n = ::read(fds[0], c, sizeof c);
    // Our copy of the write end is closed by now, so a server that dies before reporting gives end
    // of file here instead of using up the whole wait.
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // Without a number display_ stays empty, but pid_ is kept, so the destructor still ends the
  // child.
  if (!number.empty()) display_ = ":" + number;
}

}  // namespace corvanta::testing

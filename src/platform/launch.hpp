#pragma once
// Programs this one starts for the user (game applications, the desktop's opener for links and
// folders). Each is started without a shell, its argument vector as given, and:
// - with /dev/null for standard input, output and error, so nothing it prints lands among our own
//   output (a script driving the headless program reads JSON lines there) and nothing of ours is
//   read by it; no other descriptor of ours reaches it;
// - in a session of its own, so that it outlives us and no terminal signal meant for us reaches it,
//   with default signal handling and no blocked signal.
// start() answers as soon as the program runs (or could not be started) and never waits for it to
// end: a slow opener holds no caller. The reaper, one thread with an owner, collects each program
// when it exits, so none is left a zombie.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::launch {

struct Program {
  std::string file;               // an absolute path, or a bare name looked up on PATH
  std::vector<std::string> argv;  // argv[0] included; empty means { file }
  // "NAME=value" entries set in the program's environment, over inherited ones of the same name.
  std::vector<std::string> env;
};

class Reaper {
 public:
  Reaper();
  ~Reaper();  // stop()
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // The process's reaper, for every program the program starts.
  static Reaper& get();

  // Starts the program and hands it to the reaper. The program's pid, or the system's reason why
  // it could not be started (its program is missing or not executable, ...).
  Result<pid_t> start(const Program& program);

  // Collects what has ended and joins the reaper thread. Programs still running are not waited
  // for: they live in sessions of their own and the system collects them once we are gone.
  // Idempotent; a start() afterwards still starts its program, which is then not collected.
  void stop();

  // Programs started and not collected yet (tests).
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reaper::get().start(program).
Result<pid_t> start(const Program& program);

}  // namespace corvanta::launch

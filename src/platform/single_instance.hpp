#pragma once
// One running instance per installation. The first launch binds a Unix stream socket in the
// runtime folder; a later launch connects to it, hands over its command line and exits, so the
// user's second double-click brings the running console forward instead of opening a second
// writer on the same data folder.
//
// The socket is "<runtime folder>/<identifier>-<first 16 hex of SHA-256(data folder)>.sock": two
// installations with different data folders never meet. The runtime folder is
// paths::runtime_dir() ($XDG_RUNTIME_DIR, else a private /tmp/corvanta-<uid>).
//
// Wire format, one line each way: the newcomer sends {"argv":[..],"cwd":".."}\n and the running
// instance answers {"ok":true}\n once it has taken the line. A connection that is refused, or
// closed without that answer, means nobody is running (a stale socket from a killed process):
// the newcomer removes it and binds its own. A running instance that accepts but does not answer
// within 5 seconds is an error, not a takeover.
//
// Every check-then-bind runs under an flock on "<socket>.lock", so two simultaneous launches
// cannot both win, and a Guard removes its socket under the same lock so it never removes the
// socket of the instance that replaced it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::single_instance {

class Guard {
 public:
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Stops the listener and removes the socket.
  ~Guard();

  // Starts the listener thread; `on_second` runs there for each later launch, after its answer
  // was sent (the program posts it on to the main thread). Launches that arrive before listen()
  // wait in the socket's backlog. Call at most once.
  Status listen(std::function<void(std::vector<std::string> argv, std::string cwd)> on_second);

  const std::string& socket_path() const;

  struct State;

 private:
  explicit Guard(std::unique_ptr<State> state);
  friend Result<std::optional<Guard>> acquire(std::string_view, std::string_view,
                                              const std::vector<std::string>&, const std::string&);
  std::unique_ptr<State> state_;
};

// A Guard when this is the first instance; nullopt when a running instance took `argv` and `cwd`
// (the caller then exits 0).
Result<std::optional<Guard>> acquire(std::string_view identifier, std::string_view data_dir,
                                     const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace corvanta::single_instance

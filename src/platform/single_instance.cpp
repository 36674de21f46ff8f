/*
 * Makes the first launch the owner of a Unix socket and lets later launches pass their command
 * line to it. acquire() takes the lock and tries hand_over(); only when that finds nobody running
 * does it clear the path, bind a socket and return a Guard owning a State. Guard::listen() then
 * runs State::serve() on a thread, which reads a line per connection, acknowledges it and calls
 * the callback. Destroying the State stops that thread, closes the socket and takes the lock again
 * before removing the file.
 */
#include "platform/single_instance.hpp"
#include "platform/wake_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace corvanta::single_instance {
namespace {

constexpr int kAnswerTimeoutMs = 5000;
// The text names the 5 seconds of kAnswerTimeoutMs, so the two must change together.
constexpr const char* kNoAnswer = "The running instance did not answer within 5 seconds.";
// Compared byte for byte with the received line, so the same JSON with other spacing is refused.
// The sender adds the newline, which read_line() strips.
constexpr std::string_view kAck = R"({"ok":true})";
// 1,048,576 bytes; read_line() gives up on a peer that sends more than this without a newline.
constexpr size_t kMaxMessage = 1 << 20;

// The default argument reads errno at the moment of the call, so no other system call may come
// between the failure and this one.
std::string errno_text(std::string_view what, int error = errno) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

void diagnose(std::string_view message) {
  std::string text = fmt::format("corvanta single instance: {}\n", message);
  (void)!::write(2, text.data(), text.size());
}

// Sole owner of a descriptor: moving leaves -1 behind, so each descriptor is closed once.
// Descriptor 0 counts as valid.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as the array is refused too, which leaves at least one zero byte of the
  // cleared address as terminator.
  if (path.size() >= sizeof(addr.sun_path))
    return fail(fmt::format("{}: the socket path is too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text("send"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

enum class ReadEnd { Line, Closed, TimedOut, Woken };

// One line (without its newline) within the time-out; Closed when the peer went away first.
// `wake`, when given, ends the wait early.
ReadEnd read_line(int fd, std::string& line, int wake = -1) {
  line.clear();
  // One deadline covers the whole line, so a peer that trickles bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::TimedOut;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The cast above rounds down, so one millisecond is added: with 1.9 ms left, poll() waits 2 ms
    // rather than waking early. After a time-out the check at the top of the loop decides.
    int r = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadEnd::Closed;
    if (r == 0) continue;
    // Checked before the data, so a stop request wins even when a message is ready.
    if (wake >= 0 && fds[1].revents) return ReadEnd::Woken;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadEnd::Closed;
    line.append(chunk, static_cast<size_t>(n));
    // Anything received after the newline is dropped; a connection carries one line each way.
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return ReadEnd::Line;
    }
    if (line.size() > kMaxMessage) return ReadEnd::Closed;
  }
}

// True when a running instance took the message; false when nobody is there to take it.
Result<bool> hand_over(const std::string& path, const std::string& message) {
  auto addr = TRY(address_of(path));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(errno_text("socket"));
  // A stuck instance with a full backlog would otherwise hold connect() forever.
  timeval tv{kAnswerTimeoutMs / 1000, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK) return false;
    if (e == EAGAIN) return fail(kNoAnswer);
    return fail(errno_text(path, e));
  }
  if (!send_all(sock.get(), message)) return false;  // it closed on us: it is going away
  std::string answer;
  switch (read_line(sock.get(), answer)) {
    case ReadEnd::Line:
      if (answer == kAck) return true;
      return fail(fmt::format("{}: an unexpected answer from the running instance", path));
    case ReadEnd::TimedOut:
      return fail(kNoAnswer);
    // No wake descriptor is passed above, so this is the Closed case: the peer went away without
    // an answer.
    default:
      return false;
  }
}

// JSON escapes a newline inside a string, so an argument that contains one does not end the
// message early.
std::string encode_launch(const std::vector<std::string>& argv, const std::string& cwd) {
  Json j = Json::object();
  j["argv"] = argv;
  j["cwd"] = cwd;
  return json::compact(j) + "\n";
}

Result<std::pair<std::vector<std::string>, std::string>> decode_launch(std::string_view line) {
  Json j = TRY(json::parse(line));
  if (!j.is_object()) return fail("not an object");
  const Json* argv_field = json::member(j, "argv");
  const Json* cwd_field = json::member(j, "cwd");
  if (!argv_field || !cwd_field || !cwd_field->is_string()) return fail("missing fields");
  auto argv = TRY(json::read<std::vector<std::string>>(*argv_field));
  return std::pair{std::move(argv), cwd_field->get<std::string>()};
}

}  // namespace

struct Guard::State {
  std::string path;
  std::string lock_path;
  Fd listener;
  // Device and inode identify the socket file this State made, as another instance may later have
  // one at the same path.
  dev_t dev = 0;
  ino_t ino = 0;
  bool bound = false;  // set once the socket is ours; before that the caller holds the lock
  WakeThread listening;

  ~State() {
    // The thread works on this State through a raw pointer and polls the listener, so it has to
    // stop before either goes away.
    listening.stop();
    // Closing first turns launches that are still waiting into refusals, which they take over.
    listener.reset();
    if (bound) {
      auto lock = fs::FileLock::acquire(lock_path, true, true);
      if (!lock) diagnose(lock.error());
      struct stat st {};
      // A launch that took over in the meantime has replaced the file; its inode then differs and
      // its socket is left alone.
      if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        ::unlink(path.c_str());
    }
  }

  // Connections are handled one after another, callback included, so a slow callback delays the
  // answer to the next launch.
  void serve(const std::function<void(std::vector<std::string>, std::string)>& on_second) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {listening.wake_fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        diagnose(errno_text("poll"));
        return;
      }
      if (fds[1].revents) return;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // An interrupted call or a client that gave up while queued is no reason to report
        // anything.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) diagnose(errno_text("accept"));
        continue;
      }
      std::string line;
      ReadEnd end = read_line(conn.get(), line, listening.wake_fd());
      if (end == ReadEnd::Woken) return;
      if (end != ReadEnd::Line) continue;
      // Answered before it is read: a live instance must never look stale to the newcomer, or
      // it would take the socket over and two instances would share one data folder.
      (void)send_all(conn.get(), std::string(kAck) + "\n");
      // Closed before decoding and the callback, so the newcomer is not kept connected while they
      // run.
      conn.reset();
      auto launch = decode_launch(line);
      if (!launch) {
        diagnose(fmt::format("a launch message was not understood: {}", launch.error()));
        continue;
      }
      // An exception leaving this function would end the listening, and later launches would get
      // no answer.
      try {
        on_second(std::move(launch->first), std::move(launch->second));
      } catch (const std::exception& e) {
        diagnose(fmt::format("the second-launch handler failed: {}", e.what()));
      }
    }
  }
};

Guard::Guard(std::unique_ptr<State> state) : state_(std::move(state)) {}
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() = default;

const std::string& Guard::socket_path() const { return state_->path; }

Status Guard::listen(std::function<void(std::vector<std::string>, std::string)> on_second) {
  if (state_->listening.running()) return fail("The single-instance listener is already running.");
  // The thread gets the State's address, not the Guard's: the State stays put on the heap when the
  // Guard is moved.
  return state_->listening.start([s = state_.get(), cb = std::move(on_second)] { s->serve(cb); });
}

Result<std::optional<Guard>> acquire(std::string_view identifier, std::string_view data_dir,
                                     const std::vector<std::string>& argv, const std::string& cwd) {
  // A slash would place the socket in another folder.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos)
    return fail(fmt::format("\"{}\" cannot name a socket.", identifier));
  std::string dir = TRY(paths::runtime_dir());
  std::string path = fmt::format("{}/{}-{}.sock", dir, identifier, hash::sha256_hex(data_dir).substr(0, 16));
  auto addr = TRY(address_of(path));
  std::string message = encode_launch(argv, cwd);

  // Held until this function returns, so looking for a running instance and binding are one step
  // to other launches.
  auto lock = TRY(fs::FileLock::acquire(path + ".lock", true, true));
  if (TRY(hand_over(path, message))) return std::optional<Guard>{};

  // bind() fails on an existing path, so a leftover socket must go first. On a first launch there
  // is none, hence ENOENT is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(path));
  auto state = std::make_unique<Guard::State>();
  state->path = path;
  state->lock_path = path + ".lock";
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return fail(errno_text("socket"));
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(errno_text(path));
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    // The text is built before unlink(), which could overwrite errno.
    std::string error = errno_text(path);
    ::unlink(path.c_str());
    return fail(error);
  }
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  if (::listen(state->listener.get(), 16) != 0) {
    std::string error = errno_text(path);
    ::unlink(path.c_str());
    return fail(error);
  }
  // Set last: on the failures above, the State's destructor must not go for the lock this function
  // still holds.
  state->bound = true;
  return std::optional<Guard>(Guard(std::move(state)));
}

}  // namespace corvanta::single_instance

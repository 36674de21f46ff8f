/*
 * Runs one acceptor thread plus one thread per connection, and answers each request from a table
 * of routes. A connection thread reads a request, records it, looks up its script, sends the
 * answer and then records how far that got. Routes, both records and the list of threads are
 * shared under one mutex, and a condition variable wakes tests that wait for an answer to end.
 * Blocking goes through one poll helper that also watches the stop pipe, which is how the
 * destructor can end the threads before it joins them.
 */
#include "tests/support/http_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any test step, short enough that a stuck peer cannot hold a test for long.
constexpr auto kIoDeadline = std::chrono::seconds(10);
// Checked before each further read, so a head may pass this by up to one read buffer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Small, so that a client that stops reading is noticed long before a large body is all sent.
constexpr int kSendBuffer = 32 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Without a '?' find gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Clamped at 0 because poll takes a negative timeout as "wait forever", which a deadline already
// past must not become.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A failed poll also counts as stopped, so callers give up on it as they do on the stop signal.
enum class Wait { ready, stopped, timed_out };

// Waits for `events` on fd (none when fd is -1), for the stop signal or for the deadline.
Wait wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    const int timeout = deadline == Clock::time_point::max() ? -1 : ms_left(deadline);
    const int r = ::poll(p, fd >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is looked at first, so stopping wins over a socket that is ready too. Ready
    // can also mean an error or hang-up on fd; the send or recv that follows tells which.
    if (r < 0 || p[0].revents) return Wait::stopped;
    return r > 0 ? Wait::ready : Wait::timed_out;
  }
}

struct Writer {
  int fd;
  int stop_fd;
  bool peer_gone = false;

  // One deadline covers the whole call, however many partial sends it takes. False with peer_gone
  // unset means the wait was stopped or timed out.
  bool send_all(std::string_view bytes) {
    const auto deadline = Clock::now() + kIoDeadline;
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. MSG_DONTWAIT keeps the blocking in wait_for, where the stop
      // signal is seen.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_for(fd, POLLOUT, stop_fd, deadline) != Wait::ready) return false;
        continue;
      }
      peer_gone = true;
      return false;
    }
    return true;
  }
};

}  // namespace

Scripted redirect_to(std::string location, int status) {
  Scripted s;
  s.status = status;
  s.location = std::move(location);
  return s;
}

// The first match wins. The pointer leads into this request's own headers, so it must not outlive
// them.
const std::string* SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  return nullptr;
}

HttpFixture::HttpFixture() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    std::perror("http fixture: pipe");
    std::abort();
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("http fixture: listen");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  // Started last: the socket already listens and port_ is set, so a client can connect as soon as
  // the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFixture::~HttpFixture() {
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);  // never read: every wait sees it from now on
  // The acceptor is joined first, since it alone adds to connections_; after that the list is
  // final.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the mutex, because a connection thread takes it to record its request and its
  // answer and would otherwise deadlock here. The descriptors are closed after this, when no
  // thread polls them any more.
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string HttpFixture::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpFixture::route(std::string path, Scripted response) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(response);
}

std::size_t HttpFixture::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

std::vector<SeenRequest> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Scans from the oldest record, so an answer that has already ended returns at once and a repeated
// call finds the same one.
std::optional<Served> HttpFixture::wait_served(std::string_view path, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<Served> found;
  changed_.wait_for(lock, wait, [&] {
    for (const Served& s : served_)
      if (path_of(s.target) == path) {
        found = s;
        return true;
      }
    return false;
  });
  return found;
}

// A route with a query beats the bare path: "/a?x=1" is tried before "/a". The script is returned
// as a copy, so route() may replace it while an answer is being sent.
std::optional<Scripted> HttpFixture::lookup(std::string_view target) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(target); it != routes_.end()) return it->second;
  if (auto it = routes_.find(path_of(target)); it != routes_.end()) return it->second;
  return std::nullopt;
}

void HttpFixture::accept_loop() {
  for (;;) {
    if (wait_for(listen_fd_, POLLIN, stop_pipe_[0], Clock::time_point::max()) != Wait::ready) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpFixture::serve(int fd) {
  const int stop_fd = stop_pipe_[0];
  // Shared by all reads of the request, head and body together, so a client that trickles bytes
  // cannot extend it.
  const auto deadline = Clock::now() + kIoDeadline;
  std::string in;
  std::size_t head_end;
  auto fill = [&]() -> bool {
    if (wait_for(fd, POLLIN, stop_fd, deadline) != Wait::ready) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (in.size() > kMaxHead || !fill()) return;

  SeenRequest request;
  const std::string head = in.substr(0, head_end);
  in.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  // When sp1 is npos, sp1 + 1 wraps to 0 and this search fails as well; the next line rejects both
  // cases.
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // For "GET /a HTTP/1.1" with no headers line_end is npos, and the loop is skipped.
  for (std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2; pos < head.size();) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      request.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (const std::string* cl = request.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  while (in.size() < length)
    if (!fill()) return;
  request.body = in.substr(0, length);

  const std::string target = request.target;
  {
    // Recorded before the answer is built, so requests() and count() include a request whose
    // answer is still running.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
  }
  changed_.notify_all();

  const Scripted script = lookup(target).value_or(Scripted{.status = 404});
  std::string out = "HTTP/1.1 " + std::to_string(script.status) + " " + std::string(reason(script.status)) + "\r\n";
  for (const auto& [n, v] : script.headers) out += n + ": " + v + "\r\n";
  if (script.location) out += "Location: " + *script.location + "\r\n";
  // The default length is that of the full body, before break_after cuts it: a body of 100 with
  // break_after 40 announces 100 and sends 40.
  if (!script.omit_content_length)
    out += "Content-Length: " + std::to_string(script.content_length.value_or(script.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";

  std::string_view body = script.body;
  if (script.break_after) body = body.substr(0, std::min(*script.break_after, body.size()));
  Writer w{fd, stop_fd};
  Served served{target};
  bool ok = true;
  if (script.bytes_per_second == 0) {
    // Head and body go out in one call, so on failure body_bytes_sent stays 0, whatever part had
    // left.
    ok = w.send_all(out + std::string(body));
    if (ok) served.body_bytes_sent = body.size();
  } else {
    ok = w.send_all(out);
    // A tenth of the rate per 100 ms step: 1000 gives 100 bytes a step. Rates below 10 still send
    // one byte, or the loop would not advance.
    const std::size_t step = std::max<std::size_t>(1, script.bytes_per_second / 10);
    auto next = Clock::now();
    while (ok && served.body_bytes_sent < body.size()) {
      const std::size_t n = std::min(step, body.size() - served.body_bytes_sent);
      ok = w.send_all(body.substr(served.body_bytes_sent, n));
      if (!ok) break;
      served.body_bytes_sent += n;
      // Advanced from the previous due time and not from now, so time spent sending does not slow
      // the rate.
      next += std::chrono::milliseconds(100);
      // Pacing, not synchronisation: only the stop signal cuts the wait short.
      if (served.body_bytes_sent < body.size() && wait_for(-1, 0, stop_fd, next) == Wait::stopped) ok = false;
    }
  }
  // Measured against the cut body, so an answer broken off by break_after as scripted counts as
  // complete.
  served.complete = ok && served.body_bytes_sent == body.size();
  // A client that has gone is also noticed when everything fitted in the socket buffers.
  if (served.complete) {
    ::shutdown(fd, SHUT_WR);
    const auto linger = Clock::now() + kIoDeadline;
    char buf[4096];
    // Reads until the client closes, resets, or the linger time ends. A plain close gives 0 and
    // leaves peer_gone unset; a reset sets it.
    while (wait_for(fd, POLLIN, stop_fd, linger) == Wait::ready) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == ECONNRESET) served.peer_gone = true;
      if (n <= 0) break;
    }
  }
  served.peer_gone = served.peer_gone || w.peer_gone;
  {
    std::lock_guard lock(mutex_);
    // Added after the linger, so wait_served sees a complete answer only once the client has
    // closed its side or the linger has ended.
    served_.push_back(std::move(served));
  }
  changed_.notify_all();
}

}  // namespace corvanta::testing

#pragma once
// A loopback HTTP/1.1 server for tests of code that fetches: each route answers a scripted
// response that may break the rules on purpose (a Content-Length that differs from the body, a
// body that breaks off, a body trickled at a set rate, a redirect anywhere). It listens on
// 127.0.0.1 at a port of the system's choosing, answers one request per connection and then
// closes it, and records every request and how far each answer got.
//
// It never hangs a test: every read and write waits on the socket and on a stop signal with a
// deadline, and the destructor stops every connection at once, mid-body too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::testing {

using FixtureHeaders = std::vector<std::pair<std::string, std::string>>;

struct Scripted {
  int status = 200;
  FixtureHeaders headers;  // sent as given, before the framing headers
  std::string body;
  // Announced as Content-Length; nullopt announces the body's size.
  std::optional<std::uint64_t> content_length;
  bool omit_content_length = false;  // the body then ends with the connection
  // Sends only this many bytes of the body, then closes the connection.
  std::optional<std::size_t> break_after;
  // Trickles the body at this rate (in ten steps a second); 0 sends it at once.
  std::size_t bytes_per_second = 0;
  std::optional<std::string> location;  // sent as Location
};

// A redirect answer to `location`.
Scripted redirect_to(std::string location, int status = 302);

struct SeenRequest {
  std::string method;
  std::string target;
  FixtureHeaders headers;
  std::string body;

  const std::string* header(std::string_view name) const;  // ASCII case ignored
};

// How far one answer got.
struct Served {
  std::string target;
  std::size_t body_bytes_sent = 0;
  bool complete = false;   // everything scripted was handed to the socket
  bool peer_gone = false;  // a write failed because the client had gone
};

class HttpFixture {
 public:
  HttpFixture();  // aborts the test program when it cannot listen
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

  // Answers requests whose target, or whose path before '?', is `path`. Unknown paths get 404.
  void route(std::string path, Scripted response);

  // Requests whose path (before '?') is `path`, answered or not.
  std::size_t count(std::string_view path) const;
  std::vector<SeenRequest> requests() const;

  // Waits until the first answer on `path` has ended (sent whole, broken off or cut by the
  // client); nullopt when none ends within `wait`.
  std::optional<Served> wait_served(std::string_view path,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<Scripted> lookup(std::string_view target) const;

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Scripted, std::less<>> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<Served> served_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace corvanta::testing

#pragma once
// The embedded HTTP/1.1 server that every server of the program sits on: the phones' Local Wi-Fi
// server, the loopback player page, the game file servers and the desktop transfer.
//
// One I/O thread per server does all the socket work (accepting, reading, deadlines, writing), so
// a thousand phones waiting on one server cost a thousand sockets and no thread each, and a phone
// that sends its request slowly or stops reading its answer never stalls another. The owner sees
// only complete requests, which it takes one at a time with receive() and answers whenever it
// likes, from any thread: an answer is only queued for the I/O thread, never written by the
// caller. A held request (Exchange) is answered exactly once; one dropped unanswered is answered
// 500 with an empty body, so no phone waits for an owner that forgot it.
//
// What the owner never sees: requests the parser refuses (400, connection closed), bodies whose
// framing could be read two ways (a Transfer-Encoding beside a Content-Length, or any coding but
// "chunked" alone: 400, connection closed), headers over
// the cap (431), connections over the cap (503), and sockets that time out or go away. A body
// over the cap is not read: the request still arrives, with body_dropped set, so that the owner
// can answer it in its own words; the connection then closes. Boost.Asio and Beast stay in the
// .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::http_server {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Peer {
  std::string address;  // "192.168.1.33", "::1"
  bool v4 = false;
  uint16_t port = 0;
};

struct Request {
  std::string method;  // as sent: "GET"
  std::string target;  // the raw request target, query included: "/events?after=3"
  Headers headers;     // in arrival order, names as sent
  std::optional<Peer> peer;
  std::string body;
  // The declared or chunked body was larger than Limits::max_body_bytes: it was not read, `body`
  // is empty, and the connection closes after the answer.
  bool body_dropped = false;

  // The value of the first header of that name, names compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

struct Response {
  uint16_t status = 200;
  // Sent in this order. The server writes the framing itself (Content-Length, Date, Connection);
  // headers of those names, and any name or value holding a line break, are left out.
  Headers headers;
  // Not sent for 204, 304 or a HEAD request. A status outside 200..599 is sent as 500, empty.
  std::string body;
};

struct Limits {
  std::chrono::milliseconds header_timeout{10'000};  // first byte to the end of the headers
  std::chrono::milliseconds body_timeout{10'000};    // end of the headers to the end of the body
  std::chrono::milliseconds idle_timeout{30'000};    // a kept-alive connection between requests
  std::chrono::milliseconds write_timeout{10'000};   // one answer, for a peer that stops reading
  // How long the destructor lets queued answers reach their peers before it cuts every socket.
  std::chrono::milliseconds drain_grace{500};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_connections = 1024;
};

struct Options {
  std::string address = "127.0.0.1";  // "0.0.0.0" for every IPv4 interface
  uint16_t port = 0;                  // 0: the system picks one; port() tells which
  Limits limits;
};

// A request held open until it is answered, exactly once.
class Exchange {
 public:
  struct State;

  Exchange() = default;
  explicit Exchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;  // the request held before is dropped (500)
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() = default;  // unanswered: 500, empty body

  explicit operator bool() const { return state_ != nullptr; }
  const Request& request() const;
  // Queues the answer on the server's I/O thread and returns at once; from any thread. Only the
  // first answer counts. A peer that has gone, or a server that has ended, makes it a no-op.
  void answer(Response response);
  // Answers with `response`'s status and headers and, as the body, `length` bytes of the open
  // file `fd` from `offset`: the I/O thread sends them straight from the file, piece by piece
  // (sendfile), never holding the file in memory. The server owns `fd` from here on and closes
  // it. A HEAD request gets the same Content-Length and no body; `response.body` is ignored.
  // The future is true once the whole answer is written, false when it could not be: the peer
  // went away or stopped reading (Limits::write_timeout without progress), the server ended,
  // the request was answered already, or the file ended early. A file that ends early closes
  // the connection, so a peer never takes a short or padded body for the whole.
  std::future<bool> answer_file(Response response, int fd, std::uint64_t offset, std::uint64_t length);
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

class Server {
 public:
  // Binds, listens and starts the I/O thread. The error is the system's own description of the
  // failed step ("Address already in use").
  static Result<std::unique_ptr<Server>> start(const Options& options);
  // close(), then lets queued answers drain (Limits::drain_grace at most) and joins the thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }  // the bound address as text

  // Waits up to `timeout` for the next complete request; nothing when none came. Fails once the
  // server has closed (close(), or its I/O thread ended), and on every call after that.
  Result<std::optional<Exchange>> receive(std::chrono::milliseconds timeout);

  // A callable that makes a receive that is waiting (or the next one) return at once with
  // nothing, so that the owner looks at its own state early. From any thread; it takes no lock
  // and never blocks, and stays safe to call after the server is gone. A wake that races with
  // the start of a wait may be missed: that receive then ends at its time-out as usual.
  std::function<void()> waker() const;

  // From any thread: stops accepting (later connections are refused by the system), fails the
  // receive, drops requests not yet received (500) and closes idle connections. Requests already
  // received stay answerable until the destructor.
  void close();

  // Open connections right now (tests and benchmarks).
  std::size_t connections() const;
  // Complete requests waiting for receive() right now (tests).
  std::size_t waiting() const;

  struct Core;

 private:
  Server() = default;
  std::shared_ptr<Core> core_;
  std::thread io_thread_;
  uint16_t port_ = 0;
  std::string address_;
};

}  // namespace corvanta::http_server

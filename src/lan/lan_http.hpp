#pragma once
// The phones' server on the venue Wi-Fi: plain HTTP/1.1 on every IPv4 interface at the show's
// port. It serves the seven files of the player page and the host remote from memory, parks long
// polls on the phone revision (/events?after=N) and relays the phones' JSON posts (/api/mobile,
// /api/host) to the producer window, whose answer comes back through answer_relay().
//
// One server thread owns the loop: each pass reads the revision once, answers the parked polls
// that it changed or that ran out of time, expires relays older than 11 seconds, then waits up to
// 20 ms for one request. Sockets live on the HTTP server's own I/O thread, so hundreds of parked
// phones cost no thread, and answering anything (here or from the producer's reply) only queues
// the write there.
//
// Every request must come from a private IPv4 peer, name the server by one of its LAN addresses
// (or 127.0.0.1) and the port in Host, and, when it sends an Origin, send exactly http://<Host>:
// phones on the venue network reach it, web pages elsewhere that try to reach it do not.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/http_server.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::lan_http {

inline constexpr size_t kMaxParked = 1024;
inline constexpr size_t kMaxPending = 512;
inline constexpr size_t kMaxBody = 65536;
inline constexpr std::chrono::milliseconds kPass{20};
inline constexpr std::chrono::seconds kPollWait{20};
inline constexpr std::chrono::seconds kRelayWait{11};
inline constexpr int kBindRetries = 10;
inline constexpr std::chrono::milliseconds kBindPause{20};

struct Ipv4 {
  std::array<uint8_t, 4> octets{};
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// Dotted decimal only: four numbers 0..255, no leading zeros, nothing around them.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16.
bool private_ip(const Ipv4& address);

// One response header from constant text.
http_server::Header header(std::string_view name, std::string_view value);
// Answers with the body and, in this order, Content-Type, Cache-Control: no-store,
// X-Content-Type-Options: nosniff and Referrer-Policy: no-referrer. A phone that has gone is not
// an error.
void respond(http_server::Exchange& exchange, uint16_t status, std::string body, std::string_view content_type);
// The value as compact JSON, "application/json".
void reply(http_server::Exchange& exchange, uint16_t status, const Json& body);

// The access check: private IPv4 peer, exact Host, exact Origin when one is sent.
bool admitted(const http_server::Request& request, const std::vector<std::string>& addresses, uint16_t port);
// The revision a long poll already has: the first "after=" of the target, read as an unsigned
// decimal ("+" allowed); anything unreadable is 0.
uint64_t poll_after(std::string_view target);
// By the text after the last "." of a path.
std::string_view content_type_for(std::string_view path);

// The page table: the path phones ask for, and where the program carries the file.
struct Page {
  std::string_view path;   // "/index.html"
  std::string_view asset;  // "/mobile/index.html", the embedded web application's path
};
extern const std::array<Page, 7> kPages;

// The bytes of an embedded file by its asset path, or nothing.
using PageSource = std::function<std::optional<std::string>(std::string_view asset)>;
// Hands a relayed request to the producer window; runs on the server thread and must not wait.
using RelayCallback = std::function<void(const std::string& id, const Json& body, uint64_t received_at)>;

// What tests replace: where pages come from, the monotonic clock of poll and relay deadlines,
// and the pause between bind attempts.
struct Seams {
  PageSource pages;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};

class LanServer {
 public:
  // Binds 0.0.0.0:port (port 0 lets the system choose), retrying a busy port 10 times 20 ms
  // apart, and starts the server thread. `addresses` serve the Host check only.
  // "Cannot open Local Wi-Fi port <port>: <system error>" when every attempt failed.
  static Result<std::shared_ptr<LanServer>> start(uint16_t port, std::vector<std::string> addresses,
                                                  RelayCallback relay, Seams seams = {});
  // Stops the server and joins its thread, as stop() does, when nobody did so before.
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // Ends the loop and waits for the server thread: everything held is answered 503 "Local Wi-Fi
  // stopped" and the port is closed when it returns.
  void stop();

  uint16_t port() const;
  // False after stop() or after the loop ended by itself.
  bool running() const;
  uint64_t revision() const;
  // The parked polls are answered at the next pass, which starts at once. Lock-free, from any
  // thread.
  void raise_revision();

  // The producer's answer to relay `id`, queued for the phone. An id that is not pending (never
  // relayed, answered, expired, or of a stopped server) is ignored. A status outside 200..599 is
  // sent as 500 {"error":"Invalid request"}; 204 and 304 go without a body.
  void answer_relay(std::string_view id, uint16_t status, const Json& data);

#ifdef CORVANTA_FAILPOINTS
  // Breaks the underlying server as a failed receive would, so that the loop ends by itself.
  void break_receive_for_test();
#endif

 private:
  friend struct ServerLoop;
  struct Pending {
    http_server::Exchange exchange;
    std::chrono::steady_clock::time_point arrived;
  };
  // What the server thread shares with the handles. The thread holds this and never the LanServer
  // itself, so the last handle is always dropped on another thread, which can stop and join it.
  struct Shared {
    explicit Shared(uint16_t p) : port(p) {}
    Guarded<std::map<std::string, Pending, std::less<>>> pending;
    std::atomic<uint64_t> revision{1};
    std::atomic<bool> running{true};
    const uint16_t port;
  };

  explicit LanServer(uint16_t port) : shared_(std::make_shared<Shared>(port)) {}

  std::shared_ptr<Shared> shared_;
  Guarded<std::thread> worker_;               // joined by stop() or, at the latest, the destructor
  std::function<void()> wake_;                // ends the loop's current wait; set before it runs
  std::weak_ptr<http_server::Server> http_;  // for the test hook only
};

}  // namespace corvanta::lan_http

#pragma once
// The program's HTTP client: media downloads, content releases and cloud uploads all go through
// it. One Client holds the rules of a kind of traffic (time-outs, stall limit, redirects, headers);
// each call of send() is one synchronous exchange on its own connection, so one Client may be used
// from several threads at once. The transfer library stays inside the .cpp.
//
// What a call never does: talk to anything but the address it was given and the redirects its
// rules accept (no proxy from the environment, no netrc, no cookies, no scheme guessing), speak
// anything but http and https (a redirect elsewhere is refused before it is followed), decode a
// body (the caller gets the bytes as they came, so a digest of them is a digest of the file), or
// throw. Every failure is an Error whose kind says what went wrong and whose message is the
// transfer library's own text where it has one.
//
// Order of events in one exchange:
//   1. redirects: every hop's target is resolved, checked to be http or https, and given to the
//      redirect rule before anything is sent to it;
//   2. the head of the final answer (status, headers, announced length) goes to on_head, which
//      can stop the exchange before any body byte is delivered (a refused status creates no file);
//      a head announcing two different lengths (two Content-Length headers, or a list, whose
//      values differ) never reaches it and ends the exchange as length_mismatch, one whose
//      Content-Length is not a number as http_protocol; identical repeated values count as one;
//   3. an announced length over max_body_bytes ends the exchange as too_large;
//   4. body chunks go to on_body as they arrive; passing max_body_bytes ends it at once as
//      too_large, a body that breaks off before its announced length as length_mismatch. Bytes
//      past the announced length are never delivered; when they arrive with the end of the body
//      (as a server that means to send them does) the exchange is length_mismatch too;
//   5. on_progress after each step of the transfer. The cancel token is looked at there too, and
//      a cancel wakes the exchange that waits on its connection, so it ends within milliseconds
//      of the cancel, idle connection or not (a caller's own deadline is a cancel from a timer).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sockaddr;

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

struct curl_slist;

namespace corvanta::http_client {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

enum class ErrorKind {
  timed_out,         // the connect or the total time-out ran out
  stalled,           // slower than the stall limit for its whole window
  cancelled,         // the cancel token was set
  too_large,         // announced or received more than max_body_bytes
  length_mismatch,   // the body ended before, or ran past, its announced Content-Length
  redirect_refused,  // a redirect to another scheme, refused by the rule, or too many of them
  address_refused,   // Options::address_rule refused the address a connection was about to use
  invalid_url,       // an address that does not parse, or is not http or https
  connect,           // no connection: name lookup, refused, TLS handshake or certificate
  http_protocol,     // the server broke the protocol or the connection mid-exchange
  write,             // the body sink, the upload source or the file behind either failed
  other,
};
std::string_view kind_name(ErrorKind kind);

// What the client answers when libcurl cannot give it a handle or memory for a request; the
// upload, which drives libcurl itself, answers the same.
using url::kOutOfMemory;
inline constexpr std::string_view kNoHandle = "HTTP client handle unavailable";

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  // So that TRY passes a client failure up as its message text.
  explicit operator std::string() const { return message; }
};

template <class T>
using Outcome = std::expected<T, Error>;

// Set from any thread; the exchange that holds it ends as cancelled. Must outlive the call.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the token and wakes the exchange waiting on it.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class CancelWatch;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex lock_;
  mutable void* waiting_ = nullptr;  // the transfer waiting on it, while one does
};

// The head of the final answer (redirect hops are not reported here).
struct Head {
  int status = 0;
  Headers headers;  // in arrival order, names as sent
  std::optional<std::uint64_t> content_length;
  std::string url;  // the address that gave this answer, after redirects

  // The value of the first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t download_total = 0;  // 0 when not known
  std::uint64_t uploaded = 0;
  std::uint64_t upload_total = 0;
};

struct Options {
  std::chrono::milliseconds connect_timeout{20'000};  // 0 for the library's own (300 s)
  // The whole exchange, body included; 0 for none.
  std::chrono::milliseconds total_timeout{300'000};
  // Below stall_bytes_per_second for stall_window ends the exchange as stalled (waiting for the
  // head counts); 0 bytes per second turns it off.
  std::uint64_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_window{60};
  bool follow_redirects = true;
  int max_redirects = 10;
  // Given every redirect target, absolute, before it is followed; an error refuses it and ends
  // the exchange as redirect_refused with that text. Schemes other than http and https are
  // refused before the rule is asked.
  std::function<Status(std::string_view next_url)> redirect_rule;
  // Asked at connect time, after name resolution, with the address of the exchange the socket is
  // for (its address as given, not a redirect's) and the address about to be connected to; an
  // error refuses the socket, so nothing is sent there, and ends the exchange as address_refused
  // with that text. Unset: every address. This is the only check that sees what a name really
  // resolved to, so a rule on host names alone cannot be talked round by DNS.
  std::function<Status(std::string_view url, const sockaddr& address)> address_rule;
  Headers headers;  // sent with every request of this client
  // A PEM file that replaces the system's trust anchors for this client (a test build's
  // CORVANTA_TEST_CA_FILE does the same for every client that sets none).
  std::optional<std::string> ca_file;
};

enum class Method { get, put, post };

// An upload read from a file through the file seam, from its start.
struct UploadFile {
  std::string path;
};

struct Range {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // inclusive; nullopt for "to the end"
};

struct Request {
  Method method = Method::get;
  std::string url;
  Headers headers;  // after the client's
  std::optional<Range> range;
  // PUT and POST only: the bytes (which must outlive the call) or a file.
  std::variant<std::monostate, std::string_view, UploadFile> body;
  std::optional<std::uint64_t> max_body_bytes;
  // Answers false to stop after the head: the exchange then succeeds with body_delivered false.
  std::function<bool(const Head&)> on_head;
  // Each chunk of the body as it arrives; an error ends the exchange as `write` with its text.
  std::function<Status(std::string_view chunk)> on_body;
  std::function<void(const Progress&)> on_progress;
  const CancelToken* cancel = nullptr;
};

struct Response {
  Head head;
  std::uint64_t body_bytes = 0;  // delivered to the sink
  bool body_delivered = true;    // false when on_head stopped the exchange
  int redirects = 0;             // hops followed
};

// Where fetch_to_file puts the body: created (or truncated) only once on_head has accepted the
// answer and its announced length fits, written through fs::current(), flushed to stable storage
// with `sync` and closed. On a failure after its creation the file is left as it is, for the
// caller to keep or remove.
struct FileTarget {
  std::string path;
  fs::Mode mode = fs::owner_only;
  bool sync = true;
};

class Client {
 public:
  // Initialises the transfer library once per process (any thread may be first) and checks the
  // options; fails with a text when either cannot be done.
  static Result<Client> create(Options options = {});

  const Options& options() const { return options_; }

  [[nodiscard]] Outcome<Response> send(const Request& request) const;
  // send() with the body written to `target`; `request.on_body` is ignored.
  [[nodiscard]] Outcome<Response> fetch_to_file(Request request, const FileTarget& target) const;

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  Options options_;
};

// For code that drives a transfer handle of its own (a streamed upload): the trust anchor and
// the loopback name pins that every Client applies (`ca_file`, else a test build's
// CORVANTA_TEST_CA_FILE; CORVANTA_TEST_RESOLVE), set on `easy` (a CURL*). The handle points at
// the returned rules: keep them until the handle is cleaned up.
class TrustRules {
 public:
  TrustRules(TrustRules&& other) noexcept;
  TrustRules& operator=(TrustRules&&) = delete;
  TrustRules(const TrustRules&) = delete;
  ~TrustRules();

 private:
  friend Result<TrustRules> trust_rules(void* easy, const std::optional<std::string>& ca_file);
  TrustRules() = default;
  struct curl_slist* pins_ = nullptr;
};
Result<TrustRules> trust_rules(void* easy, const std::optional<std::string>& ca_file = std::nullopt);
// Initialises the transfer library once per process, as Client::create does.
Status library_ready();

}  // namespace corvanta::http_client

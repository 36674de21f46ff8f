#include "games/installed_game.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>

#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace corvanta::local_games {

namespace {

constexpr std::string_view kNotVersionOne = "Choose a version 1 installed game connection.";
constexpr std::string_view kBadTitleOrPort = "The installed game title or local port is invalid.";
constexpr std::string_view kBadIdentity = "Invalid installed game identity.";
constexpr std::size_t kMaxTitleBytes = 160;
constexpr std::uint16_t kLowestPort = 1024;
constexpr std::size_t kMaxSurfaceBytes = 1024;

bool control_character(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool title_ok(std::string_view title) {
  if (title.size() > kMaxTitleBytes || utf8::trim_white_space(title).empty()) return false;
  for (std::size_t at = 0; at < title.size();) {
    const auto [cp, length] = utf8::decode_at(title, at);
    if (control_character(cp)) return false;
    at += length;
  }
  return true;
}

bool surface_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<InstalledDescriptor> InstalledDescriptor::read(const Json& value) {
  auto r = TRY(json::RecordReader::open(value, "InstalledDescriptor",
                                        {"kind", "version", "title", "port", "publicKey"},
                                        {.allow_array = true}));
  InstalledDescriptor d;
  d.kind = TRY(r.required<std::string>("kind"));
  d.version = TRY(r.required<std::uint8_t>("version"));
  d.title = TRY(r.required<std::string>("title"));
  d.port = TRY(r.required<std::uint16_t>("port"));
  d.public_key = TRY(r.required<std::string>("publicKey"));
  return d;
}

Result<std::array<unsigned char, 32>> InstalledDescriptor::validate() const {
  if (kind != "installed" || version != 1) return fail(std::string(kNotVersionOne));
  if (!title_ok(title) || port < kLowestPort) return fail(std::string(kBadTitleOrPort));
  // The decoder is strict (padding, alphabet, no stray bits); the round trip makes sure only
  // one spelling of a key is ever accepted, so a stored key compares as text.
  auto bytes = base64::decode(public_key);
  if (!bytes || base64::encode(*bytes) != public_key || bytes->size() != 32)
    return fail(std::string(kBadIdentity));
  std::array<unsigned char, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool valid_surface(std::string_view path) {
  if (path.empty() || path.size() > kMaxSurfaceBytes || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (char c : path)
    if (!surface_byte(c)) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace corvanta::local_games

namespace corvanta::installed_game {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientUnavailable = "Could not open the local game connection.";
constexpr std::string_view kNotRunning =
    "Start the installed game and enable its Corva connection, then try again.";
constexpr std::string_view kRefused = "The installed game did not accept the Corva connection.";
using local_games::kConnectionFormat;
using local_games::kConnectionTooLarge;
using local_games::kConnectionUnreadable;
constexpr std::string_view kBadPages = "The game must supply separate local Producer and Viewer pages.";
constexpr std::string_view kBadSignature = "The game supplied an invalid connection signature.";
constexpr std::string_view kMismatch = "The running game does not match the selected game connection.";

// 16384 bytes are a whole reply; the 16385th ends the exchange.
constexpr std::uint64_t kMaxReplyBytes = 16384;

struct SignedSurfaces {
  std::string producer;
  std::string viewer;
  std::string signature;

  static Result<SignedSurfaces> read(const Json& value) {
    auto r = TRY(json::RecordReader::open(value, "SignedSurfaces", {"producer", "viewer", "signature"},
                                          {.allow_array = true}));
    SignedSurfaces s;
    s.producer = TRY(r.required<std::string>("producer"));
    s.viewer = TRY(r.required<std::string>("viewer"));
    s.signature = TRY(r.required<std::string>("signature"));
    return s;
  }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The two deadlines, each phase its own (a game that answers its head at once still gets the
// whole body limit, one that never answers is given up on after the head limit). A timer of this
// one handshake cancels the exchange when the phase's limit passes, and the client wakes at a
// cancel, so a game that falls silent is given up on at its limit, not at the transfer's next
// progress call (once a second on an idle connection). A head that arrives late anyway is refused
// as late. The transfer's own total limit (both phases together) stays behind them as a backstop.
class Deadlines {
 public:
  explicit Deadlines(const Limits& limits) : limits_(limits), timer_([this] { run(); }) {}
  ~Deadlines() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    timer_.join();
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // The reply's head arrived: the body's limit runs from now. False when it came too late.
  bool head_arrived() {
    bool in_time;
    {
      std::lock_guard guard(lock_);
      head_at_ = Clock::now();
      in_time = *head_at_ - start_ < limits_.head;
    }
    changed_.notify_all();
    return in_time;
  }
  bool head_seen() {
    std::lock_guard guard(lock_);
    return head_at_.has_value();
  }

  http_client::CancelToken cancel;

 private:
  void run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
      const Clock::time_point due = head_at_ ? *head_at_ + limits_.body : start_ + limits_.head;
      if (Clock::now() >= due) {
        cancel.cancel();
        return;
      }
      changed_.wait_until(guard, due);
    }
  }

  const Limits limits_;
  const Clock::time_point start_ = Clock::now();
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> head_at_;
  bool stopping_ = false;
  std::thread timer_;  // last: it starts once everything it reads is there
};

std::string origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string signed_text(std::string_view challenge, std::uint16_t port, std::string_view producer,
                        std::string_view viewer) {
  std::string text = "Corva local game v1\n";
  text += challenge;
  text += '\n';
  text += std::to_string(port);
  text += '\n';
  text += producer;
  text += '\n';
  text += viewer;
  return text;
}

Result<Resolved> resolve(const local_games::InstalledDescriptor& connection, const Limits& limits) {
  const auto key = TRY(connection.validate());
  const std::string challenge = uuid::new_v4();
  const std::string url = origin(connection.port) + "/.well-known/corva-game?challenge=" + challenge;

  // One client for this one request: never a proxy (the transfer layer ignores the environment's),
  // never a redirect (a redirect answer is a refusal like any other status).
  http_client::Options options;
  options.connect_timeout = limits.head;
  options.total_timeout = limits.head + limits.body;
  options.stall_bytes_per_second = 0;
  options.follow_redirects = false;
  options.max_redirects = 0;
  auto client = http_client::Client::create(std::move(options));
  if (!client || !sodium_ready()) return fail(std::string(kClientUnavailable));

  Deadlines deadlines(limits);
  bool head_late = false;
  int status = 0;
  std::string body;
  http_client::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.max_body_bytes = kMaxReplyBytes;
  request.cancel = &deadlines.cancel;
  request.on_head = [&](const http_client::Head& head) {
    status = head.status;
    if (!deadlines.head_arrived()) {
      head_late = true;
      return false;
    }
    return status == 200;
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return ok();
  };

  auto response = client->send(request);
  if (!response) {
    if (response.error().kind == http_client::ErrorKind::too_large) return fail(std::string(kConnectionTooLarge));
    if (!deadlines.head_seen()) return fail(std::string(kNotRunning));
    return fail(std::string(kConnectionUnreadable));
  }
  if (head_late) return fail(std::string(kNotRunning));
  if (status != 200) return fail(std::string(kRefused));

  auto parsed = json::parse(body);
  if (!parsed) return fail(std::string(kConnectionFormat));
  auto surfaces = SignedSurfaces::read(*parsed);
  if (!surfaces) return fail(std::string(kConnectionFormat));
  if (!local_games::valid_surface(surfaces->producer) || !local_games::valid_surface(surfaces->viewer) ||
      surfaces->producer == surfaces->viewer)
    return fail(std::string(kBadPages));
  auto signature = base64::decode(surfaces->signature);
  if (!signature) return fail(std::string(kBadSignature));

  // libsodium's verification refuses small-order and non-canonical keys and signatures, so the
  // identity-point forgery (a signature that verifies for every text under a degenerate key)
  // cannot pass.
  const std::string text = signed_text(challenge, connection.port, surfaces->producer, surfaces->viewer);
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key.data()) != 0)
    return fail(std::string(kMismatch));

  return Resolved{std::string(utf8::trim_white_space(connection.title)),
                  origin(connection.port) + surfaces->producer, origin(connection.port) + surfaces->viewer};
}

}  // namespace corvanta::installed_game

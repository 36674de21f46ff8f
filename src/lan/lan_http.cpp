/*
 * Runs the phones' HTTP server as one loop thread that checks where each request comes from and
 * then answers it, parks it or hands it to the relay callback. LanServer::start() binds the port,
 * loads the pages and moves a ServerLoop into the thread; after that the handles and the loop meet
 * in the Shared block, and a waker cuts the loop's wait short. Long polls sit in a list that
 * belongs to the loop alone, while relayed posts sit in the locked pending map. Whoever takes an
 * entry out of that map, be it answer_relay(), the expiry or the end of the loop, owns its
 * exchange and answers it.
 */
#include "lan/lan_http.hpp"

#include <charconv>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "platform/web_text.hpp"

namespace corvanta::lan_http {

// The keys of ServerLoop::pages are views of these literals, so they stay valid as long as the
// program runs.
const std::array<Page, 7> kPages = {{
    {"/host.css", "/mobile/host.css"},
    {"/host.html", "/mobile/host.html"},
    {"/host.js", "/mobile/host.js"},
    {"/hostCore.js", "/mobile/hostCore.js"},
    {"/index.html", "/mobile/index.html"},
    {"/player.css", "/mobile/player.css"},
    {"/player.js", "/mobile/player.js"},
}};

namespace {

constexpr std::string_view kStopped = "Local Wi-Fi stopped";
constexpr std::string_view kFileUnavailable = "File unavailable";
constexpr std::string_view kInvalidRequest = "Invalid request";

using Clock = std::chrono::steady_clock;

using web_text::kJson;

// Phones are many and slow; the caps leave room for every parked poll and pending relay plus
// the page loads around them.
http_server::Limits lan_limits() {
  http_server::Limits l;
  l.header_timeout = std::chrono::seconds(10);
  l.body_timeout = std::chrono::seconds(10);
  l.idle_timeout = std::chrono::seconds(30);
  l.write_timeout = std::chrono::seconds(10);
  l.max_header_bytes = 16 * 1024;
  l.max_body_bytes = kMaxBody;
  // At most 1024 polls and 512 relays are held at once, 1536 together, so half of the connections
  // remain for page loads and short requests.
  l.max_connections = 3072;
  return l;
}

Json error_body(std::string_view message) {
  Json j = Json::object();
  j["error"] = message;
  return j;
}

void fail_with(http_server::Exchange& exchange, uint16_t status, std::string_view message) {
  reply(exchange, status, error_body(message));
}

// Takes digits only and gives nothing on overflow, so no caller sees a clipped number:
// "18446744073709551615" is read, "18446744073709551616" is not.
std::optional<uint64_t> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A path that tries to leave the page table's namespace, or to smuggle a character past the
// exact lookup, is refused before any lookup.
bool refused_path(std::string_view path) {
  // Paths are matched without decoding, so "/index%2Ehtml" is turned away here and never read as
  // "/index.html".
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    const size_t length = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    std::string_view segment = path.substr(start, length);
    // Only a whole segment counts: "/a/../index.html" splits into "", "a" and "..", and is refused
    // at the third, while "a..b" passes.
    if (segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string_view page_alias(std::string_view path) {
  if (path == "/" || path == "/live" || path == "/buzzer" || path.starts_with("/play/")) return "/index.html";
  if (path == "/host") return "/host.html";
  return path;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out;
  size_t pos = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
    const size_t len = pos - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && text[start] == '0') return std::nullopt;
    // At most three digits get this far, so v stays below 1000 and cannot overflow before the
    // range check.
    unsigned v = 0;
    for (size_t i = start; i < pos; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > 255) return std::nullopt;
    out.octets[static_cast<size_t>(k)] = static_cast<uint8_t>(v);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool private_ip(const Ipv4& a) {
  const auto& o = a.octets;
  // The mask keeps the upper four bits of the second octet: 31 & 0xF0 is 16 and passes, 32 & 0xF0
  // is 32 and does not.
  return o[0] == 10 || o[0] == 127 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
         (o[0] == 169 && o[1] == 254);
}

http_server::Header header(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

void respond(http_server::Exchange& exchange, uint16_t status, std::string body, std::string_view content_type) {
  exchange.answer({status,
                   {header("Content-Type", content_type), header("Cache-Control", "no-store"),
                    header("X-Content-Type-Options", "nosniff"), header("Referrer-Policy", "no-referrer")},
                   std::move(body)});
}

void reply(http_server::Exchange& exchange, uint16_t status, const Json& body) {
  respond(exchange, status, json::compact(body), kJson);
}

bool admitted(const http_server::Request& request, const std::vector<std::string>& addresses, uint16_t port) {
  if (!request.peer || !request.peer->v4) return false;
  auto peer = parse_ipv4(request.peer->address);
  if (!peer || !private_ip(*peer)) return false;

  const std::string* host_header = request.header("Host");
  const std::string_view host = host_header ? std::string_view(*host_header) : std::string_view();
  const std::string suffix = ":" + std::to_string(port);
  auto names_us = [&](std::string_view address) {
    return host.size() == address.size() + suffix.size() && host.starts_with(address) && host.ends_with(suffix);
  };
  bool host_ok = names_us("127.0.0.1");
  for (const auto& a : addresses) host_ok = host_ok || names_us(a);
  if (!host_ok) return false;

  // A request without Origin passes, but one that is sent empty fails the size test. The
  // comparison uses the Host accepted above, not the whole address list.
  if (const std::string* origin = request.header("Origin")) {
    constexpr std::string_view kScheme = "http://";
    if (origin->size() != kScheme.size() + host.size() || !origin->starts_with(kScheme) || !origin->ends_with(host))
      return false;
  }
  return true;
}

uint64_t poll_after(std::string_view target) {
  constexpr std::string_view kKey = "after=";
  size_t at = target.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = target.substr(at + kKey.size());
  // Ends the value at "&" or at a second key, whichever comes first, so "5after=6" gives "5". An
  // absent one is npos, the largest size_t, and loses the min().
  rest = rest.substr(0, std::min(rest.find('&'), rest.find(kKey)));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // Revisions count up from 1, so the fallback 0 differs from the current one and the poll is
  // answered at the next pass.
  return read_decimal(rest).value_or(0);
}

std::string_view content_type_for(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  // The phone pages are UTF-8 text, and their names are matched as written: "a.JS" is no script.
  return web_text::content_type_of(ext, true).value_or(web_text::kOctetStream);
}

// The server thread's side of a LanServer: what it owns alone for its whole life.
struct ServerLoop {
  struct Parked {
    http_server::Exchange exchange;
    uint64_t after;
    Clock::time_point deadline;
  };
  struct LoadedPage {
    std::string bytes;
    std::string_view content_type;
  };

  std::shared_ptr<http_server::Server> http;
  std::vector<std::string> addresses;
  std::shared_ptr<LanServer::Shared> server;
  RelayCallback relay;
  // Filled by start() before the thread exists and only read afterwards, so it needs no lock.
  std::unordered_map<std::string_view, LoadedPage> pages;
  std::function<Clock::time_point()> now;

  std::vector<Parked> parked;
  uint64_t relay_counter = 0;
  std::string instance_id;
  // The parked list needs no look while the revision stays, nothing new was parked and the
  // oldest deadline (deadlines grow along the list) is still ahead.
  uint64_t scanned_revision = 0;
  // A poll may arrive with an outdated number while the revision stands still; without this flag
  // the shortcut in answer_parked() would leave it waiting for its deadline.
  bool parked_since_scan = false;

  void run() {
    // Relay numbers restart at 1 with each loop; the fresh prefix keeps an answer meant for an
    // earlier server from matching a relay of this one.
    instance_id = uuid::new_v4();
    while (server->running.load()) {
      const uint64_t r = server->revision.load();
      answer_parked(r);
      expire_relays();
      // The short wait also sets how late a deadline or an expiry can be noticed when no request
      // comes in.
      auto got = http->receive(kPass);
      if (!got) break;
      if (*got) handle(std::move(**got));
    }
    finish();
  }

  void answer_parked(uint64_t r) {
    if (parked.empty()) return;
    const auto t = now();
    if (r == scanned_revision && !parked_since_scan && t < parked.front().deadline) return;
    Json body = Json::object();
    body["revision"] = r;
    const std::string text = json::compact(body);
    // Answered polls leave, the others keep their order.
    size_t kept = 0;
    for (auto& p : parked) {
      if (p.after != r || t >= p.deadline) {
        respond(p.exchange, 200, text, kJson);
      } else {
        // Closes the gaps in place: if A of A, B, C is answered, B moves to slot 0, C to slot 1
        // and the tail is erased. The test avoids moving an element onto itself.
        if (&parked[kept] != &p) parked[kept] = std::move(p);
        ++kept;
      }
    }
    parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(kept), parked.end());
    scanned_revision = r;
    parked_since_scan = false;
  }

  void expire_relays() {
    // Collected under the lock and answered after it is released, so answer_relay() is not held up
    // by the replies.
    std::vector<http_server::Exchange> expired;
    {
      auto pending = server->pending.lock("");
      if (!pending || (*pending)->empty()) return;
      const auto t = now();
      for (auto it = (*pending)->begin(); it != (*pending)->end();) {
        if (t - it->second.arrived > kRelayWait) {
          expired.push_back(std::move(it->second.exchange));
          it = (*pending)->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : expired) fail_with(e, 504, "Producer is not responding. Keep its window open.");
  }

  void handle(http_server::Exchange exchange) {
    const http_server::Request& request = exchange.request();
    // Comes before the routing, so a refused peer gets the same 403 for any path or method.
    if (!admitted(request, addresses, server->port)) return fail_with(exchange, 403, "Local network access only");
    const std::string& method = request.method;
    const std::string& target = request.target;
    if (method == "GET" && target.starts_with("/events?")) return park(std::move(exchange));
    if (method == "POST" && target == "/api/mobile") return relay_request(std::move(exchange), false);
    if (method == "POST" && target == "/api/host") return relay_request(std::move(exchange), true);
    if (method == "GET") return page(exchange);
    fail_with(exchange, 405, "Method unavailable");
  }

  void park(http_server::Exchange exchange) {
    if (parked.size() >= kMaxParked) return fail_with(exchange, 503, "Too many connections");
    // Must be read before the next line moves the exchange, which owns the target.
    const uint64_t after = poll_after(exchange.request().target);
    parked.push_back({std::move(exchange), after, now() + kPollWait});
    parked_since_scan = true;
  }

  void relay_request(http_server::Exchange exchange, bool host) {
    {
      // The lock may be dropped after this check: only this thread adds entries and other threads
      // just remove them, so the count cannot pass the cap before the emplace below.
      auto pending = server->pending.lock("");
      if (!pending || (*pending)->size() >= kMaxPending) return fail_with(exchange, 503, "Local server is busy");
    }
    const http_server::Request& request = exchange.request();
    const std::string* type = request.header("Content-Type");
    if (!type || type->size() < 16 || !type->starts_with(kJson)) return fail_with(exchange, 415, "JSON required");
    const std::string* length = request.header("Content-Length");
    // A missing or unreadable length counts as too large, which also refuses chunked posts. 65536
    // passes, 65537 does not.
    auto declared = length ? read_decimal(*length) : std::nullopt;
    if (!declared || *declared > kMaxBody || request.body_dropped)
      return fail_with(exchange, 413, "Request too large");
    if (!utf8::valid(request.body)) return fail_with(exchange, 400, kInvalidRequest);
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->is_object()) return fail_with(exchange, 400, "Invalid JSON");
    // This key marks what came through /api/host, so a player's post may not carry it, not even
    // with a null value.
    if (!host && json::member(*parsed, "hostRemote")) return fail_with(exchange, 400, kInvalidRequest);

    const std::string id = instance_id + ":" + std::to_string(++relay_counter);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const uint64_t received_at = wall > 0 ? static_cast<uint64_t>(wall) : 0;
    {
      // Entered before the event goes out, so that an answer can never arrive first. A table
      // that cannot be locked drops the request, which then ends with the server's empty 500.
      auto pending = server->pending.lock("");
      // The exchange moves into the map here, so `request`, which refers into it, must not be used
      // below.
      if (pending) (*pending)->emplace(id, LanServer::Pending{std::move(exchange), now()});
    }
    Json body;
    if (host) {
      body = Json::object();
      body["hostRemote"] = std::move(*parsed);
    } else {
      body = std::move(*parsed);
    }
    // No lock is held here, so the callback may call answer_relay() itself. Without a callback the
    // post waits until expire_relays() answers it.
    if (relay) relay(id, body, received_at);
  }

  void page(http_server::Exchange& exchange) {
    std::string_view path = exchange.request().target;
    path = path.substr(0, path.find('?'));
    // Checked before the alias, since "/play/.." would otherwise count as a "/play/" path and get
    // the index page.
    if (refused_path(path)) return fail_with(exchange, 404, kFileUnavailable);
    auto found = pages.find(page_alias(path));
    if (found == pages.end()) return fail_with(exchange, 404, kFileUnavailable);
    respond(exchange, 200, found->second.bytes, found->second.content_type);
  }

  // After a stop or a failed receive: nothing held is left unanswered, then the port closes.
  void finish() {
    // Cleared before anything is answered, so a phone's 503 never arrives while running() still
    // says true.
    server->running.store(false);
    for (auto& p : parked) fail_with(p.exchange, 503, kStopped);
    parked.clear();
    std::vector<http_server::Exchange> held;
    if (auto pending = server->pending.lock("")) {
      for (auto& [id, p] : **pending) held.push_back(std::move(p.exchange));
      (*pending)->clear();
    }
    for (auto& e : held) fail_with(e, 503, kStopped);
    http.reset();
  }
};

Result<std::shared_ptr<LanServer>> LanServer::start(uint16_t port, std::vector<std::string> addresses,
                                                    RelayCallback relay, Seams seams) {
  if (!seams.now) seams.now = [] { return Clock::now(); };
  if (!seams.pause) seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  const http_server::Options options{"0.0.0.0", port, lan_limits()};
  auto bound = http_server::Server::start(options);
  // One attempt plus ten retries, with a pause before each retry and none after the last: up to
  // 200 ms of pauses.
  for (int retry = 0; !bound && retry < kBindRetries; ++retry) {
    seams.pause(kBindPause);
    bound = http_server::Server::start(options);
  }
  if (!bound) return fail(fmt::format("Cannot open Local Wi-Fi port {}: {}", port, bound.error()));
  if ((*bound)->address().empty()) return fail("LAN address unavailable");

  // The constructor is private, which rules out make_shared. The port comes from the bound socket
  // because the requested one may be 0.
  std::shared_ptr<LanServer> server(new LanServer((*bound)->port()));
  auto loop = std::make_unique<ServerLoop>();
  loop->http = std::shared_ptr<http_server::Server>(std::move(*bound));
  loop->addresses = std::move(addresses);
  loop->server = server->shared_;
  loop->relay = std::move(relay);
  loop->now = seams.now;
  for (const Page& p : kPages) {
    if (!seams.pages) break;
    if (auto bytes = seams.pages(p.asset))
      loop->pages.emplace(p.path, ServerLoop::LoadedPage{std::move(*bytes), content_type_for(p.path)});
  }
  server->http_ = loop->http;
  server->wake_ = loop->http->waker();

  try {
    *server->worker_.lock_anyway() = std::thread([loop = std::move(loop)] { loop->run(); });
  } catch (const std::system_error& e) {
    server->shared_->running.store(false);
    return fail(fmt::format("Cannot start the Local Wi-Fi server: {}", e.what()));
  }
  return server;
}

LanServer::~LanServer() {
  shared_->running.store(false);
  if (wake_) wake_();
  // Joins even if an earlier holder of the lock failed, because destroying a std::thread that is
  // still joinable ends the program.
  auto worker = worker_.lock_anyway();
  if (worker->joinable()) worker->join();
}

uint16_t LanServer::port() const { return shared_->port; }
bool LanServer::running() const { return shared_->running.load(); }
uint64_t LanServer::revision() const { return shared_->revision.load(); }

void LanServer::raise_revision() {
  // Raised before the wake, so that the pass it starts already reads the new number.
  shared_->revision.fetch_add(1);
  if (wake_) wake_();
}

// Not to be called from the relay callback: that runs on the very thread the join waits for. Of
// several callers the first joins, and the others wait at the lock and find nothing left to join.
void LanServer::stop() {
  shared_->running.store(false);
  if (wake_) wake_();
  auto worker = worker_.lock("");
  if (!worker) return;  // an earlier holder failed: do not wait
  if ((*worker)->joinable()) (*worker)->join();
}

void LanServer::answer_relay(std::string_view id, uint16_t status, const Json& data) {
  // Taken out of the map under the lock, so a second answer, the expiry and finish() can no longer
  // find it.
  http_server::Exchange exchange;
  {
    auto pending = shared_->pending.lock("");
    if (!pending) return;
    auto it = (*pending)->find(id);
    if (it == (*pending)->end()) return;
    exchange = std::move(it->second.exchange);
    (*pending)->erase(it);
  }
  // Checked after the entry is removed, so a bad status still frees the slot and the phone still
  // gets a reply.
  if (status < 200 || status > 599) return fail_with(exchange, 500, kInvalidRequest);
  if (status == 204 || status == 304) return respond(exchange, status, "", kJson);
  reply(exchange, status, data);
}

#ifdef CORVANTA_FAILPOINTS
void LanServer::break_receive_for_test() {
  if (auto http = http_.lock()) http->close();
}
#endif

}  // namespace corvanta::lan_http

/*
 * Hands a prepared transfer to a browser page through a loopback HTTP server run by one thread.
 * Connecting first ends the old bridge, takes the prepared transfer out of its slot, starts the
 * server and moves both into serve(), which passes each request to answer() and from there to a
 * route. Routes return a failure text instead of writing it, and answer() turns it into a 409. The
 * thread and the status command share only the bridge's guarded status; stopping goes through the
 * atomic flag, then the waker, then a join.
 */
#include "transfer/desktop_transfer_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/http_server.hpp"
#include "platform/settings.hpp"
#include "platform/uuid.hpp"
#include "platform/web_text.hpp"
#include "transfer/desktop_transfer_error.hpp"
#include "transfer/desktop_transfer_prepare.hpp"

namespace corvanta::desktop_transfer {
namespace {

using http_server::Exchange;
using http_server::Headers;
using http_server::Response;

constexpr std::string_view kCompiledContentManagerOrigin = "https://manager.corvanta.app";

struct ClockSlot {
  std::mutex mutex;
  BridgeClock clock;
};
// A function-local static, so the slot is built on first use whichever thread asks first.
ClockSlot& clock_slot() {
  static ClockSlot slot;
  return slot;
}

std::chrono::steady_clock::time_point now() {
  // The clock is copied under the lock and called after it is released, so a clock function that
  // takes time, or sets a new clock itself, does not hold up the slot.
  BridgeClock clock;
  {
    std::lock_guard lock(clock_slot().mutex);
    clock = clock_slot().clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Without a message the key is left out rather than set to null, so an empty slot reads as
// {"status":"disconnected"}.
Json status_value(std::string_view status, std::optional<std::string_view> message) {
  Json v = Json::object();
  v["status"] = status;
  if (message) v["message"] = *message;
  return v;
}

// Two fresh random version-4 UUIDs as 32 hex digits each.
std::string new_code() {
  std::string code;
  for (int k = 0; k < 2; ++k)
    for (char c : uuid::new_v4())
      if (c != '-') code += c;
  return code;
}

Headers cors_headers(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
          {"Access-Control-Allow-Private-Network", "true"},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
}

// References to serve()'s own locals and parameters, valid only while serve() runs; nothing here
// may be kept past one answer.
struct Served {
  Bridge& bridge;
  const Prepared& prepared;
  const std::string& code;
  const std::string& origin;
  std::uint16_t port;
};

// Gives an answer the headers a browser needs to let the page read it. The bare 403 and 401
// answers bypass this on purpose of the admission check: they carry no such headers.
Response typed(const std::string& origin, std::uint16_t status, std::string_view type, std::string body) {
  Response r;
  r.status = status;
  r.headers = cors_headers(origin);
  r.headers.emplace_back("Content-Type", std::string(type));
  r.body = std::move(body);
  return r;
}

Result<Response> progress_route(Served& s, const http_server::Request& request) {
  // The server stops reading a body over the cap; such a report ends its connection.
  if (request.body_dropped || request.body.size() > kMaxProgressBytes) return fail(std::string(kProgressTooLarge));
  // Parsed before the status is locked, so malformed JSON leaves the last report in place. A valid
  // value replaces the status whole, whatever its shape: a body of 5 makes the status 5.
  auto value = json::parse(request.body);
  if (!value) return fail(error(value.error()));
  auto status = TRY(s.bridge.status.lock(kTransferBusy));
  *status = std::move(*value);
  return typed(s.origin, 200, web_text::kJson, "{}");
}

std::optional<std::uint64_t> parse_part(std::string_view text) {
  // One leading plus is dropped because from_chars takes none: "+3" gives 3, "++3" fails. A minus
  // fails too, since the target type is unsigned.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits followed by anything else stop short of the end and are refused, as is a number beyond
  // 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool same_time(const FileEntry& entry, const fs::Stat& st) {
  // An entry without a recorded time matches nothing, so its file is refused rather than sent
  // unchecked.
  return entry.modified_ns && *entry.modified_ns == st.mtime_ns;
}

// The part is checked and then sent by the server straight from the open file: the file that
// was checked is the one read, and a part costs no memory.
Status chunk_route(Served& s, Exchange& exchange) {
  const std::string& target = exchange.request().target;
  // The leading slash makes an empty first piece: "/chunk/big/1" splits into "", "chunk", "big"
  // and "1". An id holding a slash would give five pieces and be refused.
  std::vector<std::string_view> pieces;
  std::string_view rest = target;
  for (;;) {
    const std::size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() != 4) return fail(std::string(kInvalidChunk));
  const auto found = s.prepared.files.find(pieces[2]);
  if (found == s.prepared.files.end()) return fail(std::string(kNotApproved));
  const FileEntry& entry = found->second;
  const auto part = parse_part(pieces[3]);
  // Keeps the multiplication below from wrapping. The largest part let through is 2199023255552,
  // whose offset is 2^64 - 8388608; one part more would wrap to offset 0 and send the file's
  // start.
  if (!part || *part == 0 || *part - 1 > std::numeric_limits<std::uint64_t>::max() / kPartBytes)
    return fail(std::string(kInvalidPart));
  const std::uint64_t offset = (*part - 1) * kPartBytes;
  // Also refuses any part of an empty file, and keeps the subtraction for the length above zero.
  // For 20,000,000 bytes, part 3 starts at 16,777,216 and is sent; part 4 would start at
  // 25,165,824.
  if (offset >= entry.size) return fail(std::string(kPartExceedsFile));
  // The entry's path is canonical, so a link at its end can only be a stand-in put there since the
  // preparation: it is never followed. Whatever was opened must be the very file that was hashed.
  auto file = fs::current().open(entry.path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) {
    // The open fails both for a link and for a missing file; this look at the path itself tells a
    // replaced source from an absent one.
    auto now = fs::current().lstat(entry.path);
    if (now && now->exists && now->kind == fs::Kind::symlink) return fail(std::string(kSourceChanged));
    return fail(std::string(kFileOffline));
  }
  // Asked of the open descriptor, not the path, so a file swapped in after the open cannot pass
  // for the one being sent.
  const fs::Stat st = TRY(fs::current().fstat(*file));
  if (st.kind != fs::Kind::file || st.dev != entry.dev || st.ino != entry.ino || st.size != entry.size ||
      !same_time(entry, st))
    return fail(std::string(kSourceChanged));
  // A full part except at the end: part 3 of 20,000,000 bytes is 3,222,784 long.
  const std::uint64_t length = std::min(entry.size - offset, kPartBytes);
  Response head = typed(s.origin, 200, web_text::kOctetStream, "");
  (void)exchange.answer_file(std::move(head), file->release(), offset, length);
  return ok();
}

void answer(Served& s, Exchange& exchange) {
  const http_server::Request& request = exchange.request();
  const std::string* origin = request.header("Origin");
  const std::string* host = request.header("Host");
  // The host must be the literal address and port, so "localhost" with the right port gets 403
  // too.
  if (!origin || *origin != s.origin || (host ? *host : std::string()) != fmt::format("127.0.0.1:{}", s.port))
    return exchange.answer(Response{.status = 403});
  // Answered before the code is checked, because a browser's preflight carries no Authorization
  // header.
  if (request.method == "OPTIONS") return exchange.answer(Response{.status = 204, .headers = cors_headers(s.origin)});
  const std::string* authorization = request.header("Authorization");
  if (!constant_time_equal(authorization ? *authorization : std::string_view(), "Bearer " + s.code))
    return exchange.answer(Response{.status = 401});

  Status routed = ok();
  if (request.method == "GET" && request.target == "/manifest") {
    return exchange.answer(typed(s.origin, 200, web_text::kJson, json::compact(s.prepared.manifest)));
  } else if (request.method == "POST" && request.target == "/progress") {
    auto r = progress_route(s, request);
    if (r) return exchange.answer(std::move(*r));
    routed = fail(r.error());
  } else if (request.method == "GET" && request.target.starts_with("/chunk/")) {
    // On success the route has already answered through the exchange, so nothing more may be sent
    // here.
    routed = chunk_route(s, exchange);
    if (routed) return;
  } else {
    routed = fail(std::string(kUnknownRequest));
  }
  Json body = Json::object();
  body["error"] = routed.error();
  exchange.answer(typed(s.origin, 409, web_text::kJson, json::compact(body)));
}

// `start` is read before the thread exists, so the bridge's life runs from the connect however
// late the thread first runs.
void serve(Bridge* bridge, std::unique_ptr<http_server::Server> server, Prepared prepared, std::string code,
           std::uint16_t port, std::chrono::steady_clock::time_point start) {
  const std::string origin = content_manager_origin();
  Served s{*bridge, prepared, code, origin, port};
  while (!bridge->stop.load()) {
    // The cast drops fractions, so 86,399.999 seconds still serves and 86,400 ends the loop. The
    // check comes before each wait, so an idle bridge notices its end within about one
    // kReceiveWait.
    if (std::chrono::duration_cast<std::chrono::seconds>(now() - start) > kMaxLifeWholeSeconds) break;
    auto next = server->receive(kReceiveWait);
    if (!next) break;
    // No request came within the wait; go round to look at the stop flag and the clock again.
    if (!*next) continue;
    answer(s, **next);
  }
  // Closed and cleaned up before the status says so: whoever sees "disconnected" finds the port
  // shut and the staged files gone.
  server.reset();
  discard_staging(prepared.staging);
  if (auto status = bridge->status.lock(kTransferBusy); status) **status = status_value("disconnected", kClosedMessage);
}

}  // namespace

std::string content_manager_origin() {
  if (auto test = settings::test_content_manager_origin()) return *test;
  return std::string(kCompiledContentManagerOrigin);
}

void set_bridge_clock(BridgeClock clock) {
  std::lock_guard lock(clock_slot().mutex);
  clock_slot().clock = std::move(clock);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret (the code's is fixed); the bytes are compared all the way through.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Runs over the longer text with missing bytes read as zero. The length difference is already in
  // diff, since otherwise "ab" and "ab" plus a zero byte would compare equal.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char x = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
    const unsigned char y = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

Bridge::~Bridge() {
  // The flag is set before the wake: a thread woken first could still read false and wait again.
  // The join comes before the members go, as the thread uses them through a raw pointer.
  stop.store(true);
  if (wake) wake();
  if (thread.joinable()) thread.join();
}

Status native_transfer_disconnect() {
  std::unique_ptr<Bridge> taken;
  {
    auto slot = TRY(BRIDGE.lock(kTransferBusy));
    // Moving the bridge out under the lock leaves the slot empty at once, so status calls need not
    // wait for the join.
    taken = std::move(*slot);
  }
  taken.reset();  // stops and joins its thread outside the slot's lock
  return ok();
}

Result<Json> native_transfer_connect() {
  TRY(native_transfer_disconnect());
  std::optional<Prepared> prepared;
  {
    auto slot = TRY(PREPARED.lock(kTransferBusy));
    // The slot is emptied even if a later step fails, so a retry needs a new preparation.
    prepared = std::exchange(*slot, std::nullopt);
  }
  if (!prepared) return fail(std::string(kScanFirst));

  http_server::Options options;
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free one, read back below.
  options.port = 0;
  // A report over the cap is not read at all; the connection closes after its 409.
  options.limits.max_body_bytes = kMaxProgressBytes;
  auto server = http_server::Server::start(options);
  if (!server) {
    discard_staging(prepared->staging);
    return fail(error(server.error()));
  }
  in_addr bound{};
  if (::inet_pton(AF_INET, (*server)->address().c_str(), &bound) != 1) {
    discard_staging(prepared->staging);
    return fail(std::string(kLocalAddressUnavailable));
  }
  const std::uint16_t port = (*server)->port();
  std::string code = new_code();

  // Status and waker are set before the thread starts: a later "waiting" could overwrite a first
  // progress report, and the waker must be taken before the server is moved away.
  auto bridge = std::make_unique<Bridge>();
  *bridge->status.lock_anyway() = status_value("waiting", kWaitingMessage);
  bridge->wake = (*server)->waker();
  bridge->thread = std::thread(serve, bridge.get(), std::move(*server), std::move(*prepared), code, port, now());
  {
    auto slot = BRIDGE.lock(kTransferBusy);
    if (!slot) return fail(slot.error());  // the new bridge stops as it goes
    **slot = std::move(bridge);
  }
  Json answer = Json::object();
  answer["code"] = code;
  answer["port"] = port;
  answer["url"] = fmt::format("{}/desktop?port={}", content_manager_origin(), port);
  return answer;
}

Result<Json> native_transfer_status() {
  // Held while the status is read, so a disconnect cannot take and destroy the bridge in between.
  auto slot = TRY(BRIDGE.lock(kTransferBusy));
  if (!*slot) return status_value("disconnected", std::nullopt);
  auto status = TRY((*slot)->status.lock(kTransferBusy));
  return Json(*status);
}

}  // namespace corvanta::desktop_transfer

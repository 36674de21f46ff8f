/*
 * Five commands drive one optional active show, kept under the lock of LocalWifiState. Starting
 * filters candidate addresses, opens a server and stores it with its session; the other commands
 * work on that stored entry. Commands that change the show release the lock before they build the
 * status, because status() takes the same lock, and then emit the result. A phone's request leaves
 * through the relay callback as an event and returns through lan_reply.
 */
#include "lan/local_wifi.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace corvanta::local_wifi {

namespace {

constexpr std::string_view kLockFailed = "Local Wi-Fi lock failed";
constexpr std::string_view kStatusEvent = "kvx-local-wifi-status";
// Any fixed routable address serves: connecting a UDP socket sends nothing, it only makes the
// system pick the local address of the default route.
constexpr const char* kProbeAddress = "1.1.1.1";

// The lookup is exact and case-sensitive, so an entity renamed elsewhere stops updating phones
// until its entry here is renamed too.
constexpr std::array<std::string_view, 8> kPhoneEntities = {
    "GameSession",   "PlayerInputOpportunity", "TextRound",         "TagWagerRound",
    "TagWagerGame",  "TagWagerGuess",          "TilePeekGameState", "PlayerInputResponse",
};

// Every failure yields an empty optional, so a machine without a route simply adds no probe
// address.
std::optional<std::string> probe_route() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // Binding to any address leaves the choice to the system, connect makes it choose, and only then
  // can getsockname read the result. A failed step falls through to close, so the descriptor is
  // not leaked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::inet_pton(AF_INET, kProbeAddress, &remote.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in chosen{};
    socklen_t len = sizeof chosen;
    char text[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &len) == 0 && chosen.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &chosen.sin_addr, text, sizeof text))
      out = text;
  }
  ::close(fd);
  return out;
}

// A failed query gives an empty list, which callers cannot tell from a machine without IPv4
// interfaces.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read. The cast below is valid only for AF_INET entries.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Offered to phones: private, and not loopback (a phone cannot reach our 127.0.0.1).
bool usable(std::string_view address) {
  auto ip = lan_http::parse_ipv4(address);
  return ip && lan_http::private_ip(*ip) && ip->octets[0] != 127;
}

#ifdef CORVANTA_FAILPOINTS
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without a comma the item was the whole rest, and npos + 1 would wrap to 0, remove nothing
    // and loop forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}
#endif

// Takes a finished status instead of the state, so callers read it after releasing the lock. The
// emit result is dropped: a failed announcement does not turn a completed change into a failed
// command.
Json with_status(AppHandle& app, const LanStatus& status) {
  Json j = status.to_json();
  (void)app.shell().emit(kStatusEvent, j);
  return j;
}

// The relay callback of a running show: the producer window's local mobile service answers it.
lan_http::RelayCallback relay_lan_request(shell::Shell& shell) {
  // The shell is captured by reference, so it must outlive every server that holds this callback.
  return [&shell](const std::string& id, const Json& body, uint64_t received_at) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["body"] = body;
    payload["receivedAt"] = received_at;
    // Without a producer window nobody answers and the phone gets its 504 later.
    (void)shell.emit_to("main", "kvx-lan-request", payload);
  };
}

Result<Json> lan_start(command::Call& call) {
  auto request = TRY(call.arg<StartRequest>("request"));
  TRY(main_only(call.window()));
  if (request.session_id.empty()) return fail("Choose a show first.");
  AppHandle& app = call.app();
  auto& state = app.state<LocalWifiState>();
  {
    // Held until the new show is stored, so two starts cannot both pass the check below.
    auto active = TRY(state.active.lock(kLockFailed));
    // Only a running server blocks a start; a show whose server ended by itself is replaced.
    if (*active && (*active)->server->running()) return fail("Stop the current Local Wi-Fi show first.");
    // The qualified name is needed, because the variable being declared already hides the function
    // of the same name.
    auto addresses = state.options.discover ? state.options.discover() : local_wifi::addresses();
    if (addresses.empty()) return fail("Connect this computer to your router first, then try again.");
    // Only an absent port takes the default. An explicit 0 passes through, and the system then
    // picks a free port.
    const uint16_t port = request.port.value_or(kDefaultPort);
    // A failure returns from here before the assignment, so the state keeps what it held. The list
    // is not moved yet, since the stored show needs it too.
    auto server =
        TRY(lan_http::LanServer::start(port, addresses, relay_lan_request(app.shell()), state.options.server));
    *active = LocalWifiState::Active{std::move(request.session_id), std::move(addresses), std::move(server)};
  }
  return with_status(app, state.status());
}

// Takes the show out of the state and stops its server; the caller holds the lock.
void stop_active(std::optional<LocalWifiState::Active>& active) {
  // Nothing to stop is not an error, which lets callers stop without checking first.
  if (!active) return;
  LocalWifiState::Active show = std::move(*active);
  // Moving from an optional leaves it engaged with an emptied value, so the reset is what marks
  // the state as stopped.
  active.reset();
  show.server->stop();
}

// Succeeds without a show as well, and then announces the stopped status again.
Result<Json> lan_stop(command::Call& call) {
  TRY(main_only(call.window()));
  auto& state = call.app().state<LocalWifiState>();
  {
    auto active = TRY(state.active.lock(kLockFailed));
    stop_active(*active);
  }
  return with_status(call.app(), state.status());
}

// Any window may ask: there is no caller check, and nothing is announced.
Result<Json> lan_status(command::Call& call) { return call.app().state<LocalWifiState>().status().to_json(); }

Result<Json> lan_select_address(command::Call& call) {
  auto request = TRY(call.arg<AddressRequest>("request"));
  TRY(main_only(call.window()));
  auto& state = call.app().state<LocalWifiState>();
  {
    auto active = TRY(state.active.lock(kLockFailed));
    if (!*active) return fail("Local Wi-Fi is stopped");
    auto& list = (*active)->addresses;
    auto found = std::find(list.begin(), list.end(), request.address);
    if (found == list.end()) return fail("Choose an available router address");
    // A swap, not a rotation: choosing C from A, B, C gives C, B, A. Choosing the first entry
    // changes nothing but is still announced. The server keeps its own list from the start.
    std::iter_swap(list.begin(), found);
  }
  return with_status(call.app(), state.status());
}

// Only queues the answer for the server's I/O thread: nothing here waits on a phone.
Result<Json> lan_reply(command::Call& call) {
  auto request = TRY(call.arg<ReplyRequest>("request"));
  TRY(main_only(call.window()));
  auto& state = call.app().state<LocalWifiState>();
  auto active = TRY(state.active.lock(kLockFailed));
  // The show may have stopped before the answer was ready, so a reply without one is dropped and
  // still answers null.
  if (*active) (*active)->server->answer_relay(request.id, request.status, request.data);
  return command::nothing();
}

}  // namespace

// The status every window receives, and the requests the producer window sends (an object or an
// array of the fields in order).
constexpr auto json_fields(std::type_identity<LanStatus>) {
  // The order of the fields is the order of the keys in the JSON text, and an empty optional is
  // written as null.
  return json::fields<LanStatus>("LanStatus", {}, json::field("running", &LanStatus::running),
                                 json::field("sessionId", &LanStatus::session_id, json::kOptional),
                                 json::field("port", &LanStatus::port, json::kOptional),
                                 json::field("addresses", &LanStatus::addresses));
}

// In array form the position decides the meaning, so ["show-1", 9000] depends on this field order.
constexpr auto json_fields(std::type_identity<StartRequest>) {
  return json::fields<StartRequest>("StartRequest", {.allow_array = true},
                                    json::field("sessionId", &StartRequest::session_id),
                                    json::field("port", &StartRequest::port, json::kOptional));
}

constexpr auto json_fields(std::type_identity<AddressRequest>) {
  return json::fields<AddressRequest>("AddressRequest", {.allow_array = true},
                                      json::field("address", &AddressRequest::address));
}

// The status is a uint16_t, so -1 is refused while reading; 700 fits and is left for the server to
// judge.
constexpr auto json_fields(std::type_identity<ReplyRequest>) {
  return json::fields<ReplyRequest>("ReplyRequest", {.allow_array = true}, json::field("id", &ReplyRequest::id),
                                    json::field("status", &ReplyRequest::status),
                                    json::field("data", &ReplyRequest::data));
}

Json LanStatus::to_json() const { return json::record_value(*this); }

Result<StartRequest> StartRequest::read(const Json& v) { return json::read_record<StartRequest>(v); }

Result<AddressRequest> AddressRequest::read(const Json& v) { return json::read_record<AddressRequest>(v); }

Result<ReplyRequest> ReplyRequest::read(const Json& v) { return json::read_record<ReplyRequest>(v); }

// Only stores the two functions; no socket is opened until one of them is called.
Discovery system_discovery() { return Discovery{probe_route, interface_addresses}; }

std::vector<std::string> addresses(const Discovery& discovery) {
  std::vector<std::string> candidates;
  // Either source may be left unset, and calling an empty std::function would throw.
  if (discovery.probe)
    if (auto a = discovery.probe()) candidates.push_back(std::move(*a));
  if (discovery.interfaces)
    for (auto& a : discovery.interfaces()) candidates.push_back(std::move(a));
  std::vector<std::string> out;
  for (auto& a : candidates)
    if (usable(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> addresses() {
#ifdef CORVANTA_FAILPOINTS
  // These entries skip the usable() filter, so loopback is accepted. A variable that is set but
  // empty means no addresses, not a fall back to discovery.
  if (const char* given = std::getenv("CORVANTA_TEST_LAN_ADDRESSES")) return split_list(given);
#endif
  return addresses(system_discovery());
}

Status main_only(std::string_view label) {
  if (label != "main") return fail("Use the main Producer window.");
  return ok();
}

// Each handler except lan_status checks for the main window itself; registration does not restrict
// callers.
void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_lan_start", command::Kind::Sync, lan_start);
  catalogue.add("native_lan_stop", command::Kind::Sync, lan_stop);
  catalogue.add("native_lan_status", command::Kind::Sync, lan_status);
  catalogue.add("native_lan_select_address", command::Kind::Sync, lan_select_address);
  catalogue.add("native_lan_reply", command::Kind::Sync, lan_reply);
}

void shutdown_with_producer(AppHandle& app) {
  // Without a registered state nothing is announced either.
  if (!app.has_state<LocalWifiState>()) return;
  auto& state = app.state<LocalWifiState>();
  {
    // A poisoned lock skips the stop but the status still goes out.
    if (auto active = state.active.lock(kLockFailed)) stop_active(**active);
  }
  with_status(app, state.status());
}

bool phone_entity(std::string_view entity) {
  return std::find(kPhoneEntities.begin(), kPhoneEntities.end(), entity) != kPhoneEntities.end();
}

void on_entity_changed(LocalWifiState& state, std::string_view entity) {
  // Filtering before locking keeps unrelated store changes from waiting behind a start or stop.
  if (!phone_entity(entity)) return;
  auto active = state.active.lock(kLockFailed);
  // The first star opens the Result and the second the guard, leaving the optional to test.
  if (!active || !**active) return;
  (**active)->server->raise_revision();
}

void on_entity_changed(AppHandle& app, std::string_view entity) {
  if (app.has_state<LocalWifiState>()) on_entity_changed(app.state<LocalWifiState>(), entity);
}

Result<uint64_t> raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::strerror(errno));
  // Already at the ceiling, so no system call is made.
  if (limit.rlim_cur == limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  // Copying keeps the hard limit as it is; an unprivileged process could not raise it again once
  // lowered.
  rlimit wanted = limit;
  wanted.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    // An unlimited hard limit is not a value the soft one may take everywhere.
    wanted.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 65536);
    // The retry runs only for an unlimited hard limit: a soft limit of 1024 then asks for 65536,
    // while one of 100000 stays. With a finite hard limit the test short-circuits, so errno is
    // still from the first attempt.
    if (limit.rlim_max != RLIM_INFINITY || ::setrlimit(RLIMIT_NOFILE, &wanted) != 0)
      return fail(std::strerror(errno));
  }
  return static_cast<uint64_t>(wanted.rlim_cur);
}

}  // namespace corvanta::local_wifi

namespace corvanta {

LocalWifiState::~LocalWifiState() {
  // Taken even when poisoned, since the server must be stopped in that case too.
  auto a = active.lock_anyway();
  if (*a) (*a)->server->stop();
}

local_wifi::LanStatus LocalWifiState::status() {
  auto a = active.lock_anyway();
  local_wifi::LanStatus s;
  if (*a) {
    // After a server ended by itself this is false while session, port and addresses are still
    // filled in.
    s.running = (*a)->server->running();
    s.session_id = (*a)->session_id;
    s.port = (*a)->server->port();
    s.addresses = (*a)->addresses;
  }
  return s;
}

}  // namespace corvanta

#pragma once
// Local Wi-Fi: the one show that phones may join over the venue network. LocalWifiState holds
// the active show (its identifier, the LAN addresses offered to phones, chosen one first, and its
// LanServer); the producer window starts, stops and adjusts it through five synchronous
// commands, and every change is announced to all windows as kvx-local-wifi-status.
//
// Lock order: the store writer's lock is released before this state's lock is taken, and this
// state's lock is taken before the server's pending table; the server thread never takes this
// state's lock, which is why stopping may wait for that thread while holding it.
//
// Addresses: a UDP socket connected (nothing is sent) toward a public resolver tells which local
// address the default route uses; the interface list adds the others. Only private IPv4
// addresses outside 127/8 are offered. Tests fill the Discovery seam; a test build also takes
// CORVANTA_TEST_LAN_ADDRESSES (comma-separated, used as given) in place of the discovery.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/lan_http.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/guarded.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::local_wifi {

inline constexpr uint16_t kDefaultPort = 8787;

// {running, sessionId, port, addresses}, all four always present; port stays a number while a
// show is active, also after its server ended by itself.
struct LanStatus {
  bool running = false;
  std::optional<std::string> session_id;
  std::optional<uint16_t> port;
  std::vector<std::string> addresses;

  Json to_json() const;
};

struct StartRequest {
  std::string session_id;
  std::optional<uint16_t> port;  // absent or null: 8787
  static Result<StartRequest> read(const Json& v);
};

struct AddressRequest {
  std::string address;
  static Result<AddressRequest> read(const Json& v);
};

struct ReplyRequest {
  std::string id;
  uint16_t status = 0;
  Json data;
  static Result<ReplyRequest> read(const Json& v);
};

// Where candidate addresses come from.
struct Discovery {
  // The local address the system would use toward a fixed public address.
  std::function<std::optional<std::string>()> probe;
  // Every interface's IPv4 address, in the system's order.
  std::function<std::vector<std::string>()> interfaces;
};
Discovery system_discovery();
// The probe's address first, then the interfaces', keeping usable ones once each.
std::vector<std::string> addresses(const Discovery& discovery);
// The system's, or in a test build CORVANTA_TEST_LAN_ADDRESSES when it is set.
std::vector<std::string> addresses();

struct Options {
  std::function<std::vector<std::string>()> discover;  // default: addresses()
  lan_http::Seams server;                              // the page source among them
};

}  // namespace corvanta::local_wifi

namespace corvanta {

// Registered at start-up with no active show.
struct LocalWifiState {
  struct Active {
    std::string session_id;
    std::vector<std::string> addresses;  // the chosen address first
    std::shared_ptr<lan_http::LanServer> server;
  };

  LocalWifiState() = default;
  explicit LocalWifiState(local_wifi::Options options) : options(std::move(options)) {}
  // The program's pages: the usual way to build it.
  explicit LocalWifiState(lan_http::PageSource pages) { options.server.pages = std::move(pages); }
  // A server still running is stopped, so that no server thread outlives the state.
  ~LocalWifiState();
  LocalWifiState(const LocalWifiState&) = delete;
  LocalWifiState& operator=(const LocalWifiState&) = delete;

  // Never fails: a poisoned lock is read all the same.
  local_wifi::LanStatus status();

  Guarded<std::optional<Active>> active;
  local_wifi::Options options;
};

}  // namespace corvanta

namespace corvanta::local_wifi {

// "Use the main Producer window." unless the label is exactly main.
Status main_only(std::string_view label);

// native_lan_start, native_lan_stop, native_lan_status, native_lan_select_address and
// native_lan_reply, all synchronous.
void register_commands(command::Catalogue& catalogue);

// The producer window closed: stops a running show and announces the status (always once).
void shutdown_with_producer(AppHandle& app);

// The eight entities phones follow.
bool phone_entity(std::string_view entity);
// For the store service, after a mutation was applied and the writer's lock released: a change
// of a phone entity raises the active show's phone revision (also when its server ended by
// itself). Nothing when no show is active or the state's lock is poisoned.
void on_entity_changed(LocalWifiState& state, std::string_view entity);
void on_entity_changed(AppHandle& app, std::string_view entity);  // nothing when not registered

// Raises the soft open-file limit to the hard one, so that a full house of parked phones cannot
// run the process out of descriptors. Answers the limit now in force.
Result<uint64_t> raise_fd_limit();

}  // namespace corvanta::local_wifi

#include "windows/karaoke_panel.hpp"

#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "windows/viewer_rules.hpp"

namespace corvanta::karaoke {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute address with an authority, taken apart the way a browser would for https, but only
// as far as the filter needs. Whatever a browser would read differently (spaces or controls that
// it strips, a host it would re-encode) makes the address unreadable here, which refuses it.
struct Address {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // lower case
  std::string_view port;
  std::string_view rest;  // path, query and fragment
};

std::optional<Address> split(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Address a;
  a.scheme = text::ascii_lower(url.substr(0, colon));
  for (const char c : a.scheme) {
    if (!(c >= 'a' && c <= 'z') && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (!(a.scheme[0] >= 'a' && a.scheme[0] <= 'z')) return std::nullopt;
  std::string_view after = url.substr(colon + 1);
  if (!after.starts_with("//")) return std::nullopt;
  after.remove_prefix(2);
  // A browser ends the authority of an https address at a backslash too.
  const size_t end = std::min(after.find_first_of("/?#\\"), after.size());
  std::string_view authority = after.substr(0, end);
  a.rest = after.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = text::ascii_lower(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
    if (!authority.empty()) a.port = authority.substr(1);
  } else {
    const size_t port_colon = authority.find(':');
    a.host = text::ascii_lower(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) a.port = authority.substr(port_colon + 1);
  }
  if (a.host.empty()) return std::nullopt;
  for (const char c : a.host) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') return std::nullopt;
  }
  for (const char c : a.port) {
    if (!is_digit(c)) return std::nullopt;
  }
  return a;
}

// No port, or the https default however it is written ("443", "0443"; an empty one counts as none).
bool default_port(std::string_view port) {
  const size_t first = port.find_first_not_of('0');
  return port.empty() || (first != std::string_view::npos && port.substr(first) == "443");
}

bool within(std::string_view host, std::string_view domain_setting) {
  const std::string domain = text::ascii_lower(domain_setting);
  if (domain.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// A port without its leading zeros, so "08080" and "8080" are one port.
std::string_view port_number(std::string_view port) {
  const size_t first = port.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view(port.empty() ? "" : "0") : port.substr(first);
}

// Where a stand-in may be: plain or secure http on this computer, on a port of its own.
bool loopback_origin(const Address& a) {
  return (a.scheme == "http" || a.scheme == "https") && !a.has_userinfo && !a.port.empty() &&
         (a.host == "127.0.0.1" || a.host == "localhost" || a.host == "[::1]");
}

bool same_origin(const Address& a, const Address& b) {
  return a.scheme == b.scheme && a.host == b.host && port_number(a.port) == port_number(b.port);
}

// Round half away from zero, then clamp into [lo, hi]; a value that is no number counts as 0.
double rounded_within(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return r < lo ? lo : r > hi ? hi : r;
}

int32_t saturating_add(int32_t a, int64_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(sum);
}

}  // namespace

bool valid_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Service configured_service() {
  Service service;
  if (auto stand_in = settings::test_karaoke_origin()) {
    service.remote_origin = *stand_in;
    service.domains = {};
    service.loopback_stand_in = true;
  }
  return service;
}

Result<std::string> remote_address(std::string_view code, const Service& service) {
  std::string address = service.remote_origin + "/" + std::string(code);
  const auto parts = split(address);
  const bool origin_ok = parts && !parts->has_userinfo &&
                         (service.loopback_stand_in ? loopback_origin(*parts) : parts->scheme == "https");
  if (!valid_code(code) || !origin_ok || parts->rest != "/" + std::string(code))
    return fail("Invalid public remote code.");
  return address;
}

bool permitted(std::string_view url, const Service& service) {
  const auto a = split(url);
  if (!a) return false;
  if (service.loopback_stand_in) {
    const auto own = split(service.remote_origin);
    if (own && loopback_origin(*own) && !a->has_userinfo && same_origin(*a, *own)) return true;
  }
  if (a->scheme != "https" || a->has_userinfo || !default_port(a->port)) return false;
  for (const std::string& domain : service.domains) {
    if (within(a->host, domain)) return true;
  }
  return false;
}

Result<PanelRect> panel_rect(int32_t inner_x, int32_t inner_y, double scale, const PanelBounds& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
      b.x < 0 || b.y < 0 || b.width < 1 || b.height < 1)
    return fail(std::string(kOutsideProducer));
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kSizeMax = std::numeric_limits<uint32_t>::max();
  PanelRect r;
  r.x = saturating_add(inner_x, static_cast<int64_t>(rounded_within(b.x * scale, kMin, kMax)));
  r.y = saturating_add(inner_y, static_cast<int64_t>(rounded_within(b.y * scale, kMin, kMax)));
  r.width = std::max<uint32_t>(1, static_cast<uint32_t>(rounded_within(b.width * scale, 0, kSizeMax)));
  r.height = std::max<uint32_t>(1, static_cast<uint32_t>(rounded_within(b.height * scale, 0, kSizeMax)));
  return r;
}

bool is_hold_window(std::string_view label) {
  return label == "main" || viewer::is_viewer_label(label) || label.starts_with("corva-controls-");
}

Status caller_allowed(std::string_view action, std::string_view caller) {
  if (action == "audio") {
    if (!is_hold_window(caller)) return fail("Room audio belongs to Producer.");
  } else if (caller != "main") {
    return fail("Open Karaoke on the Producer computer.");
  }
  return {};
}

std::string hold_script(bool on) {
  return std::string("window.__KVX_KARAOKE_AUDIO__=") + (on ? "true" : "false") +
         ";window.dispatchEvent(new Event('kvx-native-output-audio-changed'));";
}

}  // namespace corvanta::karaoke

namespace corvanta::karaoke {

Result<PanelBounds> PanelBounds::read(const Json& v) {
  const auto r = TRY(json::RecordReader::open(v, "PanelBounds", {"x", "y", "width", "height"}, {.allow_array = true}));
  if (v.is_array() && v.size() != 4)
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct PanelBounds with 4 elements");
  PanelBounds b;
  b.x = TRY(r.required<double>("x"));
  b.y = TRY(r.required<double>("y"));
  b.width = TRY(r.required<double>("width"));
  b.height = TRY(r.required<double>("height"));
  return b;
}

}  // namespace corvanta::karaoke

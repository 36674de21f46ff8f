#include "windows/karaoke_panel.hpp"

#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "windows/viewer_rules.hpp"

namespace corvanta::karaoke {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An address taken apart by the one URL parser, which refuses what a browser would read
// differently (spaces or controls, a backslash or an encoded host), so the filter refuses it too.
std::optional<url::Parts> split(std::string_view text) {
  // An address can parse and still name no host, so that is refused here and callers may rely on a
  // non-empty host.
  auto parts = url::parse(text);
  if (!parts || parts->host.empty()) return std::nullopt;
  return std::move(*parts);
}

// No port, or the https default however it is written ("443", "0443"; an empty one counts as none).
bool default_port(const url::Parts& a) { return !a.written_port || *a.written_port == 443; }

// The setting is lowered but the host is compared as it comes, so the host must already be lower
// case. The dot test keeps "evilkarafun.com" out: it ends with "karafun.com", but the character
// before that is "l".
bool within(std::string_view host, std::string_view domain_setting) {
  const std::string domain = text::ascii_lower(domain_setting);
  // An empty domain is a suffix of every host, and without this line a host ending in a dot, such
  // as "x.", would match.
  if (domain.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// Where a stand-in may be: plain or secure http on this computer, on a port of its own.
bool loopback_origin(const url::Parts& a) {
  return (a.scheme == "http" || a.scheme == "https") && !a.userinfo && a.written_port && url::is_loopback_host(a.host);
}

// Ports compare as numbers, so "08080" and "8080" are one port.
bool same_origin(const url::Parts& a, const url::Parts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.written_port == b.written_port;
}

// Round half away from zero, then clamp into [lo, hi]; a value that is no number counts as 0.
double rounded_within(double v, double lo, double hi) {
  // A bound of 0 times an infinite scale is NaN. It would slip past both comparisons below, and
  // casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return r < lo ? lo : r > hi ? hi : r;
}

// Callers pass an offset already clamped to the 32-bit range, so the 64-bit sum itself cannot
// overflow.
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
    // The array keeps its two entries, now empty strings, which match no host in within.
    service.domains = {};
    service.loopback_stand_in = true;
  }
  return service;
}

Result<std::string> remote_address(std::string_view code, const Service& service) {
  std::string address = service.remote_origin + "/" + std::string(code);
  // The finished text is parsed again instead of the origin alone, so an origin with a trailing
  // slash shows up as the path "//123456" and is refused below.
  const auto parts = split(address);
  const bool origin_ok = parts && !parts->userinfo &&
                         (service.loopback_stand_in ? loopback_origin(*parts) : parts->scheme == "https");
  if (!valid_code(code) || !origin_ok || parts->path != "/" + std::string(code) || parts->query || parts->fragment)
    return fail("Invalid public remote code.");
  return address;
}

bool permitted(std::string_view url, const Service& service) {
  const auto a = split(url);
  if (!a) return false;
  if (service.loopback_stand_in) {
    const auto own = split(service.remote_origin);
    // The flag alone is not enough: the configured origin must itself pass the loopback rules. An
    // address that fails here still goes on to the https and domain checks.
    if (own && loopback_origin(*own) && !a->userinfo && same_origin(*a, *own)) return true;
  }
  if (a->scheme != "https" || a->userinfo || !default_port(*a)) return false;
  for (const std::string& domain : service.domains) {
    if (within(a->host, domain)) return true;
  }
  return false;
}

Result<PanelRect> panel_rect(int32_t inner_x, int32_t inner_y, double scale, const PanelBounds& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
      b.x < 0 || b.y < 0 || b.width < 1 || b.height < 1)
    return fail(std::string(kOutsideProducer));
  // A double holds these three limits exactly, so a value clamped to them fits its integer type
  // when cast.
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kSizeMax = std::numeric_limits<uint32_t>::max();
  PanelRect r;
  // With scale 2 and inner_x 100, an x of 10.25 becomes 20.5, rounds to 21 and lands at 121.
  r.x = saturating_add(inner_x, static_cast<int64_t>(rounded_within(b.x * scale, kMin, kMax)));
  r.y = saturating_add(inner_y, static_cast<int64_t>(rounded_within(b.y * scale, kMin, kMax)));
  // The minimum of 1 was checked before scaling, so a width of 1 at scale 0.25 can still round to
  // 0 and is raised here.
  r.width = std::max<uint32_t>(1, static_cast<uint32_t>(rounded_within(b.width * scale, 0, kSizeMax)));
  r.height = std::max<uint32_t>(1, static_cast<uint32_t>(rounded_within(b.height * scale, 0, kSizeMax)));
  return r;
}

bool is_hold_window(std::string_view label) {
  return label == "main" || viewer::is_viewer_label(label) || label.starts_with("corva-controls-");
}

Status caller_allowed(std::string_view action, std::string_view caller) {
  // Names are matched exactly and unknown ones are not refused as such; they fall under the
  // stricter "main" rule.
  if (action == "audio") {
    if (!is_hold_window(caller)) return fail("Room audio belongs to Producer.");
  } else if (caller != "main") {
    return fail("Open Karaoke on the Producer computer.");
  }
  return {};
}

std::string hold_script(bool on) {
  // The global is set before the event goes out, so a listener that reads it during dispatch finds
  // the new value.
  return std::string("window.__KVX_KARAOKE_AUDIO__=") + (on ? "true" : "false") +
         ";window.dispatchEvent(new Event('kvx-native-output-audio-changed'));";
}

}  // namespace corvanta::karaoke

namespace corvanta::karaoke {

Result<PanelBounds> PanelBounds::read(const Json& v) {
  const auto r = TRY(json::RecordReader::open(v, "PanelBounds", {"x", "y", "width", "height"}, {.allow_array = true}));
  // An array's length is settled before the members are read by name, so a wrong count gets this
  // message.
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

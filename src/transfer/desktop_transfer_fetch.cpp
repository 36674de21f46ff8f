#include "transfer/desktop_transfer_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "platform/settings.hpp"
#include "platform/text.hpp"

namespace corvanta::desktop_transfer {
namespace {

using namespace std::chrono_literals;


std::string without_final_dot(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool refused_v4(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)       // "this network", the unspecified address among them
         || in(0x0A000000, 8)    // private
         || in(0x64400000, 10)   // shared address space
         || in(0x7F000000, 8)    // loopback
         || in(0xA9FE0000, 16)   // link-local
         || in(0xAC100000, 12)   // private
         || in(0xC0000000, 24)   // protocol assignments
         || in(0xC0A80000, 16)   // private
         || in(0xC6120000, 15)   // benchmarking
         || in(0xE0000000, 4)    // multicast
         || in(0xF0000000, 4);   // reserved and broadcast
}

bool refused_v6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return true;                        // unspecified
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;          // loopback
  const bool mapped = std::memcmp(b, zero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = std::memcmp(b, zero, 12) == 0;                 // the old ::a.b.c.d form
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
                     std::memcmp(b + 4, zero, 8) == 0;                   // 64:ff9b::/96
  if (mapped || compatible || nat64) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | b[15];
    return refused_v4(v4);
  }
  if ((b[0] & 0xFE) == 0xFC) return true;                   // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;   // old site-local
  if (b[0] == 0xFF) return true;                            // multicast
  return false;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A test build connects to its loopback test sites only under the names it pinned for them.
bool pinned(std::string_view url) {
  if constexpr (!settings::test_build) return false;
  auto parts = http_client::parse_url(url);
  if (!parts) return false;
  const std::string key = text::ascii_lower(parts->host) + ":" + std::to_string(parts->port) + ":";
  for (const std::string& pin : settings::test_resolve())
    if (text::ascii_lower(pin).starts_with(key)) return true;
  return false;
}

}  // namespace

bool is_ip_host(std::string_view host) {
  std::string text(host);
  if (const std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
  return ::inet_aton(text.c_str(), &v4) != 0;
}

bool refused_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return refused_v4(ntohl(in.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) return refused_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return true;  // anything but an internet address
}

Result<http_client::UrlParts> check_remote_url(std::string_view url, const VideoHosts& video) {
  auto parts = http_client::parse_url(url);
  if (!parts) return fail(std::string(kUrlUnavailable));
  if (parts->scheme != "https" || parts->host.empty()) return fail(std::string(kNotHttps));
  const std::string host = without_final_dot(text::ascii_lower(parts->host));
  if (host == "localhost" || host.ends_with(".local") || is_ip_host(host)) return fail(std::string(kAddressRefused));
  if (host == video.short_link || host == video.main_domain || host.ends_with("." + video.main_domain))
    return fail(std::string(kVideoService));
  return std::move(*parts);
}

Result<FetchClient> FetchClient::build(VideoHosts video) {
  http_client::Options options;
  options.connect_timeout = 20s;
  options.total_timeout = 1800s;
  options.stall_bytes_per_second = 0;
  options.follow_redirects = false;  // each hop is checked here before it is asked for
  options.address_rule = [](std::string_view url, const sockaddr& address) -> Status {
    if (refused_address(address) && !pinned(url)) return fail(std::string(kAddressRefused));
    return ok();
  };
  auto client = TRY(http_client::Client::create(std::move(options)));
  return FetchClient(std::move(client), std::move(video));
}

Status FetchClient::fetch(std::string_view url, const std::string& target, std::uint64_t limit) const {
  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    const auto parts = TRY(check_remote_url(current, video_));
    std::optional<std::string> location;
    bool bad_status = false, web_page = false, accepted = false;
    http_client::Request request{.url = parts.url};
    request.max_body_bytes = limit;
    request.on_head = [&](const http_client::Head& head) {
      if (const std::string* to = head.header("Location"); redirect_status(head.status) && to && !to->empty()) {
        location = *to;
        return false;
      }
      if (head.status >= 400 && head.status <= 599) {
        bad_status = true;
        return false;
      }
      const std::string* type = head.header("Content-Type");
      const std::string value = type && visible_ascii(*type) ? text::ascii_lower(*type) : std::string();
      if (value.find("text/html") != std::string::npos) {
        web_page = true;
        return false;
      }
      accepted = true;
      return true;
    };
    auto response = client_.fetch_to_file(std::move(request), http_client::FileTarget{target, fs::owner_only, false});
    if (!response) {
      using http_client::ErrorKind;
      switch (response.error().kind) {
        case ErrorKind::address_refused: return fail(std::string(kAddressRefused));
        case ErrorKind::too_large: return fail(std::string(kTooLarge));
        case ErrorKind::write: return fail(response.error().message);
        default: return fail(std::string(accepted ? kInterrupted : kRemoteUnavailable));
      }
    }
    if (bad_status) return fail(std::string(kRemoteUnreadable));
    if (web_page) return fail(std::string(kWebPage));
    if (!location) return ok();
    if (redirects >= kMaxRedirects) return fail(std::string(kRemoteUnavailable));
    auto next = http_client::resolve_url(parts.url, *location);
    if (!next) return fail(std::string(kUrlUnavailable));
    current = std::move(*next);
  }
}

}  // namespace corvanta::desktop_transfer

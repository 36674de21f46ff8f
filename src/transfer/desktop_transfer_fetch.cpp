/*
 * Downloads a remote file one hop at a time, checking the URL's text before each request and the
 * resolved address while connecting. FetchClient::build installs the connect-time rule, and fetch
 * runs the loop: check_remote_url, a request whose head callback decides whether the body is
 * wanted, then either a final Status or the next address. The callback can only answer yes or no,
 * so it leaves its reason in flags that fetch reads afterwards.
 */
#include "transfer/desktop_transfer_fetch.hpp"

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
  auto parts = url::parse(url);
  if (!parts) return false;
  // The closing colon ends the port, so a key for port 443 does not match a pin for 4430.
  const std::string key = parts->host + ":" + std::to_string(parts->port) + ":";
  for (const std::string& pin : settings::test_resolve())
    if (text::ascii_lower(pin).starts_with(key)) return true;
  return false;
}

}  // namespace

// The scheme is judged before the host, so http to an IP address answers kNotHttps. The final dot
// is dropped for the comparisons alone; the returned parts keep the host as parsed.
Result<url::Parts> check_remote_url(std::string_view url, const VideoHosts& video) {
  auto parts = url::parse(url);
  if (!parts) return fail(std::string(kUrlUnavailable));
  if (parts->scheme != "https" || parts->host.empty()) return fail(std::string(kNotHttps));
  const std::string host = without_final_dot(parts->host);
  if (host == "localhost" || host.ends_with(".local") || url::is_ip_host(host)) return fail(std::string(kAddressRefused));
  // The added dot keeps the match on a label boundary: m.youtube.com is caught, notyoutube.com is
  // not.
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
    if (url::is_internal_address(address) && !pinned(url)) return fail(std::string(kAddressRefused));
    return ok();
  };
  auto client = TRY(http_client::Client::create(std::move(options)));
  return FetchClient(std::move(client), std::move(video));
}

Status FetchClient::fetch(std::string_view url, const std::string& target, std::uint64_t limit) const {
  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    const auto parts = TRY(check_remote_url(current, video_));
    // Declared inside the loop so that no hop inherits the previous one's verdict.
    std::optional<std::string> location;
    bool bad_status = false, web_page = false, accepted = false;
    http_client::Request request{.url = parts.url};
    request.max_body_bytes = limit;
    request.on_head = [&](const http_client::Head& head) {
      // Tested before the content type, because a redirect often carries a small HTML body that
      // would otherwise count as a web page.
      if (const std::string* to = head.header("Location"); redirect_status(head.status) && to && !to->empty()) {
        location = *to;
        return false;
      }
      if (head.status >= 400 && head.status <= 599) {
        bad_status = true;
        return false;
      }
      const std::string* type = head.header("Content-Type");
      // A missing or unprintable type becomes empty and is accepted; lowering the rest lets
      // Text/HTML match too.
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
        // Once the head was accepted the body had begun, so the failure is an interruption; before
        // that the remote never gave a usable answer.
        default: return fail(std::string(accepted ? kInterrupted : kRemoteUnavailable));
      }
    }
    if (bad_status) return fail(std::string(kRemoteUnreadable));
    if (web_page) return fail(std::string(kWebPage));
    if (!location) return ok();
    // Checked after the reply, so with a limit of 5 up to six requests go out, and a redirect from
    // the sixth fails.
    if (redirects >= kMaxRedirects) return fail(std::string(kRemoteUnavailable));
    // Location may be relative, so it is resolved against the URL just asked for; the loop's next
    // pass checks the result.
    auto next = url::resolve(parts.url, *location);
    if (!next) return fail(std::string(kUrlUnavailable));
    current = std::move(*next);
  }
}

}  // namespace corvanta::desktop_transfer

#pragma once
// The remote fetch of a desktop transfer: an item found nowhere on this computer is downloaded
// from its https address into "<id>.media" in the preparation's staging folder. The request comes
// from a web page, so the fetch must not become a way into this computer's own network: names
// that are addresses, local names and the video service are refused before anything is sent;
// every redirect is followed by hand and checked the same way; and at connect time the address a
// name really resolved to is refused when it is loopback, private, link-local, shared,
// unspecified, multicast or reserved (IPv4-mapped IPv6 forms judged as the IPv4 address). A test
// build admits, besides, exactly the names pinned by CORVANTA_TEST_RESOLVE.
//
// The body streams to the file in blocks of at most 64 KiB; a stated length over the limit is
// refused before the file exists, a running total over it stops the download. A failed fetch
// leaves its partial file for the preparation, which never serves it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace corvanta::desktop_transfer {

inline constexpr std::string_view kUrlUnavailable = "Media URL is unavailable";
inline constexpr std::string_view kNotHttps = "Media is not an accessible HTTPS file";
inline constexpr std::string_view kAddressRefused = "Remote media address is not allowed";
inline constexpr std::string_view kVideoService = "YouTube streaming reference; no local media file";
inline constexpr std::string_view kRemoteUnavailable = "Remote media is unavailable";
inline constexpr std::string_view kRemoteUnreadable = "Remote media could not be read";
inline constexpr std::string_view kWebPage = "Media URL returned a web page";
inline constexpr std::string_view kTooLarge = "File exceeds 10 GB";
inline constexpr std::string_view kInterrupted = "Media download interrupted";

inline constexpr std::uint64_t kMaxFileBytes = 10'737'418'240;  // 10 GiB, also the limit of every file
inline constexpr int kMaxRedirects = 5;

// The video service's hosts: its short-link host and its main domain (with every subdomain).
struct VideoHosts {
  std::string short_link = "youtu.be";
  std::string main_domain = "youtube.com";
};

// A host that is an IP address by any reading is refused before any request.
using url::is_ip_host;
// A connection to an address off the public internet is refused.
inline bool refused_address(const sockaddr& address) { return url::is_internal_address(address); }

// Steps before any request: parse, https with a host, no address or local name, not the video
// service. The URL's parts on success.
Result<url::Parts> check_remote_url(std::string_view url, const VideoHosts& video = {});

class FetchClient {
 public:
  // Connect limit 20 s, whole-request limit 1,800 s; the client's own error text on failure.
  static Result<FetchClient> build(VideoHosts video = {});

  // `url` into `target` (created or truncated); nothing on success, else one message above or
  // the file system's. `limit` is the size limit (tests lower it).
  Status fetch(std::string_view url, const std::string& target, std::uint64_t limit = kMaxFileBytes) const;

 private:
  FetchClient(http_client::Client client, VideoHosts video) : client_(std::move(client)), video_(std::move(video)) {}
  http_client::Client client_;
  VideoHosts video_;
};

}  // namespace corvanta::desktop_transfer

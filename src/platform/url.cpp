/*
 * Takes URLs apart, resolves references and classifies hosts and socket addresses. The light
 * helpers (scheme_of, has_authority, after_authority) only scan the text and return views into it,
 * while parse first refuses ambiguous forms itself and then lets libcurl split the rest. origin_of
 * builds on both: it cuts the text after its authority and parses what remains. The address checks
 * work on numeric addresses, with IPv6 forms that embed an IPv4 address judged by the IPv4 ranges.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "platform/text.hpp"

namespace corvanta::url {
namespace {

// Owns one libcurl URL handle for the length of a scope. Copying is deleted because two owners
// would clean up the same handle. The handle is null when libcurl has no memory for it, so users
// test u before the first call that sets a URL.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Copies the part into a std::string and releases libcurl's own buffer with curl_free. A part
  // that is missing gives nothing, which keeps "absent" apart from "present but empty".
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The parameter is unsigned so that bytes from 0x80 up do not turn negative and pass for control
// characters.
bool space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Where the authority that starts `rest` (the text after "//") ends.
std::size_t authority_end(std::string_view rest) {
  // For "h:8/a?b" this is 3, the index of the slash; a text with no delimiter is authority to its
  // end.
  const std::size_t end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest.size() : end;
}

// The transfer library's own word for a host it refuses.
constexpr std::string_view kBadHostname = "Bad hostname";

// The forms the transfer library would read differently from a web view, or read a host into
// that is not written as one; `rest` follows "scheme://".
std::optional<std::string_view> ambiguous_authority(std::string_view lower_scheme, std::string_view rest) {
  if (rest.starts_with('/') && lower_scheme != "file") return "No host part in the URL";
  const std::string_view authority = rest.substr(0, authority_end(rest));
  if (authority.find('\\') != std::string_view::npos) return kBadHostname;
  // The last '@' is taken, so a '%' in the user name or password does not count against the host.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (const char c : host)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return kBadHostname;
  return std::nullopt;
}

// An absent text and an unreadable one both give nothing, so a caller who must tell them apart
// checks for absence first. "8a" fails because reading stops before the end, 70000 fits the
// unsigned value but fails the range test, and "0443" reads as 443. Zero passes here.
std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool internal_v4(std::uint32_t a) {  // host byte order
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

// Joins the last four of the 16 bytes, most significant first, into the host-order number that
// internal_v4 expects.
std::uint32_t last_four(const unsigned char* b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// An IPv6 address that carries an IPv4 one: mapped, the old compatible form, or NAT64.
bool carries_v4(const unsigned char* b) {
  static const unsigned char zero[16] = {};
  const bool mapped = std::memcmp(b, zero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
  // This also matches :: and ::1, which internal_v6 answers before it asks here.
  const bool compatible = std::memcmp(b, zero, 12) == 0;
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && std::memcmp(b + 4, zero, 8) == 0;
  return mapped || compatible || nat64;
}

bool internal_v6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return true;                // unspecified
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;  // loopback
  if (carries_v4(b)) return internal_v4(last_four(b));
  // The masks test prefixes that end inside a byte: 0xFE leaves out the lowest bit, so both FC and
  // FD match, and 0xC0 keeps the top two bits of the second byte.
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // old site-local
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

}  // namespace

std::optional<std::string_view> scheme_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text.substr(0, colon);
}

bool has_authority(std::string_view text) {
  const auto scheme = scheme_of(text);
  return scheme && text.substr(scheme->size() + 1).starts_with("//");
}

bool has_authority_scheme(std::string_view text, std::string_view lower_scheme) {
  // has_authority comes first because it proves that scheme_of has a value to dereference.
  return has_authority(text) && *scheme_of(text) == lower_scheme;
}

bool has_authority_scheme_any_case(std::string_view text, std::string_view lower_scheme) {
  return has_authority(text) && text::ascii_lower(*scheme_of(text)) == lower_scheme;
}

std::string_view after_authority(std::string_view text) {
  std::string_view rest = text;
  if (const auto scheme = scheme_of(text)) rest.remove_prefix(scheme->size() + 1);
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  return rest.substr(authority_end(rest));
}

bool is_root_path(std::string_view reference) { return reference.starts_with('/') && !reference.starts_with("//"); }

Result<Parts> parse(std::string_view text) {
  // libcurl receives a C string, which would end at a NUL, so the checks here and the parser would
  // see different texts.
  if (text.find('\0') != std::string_view::npos) return fail("it holds a NUL byte");
  for (const char c : text)
    if (space_or_control(static_cast<unsigned char>(c))) return fail("Malformed input to a URL function");
  const auto written_scheme = scheme_of(text);
  if (!written_scheme) return fail("Bad scheme");
  Parts parts;
  parts.scheme = text::ascii_lower(*written_scheme);
  const std::string_view rest = text.substr(written_scheme->size() + 1);
  if (!rest.starts_with("//")) return fail("Unsupported number of slashes following scheme");
  // Runs before libcurl because the parsed result no longer shows how the authority was written.
  if (auto why = ambiguous_authority(parts.scheme, rest.substr(2))) return fail(std::string(*why));

  UrlHandle h;
  if (!h.u) return fail(std::string(kOutOfMemory));
  // A string_view need not end in a NUL, so libcurl is given an owned copy.
  const std::string owned(text);
  // The flag admits schemes libcurl has no protocol for, such as "corvanta".
  if (CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  parts.url = h.get(CURLUPART_URL).value_or(owned);
  parts.userinfo = h.get(CURLUPART_USER) || h.get(CURLUPART_PASSWORD);
  parts.host = text::ascii_lower(h.get(CURLUPART_HOST).value_or(""));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.ipv6 = true;
  }
  if (const auto port = h.get(CURLUPART_PORT)) {
    parts.written_port = port_number(port);
    if (!parts.written_port || *parts.written_port == 0) return fail("Port number was not a decimal number between 1 and 65535");
  }
  // Without a written port, libcurl is asked for the scheme's default: 443 for https, and 0 for
  // "corvanta", which has none.
  parts.port = parts.written_port.value_or(port_number(h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(0));
  parts.path = h.get(CURLUPART_PATH).value_or("/");
  parts.query = h.get(CURLUPART_QUERY);
  parts.fragment = h.get(CURLUPART_FRAGMENT);
  return parts;
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  const std::string from(base), to(reference);
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return std::nullopt;
  UrlHandle h;
  // Setting a second URL on the same handle makes libcurl resolve it against the first. The extra
  // flags let a reference contain spaces and encode them, so "/a b" becomes "/a%20b". parse is not
  // called, so its refusals play no part in this answer.
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(h.u, CURLUPART_URL, to.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
    return std::nullopt;
  return h.get(CURLUPART_URL);
}

std::string origin_of(std::string_view text) {
  // Only the scheme and the authority decide the origin: what follows them cannot take it away.
  if (!has_authority(text)) return "";
  // Cutting by the length of the suffix keeps the scheme and authority, so a space in the path
  // cannot make parse refuse the whole text.
  const auto parts = parse(text.substr(0, text.size() - after_authority(text).size()));
  if (!parts) return "";
  std::string out = parts->scheme + "://" + (parts->ipv6 ? "[" + parts->host + "]" : parts->host);
  if (parts->written_port) out += ":" + std::to_string(*parts->written_port);
  return out;
}

bool is_ip_host(std::string_view host) {
  std::string text(host);
  // inet_pton does not take a zone, so "fe80::1%eth0" is tested as "fe80::1".
  if (const std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
  // inet_pton accepts only four decimal parts for IPv4; inet_aton adds the short, hexadecimal,
  // octal and single-number forms.
  return ::inet_aton(text.c_str(), &v4) != 0;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The family field decides which structure the reference is read as, so the caller must pass
// storage that really holds that structure. ntohl is needed because internal_v4 compares numbers
// in host byte order.
bool is_internal_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return internal_v4(ntohl(in.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) return internal_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return true;  // anything but an internet address
}

}  // namespace corvanta::url

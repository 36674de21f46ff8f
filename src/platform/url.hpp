#pragma once
// The one reading of a URL. Which scheme, user, host and port an address names, and whether a host
// or an address is this computer's or a private network's, decide what the program talks to and
// which pages it trusts; every module asks here instead of splitting "://" or an authority itself.
//
// An absolute URL is taken apart by the transfer library's own parser, the one every request uses,
// so a check on its parts sees what a request would see. Where that parser and a web view would
// read one text as two different hosts, the text is refused instead of read either way:
//   - an authority holding a backslash (a web view ends the host there, the library does not);
//   - a host holding '%' (percent-encoded names, IPv6 zone ids) or a byte outside ASCII;
//   - a third slash after "scheme://" (the library skips it and reads a host from the path);
//   - space or control bytes anywhere; port 0 or one over 65535.
// Scheme and host come back in lower case; numeric IPv4 forms ("2130706433", "0x7f.1", "127.1")
// as the dotted address a connection would use; an IPv6 host without its brackets; a final dot
// of a host is kept (a name with it is not the same text as one without, and allow-lists compare
// text). A missing scheme is never guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct sockaddr;

namespace corvanta::url {

// libcurl could not give a handle the memory it needs; the HTTP client answers the same.
inline constexpr std::string_view kOutOfMemory = "Out of memory";

struct Parts {
  std::string url;     // the parser's normalised text
  std::string scheme;  // lower case
  bool userinfo = false;  // a user name or password before an '@', even an empty one
  std::string host;    // empty only where the scheme allows no host ("file:///x")
  bool ipv6 = false;   // the host is an IPv6 literal (written in brackets)
  std::optional<std::uint16_t> written_port;  // as written, without leading zeros
  std::uint16_t port = 0;  // the written port, else the scheme's default (0 when it has none)
  std::string path;        // as written; "/" when empty
  std::optional<std::string> query;     // without its '?'
  std::optional<std::string> fragment;  // without its '#'
};

// An absolute URL with an authority, any scheme; the parser's reason when it is refused.
Result<Parts> parse(std::string_view text);

// `reference` (a Location value, relative or absolute) resolved against the absolute `base`;
// nothing when either does not parse.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// The scheme of an absolute URL as written ("https", "KVWorkshop"), or nothing for a relative
// reference: a letter, then letters, digits, '+', '-' or '.', then ':'. Opaque forms
// ("about:blank", "javascript:x") have one too.
std::optional<std::string_view> scheme_of(std::string_view text);

// Whether `text` is an address with an authority of the scheme `lower_scheme` (given in lower
// case), the scheme written exactly so: the form this program writes its own references in, so
// "HTTPS://x" is not one.
bool has_authority_scheme(std::string_view text, std::string_view lower_scheme);
// The same in any case ("FILE://x"), for addresses written by other programs.
bool has_authority_scheme_any_case(std::string_view text, std::string_view lower_scheme);

// Whether `text` has a scheme followed by "//" ("netsearch://x", "file:///x").
bool has_authority(std::string_view text);

// What follows the authority ("/a?b#c", "" when nothing does) for an address with one; what
// follows the scheme's ':' for one without ("doc-1" of "kvworkshop:doc-1"); else the text.
std::string_view after_authority(std::string_view text);

// A path of the current origin: one leading '/', not two (which would name another host).
bool is_root_path(std::string_view reference);

// "scheme://host[:port]" in lower case, the port as written without leading zeros, or "" for
// text whose scheme and authority do not parse (what follows the authority is not read).
std::string origin_of(std::string_view text);

// Whether a host text (brackets removed) is an IP address by either reading: the address
// parser's, or the numeric IPv4 forms the system resolver accepts ("2130706433", "0x7f.1",
// "127.1"). A zone after '%' is ignored.
bool is_ip_host(std::string_view host);

// Whether a host (as Parts gives it) names this computer: "localhost", 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// Whether an address is not on the public internet: loopback, private, shared, link-local,
// unspecified, benchmarking, multicast or reserved (IPv4-mapped, -compatible and NAT64 IPv6
// forms judged as their IPv4 address); anything but IPv4 and IPv6 counts as internal.
bool is_internal_address(const sockaddr& address);

}  // namespace corvanta::url

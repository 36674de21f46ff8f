/*
 * Checks URL reading, origins, redirects and address classes against tables of literal inputs,
 * without any network access. The largest table runs each URL through parse and compares the parts
 * or expects a refusal; accepted URLs are then parsed again from their normalised text. The
 * remaining tests cover the text helpers, resolve and the address checks, where address_of turns a
 * written address into the socket structure that is_internal_address takes.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta::url {
namespace {

// What a hostile or odd address reads as: its parts, or a refusal.
struct Expected {
  // The rows fill these fields by position, so their order matters. A row that stops early takes
  // the defaults: path "/", no query.
  std::string scheme;
  std::string host;
  bool userinfo = false;
  bool ipv6 = false;
  // Empty when the URL names no port, while port still holds the scheme's default: {} beside 443
  // for a plain https address.
  std::optional<std::uint16_t> written_port;
  std::uint16_t port = 0;
  std::string path = "/";
  std::optional<std::string> query;
};

struct Row {
  std::string url;
  std::optional<Expected> parts;  // nothing: refused
};

TEST(Url, HostileAddressesReadOneWayOrNotAtAll) {
  // An empty optional with a name, so that rows expecting no result read clearly.
  const std::optional<Expected> refused;
  const std::vector<Row> table{
      // plain
      {"https://example.com/a?b#c", Expected{"https", "example.com", false, false, {}, 443, "/a", "b"}},
      {"http://example.com", Expected{"http", "example.com", false, false, {}, 80}},
      {"ftp://example.com/", Expected{"ftp", "example.com", false, false, {}, 21}},
      {"corvanta://localhost/x", Expected{"corvanta", "localhost", false, false, {}, 0, "/x"}},
      {"file:///etc/passwd", Expected{"file", "", false, false, {}, 0, "/etc/passwd"}},
      // upper case: scheme and host fold, the path does not
      {"HTTPS://WWW.Example.COM/X", Expected{"https", "www.example.com", false, false, {}, 443, "/X"}},
      {"CORVANTA://LocalHost", Expected{"corvanta", "localhost", false, false, {}, 0}},
      // userinfo, however little of it
      {"https://user:pw@example.com/", Expected{"https", "example.com", true, false, {}, 443}},
      {"https://user@example.com/", Expected{"https", "example.com", true, false, {}, 443}},
      {"https://:pw@example.com/", Expected{"https", "example.com", true, false, {}, 443}},
      {"https://@example.com/", Expected{"https", "example.com", true, false, {}, 443}},
      {"https://:@example.com/", Expected{"https", "example.com", true, false, {}, 443}},
      {"https://example.com@evil.test/", Expected{"https", "evil.test", true, false, {}, 443}},
      {"https://a@b@example.com/", refused},
      // a web view ends the host at a backslash, the transfer library does not
      {"https://evil.test\\@example.com/", refused},
      {"https://example.com\\x/", refused},
      {"https://example.com/a\\b", Expected{"https", "example.com", false, false, {}, 443, "/a\\b"}},
      // the host ends at '#' and '?' for both
      {"https://evil.test#@example.com/", Expected{"https", "evil.test", false, false, {}, 443}},
      {"https://evil.test?@example.com/", Expected{"https", "evil.test", false, false, {}, 443, "/", "@example.com/"}},
      // IPv6 literals
      {"https://[::1]:8080/", Expected{"https", "::1", false, true, 8080, 8080}},
      {"https://[0:0::1]/", Expected{"https", "::1", false, true, {}, 443}},
      {"https://[::FFFF:127.0.0.1]/", Expected{"https", "::ffff:127.0.0.1", false, true, {}, 443}},
      {"https://[::1%25eth0]/", refused},
      {"https://[fe80::1%eth0]/", refused},
      {"https://[1:2]/", refused},
      {"https://[::1", refused},
      {"https://[::1]x/", refused},
      // percent-encoded and non-ASCII hosts
      {"https://exa%6dple.com/", refused},
      {"https://www.example.com%2eevil.test/", refused},
      {"https://127%2e0.0.1/", refused},
      {"https://ex\xc3\xa4mple.com/", refused},
      {"https://example.com/%2e%2e/x", Expected{"https", "example.com", false, false, {}, 443, "/%2e%2e/x"}},
      // a final dot is kept: the text is not the name without it
      {"https://example.com./", Expected{"https", "example.com.", false, false, {}, 443}},
      {"https://LocalHost./", Expected{"https", "localhost.", false, false, {}, 443}},
      {"https://127.0.0.1.:8/", Expected{"https", "127.0.0.1.", false, false, 8, 8}},
      // numeric IPv4 forms read as the address a connection uses
      {"https://2130706433/", Expected{"https", "127.0.0.1", false, false, {}, 443}},
      {"https://0x7f.1/", Expected{"https", "127.0.0.1", false, false, {}, 443}},
      {"https://127.1/", Expected{"https", "127.0.0.1", false, false, {}, 443}},
      // ports
      {"https://h:0443/", Expected{"https", "h", false, false, 443, 443}},
      {"https://h:65535", Expected{"https", "h", false, false, 65535, 65535}},
      {"https://h:/", Expected{"https", "h", false, false, {}, 443}},
      {"https://h:1/", Expected{"https", "h", false, false, 1, 1}},
      {"https://h:0/", refused},
      {"https://h:00/", refused},
      {"https://h:65536/", refused},
      {"https://h:99999999999999999999/", refused},
      {"https://h:-1/", refused},
      {"https://h:+80/", refused},
      {"https://h:8a/", refused},
      {"https://h:80:80/", refused},
      // missing schemes are never guessed, nor missing hosts
      {"example.com/x", refused},
      {"//example.com/x", refused},
      {"/x", refused},
      {"127.0.0.1:80/x", refused},
      {"localhost:80/x", refused},
      {"https:example.com/", refused},
      {"https:/example.com/", refused},
      {"https:///example.com/", refused},
      {"https://", refused},
      {"https://:80/", refused},
      {"about:blank", refused},
      {"javascript:alert(1)", refused},
      {"", refused},
      {"1https://example.com/", refused},
      // space, controls and NUL
      {"https://exa mple.com/", refused},
      {"https://example.com/a b", refused},
      {"https://example.com/\t", refused},
      {" https://example.com/", refused},
      {"https://example.com/\x7f", refused},
      {std::string("https://example.com/\0x", 21), refused},
  };
  for (const Row& row : table) {
    // Names the URL in each failure message, as the loop shares its checks among all rows.
    SCOPED_TRACE(row.url);
    const auto got = parse(row.url);
    if (!row.parts) {
      // A URL that is wrongly accepted is reported with the host it was read as, since that shows
      // which reading won. A refusal must come with a reason.
      if (got) {
        ADD_FAILURE() << "read as host " << got->host;
      } else {
        EXPECT_FALSE(got.error().empty());
      }
      // A refused row has no parts to compare, and the checks below would dereference an empty
      // optional.
      continue;
    }
    // ASSERT leaves the test at once, because the lines below dereference got. Rows after a
    // failing one are therefore not run.
    ASSERT_TRUE(got) << got.error();
    const Expected& want = *row.parts;
    EXPECT_EQ(got->scheme, want.scheme);
    EXPECT_EQ(got->host, want.host);
    EXPECT_EQ(got->userinfo, want.userinfo);
    EXPECT_EQ(got->ipv6, want.ipv6);
    EXPECT_EQ(got->written_port, want.written_port);
    EXPECT_EQ(got->port, want.port);
    EXPECT_EQ(got->path, want.path);
    EXPECT_EQ(got->query, want.query);
    // What a check approved is what a request is given: the normalised text reads the same.
    const auto again = parse(got->url);
    ASSERT_TRUE(again) << got->url;
    EXPECT_EQ(again->host, got->host);
    EXPECT_EQ(again->port, got->port);
  }
}

TEST(Url, OriginsComeFromTheSchemeAndAuthorityAlone) {
  const struct {
    std::string url, origin;
  } cases[] = {
      {"CORVANTA://LocalHost/x", "corvanta://localhost"},
      {"http://127.0.0.1:08787/x?y", "http://127.0.0.1:8787"},
      {"https://example.com:443/", "https://example.com:443"},
      {"http://[::1]:8123/", "http://[::1]:8123"},
      {"http://2130706433:8123/", "http://127.0.0.1:8123"},
      {"corvanta://user@localhost/x", "corvanta://localhost"},
      {"corvanta://localhost/a b#c d", "corvanta://localhost"},  // the path is not read
      {"corvanta://local%68ost/", ""},
      {"corvanta://localhost\\@evil.test/", ""},
      {"corvanta:///localhost/", ""},
      {"blob:corvanta://localhost/8f1e2d", ""},
      {"about:blank", ""},
      {"index.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Url, SchemesAndWhatFollowsTheAuthority) {
  // The scheme keeps its written case here; folding is left to the callers that want it.
  EXPECT_EQ(scheme_of("KVWorkshop:x"), "KVWorkshop");
  EXPECT_EQ(scheme_of("C:/music/a.mp3"), "C");
  // The first character must be a letter, which a slash is not.
  EXPECT_EQ(scheme_of("/a:b"), std::nullopt);
  // A later "://" does not help when a slash stands before the first colon.
  EXPECT_EQ(scheme_of("dir/a://b"), std::nullopt);

  const struct {
    std::string text;
    bool authority;
    bool https;          // written "https://"
    bool https_any_case;
  } forms[] = {
      {"https://x", true, true, true},        {"HTTPS://x", true, false, true},     {"Https://x", true, false, true},
      {"https:x", false, false, false},       {"https:/x", false, false, false},    {"file:///x", true, false, false},
      {"/a/b://c", false, false, false},      {"netsearch://x", true, false, false}, {"a:b.mp3", false, false, false},
      {"https-x://y", true, false, false},    {"", false, false, false},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(has_authority(f.text), f.authority) << f.text;
    EXPECT_EQ(has_authority_scheme(f.text, "https"), f.https) << f.text;
    EXPECT_EQ(has_authority_scheme_any_case(f.text, "https"), f.https_any_case) << f.text;
  }

  const struct {
    std::string text, rest;
  } rests[] = {
      {"corvanta://localhost/producer?x#y", "/producer?x#y"},
      {"corvanta://localhost", ""},
      {"corvanta://localhost?q", "?q"},
      {"kvworkshop:doc-1", "doc-1"},
      {"//host/x", "/x"},
      {"/a?b", "/a?b"},
      {"/a?x=http://b/c", "/a?x=http://b/c"},
  };
  for (const auto& r : rests) EXPECT_EQ(after_authority(r.text), r.rest) << r.text;

  // Only the start counts, so the double slash inside "/a//b" does no harm.
  for (std::string_view path : {"/", "/a", "/a//b"}) EXPECT_TRUE(is_root_path(path)) << path;
  for (std::string_view path : {"", "a", "//a", "https://a/"}) EXPECT_FALSE(is_root_path(path)) << path;
}

TEST(Url, RedirectsResolveAgainstTheirBase) {
  // A bare name replaces the last segment of the base path, so "z" against "/x/y" gives "/x/z".
  EXPECT_EQ(resolve("https://a.test/x/y", "z"), "https://a.test/x/z");
  // A leading slash replaces the whole path.
  EXPECT_EQ(resolve("https://a.test/x/y", "/z?q"), "https://a.test/z?q");
  // Two leading slashes replace the host as well and keep just the scheme of the base.
  EXPECT_EQ(resolve("https://a.test/x", "//b.test/w"), "https://b.test/w");
  // An absolute reference replaces the base entirely, its scheme included.
  EXPECT_EQ(resolve("https://a.test/x", "ftp://b.test/w"), "ftp://b.test/w");
  EXPECT_EQ(resolve("https://a.test/x", "/a b"), "https://a.test/a%20b");
  EXPECT_EQ(resolve("not a url", "/z"), std::nullopt);
  // The length of 3 counts the slash, the z and the NUL; without it the NUL would be lost and the
  // reference would resolve.
  EXPECT_EQ(resolve("https://a.test/", std::string("/z\0", 3)), std::nullopt);
}

sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  }
  return storage;
}

// Hosts as the parser gives them, and addresses as a connection sees them.
TEST(Url, LoopbackHostsAndInternalAddresses) {
  for (std::string_view host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (std::string_view host : {"localhost.", "media.localhost", "128.0.0.1", "::2", "[::1]", "", "10.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;

  // 2130706433, 0x7f.1 and 017700000001 are decimal, hexadecimal and octal spellings of 127.0.0.1.
  // The zone after '%' in the last entry is dropped before the address is read.
  for (std::string_view ip : {"1.2.3.4", "2130706433", "0x7f.1", "017700000001", "::1", "fe80::1%eth0"})
    EXPECT_TRUE(is_ip_host(ip)) << ip;
  // "1.2.3.4.example" begins like an address, but the whole text has to be one.
  for (std::string_view name : {"content.test", "example.com", "1.2.3.4.example", ""})
    EXPECT_FALSE(is_ip_host(name)) << name;

  const struct {
    std::string address;
    bool internal;
  } table[] = {
      {"127.0.0.1", true},         {"10.1.2.3", true},        {"172.16.0.1", true},    {"172.32.0.1", false},
      {"192.168.1.1", true},       {"169.254.169.254", true}, {"100.64.0.1", true},    {"100.128.0.1", false},
      {"198.18.0.1", true},        {"192.0.0.8", true},       {"0.0.0.0", true},       {"224.0.0.1", true},
      {"240.0.0.1", true},         {"93.184.216.34", false},  {"::1", true},           {"::", true},
      {"fe80::1", true},           {"fec0::1", true},         {"fd00::1", true},       {"ff02::1", true},
      {"::ffff:127.0.0.1", true},  {"::127.0.0.1", true},     {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::8.8.8.8", false}, {"::ffff:8.8.8.8", false}, {"2606:4700::1111", false},
  };
  for (const auto& c : table) {
    // Kept in a named variable because the cast to a sockaddr reference needs an object that lives
    // through the call.
    const sockaddr_storage storage = address_of(c.address);
    EXPECT_EQ(is_internal_address(reinterpret_cast<const sockaddr&>(storage)), c.internal) << c.address;
  }
  // A family that is neither IPv4 nor IPv6 must count as internal, whatever the remaining bytes
  // hold.
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_TRUE(is_internal_address(reinterpret_cast<const sockaddr&>(unix_socket)));
}

}  // namespace
}  // namespace corvanta::url

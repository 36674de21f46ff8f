// The remote fetch against a loopback TLS site that plays the remote host: the addresses and
// hosts refused before anything is sent (and at connect time, for a name that resolves to
// loopback), error statuses, web pages, redirect chains and where they lead, both size limits
// and a drop mid-body.

#include "transfer/desktop_transfer_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/content_site.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::desktop_transfer {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::ContentSite;
using corvanta::testing::SiteReply;
using corvanta::testing::SiteRequest;
using corvanta::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with a non-empty body
// still fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The letters repeat every 26 bytes, so index 26 is 'a' again. The content depends on the length
// alone, which lets a test rebuild the expected body instead of storing it.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Runs a fresh site and client for each test. The site answers through reply(), which reads the
// fixture's members, so the fixture must outlive it; holding the site as a member ensures that.
class RemoteFetch : public ::testing::Test {
 public:
  void SetUp() override {
    site_.emplace(dir_.path(), [this](const SiteRequest& r) { return reply(r); });
    ::setenv("CORVANTA_TEST_CA_FILE", site_->ca_file().c_str(), 1);
    ::setenv("CORVANTA_TEST_RESOLVE", site_->resolve_pin().c_str(), 1);
    // Built after both variables are set, so the site's certificate authority and pinned name are
    // in place before the client exists.
    auto client = FetchClient::build();
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
  }
  // The environment belongs to the whole process, so the variables are removed before another test
  // can see them.
  void TearDown() override {
    ::unsetenv("CORVANTA_TEST_CA_FILE");
    ::unsetenv("CORVANTA_TEST_RESOLVE");
  }

  std::string at(std::string_view path) const { return site_->origin() + std::string(path); }
  std::string port() const { return std::to_string(site_->port()); }

  // Maps a request target to a scripted answer. Targets it does not know get 404, so a mistyped
  // path shows up as kRemoteUnreadable rather than as a fetched file.
  SiteReply reply(const SiteRequest& r) {
    const std::string& t = r.target;
    if (t == "/file") return SiteReply{.headers = {{"Content-Type", "video/mp4"}}, .body = body_};
    if (t == "/missing") return SiteReply{.status = 404, .body = "no"};
    if (t == "/broken") return SiteReply{.status = 500, .body = "no"};
    if (t == "/page") return SiteReply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<p>"};
    // States 10,737,418,241 bytes but sends one, so the refusal has to come from the stated length
    // and not from counting.
    if (t == "/huge") return SiteReply{.body = "x", .content_length = kMaxFileBytes + 1, .drop_after = 1};
    // With no length stated, the closing connection marks the end of the body, which leaves the
    // running total as the only size check.
    if (t == "/unsized") return SiteReply{.body = pattern(5000), .close_delimited = true};
    // The head is accepted and the connection drops after 70,000 of 200,000 bytes, which is more
    // than one 64 KiB block.
    if (t == "/dropped") return SiteReply{.body = pattern(200'000), .drop_after = 70'000};
    if (t.starts_with("/hop/")) {  // "/hop/<n>" redirects n more times, then to /file
      const int n = std::stoi(t.substr(5));
      const std::string next = n <= 1 ? "/file" : "/hop/" + std::to_string(n - 1);
      // Odd steps send a relative Location and even ones an absolute address, so a chain tests
      // both forms: /hop/5 leads to relative /hop/4, then absolute /hop/3, and ends with /hop/1
      // pointing to /file.
      return SiteReply{.status = 302, .headers = {{"Location", n % 2 ? next : at(next)}}};
    }
    if (t == "/to-http") return SiteReply{.status = 301, .headers = {{"Location", "http://content.test:" + port() + "/file"}}};
    if (t == "/to-ip") return SiteReply{.status = 307, .headers = {{"Location", "https://127.0.0.1:" + port() + "/file"}}};
    // This name passes the text checks, being neither exactly localhost nor ending in .local, so
    // the refusal comes from the address rule at connect time.
    if (t == "/to-loopback-name")
      return SiteReply{.status = 308, .headers = {{"Location", "https://media.localhost:" + port() + "/file"}}};
    return SiteReply{.status = 404};
  }

  // Members are destroyed in reverse order, so the client goes first, then the site, and only then
  // the body and the folder the site uses.
  TempDir dir_{"fetch"};
  // At 300,000 bytes the body needs at least five blocks of 64 KiB, so joining them in order is
  // tested as well.
  std::string body_ = pattern(300'000);
  std::optional<ContentSite> site_;
  std::optional<FetchClient> client_;
};

// One row of the table below. The URL is a function because the site's port is known only once the
// fixture is running.
struct FetchCase {
  std::string name;
  std::function<std::string(const RemoteFetch&)> url;
  std::string error;          // empty: fetched whole
  // Zero shows that the refusal came before anything reached the site; redirect hops count as
  // requests too.
  std::size_t requests;       // requests the site saw
  bool file_created;
};

TEST_F(RemoteFetch, RefusesWhatItMustAndFetchesTheRest) {
  auto fixed = [](std::string u) { return [u](const RemoteFetch&) { return u; }; };
  auto on_site = [](std::string p) { return [p](const RemoteFetch& f) { return f.at(p); }; };
  auto on_host = [](std::string host, std::string p) {
    return [host, p](const RemoteFetch& f) { return "https://" + host + ":" + f.port() + p; };
  };
  // The number 2130706433 is 127 * 2^24 + 1, and 0x7f.1 is another spelling of the same 127.0.0.1.
  // Five redirects make six requests, the last for /file; with six, the sixth request is /hop/1,
  // whose redirect is one too many. The dropped download is the one failing row that leaves a
  // file, since its body had started.
  const std::vector<FetchCase> table{
      {"whole-file", on_site("/file"), "", 1, true},
      {"not-a-url", fixed("not a url"), std::string(kUrlUnavailable), 0, false},
      {"plain-http", [](const RemoteFetch& f) { return "http://content.test:" + f.port() + "/file"; },
       std::string(kNotHttps), 0, false},
      {"ftp", fixed("ftp://content.test/file"), std::string(kNotHttps), 0, false},
      {"localhost", on_host("localhost", "/file"), std::string(kAddressRefused), 0, false},
      {"localhost-dot", on_host("LocalHost.", "/file"), std::string(kAddressRefused), 0, false},
      {"ipv4", on_host("127.0.0.1", "/file"), std::string(kAddressRefused), 0, false},
      {"ipv4-decimal", on_host("2130706433", "/file"), std::string(kAddressRefused), 0, false},
      {"ipv4-hex-short", on_host("0x7f.1", "/file"), std::string(kAddressRefused), 0, false},
      {"percent-encoded-host", on_host("content%2etest", "/file"), std::string(kUrlUnavailable), 0, false},
      {"host-after-a-third-slash", on_host("/content.test", "/file"), std::string(kUrlUnavailable), 0, false},
      {"ipv6", on_host("[::1]", "/file"), std::string(kAddressRefused), 0, false},
      {"ipv6-mapped", on_host("[::ffff:127.0.0.1]", "/file"), std::string(kAddressRefused), 0, false},
      {"public-ip", fixed("https://93.184.216.34/file"), std::string(kAddressRefused), 0, false},
      {"dot-local", fixed("https://printer.local/file"), std::string(kAddressRefused), 0, false},
      {"name-resolving-to-loopback", on_host("media.localhost", "/file"), std::string(kAddressRefused), 0, false},
      {"short-link", fixed("https://youtu.be/abc"), std::string(kVideoService), 0, false},
      {"main-domain", fixed("https://YouTube.com/watch?v=1"), std::string(kVideoService), 0, false},
      {"subdomain", fixed("https://m.youtube.com/watch?v=1"), std::string(kVideoService), 0, false},
      {"status-404", on_site("/missing"), std::string(kRemoteUnreadable), 1, false},
      {"status-500", on_site("/broken"), std::string(kRemoteUnreadable), 1, false},
      {"web-page", on_site("/page"), std::string(kWebPage), 1, false},
      {"five-redirects", on_site("/hop/5"), "", 6, true},
      {"six-redirects", on_site("/hop/6"), std::string(kRemoteUnavailable), 6, false},
      {"redirect-to-http", on_site("/to-http"), std::string(kNotHttps), 1, false},
      {"redirect-to-ip", on_site("/to-ip"), std::string(kAddressRefused), 1, false},
      {"redirect-to-loopback-name", on_site("/to-loopback-name"), std::string(kAddressRefused), 1, false},
      {"announced-over-limit", on_site("/huge"), std::string(kTooLarge), 1, false},
      {"dropped-mid-body", on_site("/dropped"), std::string(kInterrupted), 1, true},
  };
  for (const FetchCase& c : table) {
    SCOPED_TRACE(c.name);
    // The site is shared by all rows, so its log is emptied to make the count belong to this row;
    // the target named after the row does the same for the file check.
    site_->clear_requests();
    const std::string target = dir_ / (c.name + ".media");
    Status s = client_->fetch(c.url(*this), target);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(slurp(target), body_);
    } else {
      // A failed ASSERT ends the whole test and skips the remaining rows, while a failed EXPECT
      // lets them run.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
    EXPECT_EQ(site_->requests().size(), c.requests);
    EXPECT_EQ(fsys::exists(target), c.file_created);
  }
}

// The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
TEST_F(RemoteFetch, ABodyWithoutALengthStopsAtTheRunningLimit) {
  const std::string target = dir_ / "unsized.media";
  ASSERT_TRUE(client_->fetch(at("/unsized"), target, 5000));
  EXPECT_EQ(slurp(target), pattern(5000));
  Status s = client_->fetch(at("/unsized"), target, 4999);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kTooLarge);
  // The second fetch reuses the path that held 5000 bytes, so this also shows that the old content
  // was truncated and that no byte past the limit was written.
  EXPECT_LE(fsys::file_size(target), 4999u);
}

// Covers the write branch of fetch, the one that passes on the client's message instead of a fixed
// sentence. Only the system's wording is searched for, so text around it may differ.
TEST_F(RemoteFetch, ATargetThatCannotBeCreatedGivesTheFileSystemsText) {
  Status s = client_->fetch(at("/file"), dir_ / "no-such-folder/x.media");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("No such file or directory"), std::string::npos) << s.error();
}

// Pinned test names are admitted at connect time; nothing else that resolves to a refused
// address is.
TEST(RemoteAddresses, RefusedClassesIncludeTheirIpv4MappedForms) {
  struct Case {
    std::string address;
    bool refused;
  };
  const std::vector<Case> table{
      {"127.0.0.1", true},    {"10.1.2.3", true},        {"172.16.0.1", true},      {"172.32.0.1", false},
      {"192.168.1.1", true},  {"169.254.169.254", true}, {"100.64.0.1", true},      {"100.128.0.1", false},
      {"0.0.0.0", true},      {"224.0.0.1", true},       {"255.255.255.255", true}, {"93.184.216.34", false},
      {"8.8.8.8", false},     {"::1", true},             {"::", true},              {"fe80::1", true},
      {"fd00::1", true},      {"ff02::1", true},         {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false}, {"2606:4700::1111", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.address);
    // Large enough for either family, and zeroed so that the fields not set below hold no stray
    // values.
    sockaddr_storage storage{};
    // A colon occurs in IPv6 text but not in dotted IPv4, so it is enough to choose the family.
    if (c.address.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      // inet_pton returns 1 only for well-formed text, so a mistyped row fails here instead of
      // testing a zero address.
      ASSERT_EQ(::inet_pton(AF_INET, c.address.c_str(), &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address.c_str(), &in6->sin6_addr), 1);
    }
    EXPECT_EQ(refused_address(reinterpret_cast<const sockaddr&>(storage)), c.refused);
  }
  for (std::string_view ip : {"1.2.3.4", "2130706433", "0x7f.1", "017700000001", "::1", "fe80::1%eth0"})
    EXPECT_TRUE(is_ip_host(ip)) << ip;
  // Leading numeric labels do not make an address: 1.2.3.4.example ends in a name and stays a host
  // name.
  for (std::string_view name : {"content.test", "example.com", "1.2.3.4.example"}) EXPECT_FALSE(is_ip_host(name)) << name;
}

}  // namespace
}  // namespace corvanta::desktop_transfer

/*
 * Checks the panel's rules as plain function calls, with no window involved. Most tests walk a
 * table of inputs and name the failing row in the message. They cover codes and addresses first,
 * then the navigation filter with the default and changed services, then placement, callers and
 * the hold script. The test of the configured service changes the process environment and clears
 * its variable again before it asserts anything.
 */
#include "windows/karaoke_panel.hpp"

#include "platform/settings.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <limits>

namespace corvanta::karaoke {
namespace {

// Several refused rows are exactly six bytes long, so the length check lets them by and the digit
// check has to catch them: a leading space, a trailing newline, and a two-byte non-ASCII digit
// followed by four ASCII ones. The row with an embedded NUL gives its length explicitly, since a
// plain literal would stop at the NUL.
TEST(KaraokePanel, CodesAreExactlySixAsciiDigits) {
  const struct {
    std::string code;
    bool valid;
  } cases[] = {
      {"000000", true}, {"123456", true},  {"12345", false},       {"1234567", false}, {"12a456", false},
      {" 12345", false}, {"123456 ", false}, {"", false},          {"12345\n", false}, {"\xd9\xa1" "2345", false},
      {std::string("123\0" "56", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_code(c.code), c.valid) << c.code;
}

TEST(KaraokePanel, RemotePageIsTheOriginSlashAndTheCode) {
  EXPECT_EQ(remote_address("000000"), Result<std::string>("https://www.karafun.com/000000"));
  Service local;
  // remote_address accepts any port on an https origin; the default-port rule belongs to
  // permitted.
  local.remote_origin = "https://remote.example.test:8443";
  EXPECT_EQ(remote_address("123456", local), Result<std::string>("https://remote.example.test:8443/123456"));

  const auto invalid = Result<std::string>(fail("Invalid public remote code."));
  for (const std::string origin : {"", "https://", "http://www.example.test", "https://www.example.test/",
                                   "https://www.example.test/r", "https://a@www.example.test", "www.example.test",
                                   "https://www.example.test?x"}) {
    Service s;
    s.remote_origin = origin;
    EXPECT_EQ(remote_address("123456", s), invalid) << origin;
  }
  // This is six characters long, so it is the slash inside the code that fails the digit check.
  EXPECT_EQ(remote_address("12/456"), invalid);
}

TEST(KaraokePanel, NavigationStaysOnTheServiceOverPlainHttps) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://karafun.com/123456", true},
      {"https://www.karafun.com/123456?lang=en#top", true},
      {"https://a.b.karafun.net/", true},
      {"HTTPS://WWW.KaraFun.COM/x", true},
      {"https://www.karafun.com:443/x", true},
      {"https://www.karafun.com", true},
      {"https://www.karafun.com?x", true},
      {"http://www.karafun.com/123456", false},
      {"wss://www.karafun.com/", false},
      {"https://www.karafun.com:8443/x", false},
      {"https://www.karafun.com:80/x", false},
      {"https://user@www.karafun.com/", false},
      {"https://user:pw@www.karafun.com/", false},
      {"https://:pw@www.karafun.com/", false},
      {"https://evilkarafun.com/", false},
      {"https://karafun.com.evil.test/", false},
      {"https://www.karafun.org/", false},
      {"https://karafun.com@evil.test/", false},
      {"https://evil.test\\@www.karafun.com/", false},
      {"https://www.karafun.com\\@evil.test/", false},
      {"https://evil.test#@www.karafun.com/", false},
      {"https://evil.test?@www.karafun.com/", false},
      {"https://www.karafun.com%2eevil.test/", false},
      {"https://www.kara fun.com/", false},
      {"https:www.karafun.com/", false},
      {"https://[::1]/", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"/123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permitted(c.url), c.allowed) << c.url;
}

TEST(KaraokePanel, TheFilterFollowsTheServiceSetting) {
  Service s;
  // The mixed case shows that the setting is lowered before comparing, and the empty second entry
  // must add no host at all.
  s.domains = {"Example.TEST", ""};
  EXPECT_TRUE(permitted("https://example.test/", s));
  EXPECT_TRUE(permitted("https://remote.example.test/1", s));
  EXPECT_FALSE(permitted("https://www.karafun.com/", s));
  // Both hosts end in a dot, the shape an empty domain would match if within did not return early
  // for it.
  EXPECT_FALSE(permitted("https://test./", s));
  EXPECT_FALSE(permitted("https://x./", s));
}

// A loopback address is the service's only where a stand-in is configured, and then only its very
// origin; the service's own domains and every other loopback origin stay refused.
TEST(KaraokePanel, ALoopbackStandInIsTheServiceOnlyWhereConfigured) {
  Service stand_in;
  stand_in.remote_origin = "http://127.0.0.1:8123";
  stand_in.domains = {};
  stand_in.loopback_stand_in = true;
  const struct {
    std::string url;
    bool by_default, by_stand_in;
  } cases[] = {
      {"http://127.0.0.1:8123/123456", false, true},
      {"http://127.0.0.1:08123/x?y#z", false, true},
      {"HTTP://127.0.0.1:8123", false, true},
      {"http://127.0.0.1:8124/123456", false, false},
      {"https://127.0.0.1:8123/123456", false, false},
      {"http://localhost:8123/123456", false, false},
      {"http://u@127.0.0.1:8123/", false, false},
      {"http://127.0.0.1/", false, false},
      {"https://www.karafun.com/123456", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permitted(c.url), c.by_default) << c.url;
    EXPECT_EQ(permitted(c.url, stand_in), c.by_stand_in) << c.url;
  }
  EXPECT_EQ(remote_address("123456", stand_in), Result<std::string>("http://127.0.0.1:8123/123456"));
  // Not a stand-in: a loopback origin is no https service address.
  Service plain = stand_in;
  // Just the flag changes; the origin stays the same, so this shows that the flag is what admits a
  // loopback address over http.
  plain.loopback_stand_in = false;
  EXPECT_EQ(remote_address("123456", plain), Result<std::string>(fail("Invalid public remote code.")));
  EXPECT_FALSE(permitted("http://127.0.0.1:8123/123456", plain));
  // A stand-in must be on this computer, on a port of its own.
  for (const std::string origin : {"http://remote.example.test:8123", "http://127.0.0.1", "ftp://127.0.0.1:21",
                                   "http://a@127.0.0.1:8123"}) {
    // The flag stays on while each origin breaks one loopback rule: a remote host, no written
    // port, a scheme other than http or https, or a user name. permitted must refuse the origin's
    // own page too, not just remote_address.
    Service s = stand_in;
    s.remote_origin = origin;
    EXPECT_EQ(remote_address("123456", s), Result<std::string>(fail("Invalid public remote code."))) << origin;
    EXPECT_FALSE(permitted(origin + "/123456", s)) << origin;
  }
}

// Unset, the configured service is the real one; set in a test build, the stand-in and nothing else.
TEST(KaraokePanel, TheConfiguredServiceComesFromTheSetting) {
  ::unsetenv("CORVANTA_TEST_KARAOKE_ORIGIN");
  const Service real = configured_service();
  EXPECT_EQ(real.remote_origin, Service{}.remote_origin);
  EXPECT_EQ(real.domains, Service{}.domains);
  EXPECT_FALSE(real.loopback_stand_in);
  ::setenv("CORVANTA_TEST_KARAOKE_ORIGIN", "http://127.0.0.1:8123", 1);
  // The service is read into a local copy while the variable is set, so the variable can be
  // cleared at once and the checks, including the early return, leave nothing behind for later
  // tests.
  const Service configured = configured_service();
  ::unsetenv("CORVANTA_TEST_KARAOKE_ORIGIN");
  if (!settings::test_build) {
    EXPECT_FALSE(configured.loopback_stand_in);
    return;
  }
  EXPECT_EQ(remote_address("123456", configured), Result<std::string>("http://127.0.0.1:8123/123456"));
  EXPECT_TRUE(permitted("http://127.0.0.1:8123/123456", configured));
  EXPECT_FALSE(permitted("https://www.karafun.com/123456", configured));
}

// In the "negative display" row 10 * 1.25 is 12.5, which rounds to 13, so -1920 becomes -1907 and
// -1080 becomes -1067. In "below a half" 0.33 * 1.5 is 0.495 and rounds to 0. "offset saturates"
// passes the limit before the addition, as 1e12 alone is too large, while "sum saturates" has a
// small offset of 10 and passes it only in the addition.
TEST(KaraokePanel, PanelRectScalesRoundsAndSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr uint32_t kSizeMax = std::numeric_limits<uint32_t>::max();
  const struct {
    const char* name;
    int32_t inner_x, inner_y;
    double scale;
    PanelBounds bounds;
    PanelRect want;
  } cases[] = {
      {"scaled", 100, 50, 2, {10.25, 20, 300, 200}, {121, 90, 600, 400}},
      {"smallest", 0, 0, 1, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"halves away from zero", 0, 0, 1, {0.5, 2.5, 1.5, 2.5}, {1, 3, 2, 3}},
      {"below a half", 0, 0, 1.5, {0.33, 1, 1, 1}, {0, 2, 2, 2}},
      {"tiny scale keeps a pixel", 7, 8, 0.25, {1, 1, 1, 1}, {7, 8, 1, 1}},
      {"negative display", -1920, -1080, 1.25, {10, 10, 640, 360}, {-1907, -1067, 800, 450}},
      {"offset saturates", kMax - 5, kMin, 1, {1e12, 3, 1, 1}, {kMax, kMin + 3, 1, 1}},
      {"sum saturates", kMax - 5, 0, 1, {10, 0, 1, 1}, {kMax, 0, 1, 1}},
      {"size saturates", 0, 0, 2, {0, 0, 3e9, 1e300}, {0, 0, kSizeMax, kSizeMax}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_rect(c.inner_x, c.inner_y, c.scale, c.bounds), Result<PanelRect>(c.want)) << c.name;
  }
}

// The limits apply to the bounds as given, before rounding: -0.1 would round to 0 and 0.999 to 1,
// yet both are refused.
TEST(KaraokePanel, BoundsOutsideTheProducerAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const PanelBounds refused[] = {
      {-1, 0, 10, 10},   {0, -0.1, 10, 10}, {0, 0, 0.5, 10}, {0, 0, 10, 0.999}, {0, 0, 0, 0},
      {nan, 0, 10, 10}, {0, 0, 10, nan},   {inf, 0, 10, 10}, {0, 0, inf, 10},  {0, -inf, 10, 10},
  };
  for (const PanelBounds& b : refused) {
    EXPECT_EQ(panel_rect(0, 0, 1, b), Result<PanelRect>(fail(std::string(kOutsideProducer))))
        << b.x << " " << b.y << " " << b.width << " " << b.height;
  }
}

// Matching is exact for actions and callers alike: "Audio" is not the audio action and so gets the
// stricter refusal, and "main " with a trailing space is not "main". The "anything" row shows that
// caller_allowed does not check whether an action exists.
TEST(KaraokePanel, OnlyProducerDrivesThePanelButAudioPagesMayAskForTheHold) {
  const std::string room = "Room audio belongs to Producer.";
  const std::string producer = "Open Karaoke on the Producer computer.";
  const struct {
    std::string action;
    std::string caller;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"audio", "main", ""},
      {"audio", "viewer-main", ""},
      {"audio", "viewer-", ""},
      {"audio", "corva-controls-0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"audio", "viewer", room},
      {"audio", "Main", room},
      {"audio", "karafun-remote", room},
      {"audio", "workshop-output-0f8fad5b", room},
      {"audio", "corva-hopper-tool", room},
      {"Audio", "viewer-main", producer},
      {"status", "viewer-main", producer},
      {"open", "corva-controls-x", producer},
      {"close", "main ", producer},
      {"open", "main", ""},
      {"anything", "main", ""},
  };
  for (const auto& c : cases) {
    const Status got = caller_allowed(c.action, c.caller);
    // An empty refusal stands for a default Status, which means success.
    EXPECT_EQ(got, c.refusal.empty() ? Status() : Status(fail(c.refusal))) << c.action << " " << c.caller;
  }
}

// The whole text is compared, which also fixes the order: the global first, then the event.
TEST(KaraokePanel, HoldScriptSetsTheGlobalAndDispatchesThePlainEvent) {
  EXPECT_EQ(hold_script(true),
            "window.__KVX_KARAOKE_AUDIO__=true;window.dispatchEvent(new Event('kvx-native-output-audio-changed'));");
  EXPECT_EQ(hold_script(false),
            "window.__KVX_KARAOKE_AUDIO__=false;window.dispatchEvent(new Event('kvx-native-output-audio-changed'));");
}

}  // namespace
}  // namespace corvanta::karaoke

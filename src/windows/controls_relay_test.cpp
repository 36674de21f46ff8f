/*
 * Holds the controls window functions to tables of inputs and exact answers, error sentences
 * included. The plain steps come first: channel ids to labels, kinds to pages and routes, sizes,
 * and the ccChannel parameter. The rest goes through check_message, where the caller's label and
 * address decide which side a message may claim. message() builds well-formed messages and
 * message_of_size() builds ones of an exact byte count; no state passes from one test to the next.
 */
#include "windows/controls_relay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"

namespace corvanta::controls_window {
namespace {

constexpr std::string_view kChannel = "0b7f3c1e-9a2d-4e5f-8c6b-1d2e3f4a5b6c";
const std::string kLabel = "corva-controls-" + std::string(kChannel);
// Valid in itself, so the cases that use it fail for belonging to another channel and not for
// their form.
constexpr std::string_view kOtherChannel = "ffffffff-ffff-ffff-ffff-ffffffffffff";

TEST(ControlsWindow, ChannelIdsOfTheRightLengthAndAlphabetBecomeLabels) {
  // The accepted ids show that only length and alphabet count: 36 hyphens pass, and so do hyphens
  // in odd places. The refused ones are one byte short, one byte long, or have a single wrong
  // character. The last is built with an explicit length, so that its zero byte is kept as the
  // 36th character.
  struct Case {
    std::string channel;
    bool ok;
  } cases[] = {
      {std::string(kChannel), true},
      {std::string(36, '-'), true},
      {std::string(36, 'a'), true},
      {"ABCDEF0123456789abcdef0123456789----", true},
      {"-0b7f3c1e9a2d4e5f8c6b1d2e3f4a5b6c---", true},
      {std::string(kChannel).substr(1), false},
      {std::string(kChannel) + "0", false},
      {"0b7f3c1e-9a2d-4e5f-8c6b-1d2e3f4a5b6g", false},
      {"0b7f3c1e-9a2d-4e5f-8c6b-1d2e3f4a5b6 ", false},
      {"0b7f3c1e_9a2d-4e5f-8c6b-1d2e3f4a5b6c", false},
      {"", false},
      {std::string("0b7f3c1e-9a2d-4e5f-8c6b-1d2e3f4a5b6\0", 36), false},
  };
  for (const auto& c : cases) {
    const auto label = channel_label(c.channel);
    if (c.ok) {
      ASSERT_TRUE(label) << c.channel;
      EXPECT_EQ(*label, "corva-controls-" + c.channel);
      // 15 bytes of prefix and 36 of channel id.
      EXPECT_EQ(label->size(), 51u);
      EXPECT_TRUE(is_controls_label(*label));
    } else {
      // Compares whole results, so the error sentence has to match as well as the failure.
      EXPECT_EQ(label, Result<std::string>(fail("Invalid controls channel"))) << c.channel;
    }
  }
}

TEST(ControlsWindow, KindChoosesPageTitleAndFrame) {
  // "Mixer" and " sampler" get the custom game controls because kinds are neither case-folded nor
  // trimmed; no kind is an error.
  struct Case {
    std::optional<std::string> kind;
    std::string_view page, title;
    bool decorations;
  } cases[] = {
      {"mixer", "mixer", "Corvanta Mixer", false},
      {"sampler", "sampler", "Corvanta Sampler", true},
      {"throng", "throng-desk", "Corvanta Throngwire", true},
      {std::nullopt, "custom-controls", "Corvanta Custom Game Controls", false},
      {"Mixer", "custom-controls", "Corvanta Custom Game Controls", false},
      {" sampler", "custom-controls", "Corvanta Custom Game Controls", false},
  };
  for (const auto& c : cases) {
    const Kind k = kind_for(c.kind);
    EXPECT_EQ(k.page, c.page) << c.kind.value_or("<none>");
    EXPECT_EQ(k.title, c.title) << c.kind.value_or("<none>");
    EXPECT_EQ(k.decorations, c.decorations) << c.kind.value_or("<none>");
  }
  EXPECT_EQ(route(kind_for("throng"), kChannel), "/producer/throng-desk?channel=" + std::string(kChannel));
  // The route stands inside double quotes in the script, with its slashes unescaped.
  EXPECT_EQ(init_script(route(kind_for(std::nullopt), kChannel)),
            "if(window.top===window.self)history.replaceState(null,'',\"/producer/custom-controls?channel=" +
                std::string(kChannel) + "\");");
}

TEST(ControlsWindow, RequestedSizesAreHeldToTheirRanges) {
  // Width and height are held separately: 100 is raised to 320 while 5000 is lowered to 2160, and
  // the proportions are not kept.
  EXPECT_EQ(clamp_size(100, 5000), (Size{320, 2160}));
  EXPECT_EQ(clamp_size(320, 120), (Size{320, 120}));
  EXPECT_EQ(clamp_size(5000, 50), (Size{3840, 120}));
  // Fractions inside the range pass through without rounding.
  EXPECT_EQ(clamp_size(640.5, 480.25), (Size{640.5, 480.25}));
}

TEST(ControlsWindow, CcChannelIsTheFirstExactlyNamedParameterFormDecoded) {
  // In the second address the first of two ccChannel values wins, and "a%2Bb+c" becomes "a+b c":
  // the escaped plus stays a plus, the bare one turns into a space. A name without a value gives
  // an empty string, which differs from nullopt for a name that is absent or stands only in the
  // fragment.
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"app://localhost/producer/panel/responses?ccChannel=abc", "abc"},
      {"app://localhost/p?x=1&ccChannel=a%2Bb+c&ccChannel=second", "a+b c"},
      {"app://localhost/p?cc%43hannel=decoded-name", "decoded-name"},
      {"app://localhost/p?ccchannel=abc", std::nullopt},
      {"app://localhost/p?ccChannel", ""},
      {"app://localhost/p#ccChannel=abc", std::nullopt},
      {"app://localhost/p?ccChannel=abc#frag", "abc"},
      {"app://localhost/p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cc_channel(c.url), c.want) << c.url;
}

// A well-formed message for the given channel and side. The payload is there to show that extra
// members do not matter to the check.
Json message(std::string_view channel, std::string_view side) {
  return Json{{"channel", channel}, {"side", side}, {"payload", {{"fader", 3}}}};
}

TEST(ControlsWindow, EachWindowSpeaksOnlyAsItsOwnSide) {
  const std::string panel = "app://localhost/producer/panel/responses?ccChannel=" + std::string(kChannel);
  const std::string other_label = "corva-controls-" + std::string(kOtherChannel);
  const std::string mismatch = "Controls message mismatch";
  // Label and address are varied apart. A panel counts as the child only for the channel in its
  // own ccChannel, so one opened for another channel, still labelled "main", is an ordinary parent
  // here. A controls window of another channel is refused whichever side it claims.
  struct Case {
    const char* what;
    Json msg;
    std::string label, url;
    std::optional<std::string> error;  // nothing: relayed under the channel's label
  } cases[] = {
      {"producer as parent", message(kChannel, "parent"), "main", "app://localhost/producer", {}},
      {"producer as child", message(kChannel, "child"), "main", "app://localhost/producer", mismatch},
      {"controls window as child", message(kChannel, "child"), kLabel, "app://localhost/producer/mixer", {}},
      {"controls window as parent", message(kChannel, "parent"), kLabel, "app://localhost/producer/mixer", mismatch},
      {"responses panel of the channel as child", message(kChannel, "child"), "main", panel, {}},
      {"responses panel of the channel as parent", message(kChannel, "parent"), "main", panel, mismatch},
      {"responses panel of another channel as parent", message(kChannel, "parent"), "main",
       "app://localhost/producer/panel/responses?ccChannel=" + std::string(kOtherChannel), {}},
      {"responses panel without ccChannel as child", message(kChannel, "child"), "main",
       "app://localhost/producer/panel/responses", mismatch},
      {"responses panel path must be exact", message(kChannel, "child"), "main",
       "app://localhost/producer/panel/responses/?ccChannel=" + std::string(kChannel), mismatch},
      {"another channel's controls window as child", message(kChannel, "child"), other_label,
       "app://localhost/producer/mixer", mismatch},
      {"another channel's controls window as parent", message(kChannel, "parent"), other_label,
       "app://localhost/producer/mixer", mismatch},
      {"viewer as parent", message(kChannel, "parent"), "viewer-1", "app://localhost/viewer", {}},
  };
  for (const auto& c : cases) {
    const auto got = check_message(kChannel, c.msg, c.label, c.url);
    if (c.error) {
      EXPECT_EQ(got, Result<std::string>(fail(*c.error))) << c.what;
    } else {
      // The answer is the label of the message's channel, also when the caller is "main" or
      // "viewer-1".
      EXPECT_EQ(got, Result<std::string>(kLabel)) << c.what;
    }
  }
}

TEST(ControlsWindow, MalformedMessagesAreMismatches) {
  // Each would pass as the parent side but for one fault: not an object, or a channel or side that
  // is missing, of the wrong type or not equal. The upper-case id is valid as a channel, yet does
  // not match, because ids are compared byte for byte.
  const Json cases[] = {
      Json::array({std::string(kChannel), "parent"}),
      Json("parent"),
      Json(nullptr),
      Json{{"side", "parent"}},
      Json{{"channel", std::string(kOtherChannel)}, {"side", "parent"}},
      Json{{"channel", "0B7F3C1E-9A2D-4E5F-8C6B-1D2E3F4A5B6C"}, {"side", "parent"}},
      Json{{"channel", 7}, {"side", "parent"}},
      Json{{"channel", std::string(kChannel)}},
      Json{{"channel", std::string(kChannel)}, {"side", true}},
      Json{{"channel", std::string(kChannel)}, {"side", "Parent"}},
  };
  for (const auto& m : cases)
    EXPECT_EQ(check_message(kChannel, m, "main", "app://localhost/producer"),
              Result<std::string>(fail("Controls message mismatch")))
        << json::compact(m);
  // The message agrees with its channel and names the right side, so the error shows that the
  // channel id is checked first.
  EXPECT_EQ(check_message("short", message("short", "parent"), "main", "app://localhost/producer"),
            Result<std::string>(fail("Invalid controls channel")));
}

// A message padded so that its compact form is exactly `size` bytes; the padding is non-ASCII,
// which is counted as the UTF-8 bytes it is sent as, not as escapes.
Json message_of_size(std::size_t size) {
  Json m{{"channel", std::string(kChannel)}, {"side", "parent"}, {"pad", ""}};
  // Measured with an empty pad, so its key and quotes are already counted and each pad byte adds
  // exactly one. `size` must not be smaller than this, since the subtraction below is unsigned.
  const std::size_t bare = json::compact(m).size();
  std::string pad;
  // One character of two bytes in UTF-8.
  const std::string e_acute = "\xC3\xA9";
  while (bare + pad.size() + e_acute.size() <= size) pad += e_acute;
  // Fills the one byte that may be left: with 7 bytes to fill, three pairs take 6 and one "x" the
  // last.
  pad.append(size - bare - pad.size(), 'x');
  m["pad"] = pad;
  return m;
}

TEST(ControlsWindow, MessagesUpToTheLimitAreRelayed) {
  const Json at_limit = message_of_size(kMessageLimit);
  // Confirms the helper's byte count first, so that a failure below points at the limit and not at
  // the padding.
  ASSERT_EQ(json::compact(at_limit).size(), kMessageLimit);
  EXPECT_EQ(check_message(kChannel, at_limit, "main", "app://localhost/producer"), Result<std::string>(kLabel));
  // One byte over, 524,289, while channel, side and caller are all in order, so the size alone can
  // refuse it.
  const Json over = message_of_size(kMessageLimit + 1);
  ASSERT_EQ(json::compact(over).size(), kMessageLimit + 1);
  EXPECT_EQ(check_message(kChannel, over, "main", "app://localhost/producer"),
            Result<std::string>(fail("Controls message is too large")));
  // Side rules come before the size: an oversized message from the wrong side is a mismatch.
  Json wrong_side = over;
  wrong_side["side"] = "child";
  EXPECT_EQ(check_message(kChannel, wrong_side, "main", "app://localhost/producer"),
            Result<std::string>(fail("Controls message mismatch")));
}

}  // namespace
}  // namespace corvanta::controls_window

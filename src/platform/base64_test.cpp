/*
 * Checks encode and decode against fixed pairs in both directions, sends all 256 byte values
 * through a round trip, and then feeds decode malformed texts that must all give the same error.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::base64 {
namespace {

TEST(Base64, EncodesAndDecodesBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes) << text;
  }
  std::string all;
  for (int k = 0; k < 256; ++k) all.push_back(static_cast<char>(k));
  EXPECT_EQ(*decode(encode(all)), all);
}

TEST(Base64, RefusesMalformedText) {
  // "Zh==" has valid characters and padding but stray bits: its digits 25 and 33 make 0x661000,
  // whose low 16 bits are not zero, while "Zg==" makes 0x660000.
  const std::string_view cases[] = {
      "Zg",        "Zg=",        "Zg===",     "Z===",      "====",     "Zm9vY",
      "Zh==",      "Zm9=",       " Zm9v",     "Zm9v\n",    "Zm 9v",    "Zm=v",
      "Zg==Zm9v",  "Zm9-",       "Zm9_",      "Zm9v====",  "Zm9\xC3\xA9",
  };
  for (auto text : cases) {
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Invalid base64 data.");
  }
}

}  // namespace
}  // namespace corvanta::base64

/*
 * Checks that the accepted spellings of one UUID all come back as the same canonical text, that
 * near misses are refused, and that generated values carry their version and variant bits and
 * survive a round trip.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

namespace corvanta::uuid {
namespace {

constexpr std::string_view kCanonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(UuidParse, AcceptedForms) {
  const std::string_view cases[] = {
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "0A1b2C3d4E5f4A6b8C7d9E0f1A2b3C4d",
      "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
      "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "Urn:Uuid:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
  };
  for (auto text : cases) {
    auto u = parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->str(), kCanonical) << text;
  }
  EXPECT_EQ(parse(kCanonical)->bytes[0], 0x0a);
  EXPECT_EQ(parse(kCanonical)->bytes[15], 0x4d);
  EXPECT_EQ(parse(kCanonical)->version(), 4);
}

TEST(UuidParse, RefusedForms) {
  // Several cases keep an accepted length so that they get past the size switch: the misplaced
  // hyphen has 36 characters and fails at index 8, the round brackets have 38, and the "urn:uid:"
  // text has 45 and fails on its prefix.
  const std::string_view cases[] = {
      "",
      " 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d ",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0",
      "0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3d-4e5f-4a6b-8c7d_9e0f1a2b3c4d",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4z",
      "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "(0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d)",
      "{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}",
      "urn:uuid:0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "urn:uuid:{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
      "urn:uid:00a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "+a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0x1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
  };
  for (auto text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST(UuidV4, RandomWithVersionAndVariant) {
  Uuid a = v4(), b = v4();
  EXPECT_NE(a, b);
  for (const Uuid& u : {a, b}) {
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(parse(u.str()), u);
  }
  std::string text = new_v4();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the high digit of byte 6, the version. Index 19 is the high digit of byte 8, whose
  // top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
}

}  // namespace
}  // namespace corvanta::uuid

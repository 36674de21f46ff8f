// The windows records pinned as literals: a saved placement (a file a later start reads) and a
// display as the web application receives it.
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "windows/displays.hpp"
#include "windows/window_geometry.hpp"

namespace corvanta {
namespace {

// Checks the record in both directions: each rectangle must serialize to exactly the listed text,
// and that text must read back as an equal rectangle. A round trip alone would not notice a
// changed member order, added whitespace or a renamed member, and files already on disk depend on
// those.
TEST(WindowsRecordBytes, Placement) {
  using window_geometry::Rect;
  // The limits row puts x at the smallest int32_t, y at the largest, w at the largest uint32_t and
  // h at zero. The smallest value is built as -2147483647 - 1 because 2147483648 does not fit a
  // 32-bit int.
  const struct {
    const char* name;
    Rect rect;
    std::string_view bytes;
  } cases[] = {
      {"left of the main display", Rect{-1920, 0, 1280, 720}, R"({"x":-1920,"y":0,"w":1280,"h":720})"},
      {"limits", Rect{-2147483647 - 1, 2147483647, 4294967295u, 0},
       R"({"x":-2147483648,"y":2147483647,"w":4294967295,"h":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(c.rect.to_json()), c.bytes) << c.name;
    auto back = Rect::read(*json::parse(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.rect) << c.name;
  }
  // Members in any order, others let be.
  auto loose = Rect::read(*json::parse(R"({"h":4,"maximized":true,"w":3,"y":2,"x":1})"));
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(*loose, (Rect{1, 2, 3, 4}));

  // Every text here is well-formed JSON, so the refusal has to come from Rect::read, and its
  // message is compared whole. The range depends on the member: 2147483648 is one past what x can
  // hold, while -3 would suit x but not the unsigned w. The repeated x is refused although both
  // values are 1, so json::parse must keep both members for the reader to see.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"x":1,"y":2,"w":3})", "missing field `h`"},
      {R"({"y":2,"w":3,"h":4})", "missing field `x`"},
      {R"({"x":2147483648,"y":2,"w":3,"h":4})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":1,"y":2,"w":-3,"h":4})", "invalid value: integer `-3`, expected u32"},
      {R"({"x":1,"y":2.5,"w":3,"h":4})", "invalid type: floating point `2.5`, expected i32"},
      {R"({"x":1,"y":2,"w":3,"h":"4"})", R"(invalid type: string "4", expected u32)"},
      {R"({"x":1,"x":1,"y":2,"w":3,"h":4})", "duplicate field `x`"},
      {R"([1,2,3,4])", "invalid type: sequence, expected struct Rect"},
  };
  for (const auto& [text, message] : refused) {
    auto r = Rect::read(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(WindowsRecordBytes, Displays) {
  displays::NativeDisplayInfo main;
  main.id = "HDMI-1@0,0:1920x1080";
  // The two bytes C3 A9 must come out as a plain é, while the quotes, the backslash and the
  // newline must be escaped.
  main.label = "Caf\xC3\xA9 \"Main\" \\ \n";
  main.index = 0;
  main.width = 1920;
  main.height = 1080;
  main.avail_top = 32;
  main.avail_width = 1920;
  main.avail_height = 1048;
  // A whole scale factor keeps its decimal point: the expected text has 2.0, not 2.
  main.scale_factor = 2.0;
  main.is_primary = true;
  main.is_internal = true;
  // The primary and internal flags stay unset here and are expected as false, so the struct's
  // defaults are part of what is pinned.
  displays::NativeDisplayInfo side;
  side.id = "DP-2";
  side.label = "\xE2\x98\x95";
  side.index = 1;
  side.left = -1280;
  side.top = -2147483647 - 1;
  side.width = 4294967295u;
  side.height = 1024;
  side.avail_left = -1280;
  side.avail_top = 0;
  side.avail_width = 1280;
  side.avail_height = 1000;
  side.scale_factor = 1.25;
  const std::vector<displays::NativeDisplayInfo> list{main, side};
  EXPECT_EQ(
      json::compact(displays::to_json(list)),
      R"([{"id":"HDMI-1@0,0:1920x1080","label":"Café \"Main\" \\ \n","index":0,"left":0,"top":0,"width":1920,)"
      R"("height":1080,"availLeft":0,"availTop":32,"availWidth":1920,"availHeight":1048,"scaleFactor":2.0,)"
      R"("isPrimary":true,"isInternal":true},)"
      R"({"id":"DP-2","label":"☕","index":1,"left":-1280,"top":-2147483648,"width":4294967295,"height":1024,)"
      R"("availLeft":-1280,"availTop":0,"availWidth":1280,"availHeight":1000,"scaleFactor":1.25,)"
      R"("isPrimary":false,"isInternal":false}])");
  EXPECT_EQ(json::compact(displays::to_json(std::vector<displays::NativeDisplayInfo>{})), "[]");
}

}  // namespace
}  // namespace corvanta

/*
 * Checks the texts, flags and edge pixels of the display listing and of the placement rules, using
 * displays and window states built by hand so that no real screen is involved. The listing tests
 * pass records through describe and compare ids, primary flags and the final JSON text. The
 * placement tests follow a window's geometry from the decision to save it to the size applied on
 * return. Tables hold the boundary cases, and the message on a failed check names its row. The
 * tests share no changing state, so they can run in any order.
 */
#include "windows/displays.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/json.hpp"

namespace corvanta::displays {
namespace {

using shell::Display;
using window_geometry::Rect;

// The displays passed in here set no work area, so record_of gives each its full size. A test that
// needs room taken by system bars changes `work` afterwards.
std::vector<DisplayRecord> records(const std::vector<Display>& ds) {
  std::vector<DisplayRecord> out;
  for (const auto& d : ds) out.push_back(record_of(d));
  return out;
}

// monitor_signature writes what it is given: an empty name leaves just "@0,0:1x1", because the
// substitute label is describe's task. The last row takes the number types to their limits, where
// a width of 4294967295 must not come out as -1.
TEST(Displays, SignatureWritesNegativeCoordinatesWithTheirSign) {
  struct Case {
    std::string name;
    int32_t x, y;
    uint32_t w, h;
    std::string want;
  } cases[] = {
      {"Display 2", -640, 0, 640, 480, "Display 2@-640,0:640x480"},
      {"DELL U2720Q", 1920, -1080, 3840, 2160, "DELL U2720Q@1920,-1080:3840x2160"},
      {"", 0, 0, 1, 1, "@0,0:1x1"},
      {"X", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
       std::numeric_limits<uint32_t>::max(), 0, "X@-2147483648,2147483647:4294967295x0"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_signature(c.name, c.x, c.y, c.w, c.h), c.want) << c.want;
}

// A nameless display is labelled by its place in the list, and is still matched against the
// main display (which the platform names "Display" for comparison) when it is the main one.
TEST(Displays, NamelessDisplaysAreLabelledByPositionAndStillMatchTheMainOne) {
  const std::vector<Display> shell_list{
      {"", 0, 0, 1920, 1080, 2.0, true},
      {"", -640, 0, 640, 480, 1.0, false},
  };
  auto list = records(shell_list);
  // A bar of 25 pixels at the top leaves 1080 - 25 = 1055. The second display keeps its full size,
  // so the JSON below covers both kinds of work area.
  list[0].work = WorkArea{0, 25, 1920, 1055};
  const auto info = describe(list, main_display(shell_list));
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].label, "Display 1");
  EXPECT_EQ(info[0].id, "Display 1@0,0:1920x1080");
  EXPECT_TRUE(info[0].is_primary);
  EXPECT_EQ(info[1].label, "Display 2");
  EXPECT_EQ(info[1].id, "Display 2@-640,0:640x480");
  EXPECT_FALSE(info[1].is_primary);
  // Comparing the whole text also fixes the key order and the way whole scale factors are written,
  // "2.0" rather than "2".
  EXPECT_EQ(json::compact(to_json(info)),
            R"([{"id":"Display 1@0,0:1920x1080","label":"Display 1","index":0,"left":0,"top":0,"width":1920,)"
            R"("height":1080,"availLeft":0,"availTop":25,"availWidth":1920,"availHeight":1055,"scaleFactor":2.0,)"
            R"("isPrimary":true,"isInternal":false},)"
            R"({"id":"Display 2@-640,0:640x480","label":"Display 2","index":1,"left":-640,"top":0,"width":640,)"
            R"("height":480,"availLeft":-640,"availTop":0,"availWidth":640,"availHeight":480,"scaleFactor":1.0,)"
            R"("isPrimary":false,"isInternal":false}])");
}

TEST(Displays, PrimaryFollowsNamePlaceAndSizeOfTheMainDisplay) {
  // `left` and `right` both carry a false primary flag, so a true is_primary in the results can
  // come only from matching `main` by name, place and size.
  const Display left{"Studio", -1920, 0, 1920, 1080, 1.0, false};
  const Display right{"Studio", 0, 0, 1920, 1080, 1.0, false};
  const Display main{"Studio", 0, 0, 1920, 1080, 1.0, true};
  struct Case {
    const char* what;
    std::vector<Display> list;
    std::optional<Display> main;
    std::vector<bool> primary;
    std::vector<std::string> ids;
  } cases[] = {
      {"twins side by side differ by place", {left, right}, main, {false, true},
       {"Studio@-1920,0:1920x1080", "Studio@0,0:1920x1080"}},
      {"a mirrored pair shares an id and both are primary", {right, right}, main, {true, true},
       {"Studio@0,0:1920x1080", "Studio@0,0:1920x1080"}},
      {"no main display known", {left, right}, std::nullopt, {false, false},
       {"Studio@-1920,0:1920x1080", "Studio@0,0:1920x1080"}},
      {"a main display the list does not hold", {left}, Display{"Other", -1920, 0, 1920, 1080, 1.0, true}, {false},
       {"Studio@-1920,0:1920x1080"}},
      {"a named display does not match a nameless main one", {right}, Display{"", 0, 0, 1920, 1080, 1.0, true},
       {false}, {"Studio@0,0:1920x1080"}},
      {"a display named \"Display\" matches a nameless main one", {Display{"Display", 0, 0, 800, 600}},
       Display{"", 0, 0, 800, 600, 1.0, true}, {true}, {"Display@0,0:800x600"}},
      {"no display at all", {}, main, {}, {}},
  };
  for (const auto& c : cases) {
    const auto info = describe(records(c.list), c.main);
    // This must stop the test on a mismatch, because the loop below indexes `primary` and `ids` by
    // the position in `info`.
    ASSERT_EQ(info.size(), c.primary.size()) << c.what;
    for (std::size_t i = 0; i < info.size(); ++i) {
      EXPECT_EQ(info[i].is_primary, c.primary[i]) << c.what << " #" << i;
      EXPECT_EQ(info[i].id, c.ids[i]) << c.what << " #" << i;
      EXPECT_EQ(info[i].index, i) << c.what;
    }
  }
  // No displays must give an empty array, not null, even when a main display is known.
  EXPECT_EQ(json::compact(to_json(describe({}, main))), "[]");
}

TEST(Displays, MainDisplayIsTheFirstTheShellFlags) {
  // Two displays are flagged, so the test can tell the first flagged one, B, from the last, C, and
  // from the first in the list, A.
  const std::vector<Display> list{{"A", 0, 0, 10, 10, 1.0, false}, {"B", 10, 0, 10, 10, 1.0, true},
                                  {"C", 20, 0, 10, 10, 1.0, true}};
  ASSERT_TRUE(main_display(list));
  EXPECT_EQ(main_display(list)->name, "B");
  // The span is cut to A alone, which is not flagged; being the only display does not make it the
  // main one.
  EXPECT_EQ(main_display(std::span(list).first(1)), std::nullopt);
}

// The rows probe both conditions. "viewer" lacks the hyphen and "Viewer-1" differs in case, while
// a slash, a space or ".." after "viewer-" also leaves a label without a file. A colon or an
// underscore is accepted.
TEST(Displays, PlacementFilesBelongToViewersAndTheHopperTool) {
  struct Case {
    std::string label;
    bool has;
  } cases[] = {
      {"viewer-1", true},          {"viewer-", true},         {"viewer", false},
      {"corva-hopper-tool", true}, {"corva-hopper-tool2", false}, {"viewer-a/b", false},
      {"Viewer-1", false},         {"main", false},           {"corva-controls-x", false},
      {"viewer-stage:left", true}, {"viewer-a_b", true},      {"viewer-..", false},
      {"viewer-a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_placement_file(c.label), c.has) << c.label;
}

TEST(Displays, OnlyANormalWindowOfAtLeastTheFloorSizeIsSaved) {
  // The state flags keep their defaults, which describe a window that may be saved. The size sits
  // exactly on both floors, so taking one pixel off either side must change the answer.
  shell::WindowState normal;
  normal.x = -1900;
  normal.y = 40;
  normal.width = 320;
  normal.height = 180;
  EXPECT_EQ(placement_to_save(normal), (Rect{-1900, 40, 320, 180}));

  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each row can hold its
    // own change.
    void (*change)(shell::WindowState&);
  } skipped[] = {
      {"full screen", [](shell::WindowState& s) { s.fullscreen = true; }},
      {"maximised", [](shell::WindowState& s) { s.maximized = true; }},
      {"minimised", [](shell::WindowState& s) { s.minimized = true; }},
      {"not resizable", [](shell::WindowState& s) { s.resizable = false; }},
      {"one pixel too narrow", [](shell::WindowState& s) { s.width = 319; }},
      {"one pixel too low", [](shell::WindowState& s) { s.height = 179; }},
  };
  for (const auto& c : skipped) {
    // Each row changes a fresh copy, so a refusal can be put down to that one field.
    auto state = normal;
    c.change(state);
    EXPECT_EQ(placement_to_save(state), std::nullopt) << c.what;
  }
}

// One display alone, so the boundary of the tolerance is not hidden by a neighbour.
TEST(Displays, SavedCornerToleranceHoldsAtItsBoundary) {
  // It covers x from 1920 to 3199 and y from 0 to 719, since 1920 + 1280 = 3200 is already
  // outside.
  const std::vector<Display> one{{"Projector", 1920, 0, 1280, 720, 1.0, false}};
  struct Case {
    const char* what;
    int32_t x, y;
    bool used;
  } cases[] = {
      {"on the corner", 1920, 0, true},
      {"99 left of the left edge", 1821, 0, true},
      {"100 left of the left edge", 1820, 0, false},
      {"99 above the top", 1920, -99, true},
      {"100 above the top", 1920, -100, false},
      {"last pixel inside", 3199, 719, true},
      {"on the right edge", 3200, 0, false},
      {"on the bottom edge", 1920, 720, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corner_on_display(c.x, c.y, one), c.used) << c.what;
    // The size of 800 by 600 lies within the limits and plays no part in acceptance, so both
    // functions must agree on every row.
    EXPECT_EQ(usable_placement(Rect{c.x, c.y, 800, 600}, one).has_value(), c.used) << c.what;
  }
  EXPECT_FALSE(corner_on_display(0, 0, {}));
}

// Sums are held at the largest coordinate: a corner at that coordinate is never strictly left of
// a display's held right edge, and a display there is never strictly left of a held corner.
TEST(Displays, CornerSumsSaturateInsteadOfWrapping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // The right edge would be far beyond the 32-bit range and the bottom edge 90 past it; both are
  // held at kMax. A corner at kMax - 1 is therefore still inside, while one at kMax is not.
  const std::vector<Display> far{{"Far", kMax - 10, kMax - 10, std::numeric_limits<uint32_t>::max(), 100}};
  EXPECT_TRUE(corner_on_display(kMax - 1, kMax - 1, far));
  EXPECT_FALSE(corner_on_display(kMax, kMax - 1, far));
  // A display whose corner is the largest coordinate admits no corner at all: the held corner
  // sum can never exceed it.
  const std::vector<Display> edge{{"Edge", kMax, kMax, 10, 10}};
  EXPECT_FALSE(corner_on_display(kMax, kMax, edge));
  EXPECT_FALSE(corner_on_display(kMax - 1, kMax - 1, edge));
  // At the other end of the range nothing needs holding: kMin + 100 and kMin + 10 both fit. The
  // second check puts the corner exactly on the right edge, which is outside.
  const std::vector<Display> low{{"Low", kMin, kMin, 10, 10}};
  EXPECT_TRUE(corner_on_display(kMin, kMin, low));
  EXPECT_FALSE(corner_on_display(kMin + 10, kMin, low));
}

// A saved size is held between the floors and the size of the display the corner is on, so a
// damaged file cannot open a window larger than any screen.
TEST(Displays, UsablePlacementFitsSizesBetweenTheFloorsAndItsDisplay) {
  // The displays differ in size, so the result shows which one the limits were taken from.
  const std::vector<Display> two{{"Main", 0, 0, 1920, 1080}, {"Small", 1920, 0, 800, 600}};
  struct Case {
    const char* what;
    Rect saved, applied;
  } cases[] = {
      {"too small", {10, 20, 200, 100}, {10, 20, 320, 180}},
      {"as it stands", {10, 20, 1280, 720}, {10, 20, 1280, 720}},
      {"larger than its display", {10, 20, 4000, 3000}, {10, 20, 1920, 1080}},
      {"a damaged file's size", {10, 20, 32767, 32767}, {10, 20, 1920, 1080}},
      {"the largest size a file can hold", {10, 20, UINT32_MAX, UINT32_MAX}, {10, 20, 1920, 1080}},
      {"near the corner of the first display", {1900, 1000, 2000, 2000}, {1900, 1000, 1920, 1080}},
      {"on the smaller display", {2000, 20, 1920, 1080}, {2000, 20, 800, 600}},
      {"only one side too large", {2000, 20, 300, 5000}, {2000, 20, 320, 600}},
  };
  // The applied corner equals the saved one in every row. A window saved at 1900,1000 keeps that
  // place and is limited to 1920 by 1080, though it then reaches past its display. Width and
  // height are fitted separately: 300 by 5000 on the small display becomes 320 by 600.
  for (const auto& c : cases) EXPECT_EQ(usable_placement(c.saved, two), c.applied) << c.what;
  // This display is smaller than both floors, so the two limits contradict each other and the
  // order in which they are applied shows.
  const std::vector<Display> tiny{{"Tiny", 0, 0, 200, 100}};
  EXPECT_EQ(usable_placement(Rect{10, 20, 4000, 3000}, tiny), (Rect{10, 20, 320, 180})) << "the floors come first";
}

}  // namespace
}  // namespace corvanta::displays

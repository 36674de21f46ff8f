/*
 * Pins the rules that name, route, size, place and describe a viewer window, with plain values and
 * no running shell. Most tests walk a table of cases and hand the row's text or index to the
 * check, so a failure names its row. Window requests are mostly written as JSON text and go
 * through request_of, so the rules see what the real reader yields. Effects on a window come back
 * as WindowStep lists or as fields of a shell::WindowBuilder. The step lists are compared whole,
 * which makes their order part of the contract.
 */
#include "windows/viewer_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "windows/viewer_scripts.hpp"

namespace corvanta::viewer {
namespace {

using K = WindowStep::Kind;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// request the reader refuses is recorded as a failure with its message, and the caller goes on
// with an empty request.
NativeViewerRequest request_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto r = NativeViewerRequest::read(*parsed);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : NativeViewerRequest{};
}

TEST(ViewerLabel, TrimsThenChecksPrefixLengthAndAlphabet) {
  // The prefix has 7 characters, and 73 more reach the limit of 80. The row with one more letter
  // is refused with the same message as a forbidden character, so length has no message of its
  // own.
  const std::string longest = "viewer-" + std::string(73, 'a');
  ASSERT_EQ(longest.size(), 80u);
  struct Case {
    std::string text;
    std::string want;  // the trimmed label, or the message
  };
  // The wanted message shows which check ran first. Blank text trims to nothing and fails on the
  // prefix, and so does "Viewer-2", because case counts. The bare prefix "viewer-" is a valid
  // label. White space is forgiven only at the ends: inside the label a space or a line break is a
  // character error.
  const std::vector<Case> cases = {
      {"  viewer-2\t", "viewer-2"},
      {"\xC2\xA0viewer-2\xE2\x80\xA8", "viewer-2"},  // no-break space and line separator are white space
      {"viewer-", "viewer-"},
      {"viewer-a/b:c_D-9", "viewer-a/b:c_D-9"},
      {longest, longest},
      {longest + "a", std::string(kLabelCharsMessage)},
      {"Viewer-2", std::string(kLabelPrefixMessage)},
      {"viewer", std::string(kLabelPrefixMessage)},
      {"main", std::string(kLabelPrefixMessage)},
      {"   ", std::string(kLabelPrefixMessage)},
      {"viewer-a b", std::string(kLabelCharsMessage)},
      {"viewer-\xC3\xA9", std::string(kLabelCharsMessage)},
      {"viewer-a.b", std::string(kLabelCharsMessage)},
      {"viewer-a\nb", std::string(kLabelCharsMessage)},
      {"viewer-\xFF", std::string(kLabelCharsMessage)},
  };
  for (const Case& c : cases) {
    // Value and error are both strings, so one column covers both outcomes. A label accepted by
    // mistake is compared with a message and fails.
    const auto r = safe_viewer_label(c.text);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.text;
  }
}

TEST(ViewerRoute, AcceptsOnlyPathsOfTheApplication) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nothing: refused
  };
  // Trimming comes before the character checks, so a line break at the end is dropped while one in
  // the middle refuses the route. A route starts with exactly one slash, since a browser reads
  // "//name" as another host. A full address is refused even inside the query, and a backslash is
  // refused because browsers treat it like a slash.
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/viewer?show=2&x=y", "/viewer?show=2&x=y"},
      {" \t/viewer \n", "/viewer"},
      {"/a/b#frag", "/a/b#frag"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"viewer", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"/x?next=https://evil.example", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a\nb", std::nullopt},
      {"/a\rb", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = safe_internal_route(c.text);
    if (c.want) {
      // A refused route turns into the text "<refused>", so the check can print it instead of
      // reading a value that is not there.
      EXPECT_EQ(r.value_or("<refused>"), *c.want) << c.text;
    } else {
      // Each kind of refusal gives the same message, so a caller cannot tell from it which check
      // failed.
      EXPECT_EQ(r ? "<accepted>" : r.error(), kRouteMessage) << c.text;
    }
  }
}

TEST(JsString, EscapesWhatWouldEndTheLiteralAndReadsBackAsTheText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The NUL row passes its length, 3 + 1 + 3 = 7, because a string built from a bare literal would
  // stop at the NUL. U+2028 and U+2029 are legal in JSON but end a line in older JavaScript
  // engines, hence their escapes. U+2027 shares their first two bytes, so the escaping has to look
  // at the third. Other text beyond ASCII stays as raw UTF-8.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain /route?a=1", R"("plain /route?a=1")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"line\xE2\x80\xA8sep", R"("line\u2028sep")"},
      {"para\xE2\x80\xA9sep", R"("para\u2029sep")"},
      {"\xE2\x80\xA7 stays", "\"\xE2\x80\xA7 stays\""},  // the code point just before stays raw
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) {
    const std::string literal = js_string(c.text);
    EXPECT_EQ(literal, c.want) << c.text;
    // The literal has to be valid JSON as well as JavaScript, so parsing it must return the
    // original bytes. The ASSERT below stops the test before a failed parse would be read.
    const auto back = json::parse(literal);
    ASSERT_TRUE(back) << literal;
    EXPECT_EQ(back->get<std::string>(), c.text) << literal;
  }
}

TEST(ViewerRequest, ReadsObjectsAndFullArraysWithNullAsAbsent) {
  // The unknown key "extra" does not refuse the request.
  const NativeViewerRequest minimal = request_of(R"({"label":"viewer-2","route":"/v","extra":[1,2]})");
  EXPECT_EQ(minimal.label, "viewer-2");
  EXPECT_EQ(minimal.route, "/v");
  // An optional counts as true when it holds a value, even false or zero, so this checks that the
  // fields are absent and not merely falsy.
  EXPECT_FALSE(minimal.preserve_placement || minimal.keep_producer_focus || minimal.title || minimal.left ||
               minimal.top || minimal.width || minimal.height || minimal.fullscreen || minimal.decorations ||
               minimal.always_on_top || minimal.resizable || minimal.audio_enabled || minimal.connection_name);

  // The array form goes by position: label, route, then thirteen optional entries, fifteen in all.
  // Here alwaysOnTop comes before resizable, while the window steps further down set resizable
  // first, so the two orders must not be mixed up.
  const NativeViewerRequest full = request_of(
      R"(["viewer-3","/r",true,true,"T",-1920,-5,640,360,true,false,true,false,true,""])");
  EXPECT_EQ(full.label, "viewer-3");
  EXPECT_EQ(full.preserve_placement, true);
  EXPECT_EQ(full.keep_producer_focus, true);
  EXPECT_EQ(full.title, "T");
  EXPECT_EQ(full.left, -1920);
  EXPECT_EQ(full.top, -5);
  EXPECT_EQ(full.width, 640u);
  EXPECT_EQ(full.height, 360u);
  EXPECT_EQ(full.fullscreen, true);
  EXPECT_EQ(full.decorations, false);
  EXPECT_EQ(full.always_on_top, true);
  EXPECT_EQ(full.resizable, false);
  EXPECT_EQ(full.audio_enabled, true);
  // An empty name is a given value, different from an absent one, and so it holds back the default
  // name.
  EXPECT_EQ(full.connection_name, "");

  // Null leaves a field absent but still takes up its place, so a caller of the array form must
  // send all fifteen entries.
  const NativeViewerRequest nulls = request_of(
      R"(["viewer-3","/r",null,null,null,null,null,null,null,null,null,null,null,null,null])");
  EXPECT_FALSE(nulls.title || nulls.left || nulls.width || nulls.audio_enabled || nulls.connection_name);
}

TEST(ViewerRequest, RefusesMalformedArguments) {
  // Positions are signed 32-bit and sizes unsigned 32-bit: 2147483648 is one above the largest
  // left, 4294967296 one above the largest height, and a width of -1 or 1.5 is refused, not
  // rounded. A repeated key is refused instead of letting one of the two win. Arrays of 2, 14 and
  // 16 entries fail because only the full fifteen are taken.
  const std::vector<std::string> cases = {
      R"({"route":"/v"})",
      R"({"label":"viewer-2"})",
      R"({"label":2,"route":"/v"})",
      R"({"label":"viewer-2","route":"/v","width":-1})",
      R"({"label":"viewer-2","route":"/v","width":1.5})",
      R"({"label":"viewer-2","route":"/v","left":2147483648})",
      R"({"label":"viewer-2","route":"/v","height":4294967296})",
      R"({"label":"viewer-2","route":"/v","fullscreen":"yes"})",
      R"({"label":"viewer-2","route":"/v","label":"viewer-3"})",
      R"(["viewer-2","/v"])",
      R"(["viewer-2","/v",null,null,null,null,null,null,null,null,null,null,null,null])",
      R"(["viewer-2","/v",null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
      R"("viewer-2")",
      R"(null)",
  };
  for (const std::string& text : cases) {
    const auto parsed = json::parse(text);
    // The text must be good JSON, so that the refusal below comes from the reader and not from the
    // parser. This holds for the repeated key too.
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(NativeViewerRequest::read(*parsed)) << text;
  }
}

TEST(ViewerRequest, AudioRoleAndConnectionNameDefaultByLabel) {
  struct Case {
    std::string label;
    std::string request;
    bool audio;
    std::string connection;
  };
  // Without explicit fields the label decides: "viewer-main" has the audio and the name
  // "castviewer", while "viewer-3" is silent and named "native:viewer-3". A given field beats the
  // label in either direction, and a given name is kept exactly, with its padding or empty.
  const std::vector<Case> cases = {
      {"viewer-main", R"({"label":"viewer-main","route":"/"})", true, "castviewer"},
      {"viewer-3", R"({"label":"viewer-3","route":"/"})", false, "native:viewer-3"},
      {"viewer-main", R"({"label":"viewer-main","route":"/","audioEnabled":false,"connectionName":"x"})",
       false, "x"},
      {"viewer-3", R"({"label":"viewer-3","route":"/","audioEnabled":true,"connectionName":""})", true, ""},
      {"viewer-3", R"({"label":"viewer-3","route":"/","connectionName":"  padded "})", false, "  padded "},
  };
  for (const Case& c : cases) {
    const NativeViewerRequest q = request_of(c.request);
    EXPECT_EQ(audio_role(c.label, q), c.audio) << c.request;
    EXPECT_EQ(connection_name(c.label, q), c.connection) << c.request;
  }
}

TEST(ViewerPlacement, SavedPlacementOnlyForANewResizableWindowedViewer) {
  struct Case {
    bool existed;
    std::string fields;
    bool want;
  };
  // The saved placement needs an explicit preservePlacement of true, a window that did not exist
  // before, no full screen and a resizable window. Leaving out fullscreen counts as windowed, and
  // leaving out resizable counts as resizable, as the first row shows.
  const std::vector<Case> cases = {
      {false, R"("preservePlacement":true)", true},
      {false, R"("preservePlacement":true,"fullscreen":false,"resizable":true)", true},
      {true, R"("preservePlacement":true)", false},
      {false, R"("preservePlacement":false)", false},
      {false, R"("fullscreen":false)", false},
      {false, R"("preservePlacement":true,"fullscreen":true)", false},
      {false, R"("preservePlacement":true,"resizable":false)", false},
  };
  for (const Case& c : cases) {
    // The fixed part ends with a comma, so each row needs at least one field. The later tables put
    // the comma into the row instead, which lets a row be empty.
    const NativeViewerRequest q = request_of(R"({"label":"viewer-2","route":"/",)" + c.fields + "}");
    EXPECT_EQ(uses_saved_placement(q, c.existed), c.want) << c.existed << " " << c.fields;
  }
  // The placement replaces all four numbers, even those the request gave; nothing else changes.
  const NativeViewerRequest q =
      request_of(R"({"label":"viewer-2","route":"/","left":5,"width":900,"alwaysOnTop":true})");
  // The numbers are left, top, width and height. Left 5 and width 900 are overwritten, and top and
  // height are filled in although the request had neither.
  const NativeViewerRequest merged = with_placement(q, {-1920, 40, 1024, 576});
  EXPECT_EQ(merged.left, -1920);
  EXPECT_EQ(merged.top, 40);
  EXPECT_EQ(merged.width, 1024u);
  EXPECT_EQ(merged.height, 576u);
  EXPECT_EQ(merged.always_on_top, true);
}

TEST(NewViewer, SizeFloorsDefaultsPositionAndFocus) {
  struct Case {
    std::string fields;
    double width, height;
    std::optional<double> x, y;
  };
  // Width and height are settled separately: an absent one gets 1280 or 720, a given one is raised
  // to at least 320 or 180. Width 100 alone therefore gives 320 by 720. Zero counts as given and
  // goes to the floor, not to the default. A position needs both left and top; one alone is
  // dropped and x and y stay unset.
  const std::vector<Case> cases = {
      {"", 1280, 720, {}, {}},
      {R"(,"width":100)", 320, 720, {}, {}},
      {R"(,"width":1000)", 1000, 720, {}, {}},
      {R"(,"height":100)", 1280, 180, {}, {}},
      {R"(,"width":320,"height":180)", 320, 180, {}, {}},
      {R"(,"width":0,"height":0)", 320, 180, {}, {}},
      {R"(,"left":40)", 1280, 720, {}, {}},
      {R"(,"top":40)", 1280, 720, {}, {}},
      {R"(,"left":-1920,"top":40)", 1280, 720, -1920, 40},
  };
  for (const Case& c : cases) {
    const NativeViewerRequest q = request_of(R"({"label":"viewer-2","route":"/v")" + c.fields + "}");
    // A fresh builder for each row, because configure_new_viewer writes into the one it is handed
    // and a position could carry over.
    shell::WindowBuilder b;
    configure_new_viewer(b, "viewer-2", "/v", q);
    EXPECT_EQ(b.config.width, c.width) << c.fields;
    EXPECT_EQ(b.config.height, c.height) << c.fields;
    EXPECT_EQ(b.config.x, c.x) << c.fields;
    EXPECT_EQ(b.config.y, c.y) << c.fields;
  }

  shell::WindowBuilder plain;
  configure_new_viewer(plain, "viewer-2", "/v", request_of(R"({"label":"viewer-2","route":"/v"})"));
  EXPECT_EQ(plain.config.label, "viewer-2");
  // The window loads the same page whatever the route is; the startup script then brings that page
  // to the route.
  EXPECT_EQ(plain.config.url, "index.html");
  EXPECT_EQ(plain.config.title, "Corvanta Viewer");
  EXPECT_TRUE(plain.config.resizable);
  EXPECT_TRUE(plain.config.decorations);
  EXPECT_FALSE(plain.config.always_on_top);
  EXPECT_TRUE(plain.config.focus);
  EXPECT_FALSE(plain.config.fullscreen);  // full screen comes with the window request, on its display

  // What the window configuration already put on the builder stays, and the viewer's script follows it.
  shell::WindowBuilder configured;
  configured.init_scripts.push_back("recovery();");
  configured.data_store = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The request's label and route are padded while the arguments are already trimmed. The expected
  // script holds the trimmed ones, so the arguments are what counts and the request's own copies
  // are not used for it.
  configure_new_viewer(configured, "viewer-3", "/r",
                       request_of(R"({"label":" viewer-3 ","route":" /r ","title":"Stage left",)"
                                  R"("keepProducerFocus":true,"resizable":false,"decorations":false,)"
                                  R"("alwaysOnTop":true})"));
  EXPECT_EQ(configured.config.title, "Stage left");
  // Keeping the producer's focus means that the new viewer is created without taking it.
  EXPECT_FALSE(configured.config.focus);
  EXPECT_FALSE(configured.config.resizable);
  EXPECT_FALSE(configured.config.decorations);
  EXPECT_TRUE(configured.config.always_on_top);
  EXPECT_EQ(configured.data_store, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(configured.init_scripts,
            (std::vector<std::string>{"recovery();", startup_script("viewer-3", "/r", false, "native:viewer-3")}));
}

TEST(WindowRequest, StepsInOrderWithPairsOnlyWhenComplete) {
  // Leaving full screen comes first in each list, so that a move or resize acts on a windowed
  // viewer.
  const WindowStep leave{.kind = K::LeaveFullscreen};
  const WindowStep enter{.kind = K::EnterFullscreen};
  // These three steps are sent for each request, even one that names none of them. An absent field
  // therefore resets an open window to decorated, resizable and not on top.
  auto flags = [](bool deco, bool resizable, bool top) {
    return std::vector<WindowStep>{{.kind = K::Decorations, .on = deco},
                                   {.kind = K::Resizable, .on = resizable},
                                   {.kind = K::AlwaysOnTop, .on = top}};
  };
  // The first list is taken by value, so appending to it leaves the caller's list alone.
  auto join = [](std::vector<WindowStep> a, const std::vector<WindowStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string fields;
    std::vector<WindowStep> want;
  };
  // Half a pair gives no step: left alone does not move the window and width alone does not resize
  // it, whereas a new viewer does honour a lone width. A top of 0 still completes its pair. The
  // floors apply here too, so 100 by 100 becomes 320 by 180. Entering full screen comes last, once
  // the window is in its new place, and only when the request says true.
  const std::vector<Case> cases = {
      {"", join({leave}, flags(true, true, false))},
      {R"(,"left":10)", join({leave}, flags(true, true, false))},
      {R"(,"width":1000)", join({leave}, flags(true, true, false))},
      {R"(,"left":-1920,"top":0)", join({leave, {.kind = K::Move, .x = -1920, .y = 0}}, flags(true, true, false))},
      {R"(,"width":100,"height":100)", join({leave, {.kind = K::Resize, .w = 320, .h = 180}}, flags(true, true, false))},
      {R"(,"left":1,"top":2,"width":1920,"height":1080,"fullscreen":true,"decorations":false,)"
       R"("resizable":false,"alwaysOnTop":true)",
       join(join({leave, {.kind = K::Move, .x = 1, .y = 2}, {.kind = K::Resize, .w = 1920, .h = 1080}},
                 flags(false, false, true)),
            {enter})},
      {R"(,"fullscreen":false)", join({leave}, flags(true, true, false))},
  };
  for (const Case& c : cases) {
    const NativeViewerRequest q = request_of(R"({"label":"viewer-2","route":"/")" + c.fields + "}");
    EXPECT_EQ(window_request_steps(q), c.want) << c.fields;
  }
}

TEST(WindowRequest, StopsAtTheFirstFailureWithItsText) {
  const NativeViewerRequest q = request_of(
      R"({"label":"viewer-2","route":"/","left":1,"top":2,"width":800,"height":600,"fullscreen":true})");
  std::vector<K> ran;
  // Each step is noted before it may fail, so the list of steps that ran includes the failing one.
  const Status failed = apply_window_request(q, [&](const WindowStep& step) -> Status {
    ran.push_back(step.kind);
    if (step.kind == K::Resize) return fail("size refused by the display");
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "size refused by the display");
  // The steps already done are not undone: nothing follows the refused resize, not even a step
  // back into full screen.
  EXPECT_EQ(ran, (std::vector<K>{K::LeaveFullscreen, K::Move, K::Resize}));

  ran.clear();
  EXPECT_TRUE(apply_window_request(q, [&](const WindowStep& step) -> Status {
    ran.push_back(step.kind);
    return {};
  }));
  // Leave, move, resize, three flags and enter make seven steps.
  EXPECT_EQ(ran.size(), 7u);
}

TEST(SameDisplay, OnlyKnownDisplaysWithTheSameTopLeftCorner) {
  // Only the corner counts. The second display differs from the first in name, size and scale and
  // still matches, while the last two share its name and size and do not.
  const shell::Display left{.name = "A", .x = -1920, .y = 0, .width = 1920, .height = 1080};
  const shell::Display same_corner{.name = "B", .x = -1920, .y = 0, .width = 1280, .height = 720, .scale = 2};
  const shell::Display below{.name = "A", .x = -1920, .y = 1080, .width = 1920, .height = 1080};
  const shell::Display right{.name = "A", .x = 0, .y = 0, .width = 1920, .height = 1080};
  struct Case {
    std::optional<shell::Display> a, b;
    bool want;
  };
  // Two unknown displays do not match, so a caller that cannot find either window's display gets
  // false.
  const std::vector<Case> cases = {
      {left, left, true},
      {left, same_corner, true},
      {left, below, false},
      {left, right, false},
      {left, std::nullopt, false},
      {std::nullopt, left, false},
      {std::nullopt, std::nullopt, false},
  };
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(same_display(cases[k].a, cases[k].b), cases[k].want) << k;
}

TEST(KeepProducerFocus, ViewerGivesWayOnlyOnTheCallersDisplay) {
  const shell::Display primary{.name = "P", .x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true};
  const shell::Display projector{.name = "Q", .x = 1920, .y = 0, .width = 1280, .height = 720};
  const WindowStep off_top{.kind = K::AlwaysOnTop, .on = false};
  const WindowStep leave{.kind = K::LeaveFullscreen};
  struct Case {
    std::optional<shell::Display> viewer, caller;
    bool fullscreen;
    std::vector<WindowStep> want;
  };
  // On the caller's display the viewer stops being on top, and also leaves full screen if it was
  // in it, dropping the on-top flag first. On another display, or when either display is unknown,
  // the list is empty and the viewer is left as it is.
  const std::vector<Case> cases = {
      {primary, primary, true, {off_top, leave}},
      {primary, primary, false, {off_top}},
      {projector, primary, true, {}},
      {projector, primary, false, {}},
      {std::nullopt, primary, true, {}},
      {primary, std::nullopt, true, {}},
  };
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(keep_focus_steps(cases[k].viewer, cases[k].caller, cases[k].fullscreen), cases[k].want) << k;
}

TEST(ViewerInfo, KeysInOrderWithFallbacksForWhatTheShellCannotTell) {
  const ViewerFacts known{.label = "viewer-2",
                          .url = "corvanta://localhost/viewer?x=1",
                          .visible = false,
                          .focused = true,
                          .fullscreen = true,
                          .left = -1920,
                          .top = -8,
                          .width = 1936,
                          .height = 1096};
  // The comparison is on text, so the order of the keys is checked along with their values. The
  // route is the window's whole address, scheme and query included.
  EXPECT_EQ(json::compact(viewer_info(known)),
            R"({"label":"viewer-2","route":"corvanta://localhost/viewer?x=1","open":true,"visible":false,)"
            R"("focused":true,"fullscreen":true,"left":-1920,"top":-8,"width":1936,"height":1096})");
  // With only a label known, the route is null, the viewer counts as visible but not focused, and
  // the geometry is zero.
  EXPECT_EQ(json::compact(viewer_info({.label = "viewer-"})),
            R"({"label":"viewer-","route":null,"open":true,"visible":true,"focused":false,)"
            R"("fullscreen":false,"left":0,"top":0,"width":0,"height":0})");
}

TEST(ViewerEvent, PayloadIsLabelAndOpenState) {
  EXPECT_EQ(kWindowsChangedEvent, "kvx-viewer-windows-changed");
  // The payload is an array read by position, label first and then whether the viewer is open.
  EXPECT_EQ(json::compact(windows_changed_payload("viewer-2", true)), R"(["viewer-2",true])");
  EXPECT_EQ(json::compact(windows_changed_payload("viewer-main", false)), R"(["viewer-main",false])");
  EXPECT_TRUE(is_viewer_label("viewer-"));
  // The hyphen belongs to the prefix, so the bare word is no viewer label.
  EXPECT_FALSE(is_viewer_label("viewer"));
  EXPECT_FALSE(is_viewer_label("main"));
  EXPECT_EQ(not_open_message("viewer-9"), "Viewer viewer-9 is not open.");
}

}  // namespace
}  // namespace corvanta::viewer

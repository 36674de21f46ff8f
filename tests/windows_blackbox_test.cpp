// Windows as a script driving the headless program sees them: audience viewers and where they
// open, the display list, the producer's tool windows and the link opener, controls windows and
// their relay, workshop documents behind their scheme, the karaoke panel and the producer close.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_driver.hpp"
#include "platform/json.hpp"

namespace corvanta::testing {
namespace {

// Builds the whole reply expected for a refused command, so an equality check holds the exact
// error text and also the absence of further keys. It has no id, so it can be compared only with
// an answer that has passed through outcome.
Json rejected(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }
Json resolved(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
// Takes the answer by value and drops its id, which leaves the caller's copy alone and lets a
// reply be compared whole against resolved or rejected.
Json outcome(Json answer) {
  answer.erase("id");
  return answer;
}

// Mixes lower-case and upper-case hex digits on purpose, so both are exercised wherever it is
// used. It is 36 characters long, and the channel test derives its too-short, too-long and non-hex
// ids from it.
const std::string kChannel = "0123abcd-4567-89ef-ABCD-0123456789ab";

// GoogleTest builds a new fixture object for each test, so each one starts its own program on its
// own home directory, and open windows or placement files do not leak between tests. They do carry
// over between the cases of a loop inside one test, which is why several loops close their window
// or restore a file before going round again.
class WindowsTest : public ::testing::Test {
 protected:
  // The program is started here and not in a constructor because ASSERT_ macros need a function
  // returning void. A fatal failure here makes GoogleTest skip the test body, so the helpers below
  // can use program_ without checking it.
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }

  // The last argument is the label of the window the command is sent from. It matters as much as
  // the arguments: several tests send one command from main and from another window and expect
  // different answers.
  Json call(const std::string& cmd, const Json& args, const std::string& window = "main") {
    return outcome(program_->invoke(cmd, args, window));
  }
  Json open_viewer(const Json& request, const std::string& window = "main") {
    return call("native_open_viewer", Json{{"request", request}}, window);
  }
  // The window list; it also waits for every line sent before it.
  Json windows() {
    program_->send(Json{{"op", "windows"}});
    auto line = program_->wait_for([](const Json& l) { return l.is_object() && l.contains("windows"); });
    // A wait that yields nothing becomes an empty list. Then labels() is empty and window() gives
    // null, so the failure shows up in the caller's comparison and not as a read through an empty
    // result here.
    return line ? (*line)["windows"] : Json::array();
  }
  // Asks for a new window list on each call, so two calls can see two different states. Keep the
  // result in a variable when several fields must belong to the same moment. An unknown label
  // gives null, which the workshop test uses to show that a window is gone.
  Json window(const std::string& label) {
    for (const auto& w : windows())
      if (w["label"] == label) return w;
    return nullptr;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& w : windows()) out.push_back(w["label"]);
    return out;
  }
  // Makes the window through the driver and not through a product command, so the label rules of
  // those commands do not apply. That is how a test gets a window called "viewer", a label
  // native_open_viewer would refuse.
  void create(const std::string& label, const std::string& url = "index.html") {
    program_->send(Json{{"op", "create-window"}, {"label", label}, {"url", url}});
  }
  // The state is a partial update: the hopper test sets only x and y and still expects its size to
  // be 700 by 800 afterwards. Tests that need the program's window-event handling to run send a
  // window-event line after it.
  void set_window(const std::string& label, const Json& state) {
    program_->send(Json{{"op", "set-window"}, {"window", label}, {"state", state}});
  }
  void set_displays(const Json& displays) { program_->send(Json{{"op", "displays"}, {"displays", displays}}); }
  Json fetch(const std::string& url) {
    program_->send(Json{{"op", "fetch"}, {"url", url}});
    auto line = program_->wait_for([](const Json& l) { return l.is_object() && l.contains("fetch"); });
    return line ? (*line)["fetch"] : Json(nullptr);
  }
  // Gives the number of lines seen so far, which serves as the starting index for since. Take it
  // just before the step under test, otherwise lines from earlier steps are counted as well.
  size_t mark() const { return program_->seen().size(); }
  // The lines written since `from` that match.
  std::vector<Json> since(size_t from, const std::function<bool(const Json&)>& match) const {
    // Works on one copy of the record, so lines arriving meanwhile cannot change the loop's range.
    // Nothing here waits, so an expected line must already have arrived, through a reply or a
    // wait_for, before this is called.
    auto all = program_->seen();
    std::vector<Json> out;
    for (size_t i = from; i < all.size(); ++i)
      if (match(all[i])) out.push_back(all[i]);
    return out;
  }
  // The "window" key of these lines holds what happened, such as created or moved, and the label
  // sits in a key of its own. Lines about different windows are therefore mixed in the result, and
  // a test with several windows open has to look at the label too. The is_object check comes first
  // because a lookup by key with a default needs an object.
  std::vector<Json> window_lines(size_t from, const std::string& what) const {
    return since(from, [&](const Json& l) { return l.is_object() && l.value("window", "") == what; });
  }
  std::vector<Json> events(size_t from, const std::string& name) const {
    return since(from, [&](const Json& l) { return l.is_object() && l.value("event", "") == name; });
  }
  // Plants a placement file before a window opens, replacing the old one if there is one. The
  // folder is created first because a new home may not have it yet. The stream is a temporary,
  // closed at the end of its statement, so the text is on disk before the next command is sent.
  void save_placement(const std::string& label, const std::string& text) {
    std::filesystem::create_directories(home_.app_data() + "/viewer-windows");
    std::ofstream(home_.app_data() + "/viewer-windows/" + label + ".json") << text;
  }
  // Returns the raw text, so comparisons also hold the key order and the lack of spaces. A file
  // that does not exist reads as an empty string, which makes a missing placement fail the
  // comparison without throwing.
  std::string placement(const std::string& label) {
    std::ifstream in(home_.app_data() + "/viewer-windows/" + label + ".json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before program_ so that it is destroyed after it: members go in reverse order, and
  // the program uses this directory while it runs.
  TempHome home_;
  std::unique_ptr<Program> program_;
};

// Two displays side by side: Left covers x from 0 to 1919 and Right from 1920 to 3839. Tests lean
// on this when they use 100 for a place on Left and 2000 for one on Right.
Json two_displays() {
  return Json::array({Json{{"name", "Left"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}},
                      Json{{"name", "Right"}, {"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
}

// ---- viewers ---------------------------------------------------------------------------------

TEST_F(WindowsTest, NewViewerSizesPlacesAndDescribesItself) {
  struct Case {
    std::string name;
    Json request;
    uint32_t width, height;       // logical size the window is created with
    std::optional<int> x, y;       // a placed window
    bool resized_after;            // the window request sets the size again
  };
  // Size falls back per field and is then raised to a floor: 100 by 100 becomes 320 by 180, while
  // a lone width of 1000 keeps the default height of 720. Position is taken only as a pair, so
  // left without top is ignored. In the same way the later resize is expected when both width and
  // height were given, and not for width alone.
  const std::vector<Case> cases{
      {"defaults", Json{{"label", "viewer-a"}, {"route", "/cast"}}, 1280, 720, {}, {}, false},
      {"narrow", Json{{"label", "viewer-b"}, {"route", "/cast"}, {"width", 100}, {"height", 100}}, 320, 180, {}, {},
       true},
      {"width-only", Json{{"label", "viewer-c"}, {"route", "/cast"}, {"width", 1000}}, 1000, 720, {}, {}, false},
      {"left-only", Json{{"label", "viewer-d"}, {"route", "/cast"}, {"left", 40}}, 1280, 720, {}, {}, false},
      {"placed", Json{{"label", "viewer-e"}, {"route", "/cast"}, {"left", 40}, {"top", -20}}, 1280, 720, 40, -20,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The viewers of earlier cases stay open and their lines stay in the record, so the mark is
    // what makes "exactly one created line" true for this case.
    const size_t from = mark();
    Json answer = open_viewer(c.request);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string label = c.request["label"];
    auto created = window_lines(from, "created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["width"], c.width);
    EXPECT_EQ(created[0]["height"], c.height);
    EXPECT_EQ(created[0]["title"], "Corvanta Viewer");
    // The requested route does not appear in the window's address. Each viewer is created on the
    // same start page, and its init script brings the page to the route, so the description below
    // also reports index.html.
    EXPECT_EQ(created[0]["url"], "index.html");
    // Testing x alone is enough, because a case gives both coordinates or neither. If one is added
    // with x only, reading *c.y would be undefined behaviour.
    if (c.x) {
      EXPECT_EQ(created[0]["x"], *c.x);
      EXPECT_EQ(created[0]["y"], *c.y);
      // ... and then once more in physical pixels by the window request.
      auto moved = window_lines(from, "moved");
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0]["x"], *c.x);
      EXPECT_EQ(moved[0]["y"], *c.y);
    } else {
      EXPECT_TRUE(window_lines(from, "moved").empty());
    }
    EXPECT_EQ(window_lines(from, "resized").size(), c.resized_after ? 1u : 0u);
    // The description, key by key in order, of a window the shell reports fully.
    Json w = window(label);
    const Json want{{"label", label}, {"route", "index.html"}, {"open", true},        {"visible", true},
                    {"focused", true}, {"fullscreen", false},  {"left", w["x"]},      {"top", w["y"]},
                    {"width", w["outerWidth"]},               {"height", w["outerHeight"]}};
    EXPECT_EQ(answer["value"].dump(), want.dump());
  }
}

TEST_F(WindowsTest, DescriptionReportsTheOuterFrameAndTheListHoldsOnlyViewers) {
  ASSERT_EQ(open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast"}})["ok"], true);
  create("viewer");  // six letters, no hyphen: not a viewer
  create("corva-live-studio");
  // The inner size (800 by 600) and the outer size (810 by 640) differ so that the test can tell
  // which one is reported: the expected description has 810 and 640. The address is changed as
  // well, to show that route follows the window's current address and not the one it was opened
  // with.
  set_window("viewer-2", Json{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}, {"outerWidth", 810},
                              {"outerHeight", 640}, {"url", "corvanta://localhost/cast?x=1"}});
  Json list = call("native_list_viewers", Json::object());
  ASSERT_EQ(list["ok"], true);
  ASSERT_EQ(list["value"].size(), 1u) << list.dump();
  EXPECT_EQ(list["value"][0].dump(),
            Json({{"label", "viewer-2"}, {"route", "corvanta://localhost/cast?x=1"}, {"open", true}, {"visible", true},
                  {"focused", false}, {"fullscreen", false}, {"left", 10}, {"top", 20}, {"width", 810},
                  {"height", 640}})
                .dump());
  // Closing goes by the same idea of a viewer as the list: "viewer" and "corva-live-studio"
  // survive, as the labels below show.
  EXPECT_EQ(call("native_close_all_viewers", Json::object()), resolved(nullptr));
  windows();
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "viewer", "corva-live-studio"}));
}

TEST_F(WindowsTest, AudioRoleAndConnectionNameDefaults) {
  struct Case {
    Json request;
    std::string script_part;
  };
  // The defaults depend on the label: viewer-main has sound and the name castviewer, another label
  // is silent and gets its label after "native:". Values in the request win over them. An empty
  // connectionName counts as given and stays empty, and the padded label "  viewer-4 " is trimmed
  // before it goes into the script.
  const std::vector<Case> cases{
      {Json{{"label", "viewer-main"}, {"route", "/cast"}},
       "window.__KVX_NATIVE_OUTPUT__ = { label: \"viewer-main\", audioEnabled: true };\n"
       "  window.__KVX_VIEWER_CONNECTION_NAME__ = \"castviewer\";"},
      {Json{{"label", "viewer-3"}, {"route", "/cast"}},
       "window.__KVX_NATIVE_OUTPUT__ = { label: \"viewer-3\", audioEnabled: false };\n"
       "  window.__KVX_VIEWER_CONNECTION_NAME__ = \"native:viewer-3\";"},
      {Json{{"label", "  viewer-4 "}, {"route", " /cast?a=1 "}, {"connectionName", ""}, {"audioEnabled", true}},
       "window.__KVX_NATIVE_OUTPUT__ = { label: \"viewer-4\", audioEnabled: true };\n"
       "  window.__KVX_VIEWER_CONNECTION_NAME__ = \"\";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const size_t from = mark();
    ASSERT_EQ(open_viewer(c.request)["ok"], true);
    auto created = window_lines(from, "created");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(created[0]["initScripts"].size(), 1u);
    const std::string script = created[0]["initScripts"][0];
    EXPECT_NE(script.find(c.script_part), std::string::npos) << script;
  }
  // The trimmed route is what the page is brought to.
  EXPECT_NE(window("viewer-4")["initScripts"][0].get<std::string>().find("var route = \"/cast?a=1\";"),
            std::string::npos);
}

TEST_F(WindowsTest, LabelAndRouteRefusalsCreateNothing) {
  const std::string kPrefix = "Native Viewer labels must begin with viewer-.";
  const std::string kChars = "Native Viewer label contains unsupported characters.";
  const std::string kRoute = "Viewer route must be an internal Corvanta path.";
  struct Case {
    std::string label, route, error;
  };
  const std::vector<Case> cases{
      {"Viewer-2", "/cast", kPrefix},        {"viewr", "/cast", kPrefix},
      {"viewer-" + std::string(74, 'a'), "/cast", kChars},
      {"viewer-a b", "/cast", kChars},       {"viewer-\xC3\xA9", "/cast", kChars},
      {"viewer-2", "", kRoute},              {"viewer-2", "cast", kRoute},
      {"viewer-2", "//evil", kRoute},        {"viewer-2", "/a?u=http://x", kRoute},
      {"viewer-2", "/a\\b", kRoute},         {"viewer-2", "/a\nb", kRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.route);
    EXPECT_EQ(open_viewer(Json{{"label", c.label}, {"route", c.route}}), rejected(c.error));
  }
  EXPECT_EQ(labels(), std::vector<std::string>{"main"});
  // The command takes no label and judges the window it is sent from. Here that is main, which
  // does not carry the viewer prefix.
  EXPECT_EQ(call("native_return_to_producer", Json::object()), rejected(kPrefix));
  // Closing a viewer that is not open succeeds quietly, while focusing one is an error that names
  // it. Both behaviours are held here, and a wrong prefix is still refused on close.
  EXPECT_EQ(call("native_close_viewer", Json{{"label", "viewer-9"}}), resolved(nullptr));
  EXPECT_EQ(call("native_close_viewer", Json{{"label", "nope"}}), rejected(kPrefix));
  EXPECT_EQ(call("native_focus_viewer", Json{{"label", " viewer-9 "}}), rejected("Viewer viewer-9 is not open."));
  EXPECT_EQ(call("native_list_viewers", Json::object()), resolved(Json::array()));
}

TEST_F(WindowsTest, OpenAndCloseAnnounceTheViewer) {
  size_t from = mark();
  ASSERT_EQ(open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast"}})["ok"], true);
  // Opening a label that is already open re-routes the window and must not announce it again,
  // hence one event for two opens.
  ASSERT_EQ(open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast/other"}})["ok"], true);
  auto changed = events(from, "kvx-viewer-windows-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["to"], "*");
  // The payload is a pair: the label, then whether the viewer is now open.
  EXPECT_EQ(changed[0]["payload"].dump(), R"(["viewer-2",true])");

  // Moves the mark past the opening event, so that the closing one is counted alone.
  from = mark();
  EXPECT_EQ(call("native_close_viewer", Json{{"label", "viewer-2"}}), resolved(nullptr));
  // The window goes first; the window-event handler then announces it.
  ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
  // The reply to the close can come before the announcement, so the test waits for the event
  // before it counts events.
  ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("event", "") == "kvx-viewer-windows-changed"; }));
  changed = events(from, "kvx-viewer-windows-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"].dump(), R"(["viewer-2",false])");
}

TEST_F(WindowsTest, PreservePlacementMatrix) {
  set_displays(two_displays());
  // This placement lies on the right display and is smaller than the 320 by 180 floor. Its use can
  // thus be recognised both by x = 2000 and by the raised size, neither of which the requests
  // below would give.
  save_placement("viewer-2", R"({"x":2000,"y":100,"w":200,"h":100})");
  struct Case {
    std::string name;
    Json request;
    bool open_before;
    // What the window ends with.
    int x, y;
    uint32_t width, height;
    bool fullscreen;
  };
  const Json base{{"label", "viewer-2"}, {"route", "/cast"}, {"left", 300}, {"top", 200}, {"width", 900},
                  {"height", 500}};
  // Copies the base request and sets the extra keys over it, so a case lists only what makes it
  // different.
  auto with = [&](Json extra) {
    Json r = base;
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // The saved placement is used for a new viewer with preservePlacement unless the request also
  // asks for fullscreen or a fixed size; in those two cases the requested 300, 200 and 900 by 500
  // apply. For an open viewer the flag also blocks the fullscreen request, so the window stays at
  // 10, 10 and 640 by 480.
  const std::vector<Case> cases{
      // A new viewer starts from its saved placement, its size raised to the floors.
      {"new-preserve", with({{"preservePlacement", true}}), false, 2000, 100, 320, 180, false},
      {"new-request", with({{"preservePlacement", false}}), false, 300, 200, 900, 500, false},
      {"new-preserve-fullscreen", with({{"preservePlacement", true}, {"fullscreen", true}}), false, 300, 200, 900,
       500, true},
      {"new-preserve-fixed", with({{"preservePlacement", true}, {"resizable", false}}), false, 300, 200, 900, 500,
       false},
      // An open viewer keeps its window state untouched with preservePlacement.
      {"open-preserve", with({{"preservePlacement", true}, {"fullscreen", true}}), true, 10, 10, 640, 480, false},
      {"open-request", with({{"preservePlacement", false}}), true, 300, 200, 900, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opens at a place and size found neither in the file nor in the base request, so the final
    // numbers show which of the three sources won.
    if (c.open_before) {
      ASSERT_EQ(open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast"}, {"left", 10}, {"top", 10},
                                 {"width", 640}, {"height", 480}})["ok"],
                true);
    }
    const size_t from = mark();
    Json answer = open_viewer(c.request);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    Json w = window("viewer-2");
    EXPECT_EQ(w["x"], c.x);
    EXPECT_EQ(w["y"], c.y);
    EXPECT_EQ(w["width"], c.width);
    EXPECT_EQ(w["height"], c.height);
    EXPECT_EQ(w["fullscreen"], c.fullscreen);
    // Re-routed in place either way when it was open.
    if (c.open_before) {
      EXPECT_EQ(since(from, [](const Json& l) { return l.contains("eval"); }).size(), 2u);
    }
    EXPECT_EQ(call("native_close_viewer", Json{{"label", "viewer-2"}}), resolved(nullptr));
    // The next case opens the same label. If the old window were still there, that open would
    // re-route it and would not create a new viewer.
    ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
    // An open viewer can overwrite its placement when it moves, so the file is put back and each
    // case starts from the same text.
    save_placement("viewer-2", R"({"x":2000,"y":100,"w":200,"h":100})");
  }
}

TEST_F(WindowsTest, KeepProducerFocusMatrix) {
  set_displays(two_displays());
  struct Case {
    std::string name;
    int left;  // the viewer's display: 0 the producer's, 1920 the other one
    bool keep_focus;
    bool fullscreen, always_on_top;  // what the viewer ends with
    std::string focused;
    // The display the desktop says the producer is on (its place gives Left).
    std::string producer_monitor = "Left";
  };
  // Each request asks for fullscreen and always-on-top. Both are dropped only when the producer is
  // to keep focus and the viewer lands on the producer's display, where it would cover it. In the
  // last two cases the reported monitor outranks the producer's place: with the producer on Right,
  // a viewer at 100 is on the other display and keeps both.
  const std::vector<Case> cases{
      {"same-display-keep", 100, true, false, false, "main"},
      {"other-display-keep", 2000, true, true, true, "main"},
      {"same-display-take", 100, false, true, true, "viewer-2"},
      {"other-display-take", 2000, false, true, true, "viewer-2"},
      {"producer-sent-away-keep", 100, true, true, true, "main", "Right"},
      {"producer-sent-near-keep", 2000, true, false, false, "main", "Right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, including the ordinary "Left", because one program runs through the whole
    // loop and the value from a previous case would otherwise remain.
    set_window("main", Json{{"monitor", c.producer_monitor}});
    // Gives the focus back to main before the open. Without it, a case that follows a focus-taking
    // viewer would not start from a focused producer.
    program_->send(Json{{"op", "window-event"}, {"window", "main"}, {"event", "focused"}});
    Json answer = open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast"}, {"left", c.left}, {"top", 0},
                                   {"width", 800}, {"height", 600}, {"fullscreen", true}, {"alwaysOnTop", true},
                                   {"keepProducerFocus", c.keep_focus}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    Json w = window("viewer-2");
    EXPECT_EQ(w["fullscreen"], c.fullscreen);
    EXPECT_EQ(w["alwaysOnTop"], c.always_on_top);
    EXPECT_EQ(window(c.focused)["focused"], true);
    EXPECT_EQ(call("native_close_viewer", Json{{"label", "viewer-2"}}), resolved(nullptr));
    ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
  }
}

TEST_F(WindowsTest, ReturnToProducerHidesOnlyAViewerOnTheProducersDisplay) {
  set_displays(two_displays());
  struct Case {
    std::string label;
    int left;
    // The display the desktop says the viewer is on, when it is not the one its place gives.
    std::optional<std::string> monitor;
    bool hidden;
  };
  // The reported monitor decides over the coordinates: viewer-sent-away sits at 100, on the
  // producer's side, but counts as being on Right and stays visible, and viewer-sent-near is the
  // reverse.
  const std::vector<Case> cases{
      {"viewer-near", 100, {}, true},
      {"viewer-far", 2000, {}, false},
      {"viewer-sent-away", 100, "Right", false},
      {"viewer-sent-near", 2000, "Left", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(open_viewer(Json{{"label", c.label}, {"route", "/cast"}, {"left", c.left}, {"top", 0},
                               {"width", 800}, {"height", 600}})["ok"],
              true);
    if (c.monitor) set_window(c.label, Json{{"monitor", *c.monitor}});
    // The empty arguments are enough, because the viewer to hide is the window the command comes
    // from.
    EXPECT_EQ(call("native_return_to_producer", Json::object(), c.label), resolved(nullptr));
    EXPECT_EQ(window(c.label)["visible"], !c.hidden);
    // The producer gets the focus whether or not the viewer was hidden.
    EXPECT_EQ(window("main")["focused"], true);
  }
  // A new open of its label shows it again.
  ASSERT_EQ(open_viewer(Json{{"label", "viewer-near"}, {"route", "/cast"}})["ok"], true);
  EXPECT_EQ(window("viewer-near")["visible"], true);
}

TEST_F(WindowsTest, MovedViewerWritesItsPlacementOnlyInANormalState) {
  ASSERT_EQ(open_viewer(Json{{"label", "viewer-2"}, {"route", "/cast"}})["ok"], true);
  // Sets the state first, then reports the move, because the handler reads the window as it is
  // when the event arrives. The closing windows() call is there for its wait: the placement file
  // may be read once it returns.
  auto move = [&](const Json& state) {
    set_window("viewer-2", state);
    program_->send(Json{{"op", "window-event"}, {"window", "viewer-2"}, {"event", "moved"}});
    windows();
  };
  move(Json{{"x", -50}, {"y", 40}, {"width", 800}, {"height", 450}});
  EXPECT_EQ(placement("viewer-2"), R"({"x":-50,"y":40,"w":800,"h":450})");
  // These three moves must leave the file alone. The state builds up, so each one clears the
  // previous obstacle: first maximized, then fullscreen, and last a normal window whose width of
  // 300 is below the 320 floor. The first placement, with its negative x, has to survive them.
  move(Json{{"x", 1}, {"y", 1}, {"maximized", true}});
  move(Json{{"maximized", false}, {"fullscreen", true}});
  move(Json{{"fullscreen", false}, {"width", 300}});
  EXPECT_EQ(placement("viewer-2"), R"({"x":-50,"y":40,"w":800,"h":450})");
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.app_data() + "/viewer-windows")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Every label the viewer commands accept, the bare prefix and ":" included, keeps its placement
// and reopens there; a damaged file's size is held to the display the window opens on.
TEST_F(WindowsTest, EveryViewerLabelKeepsItsPlacementAndASavedSizeFitsItsDisplay) {
  set_displays(two_displays());
  for (const std::string label : {"viewer-", "viewer-stage:left", "viewer-a_b"}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(open_viewer(Json{{"label", label}, {"route", "/cast"}})["ok"], true);
    // The reopening request further down gives neither position nor size, so x = 2000 and a width
    // of 800 can come only from the file; the default width would be 1280.
    set_window(label, Json{{"x", 2000}, {"y", 40}, {"width", 800}, {"height", 450}});
    program_->send(Json{{"op", "window-event"}, {"window", label}, {"event", "moved"}});
    windows();
    EXPECT_EQ(placement(label), R"({"x":2000,"y":40,"w":800,"h":450})");
    EXPECT_EQ(call("native_close_viewer", Json{{"label", label}}), resolved(nullptr));
    ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
    ASSERT_EQ(open_viewer(Json{{"label", label}, {"route", "/cast"}, {"preservePlacement", true}})["ok"], true);
    const Json w = window(label);
    EXPECT_EQ(w["x"], 2000);
    EXPECT_EQ(w["width"], 800);
  }

  struct Case {
    std::string label, file;
    uint32_t width, height;
  };
  // Each dimension is limited separately: 4000 by 600 becomes 1920 by 600. The limit is the
  // display's full size and not the room left from the saved corner, so viewer-huge at 100, 100
  // still gets 1920 by 1080. A saved size below the floor is raised to 320 by 180.
  const std::vector<Case> cases{
      {"viewer-huge", R"({"x":100,"y":100,"w":32767,"h":32767})", 1920, 1080},
      {"viewer-wide", R"({"x":2000,"y":100,"w":4000,"h":600})", 1920, 600},
      {"viewer-small", R"({"x":2000,"y":100,"w":10,"h":10})", 320, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    save_placement(c.label, c.file);
    ASSERT_EQ(open_viewer(Json{{"label", c.label}, {"route", "/cast"}, {"preservePlacement", true}})["ok"], true);
    const Json w = window(c.label);
    EXPECT_EQ(w["width"], c.width);
    EXPECT_EQ(w["height"], c.height);
    EXPECT_EQ(placement(c.label), c.file) << "the file is read, never rewritten on opening";
  }
}

// ---- displays ---------------------------------------------------------------------------------

TEST_F(WindowsTest, DisplayListFollowsTheSignatureForNamedAndNamelessDisplays) {
  // Between them the three entries cover the optional fields: a name that is present, absent or
  // null, a scale given or not, and a work area that is smaller than the display or left out. Two
  // lie at negative coordinates, to the left of the origin and above it.
  set_displays(Json::array(
      {Json{{"name", "Built-in"}, {"x", 0}, {"y", 0}, {"width", 2560}, {"height", 1600}, {"scale", 2.0},
            {"work", {{"x", 0}, {"y", 50}, {"width", 2560}, {"height", 1550}}}},
       Json{{"x", -640}, {"y", 0}, {"width", 640}, {"height", 480}, {"primary", true}},
       Json{{"name", nullptr}, {"x", -1280}, {"y", -480}, {"width", 640}, {"height", 480}}}));
  Json answer = call("native_list_displays", Json::object());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The id is built from label, corner and size, as in "Display 2@-640,0:640x480". A display
  // without a name, whether the key is absent or null, is called "Display" plus its index + 1. A
  // missing work area falls back to the full bounds and a missing scale to 1.0. isInternal is
  // false even for the one named Built-in.
  const Json want = Json::array(
      {Json{{"id", "Built-in@0,0:2560x1600"}, {"label", "Built-in"}, {"index", 0}, {"left", 0}, {"top", 0},
            {"width", 2560}, {"height", 1600}, {"availLeft", 0}, {"availTop", 50}, {"availWidth", 2560},
            {"availHeight", 1550}, {"scaleFactor", 2.0}, {"isPrimary", false}, {"isInternal", false}},
       Json{{"id", "Display 2@-640,0:640x480"}, {"label", "Display 2"}, {"index", 1}, {"left", -640}, {"top", 0},
            {"width", 640}, {"height", 480}, {"availLeft", -640}, {"availTop", 0}, {"availWidth", 640},
            {"availHeight", 480}, {"scaleFactor", 1.0}, {"isPrimary", true}, {"isInternal", false}},
       Json{{"id", "Display 3@-1280,-480:640x480"}, {"label", "Display 3"}, {"index", 2}, {"left", -1280},
            {"top", -480}, {"width", 640}, {"height", 480}, {"availLeft", -1280}, {"availTop", -480},
            {"availWidth", 640}, {"availHeight", 480}, {"scaleFactor", 1.0}, {"isPrimary", false},
            {"isInternal", false}}});
  // Comparing the text also holds the order of the keys and the form of the numbers, so a scale of
  // 1.0 may not turn into 1.
  EXPECT_EQ(answer["value"].dump(), want.dump());
  set_displays(Json::array());
  EXPECT_EQ(call("native_list_displays", Json::object()), resolved(Json::array()));
}

TEST_F(WindowsTest, SavedCornerToleranceHoldsAtItsBoundary) {
  // The display does not start at the origin, so a check that forgot its offset would fail. It
  // covers x from 1000 to 1799 and y from 500 to 1099.
  set_displays(Json::array({Json{{"name", "Only"}, {"x", 1000}, {"y", 500}, {"width", 800}, {"height", 600}}}));
  struct Case {
    int x, y;
    bool used;
  };
  // The tolerance is one-sided. A saved corner may lie up to 99 pixels left of or above the
  // display, but on the right there is no slack: 1799 is used and 1800 is not.
  const std::vector<Case> cases{
      {901, 500, true},    // 99 left of the edge
      {900, 500, false},   // 100 left of it
      {1000, 401, true},   // 99 above
      {1000, 400, false},  // 100 above
      {1799, 1099, true},  // the last pixel
      {1800, 500, false},  // on the right edge
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    // A label of its own gives each case a new window and a separate file; with a shared label the
    // second open would find the first window still there.
    const std::string label = "viewer-" + std::to_string(n++);
    save_placement(label, Json{{"x", c.x}, {"y", c.y}, {"w", 640}, {"h", 360}}.dump());
    ASSERT_EQ(open_viewer(Json{{"label", label}, {"route", "/cast"}, {"preservePlacement", true}})["ok"], true);
    Json w = window(label);
    if (c.used) {
      EXPECT_EQ(w["x"], c.x);
      EXPECT_EQ(w["y"], c.y);
      EXPECT_EQ(w["width"], 640);
    } else {
      EXPECT_EQ(w["width"], 1280);  // the request's defaults, placed by the shell
    }
  }
}

// ---- tool windows and the link opener ---------------------------------------------------------

TEST_F(WindowsTest, ToolWindowTable) {
  struct Case {
    std::string cmd;
    std::string route;
    std::string label, title;
    uint32_t width, height;
    std::string script;
  };
  // The scripts are compared whole. Their check for the top window keeps a frame inside the page
  // from rewriting its own history entry. One command serves two windows: a /producer/scoreboard
  // route opens the score editor at 850 by 740, and a /cast/scoreboard route opens the score
  // viewer at 1280 by 740. The live preview route is trimmed before it is written into the script.
  const std::vector<Case> cases{
      {"native_open_live_studio", "", "corva-live-studio", "Corva Live Director", 1180, 820,
       "(function () { if (window.top !== window.self) return; window.name = 'corva-live-studio'; "
       "window.__KVX_LIVE_STUDIO_NATIVE__ = true; try { history.replaceState(null, '', '/producer/live'); } "
       "catch (_) {} })();"},
      {"native_open_live_preview", "  /live-show/abc  ", "corva-live-preview", "Corva Live Audience Preview", 430,
       860,
       "(function () { if (window.top !== window.self) return; window.name = 'corva-live-preview'; "
       "try { history.replaceState(null, '', \"/live-show/abc\"); } catch (_) {} })();"},
      {"native_open_score_editor", "/producer/scoreboard?sessionId=s1", "corva-score-editor",
       "Corvanta Scoreboard Editor", 850, 740,
       "if (window.top === window.self) history.replaceState(null, '', \"/producer/scoreboard?sessionId=s1\");"},
      {"native_open_score_editor", "/cast/scoreboard?sessionId=s1", "corva-score-viewer", "Corvanta Scoreboard", 1280,
       740, "if (window.top === window.self) history.replaceState(null, '', \"/cast/scoreboard?sessionId=s1\");"},
      {"native_open_hopper", "/producer/panel/hopper?sessionId=s1", "corva-hopper-tool", "Corvanta Hopper", 650, 850,
       "if (window.top === window.self) history.replaceState(null, '', \"/producer/panel/hopper?sessionId=s1\");"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t from = mark();
    // An empty route in the table means that the command is sent without a route key, as for the
    // live director, which takes none.
    Json args = c.route.empty() ? Json::object() : Json{{"route", c.route}};
    EXPECT_EQ(call(c.cmd, args), resolved(nullptr));
    auto created = window_lines(from, "created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["label"], c.label);
    EXPECT_EQ(created[0]["title"], c.title);
    EXPECT_EQ(created[0]["width"], c.width);
    EXPECT_EQ(created[0]["height"], c.height);
    EXPECT_EQ(created[0]["url"], "index.html");
    EXPECT_EQ(created[0]["initScripts"], Json::array({c.script}));
  }
  EXPECT_TRUE(window("corva-live-studio")["maximized"]);
  // The live director asked again comes forward on its own route: no script, no second window.
  size_t from = mark();
  EXPECT_EQ(call("native_open_live_studio", Json::object()), resolved(nullptr));
  EXPECT_TRUE(window_lines(from, "created").empty());
  EXPECT_TRUE(since(from, [](const Json& l) { return l.contains("eval"); }).empty());
  EXPECT_EQ(window_lines(from, "focused").size(), 1u);
  // The others asked again: re-routed in place, no second window.
  from = mark();
  EXPECT_EQ(call("native_open_hopper", Json{{"route", "/producer/panel/hopper?sessionId=s2"}}), resolved(nullptr));
  EXPECT_TRUE(window_lines(from, "created").empty());
  EXPECT_EQ(since(from, [](const Json& l) { return l.contains("eval"); }).size(), 1u);
  struct Refusal {
    std::string cmd, route, error;
  };
  // The first three are inside the application but lack the part the window needs, a show id or a
  // sessionId. The last has a sessionId but starts with two slashes, and it gets the general route
  // error, so that check runs before the hopper's own.
  for (const auto& r : std::vector<Refusal>{
           {"native_open_live_preview", "/live-show", "Live preview route is invalid."},
           {"native_open_score_editor", "/producer/scoreboard", "Invalid score editor route"},
           {"native_open_hopper", "/producer/panel/hopper", "Invalid Hopper window route"},
           {"native_open_hopper", "//producer/panel/hopper?sessionId=x",
            "Viewer route must be an internal Corvanta path."},
       })
    EXPECT_EQ(call(r.cmd, Json{{"route", r.route}}), rejected(r.error)) << r.route;
}

TEST_F(WindowsTest, HopperOpensWhereItWasSavedAndClosesOnRequest) {
  // The saved 700 by 800 differs from the hopper's default of 650 by 850, so the size shows that
  // the file was used.
  save_placement("corva-hopper-tool", R"({"x":100,"y":120,"w":700,"h":800})");
  EXPECT_EQ(call("native_open_hopper", Json{{"route", "/producer/panel/hopper?sessionId=s1"}}), resolved(nullptr));
  Json w = window("corva-hopper-tool");
  EXPECT_EQ(w["x"], 100);
  EXPECT_EQ(w["y"], 120);
  EXPECT_EQ(w["width"], 700);
  EXPECT_EQ(w["height"], 800);
  // Moved, it saves its new place whole, through a temporary file renamed over the old one.
  set_window("corva-hopper-tool", Json{{"x", -300}, {"y", 40}});
  program_->send(Json{{"op", "window-event"}, {"window", "corva-hopper-tool"}, {"event", "moved"}});
  windows();
  EXPECT_EQ(placement("corva-hopper-tool"), R"({"x":-300,"y":40,"w":700,"h":800})");
  // Counts the entries of the folder by walking from its first entry to the end iterator. One
  // entry means that the temporary file is gone and the placement alone remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.app_data() + "/viewer-windows"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(call("native_close_hopper", Json::object()), resolved(nullptr));
  ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
  // A close with no hopper open is not an error, so callers may repeat it.
  EXPECT_EQ(call("native_close_hopper", Json::object()), resolved(nullptr));
}

TEST_F(WindowsTest, FocusProducerFindsAStandInOrNone) {
  create("viewer-2");
  create("corva-live-studio");
  create("corva-score-editor");
  EXPECT_EQ(call("native_focus_producer", Json::object(), "viewer-2"), resolved(nullptr));
  EXPECT_EQ(window("main")["focused"], true);
  program_->send(Json{{"op", "window-event"}, {"window", "main"}, {"event", "destroyed"}});
  EXPECT_EQ(call("native_focus_producer", Json::object(), "viewer-2"), resolved(nullptr));
  EXPECT_EQ(window("corva-score-editor")["focused"], true);
  program_->send(Json{{"op", "window-event"}, {"window", "corva-score-editor"}, {"event", "destroyed"}});
  EXPECT_EQ(call("native_focus_producer", Json::object(), "viewer-2"), rejected("Producer window is not available."));
}

TEST_F(WindowsTest, ExternalLinksReachTheOpenerNormalisedAndHttpsOnly) {
  size_t from = mark();
  // One link exercises each step of the normalising: outer spaces are trimmed, scheme and host are
  // lowered, the default port 443 is dropped, and spaces in path and query become %20.
  EXPECT_EQ(call("native_open_external", Json{{"url", "  HTTPS://Example.COM:443/Show Notes?q=a b  "}}),
            resolved(nullptr));
  auto opened = since(from, [](const Json& l) { return l.contains("open-external"); });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["open-external"], "https://example.com/Show%20Notes?q=a%20b");
  from = mark();
  EXPECT_EQ(call("native_open_external", Json{{"url", "http://example.com/"}}),
            rejected("Only https links can be opened externally."));
  // Without a scheme this is not a full address. The test holds just the refusal, not its wording.
  EXPECT_EQ(call("native_open_external", Json{{"url", "example.com"}})["ok"], false);
  EXPECT_TRUE(since(from, [](const Json& l) { return l.contains("open-external"); }).empty());
}

// ---- controls windows -------------------------------------------------------------------------

TEST_F(WindowsTest, ControlsChannelIdsAndTheWindowTheyOpen) {
  struct Case {
    std::string channel;
    bool valid;
  };
  // Thirty-six hyphens pass, so the rule is a length of 36 and a set of characters, and not the
  // grouping of a UUID. The refused ids are 35 characters long, 37 characters long, and one with a
  // letter outside the hex digits.
  const std::vector<Case> cases{
      {kChannel, true},
      {std::string(36, '-'), true},
      {std::string(36, 'F'), true},
      {kChannel.substr(1), false},
      {kChannel + "0", false},
      {"g" + kChannel.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const size_t from = mark();
    // Both sizes are out of range on purpose: the width of 100 is raised to 320 and the height of
    // 5000 is cut to 2160, as checked below.
    Json answer = call("native_open_controls", Json{{"channel", c.channel}, {"width", 100}, {"height", 5000}});
    if (!c.valid) {
      EXPECT_EQ(answer, rejected("Invalid controls channel"));
      continue;
    }
    EXPECT_EQ(answer, resolved(nullptr));
    auto created = window_lines(from, "created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["label"], "corva-controls-" + c.channel);
    EXPECT_EQ(created[0]["title"], "Corvanta Custom Game Controls");
    EXPECT_EQ(created[0]["decorations"], false);
    EXPECT_EQ(created[0]["alwaysOnTop"], true);
    EXPECT_EQ(created[0]["width"], 320);
    EXPECT_EQ(created[0]["height"], 2160);
    // The expected script quotes the address with the JSON writer and not by hand, so the test
    // follows its escaping rules.
    EXPECT_EQ(created[0]["initScripts"],
              Json::array({"if(window.top===window.self)history.replaceState(null,''," +
                           json::compact(Json("/producer/custom-controls?channel=" + c.channel)) + ");"}));
  }
  const std::string label = "corva-controls-" + kChannel;
  // A controls window may not open controls itself, even for its own channel.
  EXPECT_EQ(call("native_open_controls", Json{{"channel", kChannel}, {"width", 1}, {"height", 1}}, label),
            rejected("Open controls from Producer or Host"));
  size_t from = mark();
  // The window from the first case is still open. With resizeOnly it takes the new size and is not
  // brought forward, hence the check that there is no focused line.
  EXPECT_EQ(call("native_open_controls",
                 Json{{"channel", kChannel}, {"width", 500}, {"height", 300}, {"resizeOnly", true}}),
            resolved(nullptr));
  auto resized = window_lines(from, "resized");
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0]["width"], 500);
  EXPECT_TRUE(window_lines(from, "focused").empty());
  EXPECT_EQ(call("native_drag_controls", Json{{"channel", kChannel}}), rejected("Drag controls from their own window"));
  EXPECT_EQ(call("native_drag_controls", Json{{"channel", kChannel}}, label), resolved(nullptr));
  EXPECT_EQ(call("native_close_controls", Json{{"channel", kChannel}}), resolved(nullptr));
  ASSERT_TRUE(program_->wait_for([](const Json& l) { return l.value("window", "") == "destroyed"; }));
  // Focus needs an open window and reports a closed one, while a repeated close succeeds.
  EXPECT_EQ(call("native_focus_controls", Json{{"channel", kChannel}}), rejected("Controls window is closed"));
  EXPECT_EQ(call("native_close_controls", Json{{"channel", kChannel}}), resolved(nullptr));
}

TEST_F(WindowsTest, RelayedMessagesKeepToTheSizeLimitAndTheSides) {
  const std::string label = "corva-controls-" + kChannel;
  create(label);
  // Builds a message whose compact JSON text has exactly the requested length: it measures the
  // text with an empty pad, then adds one x per missing byte. The size must be at least that base
  // length, because the subtraction is unsigned and would wrap to a huge number.
  auto message = [&](const std::string& side, size_t size) {
    Json m{{"channel", kChannel}, {"side", side}, {"pad", ""}};
    const size_t base = json::compact(m).size();
    m["pad"] = std::string(size - base, 'x');
    return m;
  };
  // This is 512 * 1024. The limit is inclusive and applies to the compact text: a message of
  // exactly this length is relayed, and one byte more is refused.
  const size_t kLimit = 524288;
  size_t from = mark();
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("parent", kLimit)}}),
            resolved(nullptr));
  auto relayed = events(from, label);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]["to"], "*");
  EXPECT_EQ(json::compact(relayed[0]["payload"]).size(), kLimit);
  from = mark();
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("parent", kLimit + 1)}}),
            rejected("Controls message is too large"));
  // The side named in a message has to fit its sender: main speaks as parent and the controls
  // window as child. This refusal and the next hold the two wrong pairings, and the message after
  // them holds the right one for the child.
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("child", 100)}}),
            rejected("Controls message mismatch"));
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("parent", 100)}}, label),
            rejected("Controls message mismatch"));
  EXPECT_TRUE(events(from, label).empty());
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("child", 100)}}, label),
            resolved(nullptr));
  // The responses panel speaks for the channel's child side.
  create("corva-score-editor");
  // The address, with the channel in ccChannel, is what ties this window to the channel; its label
  // is that of the ordinary score editor.
  set_window("corva-score-editor", Json{{"url", "corvanta://localhost/producer/panel/responses?ccChannel=" + kChannel}});
  EXPECT_EQ(call("native_controls_message", Json{{"channel", kChannel}, {"message", message("child", 100)}},
                 "corva-score-editor"),
            resolved(nullptr));
}

// ---- workshop documents -----------------------------------------------------------------------

TEST_F(WindowsTest, WorkshopDocumentsAreServedUnderTheirPolicyUntilReleased) {
  create("viewer-2");
  Json staged = call("workshop_stage", Json{{"html", "<p>board</p>"}});
  ASSERT_EQ(staged["ok"], true);
  const std::string id = staged["value"];
  // An empty document is a valid one and gets an id of its own. Further down it is served with
  // status 200 and an empty body, which keeps it distinct from a released id, answered with 404.
  Json empty = call("workshop_stage", Json{{"html", ""}});
  ASSERT_EQ(empty["ok"], true);
  EXPECT_NE(empty["value"], staged["value"]);

  // Extra leading slashes and a query do not change which document is meant. A further path
  // segment does, as the 404 for "/more" shows.
  Json served = fetch("kvworkshop://localhost///" + id + "?x=1");
  EXPECT_EQ(served["status"], 200);
  EXPECT_EQ(served["body"], "<p>board</p>");
  EXPECT_EQ(served["contentType"], "text/html; charset=utf-8");
  // The sandbox allows scripts but not the same origin, so a browser runs the document in an
  // opaque origin of its own. default-src 'none' closes whatever the later directives do not open,
  // so scripts and styles must be inline and media must come from data or blob addresses.
  EXPECT_EQ(served["headers"].dump(),
            Json({{"Cache-Control", "no-store"},
                  {"Content-Security-Policy",
                   "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'"}})
                .dump());
  Json blank = fetch("kvworkshop://localhost/" + empty["value"].get<std::string>());
  EXPECT_EQ(blank["status"], 200);
  EXPECT_EQ(blank["body"], "");
  EXPECT_EQ(fetch("kvworkshop://localhost/" + id + "/more")["status"], 404);

  const std::string output = "workshop-output-" + id;
  // The document was staged from main, and another window that merely knows the id cannot open its
  // output.
  EXPECT_EQ(call("workshop_open_output", Json{{"id", id}}, "viewer-2"),
            rejected("Reopen the game card before opening its output."));
  size_t from = mark();
  EXPECT_EQ(call("workshop_open_output", Json{{"id", id}}), resolved(nullptr));
  // A second open of the same output succeeds without making another window, hence a single
  // created line for the two calls.
  EXPECT_EQ(call("workshop_open_output", Json{{"id", id}}), resolved(nullptr));
  auto created = window_lines(from, "created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["label"], output);
  EXPECT_EQ(created[0]["url"], "workshop-output.html");
  EXPECT_EQ(created[0]["title"], "Corvanta · Workshop player output");
  EXPECT_EQ(created[0]["initScripts"], Json::array({"if(window===window.top)window.__workshopChannel='" + id + "';"}));
  // The output window never gets the command channel.
  EXPECT_EQ(call("native_list_viewers", Json::object(), output),
            rejected("Command native_list_viewers not allowed for window " + output + "."));

  // A release from a window that did not stage the document is answered with success but changes
  // nothing; the fetch after it still returns 200. Look at the document, not at the answer, to
  // learn whether it was released.
  EXPECT_EQ(call("workshop_release", Json{{"id", id}}, "viewer-2"), resolved(nullptr));
  EXPECT_EQ(fetch("kvworkshop://localhost/" + id)["status"], 200);
  EXPECT_EQ(call("workshop_release", Json{{"id", id}}), resolved(nullptr));
  Json gone = fetch("kvworkshop://localhost/" + id);
  EXPECT_EQ(gone["status"], 404);
  EXPECT_EQ(gone["body"], "");
  // Releasing the document also takes down the output window that was showing it.
  EXPECT_TRUE(window(output).is_null());
}

// ---- the karaoke panel ------------------------------------------------------------------------

TEST_F(WindowsTest, KaraokePanelPlaceFilterAndClose) {
  // Gives main an inner corner away from the origin and a scale of 2, so that the panel's place
  // below can come out right only if both are applied.
  set_window("main", Json{{"innerX", 100}, {"innerY", 50}, {"scale", 2.0}});
  create("viewer-main");
  create("viewer-2");
  create("corva-score-editor");
  const Json bounds{{"x", 10.25}, {"y", 20}, {"width", 300}, {"height", 200}};
  auto karaoke = [&](const Json& args, const std::string& window = "main") { return call("native_karaoke", args, window); };
  // The same short code gives two different errors: the bounds are required first, and the code is
  // looked at once they are there.
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "12345"}}), rejected("Karaoke panel is unavailable."));
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "12345"}, {"bounds", bounds}}),
            rejected("Enter the six-digit public remote code."));
  EXPECT_EQ(karaoke(Json{{"action", "status"}}, "viewer-2"), rejected("Open Karaoke on the Producer computer."));
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "123456"}, {"bounds", {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}}}}),
            rejected("The Karaoke panel is outside the Producer window."));

  size_t from = mark();
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "123456"}, {"bounds", bounds}}), resolved("123456"));
  auto created = window_lines(from, "created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["label"], "karafun-remote");
  EXPECT_EQ(created[0]["parent"], "main");
  EXPECT_EQ(created[0]["url"], "https://www.karafun.com/123456");
  // The panel is created hidden and is visible by the time the command has answered, so it does
  // not have to appear before it has its place.
  EXPECT_EQ(created[0]["visible"], false);
  EXPECT_EQ(created[0]["decorations"], false);
  EXPECT_EQ(created[0]["acceptFocus"], false);
  EXPECT_EQ(created[0]["navigationFilter"], true);
  EXPECT_EQ(created[0]["refusesNewWindows"], true);
  Json panel = window("karafun-remote");
  // The bounds are scaled and then moved by main's inner corner: 100 + 10.25 * 2 = 120.5, rounded
  // to 121, and 50 + 20 * 2 = 90. The size is only scaled, from 300 by 200 to 600 by 400.
  EXPECT_EQ(panel["x"], 121);
  EXPECT_EQ(panel["y"], 90);
  EXPECT_EQ(panel["width"], 600);
  EXPECT_EQ(panel["height"], 400);
  EXPECT_EQ(panel["visible"], true);
  EXPECT_EQ(window("viewer-main")["visible"], false);
  EXPECT_EQ(window("viewer-2")["visible"], false);
  // A running session is not switched by a second open with another code; changing the code is the
  // job of the replace action.
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "654321"}, {"bounds", bounds}}),
            rejected("Return to Show before starting another karaoke session."));
  // Unlike status, which the same viewer was refused above, the audio action is open to viewers.
  // Producer tool windows such as the score editor are still turned away.
  EXPECT_EQ(karaoke(Json{{"action", "audio"}}, "viewer-2"), resolved(""));
  EXPECT_EQ(karaoke(Json{{"action", "audio"}}, "corva-score-editor"), rejected("Room audio belongs to Producer."));

  // The panel stays on the service's pages and opens no window; it never gets the command channel.
  struct Nav {
    std::string url;
    bool allowed;
  };
  // The filter wants https, the default port, no user name in the address, and a host that belongs
  // to the service. The last address only begins with the service's name: its host really ends in
  // evil.example.
  for (const auto& n : std::vector<Nav>{{"https://www.karafun.com/123456/songs", true},
                                        {"https://cdn.karafun.net/x.js", true},
                                        {"http://www.karafun.com/", false},
                                        {"https://www.karafun.com:8443/", false},
                                        {"https://user@www.karafun.com/", false},
                                        {"https://karafun.com.evil.example/", false}}) {
    program_->send(Json{{"op", "navigate"}, {"window", "karafun-remote"}, {"url", n.url}});
    auto line = program_->wait_for([](const Json& l) { return l.contains("navigation"); });
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["navigation"]["allowed"], n.allowed) << n.url;
  }
  from = mark();
  program_->send(Json{{"op", "new-window"}, {"window", "karafun-remote"}, {"url", "https://www.karafun.com/help"}});
  auto asked = program_->wait_for([](const Json& l) { return l.contains("new-window"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["new-window"]["refused"], true);
  EXPECT_EQ(call("native_list_viewers", Json::object(), "karafun-remote"),
            rejected("Command native_list_viewers not allowed for window karafun-remote."));
  EXPECT_TRUE(since(from, [](const Json& l) { return l.contains("open-url"); }).empty());

  // Close: panel gone, viewers back in the reverse order of hiding, viewer-main focused, then the
  // producer, and the hold off.
  from = mark();
  EXPECT_EQ(karaoke(Json{{"action", "close"}}), resolved(""));
  // Keeps the three kinds of line in one list, because the order between destroying, showing and
  // focusing is what is tested; three separate lists would lose it.
  auto order = since(from, [](const Json& l) {
    const std::string w = l.value("window", "");
    return w == "destroyed" || w == "shown" || w == "focused";
  });
  std::vector<std::string> steps;
  for (const auto& l : order) steps.push_back(l["window"].get<std::string>() + " " + l["label"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::string>{"destroyed karafun-remote", "shown viewer-2", "shown viewer-main",
                                             "focused viewer-main", "focused main"}));
  auto holds = since(from, [](const Json& l) { return l.contains("eval"); });
  EXPECT_EQ(holds.size(), 3u);  // main and the two viewers
  for (const auto& h : holds)
    EXPECT_EQ(h["eval"]["script"],
              "window.__KVX_KARAOKE_AUDIO__=false;window.dispatchEvent(new Event('kvx-native-output-audio-changed'));");
  // Closing again with no session running still succeeds, with the empty code.
  EXPECT_EQ(karaoke(Json{{"action", "close"}}), resolved(""));
}

TEST_F(WindowsTest, KaraokeSessionStatesHideReplaceRefreshAndLayout) {
  create("viewer-2");
  auto karaoke = [&](const Json& args) { return call("native_karaoke", args); };
  // One by one at the origin is accepted. The layout request further down, with a width of 0.5, is
  // refused.
  const Json bounds{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  EXPECT_EQ(karaoke(Json{{"action", "replace"}, {"code", "123456"}}), rejected("Start Karaoke before changing its code."));
  EXPECT_EQ(karaoke(Json{{"action", "refresh"}}), rejected("Open the remote first."));
  // An unknown action without bounds gets the same error as an open without them; the action
  // itself is judged only once bounds are present, as the next line shows.
  EXPECT_EQ(karaoke(Json{{"action", "dance"}}), rejected("Karaoke panel is unavailable."));
  EXPECT_EQ(karaoke(Json{{"action", "dance"}, {"bounds", bounds}}), rejected("Unknown karaoke control."));
  // Here the bounds are an array in the order x, y, width, height. The error is about their range,
  // so this form is understood as well as the object with named keys.
  EXPECT_EQ(karaoke(Json{{"action", "layout"}, {"bounds", Json::array({0, 0, 0.5, 1})}}),
            rejected("The Karaoke panel is outside the Producer window."));
  // The code is handled as text, so its leading zeros must come back unchanged.
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "000000"}, {"bounds", bounds}}), resolved("000000"));
  // Hiding puts the panel away but does not end the session: the answer still carries the code,
  // whereas a close answers with an empty one.
  EXPECT_EQ(karaoke(Json{{"action", "hide"}}), resolved("000000"));
  EXPECT_EQ(window("karafun-remote")["visible"], false);
  // Back with the same code: the same panel shown again, not reloaded, the viewer hidden once.
  size_t from = mark();
  // Made while the panel is hidden, this viewer missed the first open. The second open has to hide
  // it too, and the close must later bring it back along with viewer-2.
  create("viewer-3");
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "000000"}, {"bounds", bounds}}), resolved("000000"));
  EXPECT_TRUE(window_lines(from, "created").size() == 1u);  // viewer-3 only
  EXPECT_TRUE(window_lines(from, "navigated").empty());
  EXPECT_EQ(window("karafun-remote")["visible"], true);
  EXPECT_EQ(window("viewer-3")["visible"], false);
  from = mark();
  EXPECT_EQ(karaoke(Json{{"action", "layout"}, {"bounds", {{"x", 5}, {"y", 6}, {"width", 70}, {"height", 80}}}}),
            resolved("000000"));
  Json panel = window("karafun-remote");
  EXPECT_EQ(panel["width"], 70);
  EXPECT_EQ(panel["height"], 80);
  // A refused code leaves the session and its page alone, so this attempt adds nothing to the list
  // of loads checked below.
  EXPECT_EQ(karaoke(Json{{"action", "replace"}, {"code", "1234567"}}), rejected("Enter the six-digit public remote code."));
  EXPECT_EQ(karaoke(Json{{"action", "replace"}, {"code", "654321"}}), resolved("654321"));
  EXPECT_EQ(karaoke(Json{{"action", "refresh"}}), resolved("654321"));
  std::vector<std::string> loads;
  for (const auto& l : window_lines(from, "navigated")) loads.push_back(l["url"]);
  // One load comes from the replace and one from the refresh. Both go to the new code, which shows
  // that refresh reloads the current code and not the one the panel was opened with.
  EXPECT_EQ(loads, (std::vector<std::string>{"https://www.karafun.com/654321", "https://www.karafun.com/654321"}));
  EXPECT_EQ(karaoke(Json{{"action", "status"}}), resolved("654321"));
  // The panel gone while the session runs: it needs reconnecting; an open recreates it.
  program_->send(Json{{"op", "window-event"}, {"window", "karafun-remote"}, {"event", "destroyed"}});
  EXPECT_EQ(karaoke(Json{{"action", "replace"}, {"code", "111111"}}), rejected("Reconnect the remote first."));
  EXPECT_EQ(karaoke(Json{{"action", "refresh"}}), rejected("Open the remote first."));
  // The session outlives its panel, so the open has to use the current code 654321; a different
  // one would count as starting another session.
  EXPECT_EQ(karaoke(Json{{"action", "open"}, {"code", "654321"}, {"bounds", bounds}}), resolved("654321"));
  EXPECT_EQ(window("karafun-remote")["url"], "https://www.karafun.com/654321");
  // Closed: the two hidden viewers back, latest hidden first.
  from = mark();
  EXPECT_EQ(karaoke(Json{{"action", "close"}}), resolved(""));
  std::vector<std::string> shown;
  for (const auto& l : window_lines(from, "shown")) shown.push_back(l["label"]);
  // Each viewer appears once, although viewer-2 was already hidden when the panel was opened the
  // second and third time.
  EXPECT_EQ(shown, (std::vector<std::string>{"viewer-3", "viewer-2"}));
  EXPECT_EQ(karaoke(Json{{"action", "status"}}), resolved(""));
  EXPECT_EQ(karaoke(Json{{"action", "replace"}, {"code", "654321"}}), rejected("Start Karaoke before changing its code."));
}

// ---- the producer close -----------------------------------------------------------------------

TEST_F(WindowsTest, FinishProducerCloseDestroysInOrderAndKeepsTheRest) {
  // The channel id is written out because the list holds plain C strings and kChannel is a
  // std::string; the two literals are joined at compile time. It must stay equal to kChannel,
  // which the expected list below uses. Several labels are near misses, such as "corva-controls"
  // without a channel and "storage-recovery-target-2".
  for (const char* label : {"viewer-2", "corva-controls-" "0123abcd-4567-89ef-ABCD-0123456789ab", "corva-controls",
                            "storage-recovery-target", "storage-recovery-target-2", "corva-hopper-tool",
                            "corva-live-studio", "corva-score-viewer", "workshop-output-x"})
    create(label);
  EXPECT_EQ(call("native_finish_producer_close", Json{{"closeViewers", false}}, "viewer-2"),
            rejected("Only Producer can close Producer and Viewer windows"));
  // Main and the nine created windows: the refused request must not have closed a single one.
  EXPECT_EQ(labels().size(), 10u);
  const size_t from = mark();
  EXPECT_EQ(call("native_finish_producer_close", Json{{"closeViewers", false}}), resolved(nullptr));
  std::vector<std::string> destroyed;
  for (const auto& l : window_lines(from, "destroyed")) destroyed.push_back(l["label"]);
  // The tool windows go in the order they were created and main goes last. The near-miss labels
  // stay, and with closeViewers false so do the viewer, the live director, the score viewer and
  // the workshop output.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"corva-controls-" + kChannel, "storage-recovery-target",
                                                 "corva-hopper-tool", "main"}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"viewer-2", "corva-controls", "storage-recovery-target-2",
                                                "corva-live-studio", "corva-score-viewer", "workshop-output-x"}));
  // Local Wi-Fi was stopped (and said so) before any window went.
  auto after = since(from, [](const Json& l) {
    return l.value("event", "") == "kvx-local-wifi-status" || l.value("window", "") == "destroyed";
  });
  // Must be fatal, because reading the front of an empty vector on the next line would be
  // undefined behaviour.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().value("event", ""), "kvx-local-wifi-status");
}

}  // namespace
}  // namespace corvanta::testing

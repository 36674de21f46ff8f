#include "windows/tool_windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/viewer_rules.hpp"

namespace corvanta::tool_windows {
namespace {

using enum Step;

TEST(ToolWindowRoute, EachOpenerChecksTheRouteThenItsPrefix) {
  struct Case {
    Opener opener;
    std::string route;
    std::string want;  // "<label> <route>" when accepted, else the message
  };
  const std::string internal(viewer::kRouteMessage);
  const std::vector<Case> cases = {
      {Opener::LivePreview, "  /live-show/abc?x=1 \t", "corva-live-preview /live-show/abc?x=1"},
      {Opener::LivePreview, "/live-show", std::string(kLivePreviewRouteMessage)},
      {Opener::LivePreview, "/Live-show/abc", std::string(kLivePreviewRouteMessage)},
      {Opener::LivePreview, "live-show/abc", internal},
      {Opener::LivePreview, "https://evil.example/live-show/", internal},
      {Opener::Scoreboard, "/cast/scoreboard?sessionId=s1", "corva-score-viewer /cast/scoreboard?sessionId=s1"},
      {Opener::Scoreboard, " /producer/scoreboard?sessionId=s1&tab=2",
       "corva-score-editor /producer/scoreboard?sessionId=s1&tab=2"},
      {Opener::Scoreboard, "/cast/scoreboard", std::string(kScoreRouteMessage)},
      {Opener::Scoreboard, "/producer/scoreboard", std::string(kScoreRouteMessage)},
      {Opener::Scoreboard, "/cast/scoreboard?session=s1", std::string(kScoreRouteMessage)},
      {Opener::Scoreboard, "//cast/scoreboard?sessionId=s1", internal},
      {Opener::Hopper, "/producer/panel/hopper?sessionId=s2", "corva-hopper-tool /producer/panel/hopper?sessionId=s2"},
      {Opener::Hopper, "/producer/panel/hopper", std::string(kHopperRouteMessage)},
      {Opener::Hopper, "/producer/panel/Hopper?sessionId=s2", std::string(kHopperRouteMessage)},
      {Opener::Hopper, "/producer/panel/hopper?sessionId=s2\nx", internal},
  };
  for (const Case& c : cases) {
    const auto r = routed_window(c.opener, c.route);
    EXPECT_EQ(r ? std::string(r->window->label) + " " + r->route : r.error(), c.want) << c.route;
  }
}

TEST(ToolWindowTable, LabelsTitlesSizesAndSteps) {
  struct Case {
    Kind kind;
    std::string label, title;
    uint32_t w, h;
    std::optional<uint32_t> min_w, min_h;
    std::vector<Step> created, forward;
  };
  const std::vector<Case> cases = {
      {Kind::LiveStudio, "corva-live-studio", "Corva Live Director", 1180, 820, {}, {}, {Show, Maximize, Focus},
       {Show, Unminimize, Maximize, Focus}},
      {Kind::LivePreview, "corva-live-preview", "Corva Live Audience Preview", 430, 860, {}, {},
       {Unminimize, Show, Focus}, {Show, Focus}},
      {Kind::ScoreEditor, "corva-score-editor", "Corvanta Scoreboard Editor", 850, 740, {}, {}, {},
       {Show, Unminimize, Focus}},
      {Kind::ScoreViewer, "corva-score-viewer", "Corvanta Scoreboard", 1280, 740, {}, {}, {},
       {Show, Unminimize, Focus}},
      {Kind::Hopper, "corva-hopper-tool", "Corvanta Hopper", 650, 850, 420, 350, {SavedPlacement},
       {Show, Unminimize, Focus}},
  };
  for (const Case& c : cases) {
    const ToolWindow& w = tool_window(c.kind);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.label, c.label);
    EXPECT_EQ(w.title, c.title) << c.label;
    EXPECT_EQ(w.width, c.w) << c.label;
    EXPECT_EQ(w.height, c.h) << c.label;
    EXPECT_EQ(w.min_width, c.min_w) << c.label;
    EXPECT_EQ(w.min_height, c.min_h) << c.label;
    EXPECT_EQ(w.after_creation, c.created) << c.label;
    EXPECT_EQ(w.bring_forward, c.forward) << c.label;
  }
}

TEST(ToolWindowScript, EachKindPutsThePageOnItsRoute) {
  EXPECT_EQ(init_script(Kind::LiveStudio, "/ignored"),
            "(function () { if (window.top !== window.self) return; window.name = 'corva-live-studio'; "
            "window.__KVX_LIVE_STUDIO_NATIVE__ = true; try { history.replaceState(null, '', '/producer/live'); } "
            "catch (_) {} })();");
  // A route holding a quote or a line separator must stay one string literal.
  EXPECT_EQ(init_script(Kind::LivePreview, "/live-show/a'\"\xE2\x80\xA8"),
            "(function () { if (window.top !== window.self) return; window.name = 'corva-live-preview'; "
            "try { history.replaceState(null, '', \"/live-show/a'\\\"\\u2028\"); } catch (_) {} })();");
  for (Kind k : {Kind::ScoreEditor, Kind::ScoreViewer, Kind::Hopper})
    EXPECT_EQ(init_script(k, "/producer/panel/hopper?sessionId=</script>"),
              "if (window.top === window.self) history.replaceState(null, '', "
              "\"/producer/panel/hopper?sessionId=</script>\");");
}

TEST(ToolWindowBuilder, NewBuilderHoldsOnlyLabelAndPageThenGetsTheSettings) {
  const ToolWindow& hopper = tool_window(Kind::Hopper);
  shell::WindowBuilder b = new_builder(hopper);
  EXPECT_EQ(b.config.label, "corva-hopper-tool");
  EXPECT_EQ(b.config.url, "index.html");
  EXPECT_TRUE(b.init_scripts.empty());

  // What the recovery configuration put on the builder stays, and ours comes after it.
  b.init_scripts.push_back("recovery();");
  b.data_store = "store";
  b.config.always_on_top = true;
  b.config.parent = "main";
  configure_new_tool_window(b, hopper, "/producer/panel/hopper?sessionId=s");
  EXPECT_EQ(b.config.title, "Corvanta Hopper");
  EXPECT_EQ(b.config.width, 650);
  EXPECT_EQ(b.config.height, 850);
  EXPECT_EQ(b.config.min_width, 420);
  EXPECT_EQ(b.config.min_height, 350);
  EXPECT_FALSE(b.config.x.has_value());
  EXPECT_TRUE(b.config.resizable && b.config.decorations && b.config.visible && b.config.focus);
  EXPECT_FALSE(b.config.always_on_top);
  EXPECT_FALSE(b.config.parent.has_value());
  EXPECT_EQ(b.data_store, "store");
  ASSERT_EQ(b.init_scripts.size(), 2u);
  EXPECT_EQ(b.init_scripts[0], "recovery();");
  EXPECT_EQ(b.init_scripts[1], init_script(Kind::Hopper, "/producer/panel/hopper?sessionId=s"));

  shell::WindowBuilder studio = new_builder(tool_window(Kind::LiveStudio));
  configure_new_tool_window(studio, tool_window(Kind::LiveStudio), "");
  EXPECT_FALSE(studio.config.min_width.has_value());
  EXPECT_EQ(studio.init_scripts, std::vector<std::string>{init_script(Kind::LiveStudio, "")});
}

TEST(ExternalLink, OnlyHttpsLeavesAndInNormalizedForm) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  HTTPS://Example.COM/Path To/Page?q=a b#Top Part \n", "https://example.com/Path%20To/Page?q=a%20b#Top%20Part"},
      {"HtTpS://EXAMPLE.com", "https://example.com/"},
      {"\xC2\xA0\xE3\x80\x80https://example.com/a\xE2\x80\xA8 \xC2\xA0", "https://example.com/a"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"https://example.com:8443/a", "https://example.com:8443/a"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:///a", "https://a/"},  // extra slashes before the host are skipped
      {"https://ex%41mple.COM./", "https://example.com./"},
      {"https://example.com/a/./b/../c/%2e%2E/d", "https://example.com/a/d"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://ex\tam\nple.com/", "https://example.com/"},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://0x7F.1/", "https://127.0.0.1/"},
      {"https://[::1]:443/", "https://[::1]/"},
      {"https://example.com/\xC3\xA9?\xC3\xA9", "https://example.com/%C3%A9?%C3%A9"},
      {"https://example.com/it's?it's", "https://example.com/it's?it%27s"},
  };
  for (const Case& c : cases) {
    const auto r = external_link(c.url);
    EXPECT_EQ(r.value_or("<refused: " + (r ? "" : r.error()) + ">"), c.want) << c.url;
  }
}

TEST(ExternalLink, RefusesOtherSchemesAndAddressesThatDoNotParse) {
  const std::string https_only(kHttpsOnlyMessage);
  for (const char* url : {"http://example.com/", " HTTP://example.com", "mailto:a@example.com", "file:///etc/passwd",
                          "javascript:alert(1)", "localhost:8080/x", "httpsx://example.com"})
  {
    const auto r = external_link(url);
    EXPECT_EQ(r ? "<accepted>" : r.error(), https_only) << url;
  }

  for (const char* url : {"example.com", "www.example.com/path", "", "   ", "//example.com/", "1https://example.com",
                          "https://", "https://user@/", "https://exa mple.com/",
                          "https://example.com:99999/", "https://example.com:12a/", "https://256.1.1.1/",
                          "https://1.2.3.4.5/", "https://[::1/", "https://ex%41mple%2F.com/", "https://ex\xC3\xA9.com/"}) {
    const auto r = external_link(url);
    ASSERT_FALSE(r) << url << " -> " << *r;
    EXPECT_TRUE(r.error().starts_with("Invalid URL: ")) << url << ": " << r.error();
  }
}

}  // namespace
}  // namespace corvanta::tool_windows

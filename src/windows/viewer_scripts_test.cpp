/*
 * Checks the script texts in two ways. The first three tests compare each script whole with
 * ordinary values, so any change of wording, spacing or line ends fails. The last one feeds text
 * built to break out of a string literal and looks for its escaped form in the places where the
 * builders insert it.
 */
#include "windows/viewer_scripts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::viewer {
namespace {

// The pages rely on these texts as they stand; a change here is a change of what every viewer runs.
TEST(ViewerScripts, StartupScriptAsWritten) {
  // The expected text starts right after the opening parenthesis and ends with a line break after
  // the last line, as the builder writes it. The JS delimiter lets the script hold quotes and
  // parentheses unescaped.
  EXPECT_EQ(startup_script("viewer-2", "/viewer?show=1", false, "native:viewer-2"),
            R"JS((function () {
  if (window.top !== window.self) return;
  window.name = "castviewer";
  window.__KVX_NATIVE_OUTPUT__ = { label: "viewer-2", audioEnabled: false };
  window.__KVX_VIEWER_CONNECTION_NAME__ = "native:viewer-2";
  window.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.repeat || event.isComposing) return;
    var native = window.__CORVANTA__;
    if (!native || typeof native.invoke !== 'function') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    Promise.resolve().then(function () { return native.invoke('native_return_to_producer'); })
      .catch(function (error) { console.warn('Could not return to Producer', error); });
  }, true);
  try {
    var route = "/viewer?show=1";
    if (window.location.pathname + window.location.search !== route) {
      history.replaceState(null, '', route);
    }
  } catch (_) {}
})();
)JS");
}

TEST(ViewerScripts, RerouteScriptAsWritten) {
  // The route appears once, as a variable, and the branches share it.
  EXPECT_EQ(reroute_script("/scores"), R"JS((function () {
  try {
    var route = "/scores";
    if (typeof window.__castNavigate === 'function') {
      window.__castNavigate(route);
    } else if (window.location.pathname + window.location.search !== route) {
      history.replaceState(null, '', route);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }
  } catch (_) {}
})();
)JS");
}

TEST(ViewerScripts, AudioRoleScriptAsWritten) {
  EXPECT_EQ(audio_role_script(true, "castviewer"), R"JS((function () {
  if (!window.__KVX_NATIVE_OUTPUT__) window.__KVX_NATIVE_OUTPUT__ = {};
  window.__KVX_NATIVE_OUTPUT__.audioEnabled = true;
  window.__KVX_VIEWER_CONNECTION_NAME__ = "castviewer";
  window.dispatchEvent(new CustomEvent('kvx-native-output-audio-changed', { detail: { enabled: true } }));
})();
)JS");
}

// A value that would close its literal early, or end the script line in an older engine, stays
// inside one escaped literal; the audio role is always a bare word.
TEST(ViewerScripts, ValuesGoInOnlyAsEscapedLiterals) {
  // The quote would close the literal, the rest would then run as code, and U+2028 and the line
  // break would each end the line.
  const std::string hostile = "x\";alert(1);//\xE2\x80\xA8\n";
  // The same text as js_string must give it: the quote gains a backslash, U+2028 becomes its
  // six-character escape and the line break becomes \n. The slashes and the semicolons stay.
  const std::string literal = R"("x\";alert(1);//\u2028\n")";
  const std::string startup = startup_script(hostile, "/r", true, hostile);
  // Finding the literal together with the code around it shows that the value sits in its own
  // place and that false and true stay unquoted beside it.
  EXPECT_NE(startup.find("{ label: " + literal + ", audioEnabled: true }"), std::string::npos);
  EXPECT_NE(startup.find("window.__KVX_VIEWER_CONNECTION_NAME__ = " + literal + ";"), std::string::npos);
  EXPECT_NE(reroute_script(hostile).find("var route = " + literal + ";"), std::string::npos);
  EXPECT_NE(audio_role_script(false, hostile).find("= " + literal + ";"), std::string::npos);
  // The raw separator and the raw text must be missing everywhere in the scripts, which also
  // catches a second, unescaped copy that the searches above would not notice.
  for (const std::string& script : {startup, reroute_script(hostile), audio_role_script(false, hostile)}) {
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(script.find(hostile), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanta::viewer

/*
 * Builds three JavaScript texts by appending fixed lines and splicing in the caller's values. Each
 * script is a function called on the spot, so its variables stay out of the page's globals.
 * startup_script sets the window globals, and audio_role_script later updates two of them in the
 * same page. The line breaks and spacing are part of the result, because the tests compare whole
 * texts.
 */
#include "windows/viewer_scripts.hpp"

#include "windows/viewer_rules.hpp"

namespace corvanta::viewer {
namespace {

// Gives a bare word because the quoted text "false" would count as true in JavaScript. The view
// points at a literal, so it stays valid.
std::string_view word(bool on) { return on ? "true" : "false"; }

}  // namespace

// Escape only when nothing else is meant by it (a modifier, a held key, an input method); and
// only a page that has the command channel swallows it, so a page without it keeps its own Escape.
std::string startup_script(std::string_view label, std::string_view route, bool audio_enabled,
                           std::string_view connection_name) {
  // js_string adds the quotes itself, so the lines below put none around it.
  const std::string route_literal = js_string(route);
  std::string s;
  s += "(function () {\n";
  s += "  if (window.top !== window.self) return;\n";
  s += "  window.name = \"castviewer\";\n";
  s += "  window.__KVX_NATIVE_OUTPUT__ = { label: " + js_string(label) + ", audioEnabled: ";
  s += word(audio_enabled);
  s += " };\n";
  s += "  window.__KVX_VIEWER_CONNECTION_NAME__ = " + js_string(connection_name) + ";\n";
  s += "  window.addEventListener('keydown', function (event) {\n";
  s += "    if (event.key !== 'Escape' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;\n";
  s += "    if (event.repeat || event.isComposing) return;\n";
  s += "    var native = window.__CORVANTA__;\n";
  s += "    if (!native || typeof native.invoke !== 'function') return;\n";
  s += "    event.preventDefault();\n";
  s += "    event.stopImmediatePropagation();\n";
  // Calling invoke inside then() turns an exception it throws at once into a rejection, so the
  // catch below handles both kinds of failure.
  s += "    Promise.resolve().then(function () { return native.invoke('native_return_to_producer'); })\n";
  s += "      .catch(function (error) { console.warn('Could not return to Producer', error); });\n";
  // The true asks for the capture phase, so this listener runs before those on elements deeper in
  // the page.
  s += "  }, true);\n";
  s += "  try {\n";
  s += "    var route = " + route_literal + ";\n";
  s += "    if (window.location.pathname + window.location.search !== route) {\n";
  s += "      history.replaceState(null, '', route);\n";
  s += "    }\n";
  s += "  } catch (_) {}\n";
  s += "})();\n";
  return s;
}

std::string reroute_script(std::string_view route) {
  std::string s;
  s += "(function () {\n";
  s += "  try {\n";
  s += "    var route = " + js_string(route) + ";\n";
  s += "    if (typeof window.__castNavigate === 'function') {\n";
  s += "      window.__castNavigate(route);\n";
  s += "    } else if (window.location.pathname + window.location.search !== route) {\n";
  s += "      history.replaceState(null, '', route);\n";
  // replaceState fires no popstate by itself, so without this event a router listening for it
  // would not notice the new address.
  s += "      window.dispatchEvent(new PopStateEvent('popstate'));\n";
  s += "    }\n";
  s += "  } catch (_) {}\n";
  s += "})();\n";
  return s;
}

std::string audio_role_script(bool audio_enabled, std::string_view connection_name) {
  std::string s;
  s += "(function () {\n";
  // Only audioEnabled is assigned on an existing object, so the label set at startup survives.
  s += "  if (!window.__KVX_NATIVE_OUTPUT__) window.__KVX_NATIVE_OUTPUT__ = {};\n";
  s += "  window.__KVX_NATIVE_OUTPUT__.audioEnabled = ";
  s += word(audio_enabled);
  s += ";\n";
  s += "  window.__KVX_VIEWER_CONNECTION_NAME__ = " + js_string(connection_name) + ";\n";
  // Sent after both globals are set, so a listener that reads them already finds the new values.
  s += "  window.dispatchEvent(new CustomEvent('kvx-native-output-audio-changed', { detail: { enabled: ";
  s += word(audio_enabled);
  s += " } }));\n";
  s += "})();\n";
  return s;
}

}  // namespace corvanta::viewer

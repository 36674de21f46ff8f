/*
 * Writes the JavaScript that gives a page its command channel, and turns the JSON crossing that
 * channel into native values and back. A window's token goes into bridge_script, which fixes it in
 * the page's closure and in the name of the delivery function. event_script has to be given the
 * same token, or its call finds no function and does nothing. A posted call passes through
 * read_message, which checks its form and leaves comparing the token to the caller; the answer
 * returns through reply_text. Nothing is kept here between calls.
 */
#include "shell_webkit/webkit_bridge.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "platform/utf8.hpp"
#include "shell/dispatch.hpp"

namespace corvanta::shell::webkit {
namespace {

// The page side of the channel. TOKEN is replaced by the window's token (hex digits only).
// Everything the page could later replace (JSON, the handler object) is taken at document start.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.top !== window.self) return;
  if (window.location.protocol !== 'corvanta:' || window.location.host !== 'localhost') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvanta;
  if (!channel || typeof channel.postMessage !== 'function') return;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse, stringify = JSON.stringify;
  var token = 'TOKEN';
  var listeners = new Map();
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }
  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function message(error) {
    return String(error && error.message !== undefined ? error.message : error);
  }
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var call = { token: token, cmd: String(cmd) };
      var bytes = bytesOf(args);
      if (bytes) call.bytes = base64(bytes);
      else call.args = args === undefined ? {} : args;
      if (options && options.headers) call.headers = options.headers;
      var text;
      try { text = stringify(call); } catch (e) { reject(message(e)); return; }
      post(text).then(function (reply) {
        var answer = parse(reply);
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, function (e) { reject(message(e)); });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return function unlisten() { set.delete(handler); };
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__CORVANTA__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
  Object.defineProperty(window, '__corvanta_deliver_TOKEN', {
    value: deliver, enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// Compact JSON is a JavaScript expression; the two line separators are escaped so that the text
// stays one expression for older script parsers as well.
Result<std::string> js_literal(const Json& value) {
  // The check runs on the written text, so it covers strings and member names at any depth of the
  // value.
  std::string text = json::compact(value);
  if (!utf8::valid(text)) return fail("The value holds text that is not UTF-8.");
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Outside its strings JSON is plain ASCII, so a separator found here lies inside a string,
    // where the escape means the same character. Near the end compare takes fewer than three bytes
    // and finds no match.
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // The loop's own step takes the third byte of the character.
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Copies the text between matches and goes on after each one, so inserted text is not searched
// again. What is looked for must not be empty: an empty match would leave the position where it
// was and the loop would not end.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t next = text.find(what, at);
    if (next == std::string_view::npos) break;
    out.append(text.substr(at, next - at));
    out.append(with);
    at = next + what.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string new_token() {
  std::string id = uuid::new_v4();
  // A UUID is written as 36 characters; without its four hyphens 32 hex digits remain, which fit
  // both a quoted string and the tail of a JavaScript name.
  std::erase(id, '-');
  return id;
}

// The token is pasted in without escaping, so it must hold only characters that can stand in a
// JavaScript name.
std::string bridge_script(std::string_view token) { return replace_all(kBridge, "TOKEN", token); }

Result<std::string> event_script(std::string_view token, std::string_view event, const Json& payload) {
  // The name is quoted in the same way as the payload, so a double quote in it arrives as \" and
  // cannot end the string.
  std::string name = TRY(js_literal(Json(std::string(event))));
  std::string value = TRY(js_literal(payload));
  // Doubled braces are how fmt writes a single one. A property missing from window reads as
  // undefined, so on a page where the bridge did not install itself the typeof test skips the call
  // without an error.
  return fmt::format("(function (d) {{ if (typeof d === 'function') d({}, {}); }})(window.__corvanta_deliver_{});",
                     name, value, token);
}

Result<ChannelMessage> read_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("The call is not valid JSON: " + parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("The call is not a JSON object.");
  ChannelMessage m;
  // Only presence and type are tested: an empty token gets through here and has to fail the
  // caller's comparison.
  const Json* token = json::member(j, "token");
  if (!token || !token->is_string()) return fail("The call carries no token.");
  m.token = token->get<std::string>();
  const Json* cmd = json::member(j, "cmd");
  if (!cmd || !cmd->is_string()) return fail("The call names no command.");
  m.command = cmd->get<std::string>();
  static constexpr dispatch::PayloadTexts kTexts{
      .args_and_bytes = "A call carries either arguments or bytes, not both.",
      .bytes_not_text = "The bytes of a call must be a base64 string.",
      .bad_base64 = "The bytes of a call are not valid base64: ",
      .bad_headers = "The headers of a call must be an object of strings.",
  };
  // A failure in the arguments, bytes or headers returns from here with the matching text above,
  // so the caller gets a complete message or none.
  dispatch::Payload payload = TRY(dispatch::read_payload(j, kTexts));
  m.payload = std::move(payload.body);
  m.headers = std::move(payload.headers);
  return m;
}

std::string reply_text(bool ok, const Json& value) {
  Json j = Json::object();
  // The tests compare the reply as exact text with ok first, so this member is set before the
  // other.
  j["ok"] = ok;
  j[ok ? "value" : "error"] = value;
  std::string text = json::compact(j);
  // The whole text is checked once written. When it fails, the reply is built anew without the
  // value, so even a successful call reaches the page as a rejection.
  if (utf8::valid(text)) return text;
  Json e = Json::object();
  e["ok"] = false;
  e["error"] = ok ? dispatch::kAnswerNotJson : "The error message is not valid UTF-8 text.";
  return json::compact(e);
}

}  // namespace corvanta::shell::webkit

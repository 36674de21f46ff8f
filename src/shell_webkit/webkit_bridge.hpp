#pragma once
// The command channel and events between the native side and the pages of the application.
//
// Page side: a script injected at document start into the main frame of every window whose
// label has the capability gives the page
//   window.__CORVANTA__.invoke(name, args, {headers})  -> Promise
//       args: a JSON value (an object of arguments; {} when left out), or an ArrayBuffer or typed
//       array, sent as a raw-bytes payload with the optional request headers. The promise resolves
//       with the command's JSON answer or rejects with its message string.
//   window.__CORVANTA__.listen(name, handler)  -> unlisten()
//       handler({event, payload}) for each event of that name sent to this window.
// The script installs itself only when the main frame's page is of the application's own origin.
//
// Wire: the page posts one JSON text per call to the script message handler "corvanta":
//   {"token":"<window token>","cmd":"name","args":<json>}  or "bytes":"<base64>" instead of
//   "args", optional "headers":{"name":"value",..}
// and gets back one JSON text, {"ok":true,"value":..} or {"ok":false,"error":"message"}.
// The token is a random value given to that one window's injected script. WebKit exposes the
// message handler to every frame of the page, so a frame of another origin (a workshop document,
// a loopback game page) can reach the handler but cannot read the token from the top frame's
// closure: its calls are refused before they reach the router.
//
// Events are delivered by evaluating a call of a function that the same script defines under a
// name carrying the token, in the main frame only; frames never see them.

#include <string>
#include <string_view>
#include <variant>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell::webkit {

inline constexpr std::string_view kChannelName = "corvanta";

// A fresh random token for one window.
std::string new_token();

// The injected script of a window with this token.
std::string bridge_script(std::string_view token);

// The script that hands one event to the listeners of a page with this token. The payload is
// written as a JSON literal; fails when it holds text that is not UTF-8.
Result<std::string> event_script(std::string_view token, std::string_view event, const Json& payload);

struct ChannelMessage {
  std::string token;
  std::string command;
  std::variant<Json, Bytes> payload = Json::object();
  Headers headers;
};

// Reads one posted JSON text; the error says what is wrong with it.
Result<ChannelMessage> read_message(std::string_view text);

// The JSON text that answers one call. A value that cannot be written as JSON text becomes a
// rejection saying so.
std::string reply_text(bool ok, const Json& value);

}  // namespace corvanta::shell::webkit

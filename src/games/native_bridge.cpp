/*
 * Carries JSON requests across two C interfaces and unpacks the JSON text they answer with. Both
 * paths follow the same steps: compact the request, take ownership of the reply, parse it, then
 * let a string "error" win over the payload. The app-control path takes its payload from "value"
 * and feeds the typed records through system<T>; the capture path takes it from "result" and
 * leaves it as plain JSON.
 */
#include "games/native_bridge.hpp"

#include <algorithm>
#include <memory>

#include "native/app_control.h"
#include "native/capture.h"
#include "platform/json_record.hpp"

namespace corvanta::mac_local_games {

namespace {

// The C interface stops reading at the first nul byte, so a text holding one would arrive cut
// short. It is refused instead, with a zero-based position: a nul after "ab" is reported at
// position 2.
Result<std::string> c_text(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(at));
  return std::string(text);
}

}  // namespace

// The app-control layer's records, in the member order it writes and expects.
constexpr auto json_fields(std::type_identity<AppChoice>) {
  return json::fields<AppChoice>("AppChoice", {}, json::field("appName", &AppChoice::app_name),
                                 json::field("bundleId", &AppChoice::bundle_id),
                                 json::field("appPath", &AppChoice::app_path));
}

constexpr auto json_fields(std::type_identity<WindowChoice>) {
  return json::fields<WindowChoice>(
      "WindowChoice", {}, json::field("id", &WindowChoice::id), json::field("title", &WindowChoice::title),
      json::field("pid", &WindowChoice::pid), json::field("windowId", &WindowChoice::window_id),
      json::field("appName", &WindowChoice::app_name), json::field("bundleId", &WindowChoice::bundle_id),
      json::field("appPath", &WindowChoice::app_path));
}

constexpr auto json_fields(std::type_identity<Permissions>) {
  return json::fields<Permissions>("Permissions", {},
                                   json::field("screenRecording", &Permissions::screen_recording),
                                   json::field("accessibility", &Permissions::accessibility));
}

Result<AppChoice> AppChoice::read(const Json& v) { return json::read_record<AppChoice>(v); }

Json AppChoice::to_json() const { return json::record_value(*this); }

Result<WindowChoice> WindowChoice::read(const Json& v) { return json::read_record<WindowChoice>(v); }

Json WindowChoice::to_json() const { return json::record_value(*this); }

Result<Permissions> Permissions::read(const Json& v) { return json::read_record<Permissions>(v); }

Json Permissions::to_json() const { return json::record_value(*this); }

// Accepts only null, so an operation that should return nothing but sends a value is reported as a
// failure. system_value has already refused a reply with no "value" member at all.
Result<Nothing> Nothing::read(const Json& v) {
  if (!v.is_null()) return fail(json::invalid_type(v, "unit"));
  return Nothing{};
}

Result<Json> system_value(std::string_view operation, const Json& request) {
  const std::string op = TRY(c_text(operation));
  const std::string body = TRY(c_text(json::compact(request)));
  std::unique_ptr<char, void (*)(char*)> reply(kv_mac_app_command(op.c_str(), body.c_str()), kv_mac_app_free);
  // A null reply is caught before parsing; unique_ptr does not call its deleter for a null
  // pointer.
  if (!reply) return fail("macOS returned no Local Game response.");
  auto parsed = json::parse(reply.get());
  reply.reset();
  if (!parsed) return fail("Invalid Local Game response: " + parsed.error());
  if (parsed->is_object()) {
    const Json* error = json::member(*parsed, "error");
    // Only a string counts as an error. With {"error": null, "value": 3} this test fails and the
    // next line returns 3.
    if (error && error->is_string()) return fail(error->get<std::string>());
    if (const Json* value = json::member(*parsed, "value")) return *value;
  }
  return fail("Missing Local Game response.");
}

// Asks for a new listing on each call, so an id the page has kept is checked against the windows
// present now. The result carries the current pid and window id, not values sent by the page.
Result<WindowChoice> validate_window(std::string_view id) {
  auto windows = TRY(system<std::vector<Json>>("windows", Json::object()));
  for (const Json& each : windows) {
    // Entries are read only up to the match, so an unreadable one fails the check only when it
    // comes before the wanted window.
    auto choice = TRY(WindowChoice::read(each));
    if (choice.id == id) return choice;
  }
  return fail("The game window changed. Select it again.");
}

}  // namespace corvanta::mac_local_games

namespace corvanta::capture::native {

// The host pointer is passed on without taking ownership, so the caller must keep the host alive
// until this returns.
Result<Json> call(void* surface_host, const Json& request) {
  const std::string text = json::compact(request);
  std::unique_ptr<char, void (*)(char*)> reply(corva_capture_call(surface_host, text.c_str()), corva_capture_free);
  if (!reply) return fail("Mac window capture did not respond.");
  auto parsed = json::parse(reply.get());
  reply.reset();
  if (!parsed) return fail(parsed.error());
  if (parsed->is_object()) {
    const Json* error = json::member(*parsed, "error");
    if (error && error->is_string()) return fail(error->get<std::string>());
    if (const Json* result = json::member(*parsed, "result")) return *result;
  }
  return fail("Unexpected Mac capture response.");
}

Status call_unit(const Json& request) {
  // The content of "result" is dropped, but the member must still be there: a reply without it
  // fails in call.
  TRY(call(nullptr, request));
  return ok();
}

}  // namespace corvanta::capture::native

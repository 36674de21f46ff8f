#include "games/native_bridge.hpp"

#include <memory>

#include "native/app_control.h"
#include "native/capture.h"
#include "platform/json.hpp"

namespace corvanta::mac_local_games {

Result<Json> app_command(std::string_view operation, const std::string& request) {
  const std::string op(operation);
  std::unique_ptr<char, void (*)(char*)> reply(kv_mac_app_command(op.c_str(), request.c_str()),
                                               kv_mac_app_free);
  if (!reply) return fail("macOS returned no Local Game response.");
  auto parsed = json::parse(reply.get());
  if (!parsed) return fail("Invalid Local Game response: " + parsed.error());
  if (parsed->is_object()) {
    const Json* error = json::member(*parsed, "error");
    if (error && error->is_string()) return fail(error->get<std::string>());
    if (const Json* value = json::member(*parsed, "value")) return *value;
  }
  return fail("Missing Local Game response.");
}

}  // namespace corvanta::mac_local_games

namespace corvanta::capture::native {

Status call_unit(const Json& request) {
  const std::string text = json::compact(request);
  std::unique_ptr<char, void (*)(char*)> reply(corva_capture_call(nullptr, text.c_str()),
                                               corva_capture_free);
  if (!reply) return fail("Mac window capture did not respond.");
  auto parsed = TRY(json::parse(reply.get()));
  if (parsed.is_object()) {
    const Json* error = json::member(parsed, "error");
    if (error && error->is_string()) return fail(error->get<std::string>());
    if (json::member(parsed, "result")) return ok();
  }
  return fail("Unexpected Mac capture response.");
}

}  // namespace corvanta::capture::native

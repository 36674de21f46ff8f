// This computer offers no control of other applications' windows and no window capture, so the
// layer answers what such a machine can truthfully say: nothing can be connected, no permission is
// granted, and there is no privacy pane to open.

#include "native/app_control.h"

#include <cstdlib>
#include <string_view>

#include "native/native_reply.hpp"

namespace {

using corvanta::Json;

Json answer(std::string_view operation, const char* request) {
  if (operation == "capabilities") return Json{{"value", Json{{"connect", false}}}};
  if (operation == "permissions")
    return Json{{"value", Json{{"screenRecording", false}, {"accessibility", false}}}};
  if (operation == "settings" || operation == "request-permission") {
    auto parsed = corvanta::json::parse(request ? request : "");
    if (!parsed || !parsed->is_object())
      return Json{{"error", "Local Game control received an unreadable request."}};
    return Json{{"error",
                 "This computer has no privacy settings for Local Game control. Run the game on "
                 "the show computer's own display instead."}};
  }
  return Json{{"error", "Local Game control is not available on this computer."}};
}

}  // namespace

extern "C" char* kv_mac_app_command(const char* operation, const char* request) {
  return corvanta::native::reply_text(answer(operation ? operation : "", request));
}

extern "C" void kv_mac_app_free(char* reply) { std::free(reply); }

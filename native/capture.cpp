// No window can be captured on this computer, so no game feed is ever published: stopping the
// feeds of a show or of a closed window always succeeds with nothing to do.

#include "native/capture.h"

#include <cstdlib>

#include "native/native_reply.hpp"

namespace {

using corvanta::Json;

Json answer(const char* request) {
  auto parsed = corvanta::json::parse(request ? request : "");
  if (!parsed || !parsed->is_object()) return Json{{"error", "Window capture received an unreadable request."}};
  auto action = parsed->find("action");
  if (action == parsed->end() || !action->is_string())
    return Json{{"error", "Window capture received a request without an action."}};
  const auto& name = action->get_ref<const std::string&>();
  if (name == "clearShow" || name == "closed") return Json{{"result", nullptr}};
  return Json{{"error", "Window capture is not available on this computer."}};
}

}  // namespace

extern "C" char* corva_capture_call(void* /*native_window*/, const char* request) {
  return corvanta::native::reply_text(answer(request));
}

extern "C" void corva_capture_free(char* reply) { std::free(reply); }

#pragma once
// Reply texts of the native entry points are malloc'd C strings, so that any caller can release
// them with the layer's own free function.

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json.hpp"

namespace corvanta::native {

// Closing a game application needs the producer's confirmation, checked by the command before it
// reaches the layer and by the layer itself.
inline constexpr const char* kConfirmClose = "Confirm closing the selected game application.";

inline char* reply_text(const Json& reply) {
  const std::string text = json::compact(reply);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace corvanta::native

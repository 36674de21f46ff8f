#pragma once
// Calls into the native app-control and capture layers (native/), with their reply rules: the
// reply text is read, its error sentence passed up unchanged, and released with the layer's own
// free function on every path.

#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::mac_local_games {
// The reply's "value" member, to be read as the caller's expected type.
Result<Json> app_command(std::string_view operation, const std::string& request);
}

namespace corvanta::capture::native {
// Runs a capture request without a native window; the reply's "result" is not used.
Status call_unit(const Json& request);
}

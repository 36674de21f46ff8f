#pragma once
// Base64 with the standard alphabet and padding, for raw-bytes payloads on the command channel
// and binary fields in records. Decoding is strict (padding required, no white space, no stray
// bits) so one byte string has exactly one accepted spelling.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::base64 {

std::string encode(std::string_view bytes);

// Error text: "Invalid base64 data."
Result<std::string> decode(std::string_view text);

}  // namespace corvanta::base64

#pragma once
// The one way a lower layer's failure becomes the sentence a desktop transfer answers with. The
// file system, JSON and path layers already fail with their display text, and the HTTP client
// with an error whose message is its text, so each passes through unchanged.

#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace corvanta::desktop_transfer {

inline std::string error(std::string_view lower_layer_text) { return std::string(lower_layer_text); }
inline std::string error(const http_client::Error& client_error) { return client_error.message; }

}  // namespace corvanta::desktop_transfer

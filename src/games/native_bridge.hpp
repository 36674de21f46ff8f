#pragma once
// Calls into the native app-control and capture layers (native/), with their reply rules: the
// reply text is read, its error sentence passed up unchanged, and released with the layer's own
// free function on every path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::mac_local_games {

// The chosen game application.
struct AppChoice {
  std::string app_name, bundle_id, app_path;
  static Result<AppChoice> read(const Json& v);
  Json to_json() const;
};

// One window that may be picked as the game's window.
struct WindowChoice {
  std::string id, title;
  int32_t pid = 0;
  uint32_t window_id = 0;
  std::string app_name, bundle_id, app_path;
  static Result<WindowChoice> read(const Json& v);
  Json to_json() const;
};

struct Permissions {
  bool screen_recording = false, accessibility = false;
  static Result<Permissions> read(const Json& v);
  Json to_json() const;
};

// What "value" must hold for an operation that returns nothing.
struct Nothing {
  static Result<Nothing> read(const Json& v);
};

// The reply's "value" member as it came; the error sentence of the layer unchanged.
Result<Json> system_value(std::string_view operation, const Json& request);

// The one road into the app-control layer: the value read as T.
template <class T>
Result<T> system(std::string_view operation, const Json& request) {
  Json value = TRY(system_value(operation, request));
  if constexpr (requires { { T::read(value) } -> std::same_as<Result<T>>; }) {
    return T::read(value);
  } else {
    return json::read<T>(value);
  }
}

// The window whose identity is `id` in a fresh listing.
Result<WindowChoice> validate_window(std::string_view id);

}  // namespace corvanta::mac_local_games

namespace corvanta::capture::native {
// Runs a capture request with the calling window's surface host (or none); the reply's "result".
Result<Json> call(void* surface_host, const Json& request);
// Runs a capture request without a window; the reply's "result" is not used.
Status call_unit(const Json& request);
}  // namespace corvanta::capture::native

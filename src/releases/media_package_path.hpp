#pragma once
// The one rule every path inside a package must pass, on every computer a package may travel to:
// relative, "/" only, 1 to 1,000 bytes, and no component that a common file system would refuse
// or read differently (empty, "." or "..", a trailing space or dot, control characters, the seven
// characters <>:"|?*, or a device name such as CON or lpt9.wav). Letter case is kept and any other
// character, non-ASCII letters included, is allowed.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::media_package {

inline constexpr std::size_t kMaxPathBytes = 1000;

// "Unsafe portable path: <path>", with the path exactly as passed in.
std::string unsafe_path_message(std::string_view path);

// `path` unchanged when it is safe, else unsafe_path_message(path).
Result<std::string> safe_path(std::string_view path);

// Where a safe package path lies on this disk: each component cut to one folder entry's 255
// bytes at a character boundary, its extension kept (fs::fit_name). A package made where names
// are counted in UTF-16 units may carry longer ones; staging and installing both go through this.
std::string disk_path(std::string_view safe);

}  // namespace corvanta::media_package

#pragma once
// Which file inside a game folder a relative path names. Used by the game file server for every
// request and by game registration when it checks the pages a descriptor names.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::local_games {

inline constexpr std::string_view kChooseInside = "Choose a file inside the selected game folder.";
inline constexpr std::string_view kMustBeInside = "The file must be inside the selected game folder.";

// The canonical path of the existing regular file that `relative` names inside `folder` (an
// absolute canonical path). Refused with kChooseInside: an empty path, a backslash, colon or NUL,
// and any segment that is empty or begins with "." (so "..", "//", a leading or trailing "/" and
// hidden names such as .git). "The game file <relative> is missing." when it cannot be resolved.
// kMustBeInside when the resolved path (links followed) leaves the folder or is not a regular
// file.
Result<std::string> game_asset(const std::string& folder, std::string_view relative);

}  // namespace corvanta::local_games

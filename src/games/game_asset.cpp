/*
 * Turns a relative name into a canonical file path in two stages: the text is checked first, then
 * the path is resolved and compared with the folder, because a link can lead out even when its
 * text looks plain.
 */
#include "games/game_asset.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace corvanta::local_games {

namespace {

bool plain_relative(std::string_view relative) {
  if (relative.empty()) return false;
  for (char c : relative)
    if (c == '\\' || c == ':' || c == '\0') return false;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string_view segment = relative.substr(0, slash);
    // The first character alone rules out ".", ".." and hidden names; "sub/" fails by its empty
    // last segment.
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<std::string> game_asset(const std::string& folder, std::string_view relative) {
  if (!plain_relative(relative)) return fail(std::string(kChooseInside));
  auto canonical = fs::canonical_path(folder + "/" + std::string(relative));
  if (!canonical) return fail(fmt::format("The game file {} is missing.", relative));
  if (*canonical == folder || !fs::path_within(*canonical, folder)) return fail(std::string(kMustBeInside));
  auto st = fs::current().stat(*canonical);
  if (!st || st->kind != fs::Kind::file) return fail(std::string(kMustBeInside));
  return std::move(*canonical);
}

}  // namespace corvanta::local_games

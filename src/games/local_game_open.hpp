#pragma once
// Opening a registered local web game: the producer window opens (and so selects) a game, a
// viewer window only the game the producer opened last. A folder game gets its own loopback file
// server on its registered port; an installed game is admitted by its signed handshake. The
// opened game becomes the active one only once it is up, so a failed opening leaves the previous
// game (and its server) as they were.

#include <cstdint>
#include <string>
#include <string_view>

#include "games/local_game_state.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::local_games {

// http://127.0.0.1:<port>/ with `page` split at "/" and each part percent-encoded as one URL
// path segment ("." and ".." parts skipped).
Result<std::string> page_url(std::uint16_t port, std::string_view page);

// The window and id checks, which answer at once; nothing else.
struct OpenRequest {
  bool viewer = false;
  std::string id;  // lower-case hyphenated
};
Result<OpenRequest> open_request(std::string_view window, std::string_view id);

// Who may open a local game: the producer window, or a viewer window (a label of at least seven
// bytes beginning "viewer-").
Status open_caller(std::string_view window);

// The opening itself, with the active-game lock held throughout: it blocks (file server start,
// handshake), so it runs on the blocking pool.
Result<LocalGame> open(AppHandle& app, const OpenRequest& request);

}  // namespace corvanta::local_games

#pragma once
// The local games' managed state: the lock that makes registrations run one at a time and the
// one active local web game (with the file server of a folder game, which stops when the entry
// is replaced).

#include <memory>
#include <optional>
#include <string>

#include "games/game_files.hpp"
#include "platform/guarded.hpp"
#include "platform/json_value.hpp"

namespace corvanta {

struct LocalGame {
  std::string id;
  std::string title;
  std::string producer_url;
  std::string viewer_url;

  Json to_json() const {
    return Json{{"id", id}, {"title", title}, {"producerUrl", producer_url}, {"viewerUrl", viewer_url}};
  }
};

namespace local_games {
struct Active {
  LocalGame game;
  // A folder game's running file server (owned: releasing the entry stops it); none for an
  // installed game.
  std::unique_ptr<GameFiles> files;
};
}  // namespace local_games

struct LocalGameState {
  struct Unit {};
  Guarded<Unit> registration;
  Guarded<std::optional<local_games::Active>> active;
};

}  // namespace corvanta

#pragma once
// The registry of local web games and the descriptors they are registered from.
//
// registered-local-games/ (in the shell's application data folder) holds one file per game,
// <id>.json, a compact JSON object in this order:
//   {"id":"<uuid v4, lower-case hyphenated>","title":"…","descriptor":"<canonical path>",
//    "port":<u16 or null>,"public_key":"<Base64>" or null}
// A folder game has a port (its file server's) and no key; an installed game a key and no port.
// A registration is written to <id>.tmp (created exclusively), flushed to disk and renamed to
// <id>.json, so a reader sees a whole registration or none; the .tmp name is skipped by the
// listing. Files are never changed or removed afterwards.
//
// The descriptor the operator picks is corva-game.json or *.corva-game.json, at most 16384 bytes:
// a folder game ({"title","producer","viewer"}, pages relative to the descriptor's folder) or an
// installed game's connection file ({"kind":"installed",…}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "games/installed_game.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::local_games {

struct GameSummary {
  std::string id;
  std::string title;

  Json to_json() const;
};

struct Registration {
  std::string id;
  std::string title;
  std::string descriptor;
  std::optional<std::uint16_t> port;
  std::optional<std::string> public_key;

  static Result<Registration> read(const Json& value);
  Json to_json() const;
  GameSummary summary() const { return {id, title}; }
};

struct Folder {
  std::string title;  // as written
  std::string producer;
  std::string viewer;
};

struct FolderGame {
  Folder folder;
  std::string game_folder;  // the descriptor's canonical parent folder
};

using Endpoints = std::variant<FolderGame, InstalledDescriptor>;

// The registry folder, created owner-only (with its parents) when missing, like all user data.
Result<std::string> index_dir(AppHandle& app);
// One registration file.
Result<Registration> read_json(const std::string& path);
// Reads and checks a descriptor; `path` must be its canonical path.
Result<Endpoints> endpoints(const std::string& path);
// Every registration in the folder, by lower-cased title, then id.
Result<std::vector<Registration>> all(const std::string& registry);

// Writes a new registration: <id>.tmp created exclusively, flushed, renamed to <id>.json; on any
// failure the .tmp file is removed and the failed step's text returned.
Status write(const std::string& registry, const Registration& registration);

// Whether two absolute paths name the same components (doubled or trailing "/" and inner "."
// parts aside).
bool same_components(std::string_view a, std::string_view b);

// The commands. `choose` shows the dialog (so it blocks: never on the main thread); null when
// the operator cancels, else a GameSummary.
Result<Json> local_game_choose(AppHandle& app, std::string_view window);
Result<Json> local_game_list(AppHandle& app, std::string_view window);
// Who may call them: the producer window, each with its own sentence.
Status choose_caller(std::string_view window);
Status list_caller(std::string_view window);

}  // namespace corvanta::local_games

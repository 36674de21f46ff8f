/*
 * Finds the media and question files below a media folder and turns them into transfer items.
 * walk_managed recurses depth first; for an accepted extension it takes the path relative to the
 * media folder, hashes it into the item's id, and compacts it so that game_for and folder_for can
 * look for known words in it. The whole recursion appends to one shared vector, which may already
 * hold the caller's items, and the count limit is measured on that vector. A failure in a
 * subfolder ends the walk and leaves the items found until then in the vector.
 */
#include "transfer/desktop_transfer_walk.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::desktop_transfer {
namespace {

// Extensions are compared exactly, so the entries in these lists have to be lower case and without
// a dot.
constexpr std::array<std::string_view, 6> kImages{"png", "jpg", "jpeg", "webp", "gif", "svg"};
constexpr std::array<std::string_view, 10> kAudio{"mp3", "wav", "m4a", "aac", "flac",
                                                  "ogg", "opus", "aiff", "aif", "wma"};
constexpr std::array<std::string_view, 4> kQuestions{"json", "csv", "xlsx", "xls"};
constexpr std::array<std::string_view, 10> kVideo{"mp4", "ogv", "mov", "m4v", "mkv",
                                                  "avi", "mpg", "3gp", "webm", "mpeg"};

// Tried in order: longer spellings of a game sit after their short form, so "tilepeek" wins
// over "tilethepeek" only where both occur, and "music" (the last row) never hides a game name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kGameAliases{{
    {"quickpick", "quickpick"},
    {"clueduel", "the-clue-duel"},
    {"tilepeek", "tile-peek"},
    {"tilethepeek", "tile-peek"},
    {"hintgrid", "hint-grid"},
    {"hintsandgrids", "hint-grid"},
    {"tagwager", "tag-wager"},
    {"tagthewager", "tag-wager"},
    {"stackrisk", "stack-risk"},
    {"stacktherisk", "stack-risk"},
    {"pollbeat", "pollbeat"},
    {"spinner", "spinner"},
    {"feud", "feud"},
    {"preshow", "preshow"},
    {"music", "music"},
}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// "Tile_The-Peek/pic.JPG" becomes "tilethepeek/pic.jpg". Slashes stay, so a search word cannot
// match across the border of two path components.
std::string compact_of(std::string_view relative) {
  std::string lowered = text::lower(relative);
  std::erase_if(lowered, [](char c) { return c == ' ' || c == '_' || c == '-'; });
  return lowered;
}

// Files that match no alias have the game "general", so a non-empty list has to name it to let
// them in.
bool admitted(const std::vector<std::string>& games, std::string_view game) {
  return games.empty() || std::find(games.begin(), games.end(), game) != games.end();
}

}  // namespace

FileClass classify_extension(std::string_view ext) {
  if (one_of(kImages, ext)) return FileClass::image;
  if (one_of(kAudio, ext)) return FileClass::audio;
  if (one_of(kQuestions, ext)) return FileClass::question;
  if (one_of(kVideo, ext)) return FileClass::video;
  return FileClass::none;
}

// The table's order decides, not the place in the path: "music/spinner.mp3" gives "spinner"
// because that row is tried before "music". The returned view points at a string literal, so it
// outlives the argument.
std::string_view game_for(std::string_view compact) {
  for (const auto& [pattern, game] : kGameAliases)
    if (compact.find(pattern) != std::string_view::npos) return game;
  return "general";
}

// Words in the path win over the file's type, in the order tested: "tilepeek/intromusic.mp3" goes
// to "intros", not "music". FileClass::none would fall through to "videos", so walk_managed drops
// such files before calling this.
std::string_view folder_for(std::string_view compact, FileClass cls) {
  auto has = [&](std::string_view part) { return compact.find(part) != std::string_view::npos; };
  if (has("intro")) return "intros";
  if (has("theme")) return "themes";
  if (has("sfx") || has("soundeffect")) return "sound-effects";
  if (has("background")) return "backgrounds";
  switch (cls) {
    case FileClass::image: return "images";
    case FileClass::audio: return "music";
    case FileClass::question: return "questions";
    default: return "videos";
  }
}

std::string hash_text(std::string_view text) { return hash::sha256_hex(text); }

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) at += utf8::decode_at(text, at).length;
  return std::string(text.substr(0, at));
}

Status walk_managed(const std::string& media_folder, const std::string& folder, std::vector<Source>& items,
                    const std::vector<std::string>& games, const std::set<std::string>& included,
                    std::size_t depth) {
  // Checked on entry to a folder, not per file: with the media folder at depth 0, depth 32 is
  // still read and 33 refused, and a single folder may carry the count past kMaxItems.
  if (depth > kMaxWalkDepth || items.size() > kMaxItems) return fail(std::string(kTooManyFiles));
  auto st = fs::current().stat(folder);
  if (!st || !st->exists) return ok();  // a folder that cannot be looked at adds nothing
  // Unlike the failed stat above, a folder that exists but cannot be listed fails the whole walk.
  const auto names = TRY(fs::current().list_dir(folder));
  // An entry that is no link has the canonical path of its folder joined with its name, so the
  // folder is resolved once rather than every file component by component.
  const auto canonical_folder = fs::canonical_path(folder);
  for (const std::string& raw_name : names) {
    const std::string path = paths::join(folder, raw_name);
    const fs::Stat own = TRY(fs::current().lstat(path));
    // Links are dropped before the directory test, so the recursion cannot enter a linked folder
    // and run in circles.
    if (own.kind == fs::Kind::symlink) continue;
    const std::string name = text::lossy_utf8(raw_name);
    // This also comes before the directory test, so a hidden folder drops out with its whole
    // subtree.
    if (name.starts_with('.')) continue;
    if (own.kind == fs::Kind::dir) {
      TRY(walk_managed(media_folder, path, items, games, included, depth + 1));
      continue;
    }
    const FileClass cls = classify_extension(text::media_extension(raw_name));
    if (cls == FileClass::none) continue;
    // If the folder has no canonical path, the path as walked is compared instead.
    if (included.contains(canonical_folder ? paths::join(*canonical_folder, raw_name) : path)) continue;
    // The closing slash keeps "/a/media" from matching "/a/media2/x" and leaves the relative path
    // without a leading slash.
    const std::string prefix = media_folder.ends_with('/') ? media_folder : media_folder + "/";
    if (!path.starts_with(prefix)) return fail(std::string(kPrefixNotFound));
    std::string relative = text::lossy_utf8(std::string_view(path).substr(prefix.size()));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string compact = compact_of(relative);
    const std::string_view game = game_for(compact);
    if (!admitted(games, game)) continue;

    Source item;
    // "local-" plus 64 hex digits makes 70 characters, which valid_id accepts.
    item.id = "local-" + hash_text(relative);
    item.source_key = "managed:" + relative;
    item.title = cut_chars(name, kMaxTitleChars);
    item.name = name;
    item.kind = cls == FileClass::question ? "source-document" : "media";
    item.game = std::string(game);
    item.folder = std::string(folder_for(compact, cls));
    item.role = std::string(kUnassignedRole);
    item.status = "review";
    item.reason = std::string(kReviewReason);
    item.path = text::lossy_utf8(path);
    items.push_back(std::move(item));
  }
  return ok();
}

}  // namespace corvanta::desktop_transfer

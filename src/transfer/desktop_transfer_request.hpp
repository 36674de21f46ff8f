#pragma once
// What the producer console asks a desktop transfer to prepare: the request with its items, read
// from the command's JSON argument, and the rule for the items' file identifiers (they name
// staging files and key the table of approved files, so they are checked before anything else).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "music/music_library.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::desktop_transfer {

inline constexpr std::string_view kInvalidIds = "Invalid transfer file identifiers";
inline constexpr std::size_t kMaxIdLength = 100;

// One item of a transfer. Every key is optional (missing: empty); other keys are ignored. A track
// given as `libraryTrack` must carry all eleven of its fields; null means no track.
struct Source {
  std::string id;
  std::string source_key;
  std::string title;
  std::string name;
  std::string kind;
  std::string game;
  std::string folder;
  std::string role;
  std::string status;
  std::string reason;
  std::vector<std::string> references;
  std::string path;
  std::string url;
  std::string subfolder;
  std::string filename;
  std::optional<music_library::Track> library_track;
  std::optional<Json> content;  // never null: null reads as absent

  static Result<Source> read(const Json& v);
};

// The command's `request`: all four keys required; other keys ignored.
struct Prepare {
  std::string scope;
  std::vector<Source> items;
  bool scan_managed = false;
  std::vector<std::string> games;

  static Result<Prepare> read(const Json& v);
};

// A Track whose eleven fields must all be present (the lax reader fills missing ones).
Result<music_library::Track> read_strict_track(const Json& v);

// 1 to 100 bytes of ASCII letters, digits, '-' and '_'.
bool valid_id(std::string_view id);
// Every id valid and none repeated.
Status check_ids(const std::vector<Source>& items);

}  // namespace corvanta::desktop_transfer

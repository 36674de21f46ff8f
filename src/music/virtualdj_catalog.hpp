#pragma once
// The VirtualDJ catalogue: the DJ's lists as a read-only cache of ours, and its file.
//
// `catalog.json` (in <app data>/virtualdj) is one compact JSON object Catalog: keys in the
// declaration order below, every key written even when empty, no white space, no trailing
// newline. Every key of every record is required on reading and every text must be a string.
// It is replaced as crash-safely as libraries.json (music_library::replace_kept_list): the old
// file hard-linked as `catalog.bak`, the new bytes put in place by a durable write. Only "no such
// file" reads as the empty catalogue; a file left missing by an interrupted replacement is read
// from `catalog.tmp` or `catalog.bak`.
//
// Ids are virtualdj::key texts: "vdj:" + SHA-256 hex of a list file's absolute path (lists) or of
// "<list id>:<position>:<entry text>" (tracks), so a track keeps its id while its list file stays
// in place and the entries before it are unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::virtualdj {

inline constexpr std::string_view kBusy = "VirtualDJ library is busy";

namespace availability {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view missing = "missing";
inline constexpr std::string_view requires_virtualdj = "requires_virtualdj";
}  // namespace availability

inline constexpr std::string_view kHistoryKind = "History";
inline constexpr std::string_view kPlaylistKind = "Playlist";

struct VdjTrack {
  std::string id;
  std::string virtualdj_id;
  std::string title;
  std::string source;
  std::string file_name;
  std::string local_path;
  std::string availability;
  bool operator==(const VdjTrack&) const = default;
};

struct VdjList {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<VdjTrack> tracks;
  std::string warning;
  bool operator==(const VdjList&) const = default;
};

struct Catalog {
  std::string root;
  std::vector<VdjList> lists;
  std::vector<std::string> warnings;
  bool operator==(const Catalog&) const = default;
};

// "vdj:" + the SHA-256 of the text's bytes in lowercase hex (68 characters).
std::string key(std::string_view text);

// The compact form, as the file and the command replies carry it.
std::string to_json_text(const Catalog& catalog);
Json to_json(const Catalog& catalog);
// The strict reading of a whole file's text: nothing but white space after the object, every key
// required, a key twice refused, strings only (no null).
Result<Catalog> parse_catalog(std::string_view text);

// The path of catalog.json; creates its folder first (every read and write calls it).
Result<std::string> config(AppHandle& app);
Result<Catalog> read(AppHandle& app);
Status write(AppHandle& app, const Catalog& catalog);
// The same on an explicit path to catalog.json (tests and the bench).
Result<Catalog> read_file(const std::string& path);
Status write_file(const std::string& path, const Catalog& catalog);

struct LockTag {};
// Serialises every use of catalog.json; independent of the music library's lock.
extern Guarded<LockTag> LOCK;

}  // namespace corvanta::virtualdj

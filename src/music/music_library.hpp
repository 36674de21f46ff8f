#pragma once
// The music library's records and the file that keeps them between runs.
//
// `libraries.json` (in <app data>/music-libraries) is one compact JSON array of Library objects,
// keys in declaration order below, every key written, no white space, no trailing newline; "[]"
// for no libraries. It is replaced so that a crash at any moment leaves the old or the new list:
//   1. the current file, when there is one, is hard-linked as `libraries.bak` (a staged link
//      renamed over the old backup), so the backup is the list before the latest write and
//      costs no copy;
//   2. the new bytes replace `libraries.json` with fs::durable_write (staged, synced, read back,
//      renamed, folder synced).
// Reading treats only "no such file" as absence; a file left missing by an interrupted write of
// an older release (which deleted the list before renaming `libraries.tmp` into place) is read
// from `libraries.tmp` when it parses, else from `libraries.bak`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::music_library {

namespace availability {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view unreadable = "unreadable";
inline constexpr std::string_view missing = "missing";
inline constexpr std::string_view drive_offline = "drive_offline";
}  // namespace availability

inline constexpr std::string_view kBusy = "Music library is busy";
inline constexpr std::string_view kDriveOffline = "Drive Offline / Missing";
inline constexpr std::string_view kSource = "local_folder";

// One indexed audio or video file. Every key is optional on reading (text empty, numbers 0).
struct Track {
  std::string id;
  std::string title;
  std::string source;
  std::string file_name;
  std::string library_id;
  std::string relative_path;
  std::uint64_t file_size = 0;
  std::uint64_t modified_ms = 0;
  std::string fingerprint;
  std::string local_path;
  std::string availability;

  bool operator==(const Track&) const = default;
  Track clone() const { return *this; }
  // Any JSON object; a key twice, a null, a negative or fractional number refuse it.
  static Result<Track> read(const Json& v);
};

// One connected music folder.
struct Library {
  std::string id;
  std::string name;
  std::string root;
  std::vector<std::string> forgotten;
  std::vector<Track> tracks;
  bool online = false;

  bool operator==(const Library&) const = default;
  Library clone() const { return *this; }
  // `forgotten` may be absent; the other five keys are required.
  static Result<Library> read(const Json& v);
};

// JSON null is no track; anything else must read as a Track.
Result<std::optional<Track>> read_optional_track(const Json& v);
Result<std::vector<Track>> read_tracks(const Json& v);
Result<std::vector<Library>> read_libraries(const Json& v);

// A JSON string as the compact writer writes it (only the escapes JSON requires), appended.
void append_json_string(std::string& out, std::string_view s);
// The compact forms, appended to `out`.
void append_json(std::string& out, const Track& track);
void append_json(std::string& out, const Library& library);
std::string to_json_text(const std::vector<Library>& libraries);
std::string to_json_text(const Library& library);
// As a value, for command replies.
Json to_json(const Track& track);
Json to_json(const Library& library);
Json to_json(const std::vector<Library>& libraries);

// The text of `libraries.json` as a list: strict, nothing but white space after the array; a
// syntax error names its line and column, a record error its key.
Result<std::vector<Library>> parse_libraries(std::string_view text);

// The path of libraries.json; creates its folder first.
Result<std::string> config(AppHandle& app);
Result<std::string> config_in(const std::string& app_data_dir);

// The stored list (empty when there is no file yet).
Result<std::vector<Library>> read(AppHandle& app);
Status write(AppHandle& app, const std::vector<Library>& libraries);
// The same on an explicit path to libraries.json (tests and the bench).
Result<std::vector<Library>> read_file(const std::string& path);
Status write_file(const std::string& path, const std::vector<Library>& libraries);

// The stored list for readers that take no lock (resolution): parsed once per version of the
// file, known by its device, inode, size and modification time; our own writes drop it.
Result<std::shared_ptr<const std::vector<Library>>> read_shared(AppHandle& app);
Result<std::shared_ptr<const std::vector<Library>>> read_shared_file(const std::string& path);

struct LockTag {};
// Serialises every read-modify-write of libraries.json.
extern Guarded<LockTag> LOCK;

}  // namespace corvanta::music_library

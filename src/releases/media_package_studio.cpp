/*
 * Checks a Studio manifest and copies its file list into a portable Manifest. studio_inventory
 * goes from kind and versions to show content, saved setup, files and assignments, and returns at
 * the first failure, so the order of the checks decides which sentence a caller sees. Fields are
 * read through at(), which turns an absent key into null, so the type test that follows also
 * covers absence. The file loop fills a map of paths to checksums that the assignment loop then
 * looks up.
 */
#include "releases/media_package_studio.hpp"

#include <algorithm>
#include <map>

#include "platform/text.hpp"
#include "releases/media_package_path.hpp"

namespace corvanta::media_package {
namespace {

// One lasting null, so that at() can return a reference even when the key is absent.
const Json kNull;

// Has to cope with a value that is not an object, since studio_inventory reads "format" before it
// tests is_object().
const Json& at(const Json& v, std::string_view key) {
  const Json* m = json::member(v, key);
  return m ? *m : kNull;
}

// The type test comes first because get_ref needs a value that really holds a string.
bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

}  // namespace

// Numbers parsed from text without a sign are held as unsigned, while those set from a C++ int are
// signed, so both kinds are compared. 2.0 and 1e0 are held as floating point and give false,
// whatever their value.
bool is_integer(const Json& v, std::uint64_t n) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == n;
  if (v.is_number_integer()) return v.get<std::int64_t>() == static_cast<std::int64_t>(n);
  return false;
}

bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return text::hex_value(c) >= 0; });
}

// The manifest is taken by value and stays alive until the return, so the references and pointers
// below stay valid; the result holds copies.
Result<Manifest> studio_inventory(Json manifest) {
  const Json& m = manifest;
  const Json& format = at(m, "format");
  const bool show = is_text(format, "corvanta-show-pack");
  if (!m.is_object() || !(show || is_text(format, "corvanta-av-pack")) || !is_integer(at(m, "version"), 1) ||
      !is_integer(at(m, "layoutVersion"), 2))
    return fail(std::string("Unsupported Zorodav Uzodiz package"));

  // An audio-video pack skips this whole block, so its own "content" or "requiredInstaller" is not
  // looked at.
  if (show) {
    const Json& installer = at(m, "requiredInstaller");
    const bool level2 = is_text(installer, kInstallerLevel2);
    const Json& content = at(m, "content");
    if (!(level2 || is_text(installer, "corvanta-show-pack/1")) || !content.is_object() ||
        !is_text(at(content, "format"), "corvanta-game-content") || !is_integer(at(content, "version"), 1) ||
        !at(content, "items").is_array() || !at(content, "playlists").is_array())
      return fail(std::string("Unsupported Complete Show content"));
    // Level 1 is done after the content check; saved setup, capabilities and checksum are required
    // from level 2 alone.
    if (level2) {
      const Json& setup = at(m, "savedSetup");
      if (!setup.is_object() || !is_text(at(setup, "format"), "corvanta-saved-setup") ||
          !is_integer(at(setup, "version"), 1) || !at(setup, "records").is_array())
        return fail(std::string("Saved Complete Show settings are missing"));
      const Json& capabilities = at(m, "requiredCapabilities");
      if (!capabilities.is_array()) return fail(std::string("Complete Show capabilities are missing"));
      // all_of is true for an empty list, so emptiness needs its own test. Repeats of the known
      // capability pass.
      if (capabilities.empty() || !std::all_of(capabilities.begin(), capabilities.end(), [](const Json& c) {
            return is_text(c, "corvanta-saved-setup/1");
          }))
        return fail(std::string("Unsupported Complete Show capability"));
      const Json& checksum = at(m, "savedSetupSha256");
      if (!checksum.is_string()) return fail(std::string("Saved Complete Show checksum is missing"));
      if (!is_hex64(checksum)) return fail(std::string("Saved Complete Show checksum is invalid"));
    }
  }

  const Json& files = at(m, "files");
  if (!files.is_array()) return fail(std::string("Studio package has no file inventory"));
  if (files.empty()) return fail(std::string("Studio package has no media"));
  Manifest out;
  out.format = std::string(kFormat);
  // Keys are compared byte by byte, so "Audio/a.mp3" and "audio/A.mp3" are two different files
  // here.
  std::map<std::string, std::string, std::less<>> listed;
  for (const Json& file : files) {
    const Json& path = at(file, "path");
    if (!path.is_string()) return fail(std::string("Studio file path is missing"));
    // Only the error matters: TRY passes on the "Unsafe portable path" sentence, and an accepted
    // path comes back unchanged.
    TRY(safe_path(path.get_ref<const std::string&>()));
    const Json& sha = at(file, "sha256");
    if (!sha.is_string()) return fail(std::string("Studio checksum is missing"));
    const Json& size = at(file, "size");
    // Zero is allowed. 12.5 fails as floating point and -1 fails the sign test, which makes the
    // later conversion to an unsigned size exact.
    if (!(size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0)))
      return fail(std::string("Studio file size is invalid"));
    // emplace keeps the first entry and reports false for a second one with the same path.
    if (!listed.emplace(path.get<std::string>(), sha.get<std::string>()).second)
      return fail(std::string("Duplicate Studio file path"));
    out.files.push_back(Entry{.relative_path = path.get<std::string>(),
                              .sha256 = sha.get<std::string>(),
                              .bytes = size.get<std::uint64_t>(),
                              .references = {}});
  }

  const Json& assignments = at(m, "assignments");
  if (!assignments.is_object()) return fail(std::string("Studio assignments are missing"));
  if (assignments.empty()) return fail(std::string("Studio package has no assignments"));
  // Ascending byte order of the keys; a repeated key counts once, the last one winning.
  std::map<std::string, const Json*> ordered;
  for (auto it = assignments.begin(); it != assignments.end(); ++it) ordered[it.key()] = &it.value();
  // The sorted order settles which faulty assignment is reported when there are several.
  for (const auto& [key, assignment] : ordered) {
    const Json& path = at(*assignment, "path");
    if (!path.is_string()) return fail(std::string("Studio assignment path is missing"));
    const Json& sha = at(*assignment, "sha256");
    if (!sha.is_string()) return fail(std::string("Studio assignment checksum is missing"));
    // Path and checksum must both agree with one listed file; a listed path with another file's
    // checksum is refused.
    auto found = listed.find(path.get_ref<const std::string&>());
    if (found == listed.end() || found->second != sha.get_ref<const std::string&>())
      return fail(std::string("Studio assignment is not in the media inventory"));
  }
  return out;
}

}  // namespace corvanta::media_package

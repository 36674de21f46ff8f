/*
 * Decides whether a package path is portable, and turns an accepted path into one whose names fit
 * this disk. Both public walks split at "/": safe_path refuses the path at its first bad
 * component, while disk_path shortens components and checks nothing, so it has to be given a path
 * that safe_path accepted.
 */
#include "releases/media_package_path.hpp"

#include <array>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::media_package {
namespace {

constexpr std::array<std::string_view, 22> kDeviceNames{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// The stem ends at the first dot, not the last: "com1.tar.gz" gives "com1" and matches COM1, while
// "COM10.mp3" gives "COM10" and matches nothing. Without a dot the whole component is compared.
bool device_stem(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  for (std::string_view d : kDeviceNames)
    if (text::iequals_ascii(stem, d)) return true;
  return false;
}

bool safe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  for (std::size_t k = 0; k < c.size();) {
    const auto [cp, length] = utf8::decode_at(c, k);
    // Tested on decoded characters, so the two bytes C2 85 are refused as the control character
    // U+0085.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (std::u32string_view(U"<>:\"|?*").find(cp) != std::u32string_view::npos) return false;
    k += length;
  }
  return !device_stem(c);
}

}  // namespace

std::string unsafe_path_message(std::string_view path) {
  return "Unsafe portable path: " + std::string(path);
}

Result<std::string> safe_path(std::string_view path) {
  // The empty test has to stay ahead of front(), which needs at least one character.
  bool safe = !path.empty() && path.size() <= kMaxPathBytes && path.find('\\') == std::string_view::npos &&
              path.front() != '/';
  for (std::size_t start = 0; safe;) {
    const std::size_t slash = path.find('/', start);
    // A trailing slash is caught here: "Music/" leaves start at 6, the path's length, so the last
    // component is empty and refused.
    safe = safe_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!safe) return fail(unsafe_path_message(path));
  return std::string(path);
}

std::string disk_path(std::string_view safe) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = safe.find('/', start);
    if (!out.empty()) out.push_back('/');
    out += fs::fit_name(safe.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace corvanta::media_package

/*
 * Cuts paths out of web addresses, undoes percent and form encoding, and looks up content types by
 * file extension. Lookups scan one table whose rows carry a mask of the servers that know them; a
 * parallel array holds the same types with a charset added to text. mime_of() goes through
 * content_type_of() and differs from it in taking a whole path in any letter case.
 */
#include "platform/web_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text.hpp"

namespace corvanta::web_text {

namespace {

// Which servers know a row. The shells' asset protocol and the phone server (`pages`) and the
// local game server (`games`) read one table; the game server's set is the one game pages are
// written against, so it lacks a few types the shells serve and reads an .aac file as MP4 audio.
constexpr unsigned kPages = 1u << static_cast<unsigned>(Server::pages);
constexpr unsigned kGames = 1u << static_cast<unsigned>(Server::games);
constexpr unsigned kBoth = kPages | kGames;

// An extension may have several rows as long as their `servers` masks do not overlap, as "aac"
// does; with an overlap the earlier row would win.
struct ContentType {
  std::string_view extension;
  std::string_view type;
  unsigned servers;
};

constexpr ContentType kContentTypes[] = {
    {"html", "text/html", kBoth},
    {"htm", "text/html", kBoth},
    {"js", "text/javascript", kBoth},
    {"mjs", "text/javascript", kBoth},
    {"cjs", "text/javascript", kGames},
    {"css", "text/css", kBoth},
    {"json", kJson, kBoth},
    {"map", kJson, kGames},
    {"gltf", kJson, kGames},
    {"webmanifest", "application/manifest+json", kGames},
    {"png", "image/png", kBoth},
    {"jpg", "image/jpeg", kBoth},
    {"jpeg", "image/jpeg", kBoth},
    {"gif", "image/gif", kBoth},
    {"svg", "image/svg+xml", kBoth},
    {"webp", "image/webp", kBoth},
    {"avif", "image/avif", kBoth},
    {"ico", "image/x-icon", kBoth},
    {"mp3", "audio/mpeg", kBoth},
    {"wav", "audio/wav", kBoth},
    {"ogg", "audio/ogg", kBoth},
    {"oga", "audio/ogg", kBoth},
    {"opus", "audio/ogg", kPages},
    {"flac", "audio/flac", kPages},
    {"aac", "audio/aac", kPages},
    {"aac", "audio/mp4", kGames},
    {"m4a", "audio/mp4", kBoth},
    {"mp4", "video/mp4", kBoth},
    {"m4v", "video/mp4", kBoth},
    {"webm", "video/webm", kBoth},
    {"mov", "video/quicktime", kPages},
    {"mkv", "video/x-matroska", kPages},
    {"woff", "font/woff", kBoth},
    {"woff2", "font/woff2", kBoth},
    {"ttf", "font/ttf", kBoth},
    {"otf", "font/otf", kBoth},
    {"txt", "text/plain", kBoth},
    {"csv", "text/plain", kGames},
    {"pdf", "application/pdf", kPages},
    {"wasm", "application/wasm", kBoth},
};
constexpr size_t kContentTypeCount = std::size(kContentTypes);

// Each row's type as UTF-8 text, made once: callers keep the views for the life of the process.
const std::array<std::string, kContentTypeCount>& utf8_forms() {
  // Built on the first call and never changed after, so views into these strings stay valid. The
  // index of a form is the index of its row in kContentTypes.
  static const auto forms = [] {
    std::array<std::string, kContentTypeCount> out;
    for (size_t i = 0; i < kContentTypeCount; ++i) {
      out[i] = std::string(kContentTypes[i].type);
      if (out[i].starts_with("text/")) out[i] += "; charset=utf-8";
    }
    return out;
  }();
  return forms;
}

}  // namespace

std::string scheme_path(std::string_view uri) {
  const std::string_view rest = url::after_authority(uri);
  std::string path(rest.substr(0, rest.find('#')));
  // The query is still attached, so an address with nothing but "?a=1" after its authority becomes
  // "/?a=1".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::string app_asset_path(std::string_view uri_path) {
  std::string_view path = uri_path.substr(0, uri_path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

std::string percent_decode(std::string_view s) {
  auto hex = text::hex_value;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so the "%" of "100%" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits just used. The decoded character is not looked at again, so "%2541"
      // gives "%41" and not "A".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  // The order matters: replaced after decoding, the "+" that "%2B" stands for would become a space
  // too.
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

std::optional<std::string_view> content_type_of(std::string_view extension, bool utf8_text, Server server) {
  const unsigned reader = 1u << static_cast<unsigned>(server);
  for (size_t i = 0; i < kContentTypeCount; ++i)
    if (kContentTypes[i].extension == extension && (kContentTypes[i].servers & reader) != 0)
      return utf8_text ? std::string_view(utf8_forms()[i]) : kContentTypes[i].type;
  return std::nullopt;
}

std::string mime_of(std::string_view path) {
  // Only the part after the last "/" is searched for a dot, so "/a.b/file" has no extension.
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  // The table is in lower case and content_type_of() compares exactly, so "JS" must become "js"
  // first. The default arguments select the `pages` rows without a charset.
  return std::string(content_type_of(text::ascii_lower(name.substr(dot + 1))).value_or(kOctetStream));
}

}  // namespace corvanta::web_text

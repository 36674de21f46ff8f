#include "platform/web_text.hpp"

#include <array>
#include <utility>

#include "platform/text.hpp"

namespace corvanta::web_text {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"html", "text/html"},      {"htm", "text/html"},        {"js", "text/javascript"},
    {"mjs", "text/javascript"}, {"css", "text/css"},         {"json", "application/json"},
    {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},       {"svg", "image/svg+xml"},    {"webp", "image/webp"},
    {"avif", "image/avif"},     {"ico", "image/x-icon"},     {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},       {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},      {"flac", "audio/flac"},      {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},       {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
    {"webm", "video/webm"},     {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"},
    {"woff", "font/woff"},      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},        {"txt", "text/plain"},       {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
};
constexpr size_t kContentTypeCount = std::size(kContentTypes);

// Each row's type as UTF-8 text, made once: callers keep the views for the life of the process.
const std::array<std::string, kContentTypeCount>& utf8_forms() {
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
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string_view> content_type_of(std::string_view extension, bool utf8_text) {
  for (size_t i = 0; i < kContentTypeCount; ++i)
    if (kContentTypes[i].extension == extension)
      return utf8_text ? std::string_view(utf8_forms()[i]) : kContentTypes[i].type;
  return std::nullopt;
}

std::string mime_of(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  return std::string(content_type_of(text::ascii_lower(name.substr(dot + 1))).value_or(kOctetStream));
}

}  // namespace corvanta::web_text

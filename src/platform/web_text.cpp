#include "platform/web_text.hpp"

#include <map>

namespace corvanta::web_text {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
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

std::string mime_of(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"},      {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},         {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"},    {".webp", "image/webp"},
      {".avif", "image/avif"},     {".ico", "image/x-icon"},     {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},       {".ogg", "audio/ogg"},        {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},      {".flac", "audio/flac"},      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},       {".mp4", "video/mp4"},        {".m4v", "video/mp4"},
      {".webm", "video/webm"},     {".mov", "video/quicktime"},  {".mkv", "video/x-matroska"},
      {".woff", "font/woff"},      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".otf", "font/otf"},        {".txt", "text/plain"},       {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(lower(name.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace corvanta::web_text

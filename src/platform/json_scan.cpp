// Plain reference form of the scanner, through the parser.
#include "platform/json_scan.hpp"

#include "platform/json.hpp"

namespace corvanta::json_scan {

namespace {

void skip_ws(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
}

// The end of the value starting at `i` of valid JSON text.
std::size_t value_end(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (depth == 0) return i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r')) {
      return i;
    }
  }
  return i;
}

}  // namespace

std::optional<std::vector<Element>> split_array(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Element> out;
  out.reserve(parsed->size());
  std::size_t i = 0;
  skip_ws(text, i);
  ++i;  // '['
  for (const Json& element : *parsed) {
    skip_ws(text, i);
    if (text[i] == ',') ++i;
    skip_ws(text, i);
    std::size_t end = value_end(text, i);
    std::string_view bytes = text.substr(i, end - i);
    out.push_back({bytes, json::compact(json::canonical(element)) == bytes});
    i = end;
  }
  return out;
}

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  if (object.size() < 2 || object.front() != '{') return std::nullopt;
  std::size_t i = 1;
  while (i < object.size() && object[i] == '"') {
    std::size_t key_end = value_end(object, i);
    std::string_view this_key = object.substr(i, key_end - i);
    std::size_t start = key_end + 1;  // ':'
    std::size_t end = value_end(object, start);
    if (string_value(this_key) == key) return object.substr(start, end - start);
    i = end + 1;  // ','
  }
  return std::nullopt;
}

std::string string_value(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto parsed = json::parse(token);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

}  // namespace corvanta::json_scan

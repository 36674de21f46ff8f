#include "shell_webkit/webkit_resources.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "platform/text.hpp"

namespace corvanta::shell::webkit {
namespace {

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string page_address(std::string_view url) {
  if (web_text::scheme_of(url)) return std::string(url);
  std::string out(kAppOrigin);
  if (!url.starts_with('/')) out.push_back('/');
  out.append(url);
  return out;
}

bool is_web_link(std::string_view url) {
  std::string o = origin_of(url);
  return (o.starts_with("https://") && o.size() > 8) || (o.starts_with("http://") && o.size() > 7);
}

bool stays_home(std::string_view uri, std::string_view home_origin) {
  const std::string origin = origin_of(uri);
  return !origin.empty() && origin == home_origin;
}

bool is_attachment(std::string_view content_disposition) {
  const std::string_view type = trim(content_disposition.substr(0, content_disposition.find(';')));
  return !type.empty() && !text::iequals_ascii(type, "inline");
}

RangeAnswer read_range(std::string_view header, uint64_t size) {
  RangeAnswer whole{RangeKind::Whole, {0, size == 0 ? 0 : size - 1}};
  std::string_view h = trim(header);
  if (!text::iequals_ascii(h.substr(0, 6), "bytes=")) return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first = number(trim(h.substr(0, dash)));
  auto last = number(trim(h.substr(dash + 1)));
  bool first_empty = trim(h.substr(0, dash)).empty();
  bool last_empty = trim(h.substr(dash + 1)).empty();
  if (first_empty) {
    // A suffix: the last n bytes.
    if (!last || *last == 0) return {RangeKind::Unsatisfiable, {}};
    if (size == 0) return {RangeKind::Unsatisfiable, {}};
    uint64_t n = std::min(*last, size);
    return {RangeKind::Partial, {size - n, size - 1}};
  }
  if (!first || (!last_empty && !last)) return whole;
  if (last && *last < *first) return whole;
  if (*first >= size) return {RangeKind::Unsatisfiable, {}};
  uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {RangeKind::Partial, {*first, end}};
}

std::optional<std::pair<std::string, bool>> expand_scope(std::string_view pattern,
                                                        std::optional<std::string> documents,
                                                        std::optional<std::string> home) {
  std::string path(pattern);
  auto replace = [&](std::string_view var, const std::optional<std::string>& value) {
    if (!path.starts_with(var)) return true;
    if (!value) return false;
    path = *value + path.substr(var.size());
    return true;
  };
  if (!replace("$DOCUMENT", documents) || !replace("$HOME", home)) return std::nullopt;
  bool recursive = false;
  for (std::string_view suffix : {"/**/*", "/**"}) {
    if (path.ends_with(suffix)) {
      path.resize(path.size() - suffix.size());
      recursive = true;
      break;
    }
  }
  if (path.find('*') != std::string::npos || !path.starts_with('/')) return std::nullopt;
  return std::make_pair(path, recursive);
}

bool valid_store_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace corvanta::shell::webkit

/*
 * Works on path strings alone, with '/' as the separator. Trailing slashes are stripped first
 * where a name or parent is sought, and with_extension builds on file_name and split_name to swap
 * the end of a path. lexically_absolute resolves dots over the pieces that components yields.
 */
#include "platform/path_text.hpp"

#include <filesystem>

namespace corvanta::paths {
namespace {

// Stops at one character, so "/" and "///" both become "/" and a non-empty path never turns empty.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool names_nothing(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  a = strip_trailing_slashes(a);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  // A root keeps its slash after stripping, so "/" and "x" give "/x", not "//x".
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::optional<std::string> file_name(std::string_view path) {
  path = strip_trailing_slashes(path);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (names_nothing(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> parent_of(std::string_view path) {
  path = strip_trailing_slashes(path);
  if (names_nothing(path) || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  // The slash at index 0 is the root itself; cutting before it would give an empty path.
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

NameParts split_name(std::string_view name) {
  // std::filesystem already holds that a leading dot and ".." start no extension.
  const std::string ext = std::filesystem::path(name).extension().native();
  if (ext.empty()) return {name, std::nullopt};
  // ext includes its dot: for "Team.json" it has 5 characters, leaving "Team" and "json". Both
  // views point into name, so the caller's text must outlive them.
  return {name.substr(0, name.size() - ext.size()), name.substr(name.size() - ext.size() + 1)};
}

std::string with_extension(std::string_view path, std::string_view ext) {
  auto name = file_name(path);
  if (!name) return std::string(path);
  std::string_view trimmed = strip_trailing_slashes(path);
  // Keeps the folder part as written: "x/Team.json" has 11 characters and its name 9, leaving
  // "x/".
  std::string out(trimmed.substr(0, trimmed.size() - name->size()));
  out += split_name(*name).stem;
  out += '.';
  out += ext;
  return out;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool plain_component(std::string_view text) {
  if (names_nothing(text)) return false;
  return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

std::string lexically_absolute(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // With nothing left to drop, ".." is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out;
}

}  // namespace corvanta::paths

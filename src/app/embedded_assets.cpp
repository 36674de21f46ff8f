/*
 * Serves pages out of the compiled-in table: find_asset normalises the path and scans for an exact
 * match, and lookup_asset falls back to the entry page on a miss.
 */
#include "app/embedded_assets.hpp"

#include <string>

#include "platform/web_text.hpp"

namespace corvanta::app {

std::optional<shell::Asset> find_asset(std::string_view path) {
  std::string wanted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  // Cutting precedes the root check, so "/?tab=1" becomes "/" and then "/index.html".
  if (auto q = wanted.find_first_of("?#"); q != std::string::npos) wanted.resize(q);
  if (wanted == "/") wanted = "/index.html";
  for (const EmbeddedAsset* a = kEmbeddedAssets; a->path; ++a) {
    if (wanted == a->path)
      return shell::Asset{std::string(reinterpret_cast<const char*>(a->data), a->size),
                          web_text::mime_of(a->path)};
  }
  return std::nullopt;
}

shell::Asset lookup_asset(std::string_view path) {
  if (auto found = find_asset(path)) return *found;
  if (auto entry = find_asset("/index.html")) return *entry;
  return shell::Asset{"", "text/html"};
}

}  // namespace corvanta::app

#include "app/config.hpp"

#include <array>
#include <utility>

#include "media/media_namespace.hpp"

namespace corvanta::app {

namespace {

// Directives in this order, joined with "; ", no trailing semicolon. ipc:/asset: and their
// http://...localhost forms are the shell's command and file channels; http://127.0.0.1:* admits
// the program's own loopback servers; kvworkshop: admits workshop output documents. The two
// script hosts are where the video service's embeddable player loads its scripts from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPolicy{{
    {"default-src", "'self'"},
    {"script-src", "'self' 'wasm-unsafe-eval' 'unsafe-inline' https://www.youtube.com https://s.ytimg.com"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"connect-src",
     "'self' ipc: http://ipc.localhost asset: http://asset.localhost blob: data: https: wss: "
     "http://localhost:* http://127.0.0.1:*"},
    {"img-src", "'self' asset: http://asset.localhost https: data: blob:"},
    {"media-src", "'self' asset: http://asset.localhost https: data: blob:"},
    {"font-src", "'self' data:"},
    {"frame-src", "'self' https: http://127.0.0.1:* kvworkshop: http://kvworkshop.localhost"},
    {"worker-src", "'self' blob:"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
}};

constexpr std::array<std::string_view, 8> kCapabilityWindows{
    "corva-controls-*", "corva-hopper-tool", "corva-live-*",           "corva-score-editor",
    "corva-score-viewer", "main",            "storage-recovery-target", "viewer-*",
};

// Windows the program opens itself that get no capability: workshop output documents, the
// karaoke panel, and any other of the producer's own "corva-" windows.
constexpr std::array<std::string_view, 3> kOwnWindowsWithoutCapability{"workshop-output-*", "karafun-remote",
                                                                      "corva-*"};

}  // namespace

std::string content_security_policy() {
  std::string out;
  for (const auto& [directive, sources] : kPolicy) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
  }
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last star: linear enough for window labels.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string asset_scope_for(const AppIdentity& identity) {
  auto folder = media_namespace::library_name(identity.identifier, identity.product_name);
  if (!folder) return {};
  return "$DOCUMENT/" + *folder + "/**/*";
}

bool label_has_capability(std::string_view label) {
  for (auto pattern : kCapabilityWindows)
    if (glob_match(pattern, label)) return true;
  return false;
}

bool label_is_own_window(std::string_view label) {
  if (label_has_capability(label)) return true;
  for (auto pattern : kOwnWindowsWithoutCapability)
    if (glob_match(pattern, label)) return true;
  return false;
}

Config compiled_config() {
  Config c;
  c.identity = AppIdentity{std::string(kIdentifier), std::string(kProductName), std::string(kVersion)};
  c.description = std::string(kDescription);
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Corvanta";
  main.width = 800;
  main.height = 600;
  c.windows.push_back(std::move(main));
  c.content_security_policy = content_security_policy();
  c.asset_scope = asset_scope_for(c.identity);
  for (auto pattern : kCapabilityWindows) c.capability_windows.emplace_back(pattern);
  return c;
}

}  // namespace corvanta::app

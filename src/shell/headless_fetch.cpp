// What a web view of the headless shell would get for an address (headless_shell.hpp gives the
// forms): the embedded web application, a file of the allowed scopes, or a scheme handler's answer.

#include <exception>

#include <fmt/format.h>

#include "platform/asset_answer.hpp"
#include "platform/asset_scope.hpp"
#include "platform/text.hpp"
#include "platform/web_text.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_internal.hpp"

namespace corvanta::shell {

using namespace headless;

namespace {

SchemeResponse plain(int status, std::string body) {
  return SchemeResponse{status, "text/plain", std::move(body)};
}

}  // namespace

void HeadlessShell::allow_asset_path(std::string_view path, bool recursive) {
  impl_->scopes.grant(path, recursive);
}

bool HeadlessShell::asset_path_allowed(std::string_view path) { return impl_->scopes.inside(path); }

SchemeResponse HeadlessShell::fetch(std::string_view url) {
  auto hs = impl_->handlers();
  const auto written_scheme = web_text::scheme_of(url);
  if (!written_scheme) {
    // A page of the embedded web application.
    if (!hs || !hs->asset) return plain(404, "No web application is loaded.");
    Asset a = hs->asset(web_text::app_asset_path(url));
    return SchemeResponse{200, std::move(a.mime), std::move(a.bytes)};
  }
  const std::string scheme = text::ascii_lower(*written_scheme);
  const std::string path = web_text::scheme_path(url);
  if (scheme == "asset") {
    std::string file = web_text::percent_decode(std::string_view(path).substr(0, path.find('?')));
    // Answered with the headers the desktop shell sends, so a script sees what a page would.
    auto refused = [](int status, std::string_view message) {
      SchemeResponse r = plain(status, std::string(message));
      r.headers = asset_answer::headers(r.content_type);
      return r;
    };
    auto opened = impl_->scopes.open(file);
    if (!opened) return refused(opened.error().status, opened.error().message);
    auto body = asset_scope::read_all(*opened);
    if (!body) return refused(404, asset_scope::kUnreadable);
    std::string mime = web_text::mime_of(file);
    Headers headers = asset_answer::headers(mime);
    return SchemeResponse{200, std::move(mime), std::move(*body), std::move(headers)};
  }
  if (hs) {
    for (const auto& [name, handler] : hs->schemes) {
      if (name != scheme || !handler) continue;
      try {
        return handler(path);
      } catch (const std::exception& e) {
        diagnose(fmt::format("the {} scheme handler failed: {}", scheme, e.what()));
        return plain(500, std::string(dispatch::kSchemeHandlerFailed));
      }
    }
  }
  return plain(404, dispatch::no_scheme_handler(scheme));
}

}  // namespace corvanta::shell

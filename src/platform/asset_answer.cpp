/*
 * Builds the fixed response headers for an asset answer, and adds the sandboxing policy when the
 * content type, stripped of parameters and case, is one that runs as a document.
 */
#include "platform/asset_answer.hpp"

#include "platform/text.hpp"
#include "platform/web_text.hpp"

namespace corvanta::asset_answer {

bool active_type(std::string_view mime) {
  // Without a ';' find gives npos and substr keeps the whole text. "TEXT/HTML ; charset=utf-8"
  // becomes "text/html " here and loses its space below.
  const std::string type = text::ascii_lower(mime.substr(0, mime.find(';')));
  std::string_view t = type;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Every XML type may hold XHTML with scripts; SVG is XML too.
  return t == "text/html" || t == "text/xml" || t == "application/xml" || t.ends_with("+xml");
}

HeaderList headers(std::string_view mime) {
  HeaderList out{{"Access-Control-Allow-Origin", std::string(web_text::kAppOrigin)},
                 {"Access-Control-Expose-Headers",
                  "Content-Range, Content-Length, Accept-Ranges, Content-Security-Policy, X-Content-Type-Options"},
                 {"Accept-Ranges", "bytes"},
                 {"X-Content-Type-Options", "nosniff"}};
  if (active_type(mime)) out.emplace_back("Content-Security-Policy", std::string(kDocumentPolicy));
  return out;
}

}  // namespace corvanta::asset_answer

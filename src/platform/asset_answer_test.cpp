/*
 * Checks the type classification against a table, then the headers built for one active and one
 * inactive type.
 */
#include "platform/asset_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanta::asset_answer {
namespace {

TEST(AssetAnswer, TypesABrowserRunsAsADocumentAreActive) {
  struct Case {
    const char* mime;
    bool active;
  } cases[] = {
      {"text/html", true},
      {"TEXT/HTML; charset=utf-8", true},
      {"image/svg+xml", true},
      {"application/xhtml+xml", true},
      {"text/xml", true},
      {"application/xml", true},
      {"text/plain", false},
      {"text/javascript", false},
      {"application/json", false},
      {"image/png", false},
      {"video/mp4", false},
      {"application/octet-stream", false},
      {"", false},
  };
  // Streaming the type names the failing row, since the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(active_type(c.mime), c.active) << c.mime;
}

TEST(AssetAnswer, DocumentsAreSandboxedAndNoTypeIsGuessed) {
  // Gives the first header with exactly this name, case included, or nullopt, so a missing header
  // differs from one with an empty value.
  auto value = [](const HeaderList& h, std::string_view name) -> std::optional<std::string> {
    auto it = std::find_if(h.begin(), h.end(), [&](const auto& p) { return p.first == name; });
    if (it == h.end()) return std::nullopt;
    return it->second;
  };
  const HeaderList page = headers("text/html");
  EXPECT_EQ(value(page, "Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(value(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(value(page, "Access-Control-Allow-Origin"), "corvanta://localhost");
  // A page of the app reads the two headers that say how the file was served.
  const std::string exposed = value(page, "Access-Control-Expose-Headers").value_or("");
  // A missing header became an empty string above, in which find gives npos, so these checks fail
  // instead of reading an empty optional.
  EXPECT_NE(exposed.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(exposed.find("Content-Range"), std::string::npos);
  const HeaderList clip = headers("video/mp4");
  // The policy must be absent, not empty, for a type that is not a document.
  EXPECT_EQ(value(clip, "Content-Security-Policy"), std::nullopt);
  EXPECT_EQ(value(clip, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(value(clip, "Accept-Ranges"), "bytes");
}

}  // namespace
}  // namespace corvanta::asset_answer

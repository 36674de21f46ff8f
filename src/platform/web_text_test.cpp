#include "platform/web_text.hpp"

#include <gtest/gtest.h>

namespace corvanta::web_text {
namespace {

// One table serves the shells (any case, plain types) and the phone server (exact names, text
// declared as UTF-8).
TEST(WebText, OneContentTypeTableReadTwoWays) {
  struct Case {
    const char* extension;
    std::optional<std::string_view> plain;
    std::optional<std::string_view> utf8;
  };
  const Case cases[] = {
      {"js", "text/javascript", "text/javascript; charset=utf-8"},
      {"html", "text/html", "text/html; charset=utf-8"},
      {"txt", "text/plain", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml", "image/svg+xml"},
      {"json", "application/json", "application/json"},
      {"woff2", "font/woff2", "font/woff2"},
      {"JS", std::nullopt, std::nullopt},
      {".js", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"exe", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_of(c.extension), c.plain) << c.extension;
    EXPECT_EQ(content_type_of(c.extension, true), c.utf8) << c.extension;
  }
  // Callers keep the view for the life of the process: it is the same text every time.
  EXPECT_EQ(content_type_of("css", true)->data(), content_type_of("css", true)->data());

  EXPECT_EQ(mime_of("/a/B.JS"), "text/javascript");
  EXPECT_EQ(mime_of("/a.b/noext"), "application/octet-stream");
  EXPECT_EQ(mime_of("/a/clip."), "application/octet-stream");
}

TEST(WebText, SchemesAreWhatAWebViewReadsAsOne) {
  struct Case {
    const char* url;
    std::optional<std::string_view> scheme;
  };
  const Case cases[] = {
      {"https://a", "https"},   {"KVWorkshop:x", "KVWorkshop"}, {"a+b-c.d:x", "a+b-c.d"},
      {"index.html", std::nullopt}, {"/a:b", std::nullopt},     {"1a:b", std::nullopt},
      {":x", std::nullopt},     {"a b:x", std::nullopt},        {"dir/a:b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_of(c.url), c.scheme) << c.url;
}

}  // namespace
}  // namespace corvanta::web_text

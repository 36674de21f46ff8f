#include "platform/web_text.hpp"

#include <gtest/gtest.h>

namespace corvanta::web_text {
namespace {

// One table serves the shells (any case, plain types: mime_of) and the phone server (names as
// written, text declared as UTF-8).
TEST(WebText, OneContentTypeTableReadTwoWays) {
  constexpr std::optional<std::string_view> kNone;
  struct Case {
    const char* extension;
    std::optional<std::string_view> plain, utf8;
    std::string_view mime;  // of "<folder>/file.<extension>"
  };
  const Case cases[] = {
      {"js", "text/javascript", "text/javascript; charset=utf-8", "text/javascript"},
      {"txt", "text/plain", "text/plain; charset=utf-8", "text/plain"},
      {"svg", "image/svg+xml", "image/svg+xml", "image/svg+xml"},
      {"json", "application/json", "application/json", "application/json"},
      {"JS", kNone, kNone, "text/javascript"},
      {".js", kNone, kNone, "text/javascript"},  // "file..js": the last extension
      {"", kNone, kNone, "application/octet-stream"},
      {"exe", kNone, kNone, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_of(c.extension), c.plain) << c.extension;
    EXPECT_EQ(content_type_of(c.extension, true), c.utf8) << c.extension;
    EXPECT_EQ(mime_of(std::string("/a.b/file.") + c.extension), c.mime) << c.extension;
  }
  // Callers keep the view for the life of the process: it is the same text every time.
  EXPECT_EQ(content_type_of("css", true)->data(), content_type_of("css", true)->data());
}

// The game server reads the same table with its own set of rows: where the two sets differ, each
// server keeps the type it has always answered.
TEST(WebText, TheGameServerReadsItsOwnRowsOfTheSameTable) {
  constexpr std::optional<std::string_view> kNone;
  struct Case {
    const char* extension;
    std::optional<std::string_view> pages, games;  // both with the UTF-8 charset on text
  };
  const Case cases[] = {
      {"html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"json", "application/json", "application/json"},
      {"aac", "audio/aac", "audio/mp4"},
      {"cjs", kNone, "text/javascript; charset=utf-8"},
      {"csv", kNone, "text/plain; charset=utf-8"},
      {"map", kNone, "application/json"},
      {"webmanifest", kNone, "application/manifest+json"},
      {"opus", "audio/ogg", kNone},
      {"mkv", "video/x-matroska", kNone},
      {"pdf", "application/pdf", kNone},
      {"HTML", kNone, kNone},
      {"", kNone, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_of(c.extension, true, Server::pages), c.pages) << c.extension;
    EXPECT_EQ(content_type_of(c.extension, true, Server::games), c.games) << c.extension;
  }
}

TEST(WebText, FormDecodingReadsPlusAsSpaceBeforePercentEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a+b", "a b"}, {"a%2Bb", "a+b"}, {"%2b%41", "+A"}, {"%+41", "% 41"},
      {"%4+", "%4 "}, {"100%", "100%"}, {"%zz", "%zz"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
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

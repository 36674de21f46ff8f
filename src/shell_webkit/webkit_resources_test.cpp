/*
 * Pins down, with plain strings and numbers, how the web views' helpers read addresses, origins,
 * save requests, byte ranges, scope patterns and store names. Most tests hold a local table run by
 * one loop that prints the failing input, so a new case is one more row. The tests share no state
 * and may run in any order. EXPECT lets the remaining rows run after a failure, while ASSERT_TRUE
 * stands where an optional is dereferenced next.
 */
#include "shell_webkit/webkit_resources.hpp"

#include <gtest/gtest.h>

namespace corvanta::shell::webkit {
namespace {

// A page name gains exactly one slash after the host, whether or not it brought its own, and keeps
// its query. An address that already has a scheme passes through unchanged, custom schemes
// included.
TEST(WebKitResources, PagesOfTheApplicationMapToItsOrigin) {
  struct Case {
    const char* url;
    const char* address;
  } cases[] = {
      {"index.html", "corvanta://localhost/index.html"},
      {"/producer", "corvanta://localhost/producer"},
      {"storage-recovery.html?x=1", "corvanta://localhost/storage-recovery.html?x=1"},
      {"kvworkshop://localhost/doc/index.html", "kvworkshop://localhost/doc/index.html"},
      {"http://127.0.0.1:4000/game/", "http://127.0.0.1:4000/game/"},
      {"https://example.com/a", "https://example.com/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_address(c.url), c.address) << c.url;
}

// Scheme and host come back in lower case, user information is dropped and the port stays, so 8787
// and 8788 are different origins. An escape or a backslash in the host gives no origin at all.
// "localhost.evil" shows why callers must compare whole origins, not prefixes.
TEST(WebKitResources, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"corvanta://localhost/index.html", "corvanta://localhost"},
      {"CORVANTA://LocalHost/x", "corvanta://localhost"},
      {"corvanta://localhost", "corvanta://localhost"},
      {"corvanta://localhost.evil/index.html", "corvanta://localhost.evil"},
      {"corvanta://user@localhost/x", "corvanta://localhost"},
      {"corvanta://local%68ost/x", ""},
      {"corvanta://localhost\\@evil.test/x", ""},
      {"http://127.0.0.1:8787/x?y", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8788/x", "http://127.0.0.1:8788"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"index.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

// The blob: row contains the home origin in its text and is still refused, so a search for that
// origin inside the address would not do.
TEST(WebKitResources, AMainFrameStaysOnPagesOfItsHomeOrigin) {
  const std::string home = "corvanta://localhost";
  struct Case {
    const char* uri;
    bool stays;
  } cases[] = {
      {"corvanta://localhost/index.html", true},
      {"corvanta://localhost/index.html#/cast", true},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"data:text/html,<p>x</p>", false},
      {"blob:corvanta://localhost/8f1e2d", false},
      {"file:///etc/passwd", false},
      {"asset://localhost/home/u/Documents/Corvanta/page.html", false},
      {"http://127.0.0.1:8000/away.html", false},
      {"corvanta://localhost.evil/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stays_home(c.uri, home), c.stays) << c.uri;
  // A window whose home has no origin has no page to stay on either.
  EXPECT_FALSE(stays_home("about:blank", ""));
}

// Only the type before the first ';' decides, trimmed and without regard to case. When nothing
// stands before the ';' the value counts as absent, so the response is shown.
TEST(WebKitResources, ContentDispositionsThatAskForASave) {
  struct Case {
    const char* value;
    bool attachment;
  } cases[] = {
      {"", false},
      {"inline", false},
      {" Inline ; filename=a.txt", false},
      {"attachment", true},
      {"ATTACHMENT; filename=\"notes.txt\"", true},
      {"attachment;filename*=UTF-8''run.desktop", true},
      {"form-data; name=x", true},  // a type that is not inline is saved by browsers
      {"; filename=x.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_attachment(c.value), c.attachment) << c.value;
}

// scheme_path() keeps the query, drops the fragment and turns a missing path into "/", while
// app_asset_path() drops the query and the leading slash as well.
TEST(WebKitResources, SchemeHandlersGetThePathAfterTheAuthority) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"kvworkshop://localhost/doc-1/index.html", "/doc-1/index.html"},
      {"kvworkshop://localhost/doc-1/index.html?a=b#frag", "/doc-1/index.html?a=b"},
      {"kvworkshop://localhost", "/"},
      {"kvworkshop://localhost?q", "/?q"},
      {"kvworkshop:doc-1", "/doc-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_path(c.uri), c.path) << c.uri;
  EXPECT_EQ(app_asset_path("/index.html"), "index.html");
  EXPECT_EQ(app_asset_path("/assets/app.js?v=2"), "assets/app.js");
  EXPECT_EQ(app_asset_path("/"), "");
  // The address's own slash stays in front of the encoded one, so a decoded absolute path starts
  // with two slashes.
  EXPECT_EQ(percent_decode("/%2Fhome%2Fa%20b.mp3"), "//home/a b.mp3");
  // A '%' without two hex digits after it stays as written instead of failing the whole path.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(WebKitResources, MimeTypesByExtension) {
  EXPECT_EQ(mime_of("/a/Song.MP3"), "audio/mpeg");
  EXPECT_EQ(mime_of("/a/clip.webm"), "video/webm");
  // The dot belongs to the folder, so the name has no extension and gets the general binary type.
  EXPECT_EQ(mime_of("/a.b/noextension"), "application/octet-stream");
  EXPECT_EQ(mime_of("index.html"), "text/html");
}

// An end past the body is cut to its last byte: 90-200 of 100 gives 90-99. A suffix counts back
// from the end, so "-10" starts at 100 - 10 = 90, and one longer than the body starts at 0. A
// start at or past the size, or a suffix of zero, is unsatisfiable; a reversed range is merely
// unreadable and answers the whole body.
TEST(WebKitResources, ByteRanges) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeKind kind;
    uint64_t first, last;
  } cases[] = {
      {"", 100, RangeKind::Whole, 0, 99},
      {"bytes=0-", 100, RangeKind::Partial, 0, 99},
      {"bytes=10-19", 100, RangeKind::Partial, 10, 19},
      {"bytes=90-200", 100, RangeKind::Partial, 90, 99},
      {"bytes=-10", 100, RangeKind::Partial, 90, 99},
      {"bytes=-500", 100, RangeKind::Partial, 0, 99},
      {"Bytes= 5 - 6 ", 100, RangeKind::Partial, 5, 6},
      {"bytes=100-", 100, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, RangeKind::Whole, 0, 99},
      {"items=0-1", 100, RangeKind::Whole, 0, 99},
      {"bytes=9-3", 100, RangeKind::Whole, 0, 99},
      {"bytes=x-3", 100, RangeKind::Whole, 0, 99},
      {"bytes=3", 100, RangeKind::Whole, 0, 99},
  };
  for (const auto& c : cases) {
    RangeAnswer a = read_range(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header;
    // An unsatisfiable answer has no meaningful range, so the zeros in those rows are not
    // compared.
    if (a.kind != RangeKind::Unsatisfiable) {
      EXPECT_EQ(a.range.first, c.first) << c.header;
      EXPECT_EQ(a.range.last, c.last) << c.header;
    }
  }
}

TEST(WebKitResources, ScopePatterns) {
  auto media = expand_scope("$DOCUMENT/Corvanta/**/*", std::string("/home/u/Documents"), std::string("/home/u"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->first, "/home/u/Documents/Corvanta");
  EXPECT_TRUE(media->second);
  auto file = expand_scope("$HOME/a.mp3", std::nullopt, std::string("/home/u"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->first, "/home/u/a.mp3");
  EXPECT_FALSE(file->second);
  // A known home folder does not help: the documents folder is not derived from it.
  EXPECT_FALSE(expand_scope("$DOCUMENT/Corvanta/**", std::nullopt, std::string("/home/u")));
  EXPECT_FALSE(expand_scope("relative/**", std::nullopt, std::nullopt));
  // A star counts only in the recursive ending; in the middle of a path it voids the pattern.
  EXPECT_FALSE(expand_scope("/a/*/b", std::nullopt, std::nullopt));
}

TEST(WebKitResources, StoreNamesArePlainFolderNames) {
  EXPECT_TRUE(valid_store_name("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(valid_store_name("0f8fad5bd9cb469fa16570867728950e"));
  for (const char* bad : {"", "..", "a/b", "a b", "../x", "é"}) EXPECT_FALSE(valid_store_name(bad)) << bad;
  // Length is limited too: 65 permitted characters are already too many.
  EXPECT_FALSE(valid_store_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace corvanta::shell::webkit

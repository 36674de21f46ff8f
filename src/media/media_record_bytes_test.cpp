// The media records' bytes pinned as literals: a path request (written with every member, null
// for what is not set, and read back from either form) and the answer every media command gives.
#include <gtest/gtest.h>

#include "media/media_result.hpp"
#include "platform/json.hpp"

namespace corvanta::media {
namespace {

// Fills all seven members with values that strain the writer: quotes, a backslash, a newline, a
// control character, non-ASCII text and the largest 64-bit number, which would lose digits if it
// passed through a double.
MediaPathRequest full_request() {
  MediaPathRequest r;
  r.subfolder = "Sound Effects";
  r.url = "https://cdn.example/a%20b.mp3?x=1&y=\"2\"";
  // The hex escapes are the UTF-8 bytes of the letters that the expected text shows unescaped.
  r.filename = "Caf\xC3\xA9 \xE2\x98\x95.mp3";
  r.asset_key = "k\\1\n";
  r.file_size_bytes = 18446744073709551615u;
  r.checksum_sha256 = "ab";
  r.legacy_paths = std::vector<std::string>{"old/a.mp3", "\x01"};
  return r;
}

TEST(MediaRecordBytes, PathRequest) {
  // An empty string, a zero and an empty list are set values and must stay apart from members that
  // are not set, which are written as null.
  MediaPathRequest empty_paths;
  empty_paths.url = "";
  empty_paths.file_size_bytes = 0;
  empty_paths.legacy_paths = std::vector<std::string>{};
  const struct {
    const char* name;
    MediaPathRequest request;
    std::string_view bytes;
  } cases[] = {
      {"everything", full_request(),
       R"({"subfolder":"Sound Effects","url":"https://cdn.example/a%20b.mp3?x=1&y=\"2\"","filename":"Café ☕.mp3",)"
       R"("assetKey":"k\\1\n","fileSizeBytes":18446744073709551615,"checksumSha256":"ab",)"
       R"("legacyPaths":["old/a.mp3","\u0001"]})"},
      {"nothing", MediaPathRequest{},
       R"({"subfolder":null,"url":null,"filename":null,"assetKey":null,"fileSizeBytes":null,)"
       R"("checksumSha256":null,"legacyPaths":null})"},
      {"empty values", empty_paths,
       R"({"subfolder":null,"url":"","filename":null,"assetKey":null,"fileSizeBytes":0,)"
       R"("checksumSha256":null,"legacyPaths":[]})"},
  };
  for (const auto& c : cases) {
    // Writer and reader are held to the same literal, so a change made to both alike still fails
    // here.
    EXPECT_EQ(json::compact(c.request.to_json()), c.bytes) << c.name;
    auto back = MediaPathRequest::read(*json::parse(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.request) << c.name;
  }
  // The array form reads into the same record.
  auto array = MediaPathRequest::read(*json::parse(
      R"(["Sound Effects","https://cdn.example/a%20b.mp3?x=1&y=\"2\"","Café ☕.mp3","k\\1\n",)"
      R"(18446744073709551615,"ab",["old/a.mp3","\u0001"]])"));
  ASSERT_TRUE(array) << array.error();
  // Array elements go by position, in the order in which the object form writes its members.
  EXPECT_EQ(*array, full_request());
}

// Pins the exact text of each refusal: a wrong type in a member or list element, a key given twice
// even though its second value is null, an array of the wrong length, and a root that is neither
// object nor array.
TEST(MediaRecordBytes, PathRequestRefusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"subfolder":1})", "invalid type: integer `1`, expected a string"},
      {R"({"filename":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"assetKey":{}})", "invalid type: map, expected a string"},
      {R"({"fileSizeBytes":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"({"checksumSha256":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"legacyPaths":[null]})", "invalid type: null, expected a string"},
      {R"({"subfolder":"a","subfolder":null})", "duplicate field `subfolder`"},
      {R"([1,null,null,null,null,null,null])", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct MediaPathRequest with 7 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct MediaPathRequest"},
  };
  // Each text is valid JSON, so the refusal comes from `read` and not from the parser.
  for (const auto& [text, message] : cases) {
    auto r = MediaPathRequest::read(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// Results are only written, never read back here. A count of 0 and an `exists` of false must show
// as such, while members not set show as null.
TEST(MediaRecordBytes, Result) {
  MediaResult full;
  full.ok = true;
  full.reason = "HTTP 404 \"Not Found\"";
  // The tab is one byte here; in the raw literals below it is the two-character JSON escape.
  full.path = "/m/Caf\xC3\xA9\t.mp4";
  full.name = "Caf\xC3\xA9\t.mp4";
  full.count = 0;
  full.bytes = 18446744073709551615u;
  full.exists = false;
  MediaResult counted;
  counted.ok = true;
  counted.count = 12;
  const struct {
    const char* name;
    MediaResult result;
    std::string_view bytes;
  } cases[] = {
      {"everything", full,
       R"({"ok":true,"reason":"HTTP 404 \"Not Found\"","path":"/m/Café\t.mp4","name":"Café\t.mp4","count":0,)"
       R"("bytes":18446744073709551615,"exists":false})"},
      {"a count", counted,
       R"({"ok":true,"reason":null,"path":null,"name":null,"count":12,"bytes":null,"exists":null})"},
      {"nothing", MediaResult{},
       R"({"ok":false,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.result.to_json()), c.bytes) << c.name;
}

}  // namespace
}  // namespace corvanta::media

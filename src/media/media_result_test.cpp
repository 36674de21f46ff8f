/*
 * Exercises reading MediaPathRequest from JSON and the shape of MediaResult, from JSON text
 * through read and to_json and back to text. The request tests need no disk, while ResultOk runs
 * on the fixture's temporary root because result_ok stats the path it is given. Expected texts are
 * compared whole, so a reordered key or a reworded error fails here.
 */
#include "media/media_result.hpp"

#include <gtest/gtest.h>

#include "media/media_test_fixture.hpp"
#include "platform/json.hpp"

namespace corvanta::media {
namespace {

// Uses EXPECT because a fatal ASSERT only compiles in a function returning void; after bad text
// the caller goes on with a default Json.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(MediaPathRequestRead, AcceptedForms) {
  auto full = MediaPathRequest::read(parse(
      R"({"subfolder":"SFX","url":"https://x/a.mp3","filename":"a.mp3","assetKey":"k","fileSizeBytes":12,)"
      R"("checksumSha256":"ab","legacyPaths":["old/a.mp3"],"extra":{"ignored":true}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->subfolder, "SFX");
  EXPECT_EQ(full->url, "https://x/a.mp3");
  EXPECT_EQ(full->filename, "a.mp3");
  EXPECT_EQ(full->asset_key, "k");
  EXPECT_EQ(full->file_size_bytes, 12u);
  EXPECT_EQ(full->checksum_sha256, "ab");
  EXPECT_EQ(full->legacy_paths, std::vector<std::string>{"old/a.mp3"});

  // Values are matched by position in json_fields order: the second is the url, the fifth the size
  // and the seventh the legacy paths.
  auto array = MediaPathRequest::read(parse(R"([null,"https://x/a.mp3",null,null,7,null,["p"]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->url, "https://x/a.mp3");
  EXPECT_EQ(array->file_size_bytes, 7u);
  EXPECT_EQ(array->legacy_paths, std::vector<std::string>{"p"});

  auto nulls = MediaPathRequest::read(parse("[null,null,null,null,null,null,null]"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, MediaPathRequest{});
  // A null key and the keys left out both read as absent, so the result equals a default request.
  auto empty = MediaPathRequest::read(parse(R"({"url":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MediaPathRequest{});

  // The array form round-trips through the object form.
  EXPECT_EQ(*MediaPathRequest::read(full->to_json()), *full);
}

TEST(MediaPathRequestRead, RefusedForms) {
  // The two length errors come from the count check in MediaPathRequest::read, which runs before
  // read_record; six and eight values sit on either side of the accepted seven.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected struct MediaPathRequest with 7 elements"},
      {R"([null,null,null,null,null,null,null,null])",
       "invalid length 8, expected struct MediaPathRequest with 7 elements"},
      {R"("https://x")", "invalid type: string \"https://x\", expected struct MediaPathRequest"},
      {R"(null)", "invalid type: null, expected struct MediaPathRequest"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"fileSizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"fileSizeBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"legacyPaths":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"legacyPaths":["a",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto r = MediaPathRequest::read(parse(text));
    // Fatal, since the next line calls error(), which needs a failed result.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(MediaResultJson, AllSevenKeysInOrder) {
  EXPECT_EQ(json::compact(result_err("missing").to_json()),
            R"({"ok":false,"reason":"missing","path":null,"name":null,"count":null,"bytes":null,"exists":null})");
  EXPECT_EQ(json::compact(result_ok().to_json()),
            R"({"ok":true,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})");
  EXPECT_EQ(reason::http_status(404), "HTTP 404");
}

class ResultOk : public testing::MediaFixture {};

TEST_F(ResultOk, DescribesThePathAsItIs) {
  testing::put(root_ + "/clip.mp4", "12345");
  ::mkdir((root_ + "/folder").c_str(), 0700);

  auto file = result_ok(root_ + "/clip.mp4");
  EXPECT_EQ(json::compact(file.to_json()),
            R"({"ok":true,"reason":null,"path":")" + root_ + R"(/clip.mp4","name":"clip.mp4","count":null,)"
            R"("bytes":5,"exists":true})");
  // A folder exists but gets no size, because bytes is set for regular files alone.
  auto folder = result_ok(root_ + "/folder");
  EXPECT_EQ(folder.exists, true);
  EXPECT_EQ(folder.bytes, std::nullopt);
  // A missing file still answers ok; its name comes from the path text, not from the disk.
  auto missing = result_ok(root_ + "/none.mp4");
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ(missing.exists, false);
  EXPECT_EQ(missing.bytes, std::nullopt);
  EXPECT_EQ(missing.name, "none.mp4");

  // A name that is not UTF-8 is shown with replacement characters.
  auto odd = result_ok(root_ + "/a\xff.mp4");
  EXPECT_EQ(odd.name, "a\uFFFD.mp4");

  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component("/a/.."), std::nullopt);
  EXPECT_EQ(last_component("/a/b/"), "b");
  // The trailing "/." is cut first, leaving "/a/b", whose last component is "b".
  EXPECT_EQ(last_component("/a/b/."), "b");
}

}  // namespace
}  // namespace corvanta::media

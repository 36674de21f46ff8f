// Uploads and the media file commands as a script driving the headless program sees them: raw and
// JSON chunks becoming a file the index knows, the folder handed to the opener, and remove and
// clear deleting only what the index may name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"
#include "platform/base64.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Checks that the call was rejected and hands back its message. ok defaults to true, so a reply
// without it counts as a failure, and a missing error gives placeholder text, which fails the
// caller's comparison instead of throwing.
std::string error_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  return answer.contains("error") ? answer["error"].get<std::string>() : std::string("<no error>");
}

std::string value_text(const Json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.contains("value") ? answer["value"].dump() : std::string("<no value>");
}

// The answer of a call that succeeded with no file to show: a chunk that does not finish its
// upload, a cancel, a removal.
constexpr const char* kNoFile = R"({"ok":true,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})";

class MediaFilesBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  std::string media() const { return home_.root() + "/Documents/Corvanta"; }
  std::string in_media(const std::string& relative) const { return media() + "/" + relative; }
  std::string index_file() const { return home_.app_data() + "/media-state/.corvanta-media-map.json"; }

  // A raw chunk with its headers, as the web view's channel delivers one.
  Json invoke_raw(const std::string& cmd, const std::string& bytes, const Json& headers) {
    // Each call gets an id of its own (raw-1, raw-2), by which its reply is picked out of the
    // program's output.
    const std::string id = "raw-" + std::to_string(next_raw_++);
    Json line{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"bytes", base64::encode(bytes)}};
    // Null headers leave the key out altogether, which is how the no-header case is made.
    if (!headers.is_null()) line["headers"] = headers;
    program_->send(line);
    auto answer = program_->wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id; });
    return answer ? *answer : Json{{"ok", false}, {"error", "no answer"}};
  }
  // The header's value is itself JSON turned into text, so it is dumped once here and quoted again
  // as part of the line that is sent.
  static Json metadata(const std::string& id, const std::string& name, std::uint64_t offset, std::uint64_t total) {
    return Json{{"x-corva-upload", Json{{"uploadId", id}, {"filename", name}, {"offset", offset}, {"total", total}}.dump()}};
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
  int next_raw_ = 1;
};

TEST_F(MediaFilesBlackbox, ARawUploadOfOneMebibyteChunksBecomesAnIndexedFile) {
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string first(1048576, 'a');
  const std::string second = "tail";
  // 1,048,576 and 4 bytes: the first chunk fills the limit exactly and leaves the total of
  // 1,048,580 unreached, so it must answer without a file.
  const std::uint64_t total = first.size() + second.size();
  EXPECT_EQ(value_text(invoke_raw("native_media_write_bytes", first, metadata(id, "Final Round.mov", 0, total))),
            kNoFile);
  // One byte over the limit is refused whatever the total.
  EXPECT_EQ(error_of(invoke_raw("native_media_write_bytes", first + "b", metadata(id, "x", 0, 1 << 22))),
            "Invalid local media transfer.");
  // The offset 1,048,576 plus 4 bytes reaches the total, and that completes the file. The
  // oversized chunk refused in between used the same id and must not have disturbed the upload.
  Json last = invoke_raw("native_media_write_bytes", second, metadata(id, "Final Round.mov", first.size(), total));
  const std::string finished = in_media("User Content/" + id + "/Final Round.mov");
  EXPECT_EQ(value_text(last), R"({"ok":true,"reason":null,"path":")" + finished +
                                  R"(","name":"Final Round.mov","count":null,"bytes":)" + std::to_string(total) +
                                  R"(,"exists":true})");
  EXPECT_EQ(read_all(finished), first + second);
  // Owner-only, as every file the media library places.
  EXPECT_EQ(file_mode(finished), 0600u);
  const std::string index = read_all(index_file());
  // The finished file is known by a corva-local address made of the upload id and the file name,
  // with the space kept as it is; the entry's value is the path relative to the media folder.
  EXPECT_NE(index.find(R"("url::corva-local://media/)" + id + R"(/Final Round.mov": "User Content/)" + id +
                       "/Final Round.mov\""),
            std::string::npos)
      << index;
}

TEST_F(MediaFilesBlackbox, RawChunksAreRefusedBeforeAnythingIsWritten) {
  const std::string id = "0d9a1c5e-3f62-4b7e-8a4c-5d2e1f0a9b31";
  const std::string good = metadata(id, "a.bin", 0, 4)["x-corva-upload"];
  struct Case {
    const char* name;
    Json headers;
    std::string error;
  };
  // JSON allows white space after a value, so the padded and the line-break headers would still
  // parse: it is the header text that is refused. Past the total means offset 2 plus the 4 bytes
  // of abcd, 6 against a total of 4. upload.part is refused as a file name because the unfinished
  // upload itself uses it.
  const Case cases[] = {
      {"no header", nullptr, "Missing import metadata."},
      {"another header only", Json{{"x-other", good}}, "Missing import metadata."},
      {"not metadata", Json{{"x-corva-upload", "{\"uploadId\":1}"}}, "Invalid import metadata."},
      {"too long", Json{{"x-corva-upload", good + std::string(2048, ' ')}}, "Invalid import metadata."},
      {"a line break", Json{{"x-corva-upload", good + "\n"}}, "Invalid import metadata."},
      {"past the total", metadata(id, "a.bin", 2, 4), "Invalid local media transfer."},
      {"id no UUID", metadata("../../x", "a.bin", 0, 4), "Invalid local media transfer."},
      {"the partial name", metadata(id, "upload.part", 0, 4), "Choose another filename."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(invoke_raw("native_media_write_bytes", "abcd", c.headers)), c.error) << c.name;
  }
  // The header name is matched without regard to case.
  Json upper{{"X-Corva-Upload", good}};
  // Four bytes at offset 0 of a total of 4 finish a.bin at once, so this upload leaves no
  // upload.part behind to upset the last check.
  EXPECT_TRUE(invoke_raw("native_media_write_bytes", "abcd", upper).value("ok", false));
  // A JSON payload where raw bytes belong.
  program_->send(Json{{"op", "invoke"}, {"id", "json"}, {"window", "main"}, {"cmd", "native_media_write_bytes"},
                      {"args", Json::object()}, {"headers", metadata(id, "b.bin", 0, 4)}});
  auto json_body = program_->wait_for([](const Json& l) { return l.contains("id") && l["id"] == "json"; });
  ASSERT_TRUE(json_body);
  EXPECT_EQ(error_of(*json_body), "Import requires binary bytes.");
  EXPECT_FALSE(fsys::exists(in_media("User Content/" + id + "/b.bin")));
  EXPECT_FALSE(fsys::exists(in_media("User Content/" + id + "/upload.part")));
}

TEST_F(MediaFilesBlackbox, JsonChunksAndCancel) {
  const std::string id = "3b241101-e2bb-4255-8caf-4136c566a962";
  auto chunk = [&](std::uint64_t offset, std::uint64_t total, Json bytes) {
    return program_->invoke("native_media_write_chunk",
                            Json{{"request", Json{{"uploadId", id},
                                                  {"filename", ""},
                                                  {"offset", offset},
                                                  {"total", total},
                                                  {"bytes", std::move(bytes)}}}});
  };
  EXPECT_EQ(value_text(chunk(0, 4, Json::array({104, 105}))), kNoFile);
  // Offset 0 starts an upload by creating upload.part, and an existing one is not overwritten:
  // sending the same first chunk again is an error that names the file.
  EXPECT_EQ(error_of(chunk(0, 4, Json::array({104, 105}))),
            in_media("User Content/" + id + "/upload.part") + ": File exists");
  // 262,145 is one more than 256 KiB, a smaller limit than the raw chunks have. The total of
  // 300,000 leaves room, so the chunk's own size is what refuses it, and that is decided before
  // the existing partial file matters.
  EXPECT_EQ(error_of(chunk(0, 300000, Json(std::vector<int>(262145, 1)))), "Invalid local media transfer.");
  EXPECT_FALSE(chunk(2, 4, Json::array({1, 256})).value("ok", true));  // not a byte
  EXPECT_EQ(value_text(program_->invoke("native_media_cancel_upload", Json{{"request", Json{{"uploadId", id}}}})),
            kNoFile);
  EXPECT_FALSE(fsys::exists(in_media("User Content/" + id)));
  EXPECT_EQ(error_of(program_->invoke("native_media_cancel_upload", Json{{"request", Json{{"uploadId", "x"}}}})),
            "Invalid import identity.");
  // The cancel removed the folder, so the same id can start over at offset 0; 104 and 105 are the
  // letters hi. The empty file name is what makes the result media.bin.
  ASSERT_TRUE(chunk(0, 2, Json::array({104, 105})).value("ok", false));
  EXPECT_EQ(read_all(in_media("User Content/" + id + "/media.bin")), "hi");
}

TEST_F(MediaFilesBlackbox, AnUploadWithALongNameInAnotherScriptIsKept) {
  // 100 characters of three bytes and ".mp4": 304 bytes, more than one folder entry holds.
  std::string title;
  for (int i = 0; i < 100; ++i) title += i % 2 ? "\u6620" : "\u756a";
  std::string kept;  // 83 characters and ".mp4": 253 bytes
  // The same alternation as in title, so kept begins with its first 83 characters; an 84th would
  // make 256 bytes with .mp4, one more than a folder entry holds.
  for (int i = 0; i < 83; ++i) kept += i % 2 ? "\u6620" : "\u756a";
  kept += ".mp4";
  const std::string id = "6a8a1c4e-2f7b-4f11-9d0e-5b3c2a1f0e9d";
  auto chunk = [&](std::uint64_t offset, Json bytes) {
    return program_->invoke("native_media_write_chunk",
                            Json{{"request", Json{{"uploadId", id},
                                                  {"filename", title + ".mp4"},
                                                  {"offset", offset},
                                                  {"total", 4},
                                                  {"bytes", std::move(bytes)}}}});
  };
  EXPECT_EQ(value_text(chunk(0, Json::array({104, 105}))), kNoFile);
  Json last = chunk(2, Json::array({104, 111}));
  ASSERT_TRUE(last.value("ok", false)) << last.dump();
  const std::string finished = in_media("User Content/" + id + "/" + kept);
  EXPECT_EQ(last["value"]["path"], finished);
  EXPECT_EQ(read_all(finished), "hiho");
  EXPECT_FALSE(fsys::exists(in_media("User Content/" + id + "/upload.part")));
  // The address carries the shortened name, not the one the requests sent, and must lead back to
  // the file.
  const std::string local = "corva-local://media/" + id + "/" + kept;
  Json resolved = program_->invoke("native_media_resolve", Json{{"request", Json{{"url", local}}}});
  ASSERT_TRUE(resolved.value("ok", false)) << resolved.dump();
  EXPECT_EQ(resolved["value"]["path"], finished);
}

TEST_F(MediaFilesBlackbox, OpenHandsTheFolderToTheOpener) {
  // The test does not create Round 1, so exists being true depends on the command making the
  // folder.
  Json opened = program_->invoke("native_media_open", Json{{"request", Json{{"subfolder", "Game Media/Round 1"}}}});
  EXPECT_EQ(value_text(opened), R"({"ok":true,"reason":null,"path":")" + in_media("Game Media/Round 1") +
                                    R"(","name":"Round 1","count":null,"bytes":null,"exists":true})");
  bool seen = false;
  // The headless program reports the hand-over as an open-folder line in its output, so the lines
  // seen so far are searched for it.
  for (const Json& line : program_->seen())
    if (line.contains("open-folder") && line["open-folder"] == in_media("Game Media/Round 1")) seen = true;
  EXPECT_TRUE(seen);
  EXPECT_EQ(error_of(program_->invoke("native_media_open", Json{{"request", Json{{"subfolder", "/tmp"}}}})),
            "The media subfolder is not valid.");
}

TEST_F(MediaFilesBlackbox, RemoveAndClearDeleteOnlyWhatTheIndexMayName) {
  const std::string outside = home_.root() + "/outside";
  put(outside + "/secret.mp3", "secret");
  put(in_media("Game Media/a.mp3"), "aaaa");
  put(in_media("Game Media/b.mp3"), "bb");
  put(in_media("Game Media/Hand/clue.mp3"), "clue");
  fsys::create_symlink(outside, in_media("Away"));
  // The url:: entries name two ordinary files and one reached through the Away link. The
  // verified-source entry has a file's path as its value, to show that such a value does not get
  // the file deleted.
  const std::string index = R"({
  "url::https://cdn.example/a.mp3": "Game Media/a.mp3",
  "url::https://cdn.example/away.mp3": "Away/secret.mp3",
  "url::https://cdn.example/b.mp3": "Game Media/b.mp3",
  "verified-source::Game Media/b.mp3": "Game Media/Hand/clue.mp3"
})";
  put(index_file(), index);

  // The entry is dropped and the call succeeds, but the file behind the link stays, since it lies
  // outside the media folder.
  EXPECT_EQ(value_text(program_->invoke("native_media_remove",
                                        Json{{"request", Json{{"url", "https://cdn.example/away.mp3"}}}})),
            kNoFile);
  EXPECT_EQ(read_all(outside + "/secret.mp3"), "secret");
  EXPECT_EQ(read_all(index_file()).find("Away/secret.mp3"), std::string::npos);

  // Clearing goes by the index, not by what lies in the folder. The count of 2 is clue.mp3 with
  // its 4 bytes and the link, whose size on POSIX is the length of its target path, hence
  // outside.size().
  Json cleared = program_->invoke("native_media_clear", Json::object());
  // Left: the hand-placed clue and the link to the outside folder, counted as itself.
  EXPECT_EQ(value_text(cleared), R"({"ok":true,"reason":null,"path":")" + media() +
                                     R"(","name":"Corvanta","count":2,"bytes":)" +
                                     std::to_string(4 + outside.size()) + R"(,"exists":true})");
  EXPECT_FALSE(fsys::exists(in_media("Game Media/a.mp3")));
  EXPECT_FALSE(fsys::exists(in_media("Game Media/b.mp3")));
  EXPECT_EQ(read_all(in_media("Game Media/Hand/clue.mp3")), "clue");
  EXPECT_EQ(read_all(outside + "/secret.mp3"), "secret");
  EXPECT_EQ(read_all(index_file()), "{}");

  Json missing = program_->invoke("native_media_remove", Json{{"request", Json{{"url", " "}}}});
  EXPECT_EQ(value_text(missing),
            R"({"ok":false,"reason":"missing_url","path":null,"name":null,"count":null,"bytes":null,"exists":null})");
}

TEST_F(MediaFilesBlackbox, ReleasingAReplacementTwiceAnswersNullBothTimes) {
  for (int i = 0; i < 2; ++i) {
    // The ticket was not handed out in this test, so releasing an unknown one counts as success
    // both times. The text null means that value is present and null; without the key, value_text
    // would return its placeholder.
    Json released = program_->invoke("native_release_replacement_media",
                                     Json{{"ticket", "corva-replacement:6f1c0b7e-1d2a-4c3b-9e8f-0a1b2c3d4e5f"}});
    EXPECT_EQ(value_text(released), "null");
  }
}

}  // namespace
}  // namespace corvanta::testing

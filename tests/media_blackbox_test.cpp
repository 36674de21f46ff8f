// The media library's commands as a script driving the headless program sees them: a fresh
// Documents folder prepared and described, and a file placed by hand found, answered and served.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"
#include "platform/hash.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;


// The MediaResult of a successful answer, in its exact bytes.
std::string value_text(const Json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.contains("value") ? answer["value"].dump() : std::string("<no value>");
}

std::string folder_result(const std::string& path, const std::string& name, int count, int bytes) {
  return R"({"ok":true,"reason":null,"path":")" + path + R"(","name":")" + name + R"(","count":)" +
         std::to_string(count) + R"(,"bytes":)" + std::to_string(bytes) + R"(,"exists":true})";
}

class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  std::string media() const { return home_.root() + "/Documents/Corvanta"; }
  std::string index_file() const { return home_.app_data() + "/media-state/.corvanta-media-map.json"; }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(MediaCommands, InitializeThenInfoOnAFreshDocumentsFolder) {
  ASSERT_FALSE(fsys::exists(home_.root() + "/Documents"));
  const Json folders = Json::array({"Music", "../x", "Game Media/Intro"});
  Json init = program_->invoke("native_media_initialize", Json{{"request", Json{{"folders", folders}}}});
  EXPECT_EQ(value_text(init), folder_result(media(), "Corvanta", 0, 0));
  EXPECT_TRUE(fsys::is_directory(media() + "/Music"));
  EXPECT_TRUE(fsys::is_directory(media() + "/Game Media/Intro"));
  EXPECT_FALSE(fsys::exists(home_.root() + "/Documents/x"));
  EXPECT_EQ(read_all(index_file()), "{}");  // the private index exists from now on

  put(media() + "/SharedSFX/SFX/Buzzer.mp3", "0123456789");
  put(media() + "/SharedSFX/SFX/Buzzer (2).mp3", "0123456789");
  put(media() + "/Music/song.mp3", "abcde");
  Json info = program_->invoke("native_media_info", Json::object());
  EXPECT_EQ(value_text(info), folder_result(media(), "Corvanta", 2, 15));
  EXPECT_FALSE(fsys::exists(media() + "/SharedSFX/SFX/Buzzer (2).mp3"));

  // A request given as null is one with neither member.
  fsys::remove_all(media() + "/Music");
  Json null_request = program_->invoke("native_media_initialize", Json{{"request", nullptr}});
  EXPECT_EQ(value_text(null_request), folder_result(media(), "Corvanta", 1, 10));  // Buzzer.mp3
  EXPECT_FALSE(fsys::exists(media() + "/Music"));

  Json refused = program_->invoke("native_media_initialize", Json::object());
  EXPECT_EQ(refused, (Json{{"id", refused["id"]}, {"ok", false},
                           {"error", "invalid args `request` for command `native_media_initialize`: command "
                                     "native_media_initialize missing required key request"}}));
}

TEST_F(MediaCommands, ResolveAFilePlacedByHand) {
  const std::string bytes = "a clip placed by hand";
  put(media() + "/Game Media/clip one.mp4", bytes);
  put(media() + "/Game Media/other.mp4", bytes);
  const std::string real = fsys::canonical(media() + "/Game Media/clip one.mp4").string();

  Json found = program_->invoke(
      "native_media_resolve",
      Json{{"request", Json{{"url", "/media/clip%20one.mp4"},
                            {"filename", "clip one.mp4"},
                            {"fileSizeBytes", bytes.size()},
                            {"checksumSha256", hash::sha256_hex(bytes)}}}});
  EXPECT_EQ(value_text(found), R"({"ok":true,"reason":null,"path":")" + real +
                                   R"(","name":"clip one.mp4","count":null,"bytes":)" +
                                   std::to_string(bytes.size()) + R"(,"exists":true})");
  // The index now points the request at the file.
  EXPECT_NE(read_all(index_file()).find(R"("url::/media/clip%20one.mp4": "Game Media/clip one.mp4")"),
            std::string::npos)
      << read_all(index_file());

  // The web view may load the resolved file, and only that one.
  auto served = program_->fetch(asset_url(real));
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["status"], 200);
  EXPECT_EQ((*served)["body"], bytes);
  const std::string other = media() + "/Game Media/other.mp4";
  auto refused = program_->fetch(asset_url(other));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403);

  Json missing = program_->invoke("native_media_resolve", Json{{"request", Json{{"url", "/media/none.mp4"}}}});
  EXPECT_EQ(value_text(missing),
            R"({"ok":false,"reason":"missing","path":null,"name":null,"count":null,"bytes":null,"exists":null})");
  const Json blank_url = Json::array({nullptr, " ", nullptr, nullptr, nullptr, nullptr, nullptr});
  Json blank = program_->invoke("native_media_resolve", Json{{"request", blank_url}});
  EXPECT_EQ(value_text(blank),
            R"({"ok":false,"reason":"missing_url","path":null,"name":null,"count":null,"bytes":null,"exists":null})");
}

// The system calls read a path up to its first NUL: a candidate holding U+0000 must not reach the
// file its first part names (nor the file its cleaned spelling names), be written into the index
// or be granted to the web view.
TEST_F(MediaCommands, ATextHoldingNulNamesNoFile) {
  const std::string nul("\0", 1);
  put(media() + "/Game Media/a.mp3", "clip");
  put(media() + "/Game Media/a.mp3 x", "clip");   // what "a.mp3<NUL>x" cleans to
  put(media() + "/Game Media x/a.mp3", "clip");   // what the subfolder "Game Media<NUL>x" cleans to
  struct Case {
    std::string name;
    Json request;
  };
  const std::vector<Case> cases{
      {"legacy path", Json{{"url", "/m/none.mp3"}, {"legacyPaths", {"Game Media/a.mp3" + nul + "x"}}}},
      {"asset key", Json{{"url", "/m/none.mp3"}, {"assetKey", "Game Media/a.mp3" + nul + ".txt"}}},
      {"file name", Json{{"url", "/m/none.mp3"}, {"filename", "a.mp3" + nul + "x"}}},
      {"subfolder", Json{{"url", "/m/none.mp3"}, {"subfolder", "Game Media" + nul + "x"}, {"filename", "a.mp3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = program_->invoke("native_media_resolve", Json{{"request", c.request}});
    EXPECT_EQ(value_text(answer),
              R"({"ok":false,"reason":"missing","path":null,"name":null,"count":null,"bytes":null,"exists":null})");
  }
  EXPECT_FALSE(fsys::exists(index_file()));  // nothing was adopted
  for (const std::string& file : {media() + "/Game Media/a.mp3", media() + "/Game Media/a.mp3 x"}) {
    auto refused = program_->fetch(asset_url(file));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 403) << file;
  }
}

// Someone put a FIFO where the program keeps its media index: a lookup answers at once (as if the
// index were empty), and the adoption that follows sets the FIFO aside and writes a real index.
TEST_F(MediaCommands, AFifoAtTheIndexNeitherHangsALookupNorBlocksTheNextWrite) {
  put(media() + "/Game Media/clip.mp3", "clip");
  fsys::create_directories(fsys::path(index_file()).parent_path());
  fsys::remove(index_file());
  ASSERT_EQ(::mkfifo(index_file().c_str(), 0600), 0);
  Json found = program_->invoke("native_media_resolve", Json{{"request", Json{{"url", "/m/clip.mp3"}}}});
  ASSERT_EQ(found.value("ok", false), true) << found.dump();
  EXPECT_EQ(found["value"]["ok"], true) << found.dump();
  ASSERT_EQ(fsys::symlink_status(index_file()).type(), fsys::file_type::regular);
  EXPECT_NE(read_all(index_file()).find(R"("url::/m/clip.mp3": "Game Media/clip.mp3")"), std::string::npos);
  std::vector<fsys::file_type> aside;
  for (const auto& entry : fsys::directory_iterator(fsys::path(index_file()).parent_path()))
    if (entry.path().filename().string().starts_with(".corvanta-media-map.json.corrupt-"))
      aside.push_back(entry.symlink_status().type());
  EXPECT_EQ(aside, std::vector<fsys::file_type>{fsys::file_type::fifo});
}

TEST_F(MediaCommands, MalformedRequestsAreRefusedBeforeTheCommandRuns) {
  const std::string prefix = "invalid args `request` for command `native_media_resolve`: ";
  struct Case {
    std::string args;  // raw JSON, so a key can be given twice
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({})", "command native_media_resolve missing required key request"},
      {R"({"request":{"url":"/a.mp3","url":"/b.mp3"}})", "duplicate field `url`"},
      {R"({"request":[null,"/a.mp3",null,null,null,null]})",
       "invalid length 6, expected struct MediaPathRequest with 7 elements"},
      {R"({"request":{"url":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"request":{"url":"/a.mp3","fileSizeBytes":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"request":"/a.mp3"})", "invalid type: string \"/a.mp3\", expected struct MediaPathRequest"},
  };
  int id = 1000;
  for (const Case& c : cases) {
    program_->send_raw(R"({"op":"invoke","id":)" + std::to_string(++id) +
                       R"(,"window":"main","cmd":"native_media_resolve","args":)" + c.args + "}\n");
    auto answer = program_->wait_for([id](const Json& j) { return j.contains("id") && j["id"] == id; });
    ASSERT_TRUE(answer) << c.args;
    EXPECT_EQ((*answer)["ok"], false) << c.args;
    EXPECT_EQ((*answer)["error"], prefix + c.error) << c.args;
  }
  EXPECT_FALSE(fsys::exists(media()));  // nothing ran
}

}  // namespace
}  // namespace corvanta::testing

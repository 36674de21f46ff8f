// Bringing files in as a script driving the headless program sees it: imports, a missing show file
// located through the file chooser (answered with dialog-answers), and game folders scanned and
// adopted so that a show's reference resolves to the file the producer placed.

#include <gtest/gtest.h>
#include <fcntl.h>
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

// Tests start the program on a temporary home, lay files out with put, invoke a native_media_*
// command and compare the reply as text with strings built by ok_result and refusal. Refusals
// arrive as successful replies whose value says ok false, while errors come back as plain text
// that answer_text marks. After the replies the tests read the disk, because a right answer with a
// stray, altered or missing file is still a failure. A chooser answer has to be queued before the
// command that opens the chooser, which find_file takes care of.
std::string ok_result(const std::string& path, const std::string& name, std::size_t bytes) {
  return R"({"ok":true,"reason":null,"path":")" + path + R"(","name":")" + name +
         R"(","count":null,"bytes":)" + std::to_string(bytes) + R"(,"exists":true})";
}

// Builds the reply for a request that was understood but turned down: the reason is the one filled
// field and the rest are null. It is compared byte for byte, so key order matters. Nothing is
// escaped here, so a reason may not contain quotes or backslashes.
std::string refusal(const std::string& reason) {
  return R"({"ok":false,"reason":")" + reason + R"(","path":null,"name":null,"count":null,"bytes":null,"exists":null})";
}

// The reply's value as its exact bytes, or the error text prefixed with "error: ".
std::string answer_text(const Json& answer) {
  // A reply without an "ok" counts as failed, so a timeout or a malformed answer shows up as an
  // "error: " text in the comparison instead of passing.
  if (answer.value("ok", false)) return answer["value"].dump();
  return "error: " + answer.value("error", std::string("<none>"));
}

// Modification time down to the nanosecond, so a rewrite with identical bytes within the same
// second still shows as a change.
struct FileTimes {
  long sec = 0, nsec = 0;
  bool operator==(const FileTimes&) const = default;
};

// A file that cannot be examined gives {0, 0}. Two missing files therefore compare equal, so a
// test relying on this must also check that the file is there.
FileTimes mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Lists non-directories as paths relative to dir, hidden names included, so leftover partial files
// show up in a comparison. The result is sorted because directory iteration has no defined order,
// and a missing dir gives an empty list.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  if (!fsys::exists(dir)) return out;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fsys::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class MediaImport : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    // Canonical from the start, since the program answers resolved paths.
    fsys::create_directories(home_.root() + "/Documents/Corvanta");
    // The directory has to exist before canonical is called, as canonical throws for a path that
    // is not there.
    media_ = fsys::canonical(home_.root() + "/Documents/Corvanta").string();
    outside_ = fsys::canonical(home_.root()).string() + "/elsewhere";
    fsys::create_directories(outside_);
  }
  // The index lies under the application data, not under media_, so files_below(media_) doesn't
  // include it and tests check it separately.
  std::string index_file() const { return home_.app_data() + "/media-state/.corvanta-media-map.json"; }

  // Queues the chooser's answer (a path, or null for a cancel), then asks.
  Json find_file(const Json& answer, const Json& request) {
    // The answer goes first because the invoke waits for the command's reply, and by then the
    // chooser has already needed its answer. One answer is queued per call.
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_media_find_file", Json{{"request", request}});
  }
  // Collects the dialogs of the program's whole run so far, not those of the last command, so
  // counts in a test add up over its calls.
  std::vector<Json> dialogs_shown() const {
    std::vector<Json> out;
    for (const Json& line : program_->seen())
      if (line.contains("dialog")) out.push_back(line["dialog"]);
    return out;
  }

  // The home is declared before the program, so it is destroyed after it and the program's folder
  // outlives the process.
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::string media_, outside_;
};

TEST_F(MediaImport, FindFileStoresTheChosenFileUnderTheItemsNameAndRecordsIt) {
  const std::string bytes = "the intro the producer found";
  put(outside_ + "/Clip.MOV", bytes);
  // The request asks for intro.mp4 while the chosen file is Clip.MOV: the stored name takes its
  // stem from the item and its extension from the chosen file, giving intro.MOV. Size and checksum
  // are those of the chosen bytes, so verification passes.
  const Json request{{"url", "http://cdn.example/show/intro.mp4?sig=1"},
                     {"subfolder", "Show"},
                     {"filename", "intro.mp4"},
                     {"assetKey", "show/intro"},
                     {"fileSizeBytes", bytes.size()},
                     {"checksumSha256", hash::sha256_hex(bytes)}};
  Json found = find_file(outside_ + "/Clip.MOV", request);
  EXPECT_EQ(answer_text(found), ok_result(media_ + "/Show/intro.MOV", "intro.MOV", bytes.size()));
  EXPECT_EQ(read_all(media_ + "/Show/intro.MOV"), bytes);
  EXPECT_EQ(file_mode(media_ + "/Show/intro.MOV"), 0600u);  // owner-only, as every placed file
  EXPECT_EQ(read_all(outside_ + "/Clip.MOV"), bytes);  // located files are copied, never moved
  EXPECT_EQ(files_below(media_), std::vector<std::string>{"Show/intro.MOV"});

  const auto dialogs = dialogs_shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["kind"], "open-file");
  EXPECT_EQ(dialogs[0]["title"], "Find this show media file");
  // The chooser opens in the folder where the item belongs, built from the request's subfolder.
  EXPECT_EQ(dialogs[0]["defaultPath"], media_ + "/Show");

  // The index key holds https and no "?sig=1" although the request had http and a query, so later
  // requests with another signature can find the same entry. Three entries are expected: by URL,
  // by asset key, and the verified source of the stored file.
  const std::string index = read_all(index_file());
  for (const char* line : {R"("url::https://cdn.example/show/intro.mp4": "Show/intro.MOV")",
                           R"("asset::show/intro": "Show/intro.MOV")",
                           R"("verified-source::Show/intro.MOV": "https://cdn.example/show/intro.mp4")"})
    EXPECT_NE(index.find(line), std::string::npos) << line << "\n" << index;

  // From now on the item's URL resolves to the file without asking anyone.
  Json resolved = program_->invoke("native_media_resolve", Json{{"request", request}});
  EXPECT_EQ(answer_text(resolved), ok_result(media_ + "/Show/intro.MOV", "intro.MOV", bytes.size()));
}

TEST_F(MediaImport, FindFileRefusesWithoutChangingTheFolderOrTheIndex) {
  const std::string bytes = "chosen bytes";
  put(outside_ + "/clip.mp4", bytes);
  put(media_ + "/Game Media/intro.mp4", "somebody else's intro");
  const FileTimes occupant = mtime(media_ + "/Game Media/intro.mp4");
  const Json base{{"url", "https://cdn.example/intro.mp4"}, {"filename", "intro.mp4"}};
  // Starts from base but renames the item to other.mp4, so these cases do not run into the
  // occupied intro.mp4 and fail for their own reason. Extras are applied last and may override any
  // field.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> extra) {
    Json r = base;
    r["filename"] = "other.mp4";
    for (const auto& [k, v] : extra) r[k] = v;
    return r;
  };
  struct Case {
    std::string name;
    Json answer;
    Json request;
    std::string expected;
  };
  // The size case declares 13 bytes for a 12-byte file. The short checksum is the right digest
  // without its first digit, which shows that a partial match is not enough. The occupied case
  // uses base unchanged, whose intro.mp4 lands in Game Media, the folder used when no subfolder is
  // given.
  const std::vector<Case> cases{
      {"cancelled", nullptr, with({}), refusal("cancelled")},
      {"size", outside_ + "/clip.mp4", with({{"fileSizeBytes", bytes.size() + 1}}),
       refusal("size_or_checksum_mismatch")},
      {"checksum", outside_ + "/clip.mp4", with({{"checksumSha256", hash::sha256_hex("other")}}),
       refusal("size_or_checksum_mismatch")},
      {"short-checksum", outside_ + "/clip.mp4", with({{"checksumSha256", hash::sha256_hex(bytes).substr(1)}}),
       refusal("size_or_checksum_mismatch")},
      {"not-a-file", outside_, with({}), "error: The selected file could not be opened on this Mac."},
      {"relative-answer", "clip.mp4", with({}), "error: The selected file could not be opened on this Mac."},
      {"occupied", outside_ + "/clip.mp4", base,
       "error: A different file already has this name. Keep that original and use the folder scan to select "
       "the intended file, or move the conflicting file aside first."},
      {"bad-subfolder", nullptr, with({{"subfolder", "../x"}}), "error: The media subfolder is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad subfolder is refused before the chooser opens, so it is invoked directly; a queued
    // answer would be left over for a later dialog.
    Json answer = c.name == "bad-subfolder" ? program_->invoke("native_media_find_file", Json{{"request", c.request}})
                                            : find_file(c.answer, c.request);
    EXPECT_EQ(answer_text(answer), c.expected);
  }
  // A URL of blanks counts as no URL, and the reply is a refusal, not an error.
  Json no_url = program_->invoke("native_media_find_file", Json{{"request", Json{{"url", "  "}}}});
  EXPECT_EQ(answer_text(no_url), refusal("missing_url"));
  // Eight cases minus the bad subfolder leaves seven dialogs.
  EXPECT_EQ(dialogs_shown().size(), cases.size() - 1);  // neither a bad subfolder nor no URL asks
  EXPECT_EQ(files_below(media_), std::vector<std::string>{"Game Media/intro.mp4"});
  EXPECT_EQ(read_all(media_ + "/Game Media/intro.mp4"), "somebody else's intro");
  // Equal content alone would not reveal a file that was replaced by the same bytes, so the time
  // is compared as well.
  EXPECT_EQ(mtime(media_ + "/Game Media/intro.mp4"), occupant);
  EXPECT_FALSE(fsys::exists(index_file()));
}

TEST_F(MediaImport, ChoosingTheItemsOwnPlaceRecordsItWithoutCopying) {
  // With neither filename nor subfolder in the request, the item's place is Game Media/media.mp4;
  // the intro.mp4 in the URL does not name the file.
  const std::string target = media_ + "/Game Media/media.mp4";
  put(target, "already in place");
  // An old time with odd nanoseconds, which a fresh copy over the file would not have. The first
  // entry is the access time, the second the modification time that mtime reads.
  const timespec times[2] = {{1'234'567, 89}, {1'234'567, 89}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  Json found = find_file(target, Json{{"url", "https://cdn.example/x/intro.mp4"}});
  EXPECT_EQ(answer_text(found), ok_result(target, "media.mp4", 16));
  EXPECT_EQ(mtime(target), (FileTimes{1'234'567, 89}));
  EXPECT_EQ(files_below(media_), std::vector<std::string>{"Game Media/media.mp4"});
  EXPECT_NE(read_all(index_file()).find(R"("url::https://cdn.example/x/intro.mp4": "Game Media/media.mp4")"),
            std::string::npos);
}

TEST_F(MediaImport, ImportCopiesMovesAndRefusesToMoveTheProgramsOwnFiles) {
  put(outside_ + "/song.mp3", "song");
  // No filename is given, so the copy keeps the source's name.
  const Json copy{{"sourcePath", outside_ + "/song.mp3"}, {"subfolder", "Music"}};
  Json copied = program_->invoke("native_media_import", Json{{"request", copy}});
  EXPECT_EQ(answer_text(copied), ok_result(media_ + "/Music/song.mp3", "song.mp3", 4));
  EXPECT_TRUE(fsys::exists(outside_ + "/song.mp3"));

  // The second import leaves out the subfolder and names the file, so it goes to Game
  // Media/tune.mp3. It reuses the source that the copy above had to leave in place.
  Json moved = program_->invoke(
      "native_media_import",
      Json{{"request", Json{{"sourcePath", outside_ + "/song.mp3"}, {"filename", "tune.mp3"}, {"moveFile", true}}}});
  EXPECT_EQ(answer_text(moved), ok_result(media_ + "/Game Media/tune.mp3", "tune.mp3", 4));
  EXPECT_FALSE(fsys::exists(outside_ + "/song.mp3"));

  // The web view must not be able to make the program delete its own records.
  const std::string own = home_.app_data() + "/media-state/keep.json";
  put(own, "{}");
  Json refused = program_->invoke("native_media_import",
                                  Json{{"request", Json{{"sourcePath", own}, {"moveFile", true}}}});
  EXPECT_EQ(answer_text(refused), "error: Files of the application's own data cannot be moved.");
  EXPECT_TRUE(fsys::exists(own));
  // A relative source is refused as missing instead of being looked up in the program's working
  // directory.
  Json relative = program_->invoke("native_media_import",
                                   Json{{"request", Json{{"sourcePath", "song.mp3"}, {"moveFile", true}}}});
  EXPECT_EQ(answer_text(relative), refusal("source_missing"));

  // A missing required field is an argument error that names field and command, unlike the refusal
  // just before.
  Json missing = program_->invoke("native_media_import", Json{{"request", Json::object()}});
  EXPECT_EQ(answer_text(missing),
            "error: invalid args `request` for command `native_media_import`: missing field `sourcePath`");
  // Two files exactly: the refused moves left nothing behind in the media folder.
  EXPECT_EQ(files_below(media_), (std::vector<std::string>{"Game Media/tune.mp3", "Music/song.mp3"}));
  for (const char* placed : {"/Game Media/tune.mp3", "/Music/song.mp3"})
    EXPECT_EQ(file_mode(media_ + placed), 0600u) << placed;
}

TEST_F(MediaImport, ALongNameInAnotherScriptIsCutAndItsPartialAndSetAsideNamesFit) {
  std::string title, kept;
  // Both characters take three bytes in UTF-8, so the title is 300 bytes and with ".mp3" 304, over
  // the 255-byte limit for a file name.
  for (int i = 0; i < 100; ++i) title += i % 3 ? "\u66f2" : "\u6b4c";
  // 83 characters are 249 bytes, 253 with the extension; an 84th would make 256. The pattern is
  // the same as the title's, so kept is a prefix of it, cut between characters and not inside one.
  for (int i = 0; i < 83; ++i) kept += i % 3 ? "\u66f2" : "\u6b4c";
  put(outside_ + "/first.mp3", "first song");
  put(outside_ + "/second.mp3", "second song, another");
  const Json request{{"sourcePath", outside_ + "/first.mp3"}, {"subfolder", "Music"}, {"filename", title + ".mp3"}};
  const std::string target = media_ + "/Music/" + kept + ".mp3";  // 253 bytes
  Json first = program_->invoke("native_media_import", Json{{"request", request}});
  EXPECT_EQ(answer_text(first), ok_result(target, kept + ".mp3", 10));
  EXPECT_EQ(read_all(target), "first song");

  // A different file for the same name sets the first aside under a name that fits too.
  Json again = request;
  again["sourcePath"] = outside_ + "/second.mp3";
  Json second = program_->invoke("native_media_import", Json{{"request", again}});
  EXPECT_EQ(answer_text(second), ok_result(target, kept + ".mp3", 20));
  EXPECT_EQ(read_all(target), "second song, another");
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(media_ + "/Music")) names.push_back(e.path().filename().string());
  // The target and the file set aside, and nothing else: a partial file left by either import
  // would make three.
  ASSERT_EQ(names.size(), 2u);
  std::sort(names.begin(), names.end());
  const std::string& aside = names[0] == kept + ".mp3" ? names[1] : names[0];
  EXPECT_TRUE(aside.find(".unverified-") != std::string::npos) << aside;
  // Adding the 12 bytes of ".unverified-" to the 253-byte name would already give 265, so the name
  // has to be shortened further to fit.
  EXPECT_LE(aside.size(), 255u);
  EXPECT_EQ(read_all(media_ + "/Music/" + aside), "first song");
}

TEST_F(MediaImport, ScanRefusesALinkOutAndAdoptionMakesTheShowsReferenceResolve) {
  put(outside_ + "/private/secret.mp4", "secret");
  fsys::create_directories(media_ + "/Game");
  fsys::create_symlink(outside_ + "/private", media_ + "/Game/Linked");
  put(media_ + "/Game/Intro/intro.mp4", "intro video");
  // Puts the folders into one slot and scans them in a single request.
  auto scan = [&](const std::vector<std::string>& folders) {
    const Json slot{{"module", "quiz"}, {"slot", "intro_video"}, {"kind", "video"}, {"folders", folders}};
    return program_->invoke("native_media_scan_game_folders",
                            Json{{"request", Json{{"slots", Json::array({slot})}}}});
  };
  // One folder linking out of the media folder fails the whole scan, although Game/Intro is fine
  // by itself.
  EXPECT_EQ(answer_text(scan({"Game/Intro", "Game/Linked"})), "error: A game folder points outside Corvanta.");

  Json listed = scan({"Game/Intro"});
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  const Json& files = listed["value"]["files"];
  ASSERT_EQ(files.size(), 1u);
  const std::string digest = hash::sha256_hex("intro video");
  EXPECT_EQ(files[0]["sha256"], digest);
  const std::string url = files[0]["url"];
  // The URL's folder part is a digest over the relative path and the content digest, so a file
  // that moves or changes gets another URL.
  EXPECT_EQ(url, "corva-local://folder/" + hash::sha256_hex("Game/Intro/intro.mp4:" + digest) + "/intro.mp4");

  // Adoption names the file by path and digest, both taken from the scan, and ties it to the URL
  // that the show uses.
  const Json adopt{
      {"relativePath", "Game/Intro/intro.mp4"}, {"sha256", digest}, {"originalUrl", "https://cdn.example/i.mp4"}};
  Json adopted = program_->invoke("native_media_adopt_game_file", Json{{"request", adopt}});
  EXPECT_EQ(answer_text(adopted), R"({"bytes":11,"ok":true,"url":"https://cdn.example/i.mp4"})");
  Json resolved =
      program_->invoke("native_media_resolve", Json{{"request", Json{{"url", "https://cdn.example/i.mp4"}}}});
  EXPECT_EQ(answer_text(resolved), ok_result(media_ + "/Game/Intro/intro.mp4", "intro.mp4", 11));

  // A file that changed after the scan is not adopted.
  put(media_ + "/Game/Intro/intro.mp4", "intro video, re-cut");
  // The digest still belongs to "intro video" while the file now holds other bytes, so the
  // comparison at adoption fails.
  Json stale = program_->invoke("native_media_adopt_game_file",
                                Json{{"request", Json{{"relativePath", "Game/Intro/intro.mp4"}, {"sha256", digest}}}});
  EXPECT_EQ(answer_text(stale), "error: The file changed after scanning. Scan again.");
}

}  // namespace
}  // namespace corvanta::testing

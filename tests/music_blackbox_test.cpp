// The music library as a script driving the headless program sees it: folders connected through
// the folder chooser (answered with dialog-answers), listed, forgotten, restored and resolved, and
// what web content may load seen through asset:// fetches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Tests connect folders, change them on disk, and compare the program's replies with the stored
// libraries.json, its backup and the status of asset fetches, where 403 means closed and 200 open.
// A listing judges the folders without saving, while a rescan, a connect and a forget rewrite the
// list, so the tests often read the file before and after a command. Commands that must overlap
// with a scan are sent with send_invoke, held by a PausePoint and collected with await. That needs
// libraries to be connected first and the program restarted afterwards, since from then on scans
// stop at the pause.
constexpr const char* kSeveral =
    "Several saved music folders match. Use Reconnect beside the folder you want to repair.";
constexpr const char* kNoMatch =
    "This folder does not match the saved library. Select the original drive folder, or connect it as a new "
    "library.";

constexpr const char* kDriveOffline = "Drive Offline / Missing";

// The test's end of the program's pause point (CORVANTA_FAILPOINT_PAUSE): the program, at the
// step, opens the FIFO for reading and goes on once the writer has closed it.
class PausePoint {
 public:
  // The path must not exist yet, or mkfifo fails and the constructor throws. The FIFO has to be
  // made before the program is started with env(), which hands its path over.
  explicit PausePoint(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~PausePoint() {
    // Our own write end is closed first, since the program goes on only when no writer is left.
    // The open that follows succeeds only if a reader is waiting, and closing it at once gives
    // that reader its end of file; with no reader it fails and nothing needs doing.
    release();
    // A program still on its way to the step is let through rather than left waiting.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Gives "step=path", for example "music.scan.root_listed=" followed by the FIFO's path.
  std::string env(const std::string& step) const { return step + "=" + path_; }
  // Whether the program stands at the step (it holds there until release()). A writer's
  // non-blocking open succeeds exactly while a reader has the FIFO open.
  bool reached() {
    // Polls for up to 30 seconds, since a blocking open would hang the test for good if the
    // program did not get to the step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The descriptor stays open in fd_ after success, and that is what holds the program. Call
      // release() before asking again, because a second success would overwrite fd_ and the first
      // write end would stay open.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) return true;
      // ENXIO means that no reader has the FIFO open yet. Any other error will not go away by
      // waiting, so the wait ends at once.
      if (errno != ENXIO) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // May be called repeatedly, as the destructor does after a test has released: fd_ goes back to
  // -1 and a second call closes nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Music : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    // Saved roots are compared as resolved paths, so the base is resolved once and the expected
    // paths are built from it.
    base_ = fsys::canonical(home_.root()).string();
    music_ = base_ + "/Music";
    fsys::create_directories(music_);
  }
  std::string file() const { return home_.app_data() + "/music-libraries/libraries.json"; }
  std::string bak() const { return home_.app_data() + "/music-libraries/libraries.bak"; }

  // Queues the chooser's answer before the invoke that needs it. A null answer cancels; args can
  // carry a libraryId to say which saved library is meant.
  Json connect(const Json& answer, const Json& args = Json::object()) {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_music_connect", args);
  }
  // The value of a successful answer (failing the test otherwise).
  Json value(const Json& answer) {
    // A failed check does not stop the test: the caller gets null and goes on. Null is also the
    // proper value of some successful commands, so the check is what tells the two apart.
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.contains("value") ? answer["value"] : Json();
  }
  std::string error(const Json& answer) {
    // The default is true here and false in value(), so an answer without "ok", such as a timeout,
    // fails whichever helper reads it.
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    return answer.value("error", std::string());
  }
  Json catalog(bool rescan) { return program_->invoke("native_music_catalog", Json{{"rescan", rescan}}); }
  Json resolve(const Json& track) { return program_->invoke("native_music_resolve", Json{{"track", track}}); }
  // Gives the HTTP-like status, or -1 if no answer came, which equals none of the expected codes.
  int fetch(const std::string& path) {
    auto answer = program_->fetch(asset_url(path));
    return answer ? (*answer)["status"].get<int>() : -1;
  }
  // Starts the program again, every scan pausing once its root folder has been listed.
  void restart_pausing_scans(const PausePoint& pause) {
    // The old program is ended before the new one starts on the same home, and the variable is set
    // in between because it is read from the environment the new process is started with.
    program_.reset();
    home_.set("CORVANTA_FAILPOINT_PAUSE", pause.env("music.scan.root_listed"));
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  // Sends an invoke without waiting; await() takes its answer.
  int send_invoke(const std::string& cmd, const Json& args) {
    // Each raw invoke takes a fresh id, which is how await() finds its answer among the other
    // lines.
    const int id = next_raw_id_++;
    program_->send(Json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    return id;
  }
  Json await(int id) {
    // Lines without an id, such as dialog reports, are passed over; contains() comes first because
    // reading an absent key of a const object is undefined. Without an answer the result is a
    // "timeout" object that tests can ask about.
    auto answer = program_->wait_for([id](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; });
    return answer ? *answer : Json{{"timeout", true}};
  }
  Json restore(const Json& libraries) {
    return program_->invoke("native_music_restore_libraries", Json{{"libraries", libraries}});
  }
  // The least a record may hold: no tracks to compare the folder with, and marked offline, so an
  // online library in the list afterwards shows that the program judged the folder itself.
  static Json record(const std::string& id, const std::string& root) {
    return Json{{"id", id}, {"name", "restored"}, {"root", root}, {"tracks", Json::array()}, {"online", false}};
  }
  // Returns a pointer into list, so the list must outlive it and may not be a temporary. Null
  // means no such id; of several, the first is returned.
  static const Json* library_of(const Json& list, const std::string& id) {
    for (const Json& l : list)
      if (l["id"] == id) return &l;
    return nullptr;
  }
  // Like library_of, the result points into its argument and is null when no track has that path.
  static const Json* track_at(const Json& library, const std::string& path) {
    for (const Json& t : library["tracks"])
      if (t["relative_path"] == path) return &t;
    return nullptr;
  }

  // Declared before the program so that it is destroyed after it; a PausePoint local to a test
  // goes earlier still, and so lets a waiting program through before that program is ended.
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::string base_, music_;
  int next_raw_id_ = 100000;
};

TEST_F(Music, ConnectWritesTheReplyAndKeepsThePreviousListAsBackup) {
  // The upper-case extension shows that the file type is recognised regardless of case, while the
  // path keeps its spelling.
  put(music_ + "/Song.MP3", "one");
  put(music_ + "/sub/b.ogg", "two");
  const Json lib = value(connect(music_));
  EXPECT_EQ(lib["name"], "Music");
  EXPECT_EQ(lib["root"], music_);
  EXPECT_EQ(lib["online"], true);
  const std::string id = lib["id"];
  EXPECT_EQ(id.size(), 36u);
  ASSERT_EQ(lib["tracks"].size(), 2u);
  EXPECT_EQ(lib["tracks"][0]["id"], id + ":Song.MP3");
  EXPECT_EQ(lib["tracks"][1]["id"], id + ":sub/b.ogg");
  // The reply and the stored record have to be the same bytes, in compact form inside an array.
  EXPECT_EQ(read_all(file()), "[" + lib.dump() + "]");
  // The first write had no earlier list to keep, so there is no backup yet.
  EXPECT_FALSE(fsys::exists(bak()));

  std::vector<Json> dialogs;
  for (const Json& line : program_->seen())
    if (line.contains("dialog")) dialogs.push_back(line["dialog"]);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0], (Json{{"kind", "open-folder"}, {"title", "Connect your music library folder"},
                              {"defaultPath", nullptr}, {"filters", Json::array()}, {"parent", nullptr}}));

  const std::string first = read_all(file());
  // The chosen path is resolved before it is compared with saved roots; otherwise this spelling
  // would add a second library.
  const Json again = value(connect(music_ + "/sub/.."));  // the same folder, spelled otherwise
  EXPECT_EQ(again["id"], id) << "a saved root is that library";
  EXPECT_EQ(again["tracks"][0]["id"], id + ":Song.MP3");
  EXPECT_EQ(read_all(bak()), first);
  EXPECT_EQ(read_all(file()), "[" + again.dump() + "]");
}

TEST_F(Music, CancelAnswersNullAndWritesNothing) {
  EXPECT_EQ(value(connect(nullptr)), Json(nullptr));
  EXPECT_FALSE(fsys::exists(file()));
  // A listing without saved libraries is an empty array and creates no file, whereas the rescan
  // below stores "[]" even with nothing to scan.
  EXPECT_EQ(value(catalog(false)), Json::array());
  EXPECT_FALSE(fsys::exists(file())) << "a listing writes nothing";
  EXPECT_EQ(value(catalog(true)), Json::array());
  EXPECT_EQ(read_all(file()), "[]");
}

TEST_F(Music, AFifoAndLinksAreSkippedWithoutAHang) {
  put(music_ + "/real.mp3", "r");
  // Opening a FIFO for reading blocks until a writer comes, so a scan that opened a.mp3 to
  // fingerprint it would hang here.
  ASSERT_EQ(::mkfifo((music_ + "/a.mp3").c_str(), 0600), 0);
  // The link's target lies inside the folder, so it is left out for being a link and not for
  // leading elsewhere.
  fsys::create_symlink(music_ + "/real.mp3", music_ + "/link.mp3");
  const Json lib = value(connect(music_));
  ASSERT_EQ(lib["tracks"].size(), 1u);
  EXPECT_EQ(lib["tracks"][0]["relative_path"], "real.mp3");
}

TEST_F(Music, ARenameKeepsTheIdAndAnAmbiguousMoveKeepsAMissingTrackUnsorted) {
  put(music_ + "/a.mp3", "alpha");
  put(music_ + "/b.mp3", "bravo");
  const Json lib = value(connect(music_));
  const std::string id = lib["id"];
  fsys::rename(music_ + "/a.mp3", music_ + "/z.mp3");
  Json listed = value(catalog(true))[0];
  ASSERT_TRUE(track_at(listed, "z.mp3"));
  // The track is matched by content, so it keeps the id made from its first path: the id ends in
  // a.mp3 while the path is now z.mp3. An id therefore cannot be used to derive where the file is.
  EXPECT_EQ((*track_at(listed, "z.mp3"))["id"], id + ":a.mp3");
  EXPECT_FALSE(track_at(listed, "a.mp3"));

  // b.mp3 goes while two identical copies appear: no single candidate, so it stays missing, and a
  // connect leaves it after the path-ordered scanned tracks.
  fsys::remove(music_ + "/b.mp3");
  put(music_ + "/c1.mp3", "bravo");
  put(music_ + "/c2.mp3", "bravo");
  const Json connected = value(connect(music_));
  const Json& tracks = connected["tracks"];
  // Three files found plus the lost one: c1, c2 and z in path order at 0 to 2, then b.mp3 at 3.
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[3]["relative_path"], "b.mp3");
  EXPECT_EQ(tracks[3]["availability"], "missing");
  EXPECT_EQ(tracks[3]["id"], id + ":b.mp3");
  EXPECT_EQ(tracks[2]["relative_path"], "z.mp3");

  // A listing never revives it, and writes nothing.
  put(music_ + "/b.mp3", "bravo");
  const std::string before = read_all(file());
  Json plain = value(catalog(false))[0];
  EXPECT_EQ((*track_at(plain, "b.mp3"))["availability"], "missing");
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(Music, ADriveCopiedElsewhereIsRecognisedByContent) {
  put(music_ + "/a.mp3", "alpha");
  put(music_ + "/d/b.mp3", "bravo");
  const Json lib = value(connect(music_));
  const std::string copy = base_ + "/Volume/Music Copy";
  fsys::create_directories(copy);
  fsys::copy(music_, copy, fsys::copy_options::recursive);
  // The original root is moved away, so the saved library is without its folder when the copy is
  // connected.
  fsys::rename(music_, base_ + "/unplugged");
  const Json back = value(connect(copy));
  EXPECT_EQ(back["id"], lib["id"]);
  // Id and track ids stay, while root and name follow the newly chosen folder.
  EXPECT_EQ(back["root"], copy);
  EXPECT_EQ(back["name"], "Music Copy");
  EXPECT_EQ(back["tracks"][0]["id"], lib["tracks"][0]["id"]);
  EXPECT_EQ(value(catalog(false)).size(), 1u) << "reconnected, not added";
}

TEST_F(Music, TwoMatchesAndNoMatchAreRefusedAndOpenNothing) {
  put(music_ + "/a.mp3", "alpha");
  const std::string one = value(connect(music_))["id"];
  const std::string second = base_ + "/Second";
  put(second + "/a.mp3", "alpha");
  // The second folder holds the same bytes as the first and is saved under an id of its own, so
  // two libraries now fit the same content.
  value(connect(second, Json{{"libraryId", "second-id"}}));
  const std::string third = base_ + "/Third";
  put(third + "/x.mp3", "alpha");
  const std::string before = read_all(file());
  // x.mp3 has another name but the same bytes as a.mp3 in both libraries, so either could be meant
  // and the program does not pick one.
  EXPECT_EQ(error(connect(third)), kSeveral);

  const std::string foreign = base_ + "/Foreign";
  put(foreign + "/other.mp3", "different bytes");
  // Naming a library does not force the folder on it: the content has to match as well.
  EXPECT_EQ(error(connect(foreign, Json{{"libraryId", one}})), kNoMatch);
  EXPECT_EQ(read_all(file()), before);
  EXPECT_EQ(fetch(foreign + "/other.mp3"), 403) << "a refused folder is not opened to web content";
  // The control for the line above: a connected folder does open, so 403 there is due to the
  // refusal.
  EXPECT_EQ(fetch(music_ + "/a.mp3"), 200);
}

TEST_F(Music, AnUnpluggedRootIsOfflineUntilItReturns) {
  put(music_ + "/a.mp3", "alpha");
  put(music_ + "/b.mp3", "bravo");
  const Json lib = value(connect(music_));
  // Kept from the connect, when the track was "ready", and used for each resolve below, so changed
  // answers come from the program's stored list and not from the request.
  const Json track = lib["tracks"][0];
  fsys::rename(music_, base_ + "/away");
  // Still "ready" in the stored list: resolution finds the drive gone.
  EXPECT_EQ(error(resolve(track)), "Drive Offline / Missing");
  Json listed = value(catalog(false))[0];
  EXPECT_EQ(listed["online"], false);
  for (const Json& t : listed["tracks"]) EXPECT_EQ(t["availability"], "drive_offline");
  EXPECT_EQ(error(resolve(track)), "Drive Offline / Missing") << "a listing saves nothing";
  // A rescan does save the offline state. The stored track is then no longer ready, and resolve
  // answers null instead of the drive error.
  Json rescanned = value(catalog(true))[0];
  EXPECT_EQ(rescanned["online"], false);
  EXPECT_EQ(value(resolve(track)), Json(nullptr)) << "now stored offline";

  fsys::rename(base_ + "/away", music_);
  fsys::remove(music_ + "/b.mp3");
  // A listing looks at the folder again, so it reports a.mp3 ready and the deleted b.mp3 missing
  // although the stored list still says offline.
  Json returned = value(catalog(false))[0];
  EXPECT_EQ(returned["online"], true);
  EXPECT_EQ((*track_at(returned, "a.mp3"))["availability"], "ready");
  EXPECT_EQ((*track_at(returned, "b.mp3"))["availability"], "missing");
}

TEST_F(Music, ResolutionHandsOutOnlyTheIndexedFile) {
  put(music_ + "/a.mp3", "alpha");
  put(music_ + "/b.mp3", "bravo");
  // Holds the same bytes as b.mp3, so when a link to it takes b.mp3's place below, the content
  // would match and only its location can rule it out.
  put(base_ + "/outside.mp3", "bravo");
  const std::string root = fsys::canonical(music_).string();
  // Before the connect the folder is closed, so the 200 further down is the connect's doing.
  EXPECT_EQ(fetch(root + "/a.mp3"), 403);
  const Json lib = value(connect(music_));
  Json a = *track_at(lib, "a.mp3");
  Json b = *track_at(lib, "b.mp3");
  EXPECT_EQ(value(resolve(a)), root + "/a.mp3");
  EXPECT_EQ(fetch(root + "/b.mp3"), 200) << "the whole folder is open";

  // Moved and found again by a rescan: the old request gets the new path.
  fsys::create_directories(music_ + "/moved");
  fsys::rename(music_ + "/a.mp3", music_ + "/moved/a2.mp3");
  value(catalog(true));
  // The old request still says a.mp3; the answer is the path now stored for the track with that
  // fingerprint.
  EXPECT_EQ(value(resolve(a)), root + "/moved/a2.mp3");
  Json unprinted = a;
  unprinted["fingerprint"] = "";
  EXPECT_EQ(value(resolve(unprinted)), Json(nullptr)) << "without a fingerprint the paths are compared";

  // The same size, other bytes: the quick fingerprint differs.
  put(music_ + "/b.mp3", "BRAVO");
  EXPECT_EQ(value(resolve(b)), Json(nullptr));
  // A link out of the folder in the file's place.
  fsys::remove(music_ + "/b.mp3");
  fsys::create_symlink(base_ + "/outside.mp3", music_ + "/b.mp3");
  EXPECT_EQ(value(resolve(b)), Json(nullptr));
  // A path holding U+0000 names no file; its truncated prefix is never used.
  Json nul = Json::object({{"library_id", lib["id"]}, {"relative_path", std::string("moved/a2.mp3\0x", 14)}});
  EXPECT_EQ(value(resolve(nul)), Json(nullptr));
  // A track of no stored library.
  EXPECT_EQ(value(resolve(Json{{"library_id", "none"}, {"relative_path", "a.mp3"}})), Json(nullptr));
  EXPECT_NE(error(program_->invoke("native_music_resolve", Json::object())).find("track"), std::string::npos);
}

TEST_F(Music, AStoredPathHoldingNulNamesNoFile) {
  put(music_ + "/a.mp3", "alpha");
  const std::string root = fsys::canonical(music_).string();
  put(file(), R"([{"id":"L","name":"Music","root":")" + root +
                  R"(","tracks":[{"id":"L:x","library_id":"L","relative_path":"a.mp3\u0000.txt",)"
                  R"("availability":"ready"}],"online":true}])");
  // Five characters, the zero and four more make 10, matching the stored path in full, so the
  // track is found and the refusal concerns the path itself.
  const Json track{{"library_id", "L"}, {"relative_path", std::string("a.mp3\0.txt", 10)}};
  EXPECT_EQ(value(resolve(track)), Json(nullptr)) << "the prefix a.mp3 is never reached";
  EXPECT_EQ(fetch(root + "/a.mp3"), 403) << "nothing was granted";
  EXPECT_EQ(value(catalog(false))[0]["tracks"][0]["availability"], "missing");
}

TEST_F(Music, AFolderTooDeepIsRefusedAndNothingIsWritten) {
  std::string deep = music_;
  // 32 levels below the root is the deepest the scan accepts; the file added later sits in the
  // 33rd.
  for (int k = 0; k < 32; ++k) deep += "/d";
  put(deep + "/x.mp3", "x");
  EXPECT_EQ(value(connect(music_))["tracks"].size(), 1u);
  const std::string before = read_all(file());
  put(deep + "/d/y.mp3", "y");
  // The whole scan fails instead of leaving out what lies too deep, because a shortened list would
  // show the other tracks as missing.
  EXPECT_EQ(error(connect(music_)), "The library exceeds the scan limit. Select a smaller folder.");
  EXPECT_EQ(error(catalog(true)), "The library exceeds the scan limit. Select a smaller folder.");
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(Music, ForgetRemovesEveryLibraryOfTheIdAndRewritesTheFile) {
  put(music_ + "/a.mp3", "alpha");
  const std::string id = value(connect(music_))["id"];
  const std::string before = read_all(file());
  EXPECT_EQ(value(program_->invoke("native_music_forget", Json{{"libraryId", "unknown"}})), Json(nullptr));
  EXPECT_EQ(read_all(file()), before);
  // Forgetting an unknown id still writes the unchanged list, so the backup now equals the file.
  EXPECT_EQ(read_all(bak()), before) << "still rewritten";
  EXPECT_EQ(value(program_->invoke("native_music_forget", Json{{"libraryId", id}})), Json(nullptr));
  EXPECT_EQ(read_all(file()), "[]");
  EXPECT_TRUE(fsys::exists(music_ + "/a.mp3")) << "the folder is not touched";

  // Two records share the id "d" around one with "k", so both have to go, not just the first
  // found.
  const std::string twice = R"([{"id":"d","name":"1","root":"/x","forgotten":[],"tracks":[],"online":false},)"
                            R"({"id":"k","name":"2","root":"/y","forgotten":[],"tracks":[],"online":false},)"
                            R"({"id":"d","name":"3","root":"/z","forgotten":[],"tracks":[],"online":false}])";
  put(file(), twice);
  EXPECT_EQ(value(program_->invoke("native_music_forget", Json{{"libraryId", "d"}})), Json(nullptr));
  // The remaining record must come back byte for byte, with its key order and the "forgotten" key
  // kept.
  EXPECT_EQ(read_all(file()), R"([{"id":"k","name":"2","root":"/y","forgotten":[],"tracks":[],"online":false}])");
}

TEST_F(Music, IllFormedArgumentsAreRefusedBeforeAnythingRuns) {
  put(music_ + "/a.mp3", "alpha");
  value(connect(music_));
  const std::string before = read_all(file());
  // Complete but for `online`, so the message can only be about that field. It also gives the
  // record's position, counted from 0.
  const Json no_online{{"id", "n"}, {"name", "N"}, {"root", music_}, {"tracks", Json::array()}};
  EXPECT_EQ(error(program_->invoke("native_music_restore_libraries", Json{{"libraries", Json::array({no_online})}})),
            "invalid args `libraries` for command `native_music_restore_libraries`: library 0: missing field `online`");
  // A find result of 0 means that the message begins with this text.
  EXPECT_EQ(error(program_->invoke("native_music_catalog", Json{{"rescan", "yes"}})).find("invalid args `rescan`"), 0u);
  EXPECT_EQ(error(program_->invoke("native_music_forget", Json::object())).find("invalid args `libraryId`"), 0u);
  const Json bad_track = Json::array({Json{{"file_size", -1}}});
  // No chooser answer is queued, because the arguments are turned down before a folder is asked
  // for.
  EXPECT_EQ(error(program_->invoke("native_music_connect", Json{{"expectedTracks", bad_track}})),
            "invalid args `expectedTracks` for command `native_music_connect`: track 0: key `file_size`: invalid "
            "value: integer `-1`, expected u64");
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(Music, RestoreAddsOnlyNewIdsAndMarksStrangersOffline) {
  put(music_ + "/a.mp3", "alpha");
  const Json saved = value(connect(music_));
  const std::string before = read_all(file());
  EXPECT_EQ(value(program_->invoke("native_music_restore_libraries", Json{{"libraries", Json::array()}})),
            Json(nullptr));
  // Unlike a forget of an unknown id, a restore that adds nothing does not write.
  EXPECT_EQ(read_all(file()), before) << "nothing appended, nothing written";

  // Has the id of a stored library but another name, to show that a restore does not update what
  // is there.
  Json same_id = saved;
  same_id["name"] = "changed";
  // Claims to be online with a root in Windows form, which is no folder here, so it is kept but
  // stored offline.
  Json windows = Json{{"id", "win"}, {"name", "W"}, {"root", "D:\\Music"}, {"tracks", Json::array({saved["tracks"][0]})},
                      {"online", true}};
  const std::string other = base_ + "/Other";
  put(other + "/x.mp3", "unrelated");
  // The folder exists, but its only file does not match the track in the record, so it is not
  // taken for that library.
  Json stranger{{"id", "str"}, {"name", "S"}, {"root", other}, {"tracks", Json::array({saved["tracks"][0]})},
                {"online", true}};
  // Same folder, but without tracks there is nothing to contradict it: it is accepted, scanned and
  // put online despite the false in the record.
  Json empty_backup{{"id", "emp"}, {"name", "E"}, {"root", other}, {"tracks", Json::array()}, {"online", false}};
  Json twice = windows;
  twice["name"] = "second of the same id";
  ASSERT_TRUE(value(program_->invoke("native_music_restore_libraries",
                                     Json{{"libraries", Json::array({same_id, windows, stranger, empty_backup, twice})}}))
                  .is_null());
  // As stored: a listing would judge the folders afresh.
  const Json list = Json::parse(read_all(file()));
  // Five records are sent and three added: same_id is already stored and twice repeats an id added
  // just before it. With the connected one that makes four, in the order sent.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], saved) << "a stored id is left exactly as it was";
  EXPECT_EQ(list[1]["id"], "win");
  // Of two new records with the same id the first wins.
  EXPECT_EQ(list[1]["name"], "W");
  EXPECT_EQ(list[1]["online"], false);
  EXPECT_EQ(list[1]["tracks"][0]["availability"], "drive_offline");
  EXPECT_EQ(list[2]["id"], "str");
  EXPECT_EQ(list[2]["online"], false);
  ASSERT_EQ(list[2]["tracks"].size(), 1u);
  EXPECT_EQ(list[2]["tracks"][0]["relative_path"], "a.mp3") << "the backup tracks, offline";
  EXPECT_EQ(list[3]["id"], "emp");
  EXPECT_EQ(list[3]["online"], true);
  EXPECT_EQ(list[3]["tracks"][0]["relative_path"], "x.mp3");
  EXPECT_EQ(fetch(other + "/x.mp3"), 200) << "the accepted folder is open";
}

// A record handed back by web content names its root; nobody picked it. A root that would open
// the system or the program's own data is kept out before anything reads it: every scan pauses
// once its root is listed, so a refused root that were scanned would hold its restore there
// (and "/" would never be walked) instead of answering.
TEST_F(Music, RestoredRootsThatOpenTheSystemOrTheProgramsDataAreKeptOut) {
  PausePoint pause(base_ + "/pause");
  // No folder has been connected yet, so the list is empty and the data and music folders start
  // out closed.
  restart_pausing_scans(pause);
  const std::string data = fsys::canonical(home_.app_data()).string();
  put(data + "/probe.txt", "the program's own data");
  put(data + "/inside/song.mp3", "inside the data folder");
  put(music_ + "/a.mp3", "alpha");
  struct Case {
    std::string name, root, probe;
  };
  // Each row pairs a root with a file that could be fetched if that root were opened. The home
  // folder is refused because the program's data lies below it, the link because of where it
  // leads, and the absent folder because of where it would be.
  const std::vector<Case> refused{
      {"the whole file system", "/", "/etc/passwd"},
      {"the home folder", base_, data + "/probe.txt"},
      {"a system folder", "/etc", "/etc/passwd"},
      {"a system folder through a link", base_ + "/etc-link", "/etc/passwd"},
      {"the application data folder", data, data + "/probe.txt"},
      {"a folder inside it", data + "/inside", data + "/inside/song.mp3"},
      {"below a system folder", "/usr/lib", "/usr/lib/os-release"},
      {"a system folder that is not there yet", "/var/lib/corvanta-absent/Music", "/etc/passwd"},
  };
  fsys::create_directory_symlink("/etc", base_ + "/etc-link");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fsys::exists(c.probe));
    // Checked before the restore as well, so that a file already open for another reason is
    // noticed here and not blamed on the restore.
    EXPECT_EQ(fetch(c.probe), 403);
    const Json answer = restore(Json::array({record("r-" + c.name, c.root)}));
    if (answer.contains("timeout")) {
      // Held at the pause: ended there, before it walks anything.
      program_->signal(SIGKILL);
      FAIL() << "the refused root was scanned";
    }
    // A refused root gives no error: the restore answers null as for an accepted one, so only the
    // list and the fetches show the difference.
    EXPECT_EQ(value(answer), Json(nullptr));
    EXPECT_EQ(fetch(c.probe), 403) << "nothing was granted";
    // With nothing stored there may be no file at all, which counts as an empty list.
    const Json list = fsys::exists(file()) ? Json::parse(read_all(file())) : Json::array();
    EXPECT_EQ(library_of(list, "r-" + c.name), nullptr) << "the record is kept out";
  }
  EXPECT_FALSE(fsys::exists(file())) << "nothing appended, nothing written";

  // A music folder is scanned and opened as before.
  EXPECT_EQ(fetch(music_ + "/a.mp3"), 403);
  const int id = send_invoke("native_music_restore_libraries", Json{{"libraries", Json::array({record("music", music_)})}});
  // This also proves that the pause works. Without it the quick answers above would say nothing,
  // since a program that ignored the pause point would have scanned and still answered.
  ASSERT_TRUE(pause.reached()) << "a music folder is scanned";
  pause.release();
  EXPECT_EQ(value(await(id)), Json(nullptr));
  const Json list = Json::parse(read_all(file()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "music");
  EXPECT_EQ(list[0]["online"], true);
  ASSERT_EQ(list[0]["tracks"].size(), 1u);
  EXPECT_EQ(fetch(music_ + "/a.mp3"), 200);
  // Opening the music folder has not widened access to the program's data.
  EXPECT_EQ(fetch(data + "/probe.txt"), 403);
}

// The scan of a restored folder can take long; the other music commands go on meanwhile, and
// what they write is not lost by the restore's own write.
TEST_F(Music, MusicCommandsAreAnsweredWhileARestoreScans) {
  put(music_ + "/a.mp3", "alpha");
  const std::string other = base_ + "/Other";
  put(other + "/x.mp3", "x-ray");
  // Connected before the restart, as a connect also scans and would otherwise stop at the pause.
  const std::string connected = value(connect(other))["id"];
  PausePoint pause(base_ + "/pause");
  restart_pausing_scans(pause);

  const int id = send_invoke("native_music_restore_libraries", Json{{"libraries", Json::array({record("music", music_)})}});
  // The commands below are only meaningful once the restore is known to stand in its scan.
  ASSERT_TRUE(pause.reached());
  const Json listed = program_->invoke("native_music_catalog", Json{{"rescan", false}});
  ASSERT_FALSE(listed.contains("timeout")) << "a listing waited for the scan";
  ASSERT_EQ(value(listed).size(), 1u);
  const Json forgot = program_->invoke("native_music_forget", Json{{"libraryId", connected}});
  ASSERT_FALSE(forgot.contains("timeout")) << "a forget waited for the scan";
  EXPECT_EQ(value(forgot), Json(nullptr));
  // The forget has reached the disk while the restore is still held.
  EXPECT_EQ(read_all(file()), "[]");
  pause.release();

  EXPECT_EQ(value(await(id)), Json(nullptr));
  const Json list = Json::parse(read_all(file()));
  // The restore has to add to the list as it is when the scan ends. Had it written back the list
  // from its start, the forgotten library would be here too and the size would be 2.
  ASSERT_EQ(list.size(), 1u) << "the forget stands and the restored library is added";
  EXPECT_EQ(list[0]["id"], "music");
  EXPECT_EQ(list[0]["online"], true);
}

// A drive pulled or a folder moved while a rescan walks it fails the rescan; the saved index is
// not replaced by what the walk still saw.
TEST_F(Music, AFolderThatGoesAwayDuringARescanFailsItAndKeepsTheList) {
  put(music_ + "/a.mp3", "alpha");
  put(music_ + "/b.mp3", "bravo");
  put(music_ + "/sub/c.mp3", "charlie");
  put(music_ + "/z.mp3", "zulu");
  value(connect(music_));
  const std::string saved = read_all(file());
  const std::string backup = read_all(bak());
  struct Case {
    std::string name, moved, error;
  };
  // The root has been listed at the pause, so "sub" is already known and its move shows only when
  // the walk tries to enter it. A vanished root is reported as an offline drive, a vanished
  // subfolder with its path and the system's error text.
  const std::vector<Case> cases{
      {"the root", music_, kDriveOffline},
      {"a subfolder", music_ + "/sub", music_ + "/sub: No such file or directory"},
  };
  PausePoint pause(base_ + "/pause");
  restart_pausing_scans(pause);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = send_invoke("native_music_catalog", Json{{"rescan", true}});
    ASSERT_TRUE(pause.reached());
    // Done between reached() and release(), so the folder goes away at the same point of the walk
    // in each run.
    fsys::rename(c.moved, c.moved + "-moved");
    pause.release();
    EXPECT_EQ(error(await(id)), c.error);
    EXPECT_EQ(read_all(file()), saved);
    EXPECT_EQ(read_all(bak()), backup);
    // Put back so that the next case starts from the same tree.
    fsys::rename(c.moved + "-moved", c.moved);
  }
  // Back in place, a rescan finds every file.
  const int id = send_invoke("native_music_catalog", Json{{"rescan", true}});
  ASSERT_TRUE(pause.reached());
  pause.release();
  const Json list = value(await(id));
  ASSERT_EQ(list.size(), 1u);
  // Four tracks and all ready: the failed rescans left no track marked missing.
  ASSERT_EQ(list[0]["tracks"].size(), 4u);
  for (const Json& t : list[0]["tracks"]) EXPECT_EQ(t["availability"], "ready") << t.dump();
}

TEST_F(Music, AMalformedFileFailsEveryCommandAndIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string text;
    std::string names;  // a part of the message
  };
  // A valid beginning of one library, to which each case adds its own fault, so the message can be
  // traced to that fault. The last case ends in the middle of a track and is therefore a syntax
  // error with a position.
  const std::string head = R"([{"id":"a","name":"n","root":"/r",)";
  const std::vector<Case> cases{
      {"missing key", head + R"("tracks":[]}])", "missing field `online`"},
      {"null", head + R"("tracks":[{"title":null}],"online":true}])", "key `title`"},
      {"negative", head + R"("tracks":[{"file_size":-5}],"online":true}])", "key `file_size`"},
      {"fraction", head + R"("tracks":[{"modified_ms":2.5}],"online":true}])", "key `modified_ms`"},
      {"duplicate", head + R"("tracks":[],"online":true,"online":false}])", "duplicate field `online`"},
      {"cut off", head + R"("tracks":[{"id":)", "line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced while the program runs; each command reads it again, so no restart is needed
    // between cases.
    put(file(), c.text);
    for (bool rescan : {false, true}) EXPECT_NE(error(catalog(rescan)).find(c.names), std::string::npos);
    // A forget would normally rewrite the list, so this is the command that could destroy a file
    // it was unable to read.
    EXPECT_NE(error(program_->invoke("native_music_forget", Json{{"libraryId", "a"}})).find(c.names),
              std::string::npos);
    EXPECT_EQ(read_all(file()), c.text);
    // Not even the backup is touched: it appears only when a new list is written, and no command
    // got that far.
    EXPECT_FALSE(fsys::exists(bak()));
  }
}

}  // namespace
}  // namespace corvanta::testing

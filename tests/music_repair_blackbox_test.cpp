// Repairing and forgetting a track, and importing files into the media folder, as a script driving
// the headless program sees them (file choosers answered with dialog-answers).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Both choosers' filters are compared with this list as whole JSON arrays, which match element by
// element, so an extension added, dropped or moved fails those checks.
const Json kTwenty = Json::array({"mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "aiff", "aif", "wma", "mp4",
                                  "webm", "ogv", "mov", "m4v", "mkv", "avi", "mpg", "mpeg", "3gp"});

// Lists folders as well as files, as paths relative to root. Directory iteration has no fixed
// order, so the sort is what lets two listings be compared with ==. A root that does not exist
// throws.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) out.push_back(fsys::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // program that never became ready.
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    // Symbolic links are resolved here because expected paths and error texts are built from base_
    // and compared with the program's replies as plain text.
    base_ = fsys::canonical(home_.root()).string();
  }
  // Sends one chooser answer without waiting for a reply, so it must come before the call that
  // opens the chooser. A null answer stands for a chooser closed without a choice.
  void answer(const Json& a) { program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({a})}}); }
  // The default false makes a reply with no "ok" count as a failure. A successful reply without a
  // value gives null; the contains check is needed because reading an absent key of a const Json
  // is not allowed.
  Json value(const Json& answer) {
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.contains("value") ? answer["value"] : Json();
  }
  // The default is true here, the reverse of value(), so a reply lacking "ok" fails this helper
  // too instead of passing as an error.
  std::string error(const Json& answer) {
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    return answer.value("error", std::string());
  }
  // Collects the dialogs from the start of the program, not from the last call. In Repair tests
  // the folder chooser answered in SetUp is therefore entry 0, and the counts include it.
  std::vector<Json> dialogs() const {
    std::vector<Json> out;
    for (const Json& line : program_->seen())
      if (line.contains("dialog")) out.push_back(line["dialog"]);
    return out;
  }
  TempHome home_;
  // Declared after home_, so it is destroyed first and the program is let go before its home
  // folder.
  std::unique_ptr<Program> program_;
  std::string base_;
};

// Connects a library of two tracks for each test and keeps, outside that library, a byte-identical
// copy of each one to serve as the file picked for a repair.
class Repair : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    music_ = base_ + "/Music";
    put(music_ + "/Song.mp3", "original song");
    put(music_ + "/sub/deep/Deep.mp3", "deep song");
    put(base_ + "/copies/Song.mp3", "original song");
    put(base_ + "/copies/Deep.mp3", "deep song");
    // Must be sent before the connect call, which takes its folder from this answer.
    answer(music_);
    const Json lib = value(program_->invoke("native_music_connect", Json::object()));
    id_ = lib["id"];
    ASSERT_EQ(lib["tracks"].size(), 2u);
  }
  // An empty library argument means the connected one, so this helper cannot send an empty library
  // id.
  Json repair(const std::string& rel, bool forget, const std::string& library = "") {
    return program_->invoke("native_music_repair_track",
                            Json{{"libraryId", library.empty() ? id_ : library}, {"relativePath", rel}, {"forget", forget}});
  }
  // Reads the catalog without a rescan, so it shows what the index holds now rather than what is
  // on disk. Looks in the first library only and gives null for a path with no record.
  Json track(const std::string& rel) {
    const Json list = value(program_->invoke("native_music_catalog", Json{{"rescan", false}}));
    for (const Json& t : list[0]["tracks"])
      if (t["relative_path"] == rel) return t;
    return Json();
  }
  // Deleting the file is not enough: the rescan is what turns the record to "missing". The record
  // itself stays, which is what a later repair or forget works on.
  void make_missing(const std::string& rel) {
    fsys::remove(music_ + "/" + rel);
    value(program_->invoke("native_music_catalog", Json{{"rescan", true}}));
    ASSERT_EQ(track(rel)["availability"], "missing");
  }
  // Searches every depth, since a temporary file may lie beside a track in a subfolder.
  bool leftovers() const {
    for (const std::string& f : files_below(music_))
      if (fsys::path(f).filename().string().starts_with(".corvanta-repair.tmp-")) return true;
    return false;
  }
  std::string music_, id_;
};

TEST_F(Repair, RefusalsInTheirOrder) {
  // The path is bad as well as the library id, so this reply shows that the library is checked
  // first.
  EXPECT_EQ(error(repair("/abs.mp3", true, "no-such-library")), "Reconnect this library first");
  // Absolute, dot-led, parent-climbing and empty paths are refused as paths, before any record is
  // looked up. The explicit length 9 keeps the NUL and the four characters after it in the last
  // one; without it the string would end at "Song".
  for (const std::string& bad : {std::string("/abs.mp3"), std::string("./Song.mp3"), std::string("a/../Song.mp3"),
                                 std::string(".."), std::string("sub/.."), std::string(""), std::string("/"),
                                 std::string("Song\0.mp3", 9)})
    EXPECT_EQ(error(repair(bad, true)), "Invalid library path") << bad;
  EXPECT_EQ(error(repair(".hidden.mp3", true)), "Rescan this folder first") << "a dot name is a plain name";
  // An inner "." and a doubled slash pass the path check, unlike the leading "./" above, so the
  // refusal is about the missing record.
  EXPECT_EQ(error(repair("sub/./deep//Nope.mp3", true)), "Rescan this folder first");
  // Renaming the library's folder away stands in for an unplugged drive; it is put back below.
  fsys::rename(music_, base_ + "/Unplugged");
  EXPECT_EQ(error(repair("Song.mp3", true)), "Reconnect the drive first");
  EXPECT_EQ(error(repair("/abs.mp3", true)), "Reconnect the drive first") << "the drive before the path";
  fsys::rename(base_ + "/Unplugged", music_);
  // The single dialog is the folder chooser from SetUp.
  EXPECT_TRUE(dialogs().size() == 1) << "forgetting shows no dialog";
}

TEST_F(Repair, ForgettingTwice) {
  make_missing("Song.mp3");
  EXPECT_EQ(value(repair("Song.mp3", true)), true);
  const Json list = value(program_->invoke("native_music_catalog", Json{{"rescan", false}}));
  EXPECT_EQ(list[0]["forgotten"], Json::array({"Song.mp3"}));
  EXPECT_TRUE(track("Song.mp3").is_null());
  // The first call removed the record, so the second is answered like a path that was never
  // indexed.
  EXPECT_EQ(error(repair("Song.mp3", true)), "Rescan this folder first");
}

TEST_F(Repair, RepairPutsTheCopyBackWithItsIdentity) {
  const Json before = track("sub/deep/Deep.mp3");
  // Removes the parent folders too, which make_missing would leave in place, so the repair has to
  // create them.
  fsys::remove_all(music_ + "/sub");
  value(program_->invoke("native_music_catalog", Json{{"rescan", true}}));
  answer(base_ + "/copies/Deep.mp3");
  EXPECT_EQ(value(repair("sub/deep/Deep.mp3", false)), true);
  EXPECT_EQ(read_all(music_ + "/sub/deep/Deep.mp3"), "deep song") << "parent folders recreated";
  const Json after = track("sub/deep/Deep.mp3");
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["availability"], "ready");
  EXPECT_EQ(read_all(base_ + "/copies/Deep.mp3"), "deep song");
  EXPECT_FALSE(leftovers());

  const std::vector<Json> shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], (Json{{"kind", "open-file"}, {"title", "Find the original music file"},
                            {"defaultPath", nullptr},
                            {"filters", Json::array({Json{{"name", "Music and video"}, {"extensions", kTwenty}}})},
                            {"parent", nullptr}}));

  // Closing the chooser is a successful reply with the value false, not an error.
  answer(nullptr);
  EXPECT_EQ(value(repair("Song.mp3", false)), false) << "a closed chooser";
}

TEST_F(Repair, ThePickedFileAtItsOwnPlaceChangesNothing) {
  const auto before = fsys::last_write_time(music_ + "/Song.mp3");
  answer(music_ + "/Song.mp3");
  EXPECT_EQ(value(repair("Song.mp3", false)), true);
  EXPECT_EQ(read_all(music_ + "/Song.mp3"), "original song");
  // The unchanged time shows the file was not rewritten; equal bytes alone could not tell that.
  EXPECT_EQ(fsys::last_write_time(music_ + "/Song.mp3"), before);
  EXPECT_FALSE(leftovers());
}

TEST_F(Repair, ADifferentReadableFileIsNeverReplaced) {
  make_missing("Song.mp3");
  put(music_ + "/Song.mp3", "somebody else");
  answer(base_ + "/copies/Song.mp3");
  EXPECT_EQ(error(repair("Song.mp3", false)), "A different readable file already occupies this location.");
  EXPECT_EQ(read_all(music_ + "/Song.mp3"), "somebody else");
  EXPECT_FALSE(leftovers());

  fsys::remove(music_ + "/Song.mp3");
  // Both texts have 13 bytes and differ only in the last letter, so a comparison of sizes would
  // not catch this.
  put(base_ + "/copies/Other.mp3", "original sonG");
  answer(base_ + "/copies/Other.mp3");
  EXPECT_EQ(error(repair("Song.mp3", false)),
            "This file does not match the indexed original. Choose the original file.");
  EXPECT_FALSE(fsys::exists(music_ + "/Song.mp3"));
  fsys::create_directory(music_ + "/Song.mp3");
  answer(base_ + "/copies/Song.mp3");
  EXPECT_EQ(error(repair("Song.mp3", false)), "Destination is not a regular file");
  EXPECT_FALSE(leftovers());
}

TEST_F(Repair, APickedFifoOrFolderGivesTheSystemsText) {
  make_missing("Song.mp3");
  // Nothing writes to this pipe, so an ordinary blocking open for reading would wait forever;
  // getting a reply at all is part of the check.
  ASSERT_EQ(::mkfifo((base_ + "/copies/pipe.mp3").c_str(), 0600), 0);
  answer(base_ + "/copies/pipe.mp3");
  EXPECT_EQ(error(repair("Song.mp3", false)), base_ + "/copies/pipe.mp3: Not a regular file");
  EXPECT_FALSE(leftovers());
  EXPECT_FALSE(fsys::exists(music_ + "/Song.mp3"));
}

// ---- import ----

class Import : public Shell {
 protected:
  std::string videos() const { return base_ + "/Documents/Corvanta/Music Videos"; }
  // The call as a whole must succeed; a file that fails is reported as an entry in the returned
  // array.
  Json import(const Json& paths) { return value(program_->invoke("native_music_import", Json{{"paths", paths}})); }
};

TEST_F(Import, NoPathsShowNoDialogAndAClosedDialogAnswersNothing) {
  EXPECT_EQ(import(Json::array()), Json::array());
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(fsys::is_directory(videos()));
  // Removing a folder this way works only while it is empty, so this also shows that the first
  // call put nothing there. The second call then has to create it again.
  fsys::remove(videos());
  answer(nullptr);
  // Leaving "paths" out opens the chooser, while the empty array above does not.
  EXPECT_EQ(value(program_->invoke("native_music_import", Json::object())), Json::array());
  EXPECT_TRUE(fsys::is_directory(videos()));
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0], (Json{{"kind", "open-files"}, {"title", ""}, {"defaultPath", nullptr},
                                {"filters", Json::array({Json{{"name", "Music and video"}, {"extensions", kTwenty}}})},
                                {"parent", nullptr}}));
}

TEST_F(Import, CopiesUnderContentNames) {
  const std::string src = base_ + "/src";
  put(src + "/a:b?.mp3", "first");
  put(src + "/LOUD.MP3", "second");
  put(src + "/other/a:b?.mp3", "third");
  ASSERT_EQ(::mkfifo((src + "/pipe.mp3").c_str(), 0600), 0);
  fsys::create_directories(src + "/folder.mp3");
  // Fits the file system alone, but not behind the 25 characters of its content prefix.
  const std::string long_name = src + "/" + std::string(240, 'n') + ".mp3";
  // The name has 244 bytes, under the usual limit of 255, but 24 hash digits and a dash bring it
  // to 269.
  put(long_name, "long");
  // Despite its name this is the SHA-256 of the first file.
  const std::string sha1 = hash::sha256_hex("first");
  // Results come back one per path and in the same order, so got[k] belongs to the k-th path here.
  const Json got = import(Json::array({src + "/a:b?.mp3", src + "/LOUD.MP3", src + "/other/a:b?.mp3",
                                       src + "/missing.mp3", src + "/missing.txt", src + "/.mp3", src + "/pipe.mp3",
                                       src + "/folder.mp3", src + std::string("/a:b?.mp3\0x.mp3", 15), long_name}));
  ASSERT_EQ(got.size(), 10u);
  const std::string name1 = sha1.substr(0, 24) + "-a_b_.mp3";
  // The colon and question mark become underscores in the stored name only; the title keeps them.
  EXPECT_EQ(got[0], (Json{{"availability", "ready"}, {"file_name", name1}, {"file_size", 5},
                          {"id", "managed:" + sha1}, {"local_path", videos() + "/" + name1},
                          {"offline_ready", true}, {"offline_subfolder", "Music Videos"}, {"sha256", sha1},
                          {"source", "local_folder"}, {"title", "a:b?"}}));
  EXPECT_EQ(got[0].dump().find("\"availability\""), 1u) << "keys in ascending order";
  EXPECT_EQ(got[1]["file_name"], hash::sha256_hex("second").substr(0, 24) + "-LOUD.MP3");
  EXPECT_NE(got[2]["file_name"], got[0]["file_name"]);
  const auto failure = [](const std::string& error, const std::string& name) {
    return Json{{"error", error}, {"file_name", name}};
  };
  EXPECT_EQ(got[3], failure("File is missing or unreadable", "missing.mp3"));
  // This file does not exist either, so the extension is checked before the file.
  EXPECT_EQ(got[4], failure("Unsupported audio/video format", "missing.txt"));
  // A name that is only ".mp3" counts as having no extension.
  EXPECT_EQ(got[5], failure("Unsupported audio/video format", ".mp3"));
  EXPECT_EQ(got[6], failure("File is missing or unreadable", "pipe.mp3"));
  EXPECT_EQ(got[7], failure("File is missing or unreadable", "folder.mp3"));
  // Cut at the NUL, this path would name the existing first file and import it, so the error shows
  // the whole string is used.
  EXPECT_EQ(got[8], failure("File is missing or unreadable", std::string("a:b?.mp3\0x.mp3", 14)));
  ASSERT_TRUE(got[9].contains("error")) << got[9].dump();
  EXPECT_NE(got[9]["error"].get<std::string>().find("File name too long"), std::string::npos) << got[9].dump();
  EXPECT_EQ(read_all(videos() + "/" + name1), "first");

  // Again: the earlier copy is found, no second one is made; a damaged one is reported, not mended.
  const auto listing = files_below(videos());
  EXPECT_EQ(import(Json::array({src + "/a:b?.mp3"}))[0], got[0]);
  EXPECT_EQ(files_below(videos()), listing);
  // The name still carries the right hash, so only reading the content can reveal the damage.
  put(videos() + "/" + name1, "damaged");
  EXPECT_EQ(import(Json::array({src + "/a:b?.mp3"}))[0],
            failure("Existing managed copy failed verification", "a:b?.mp3"));
  EXPECT_EQ(read_all(videos() + "/" + name1), "damaged");
  for (const std::string& f : files_below(videos())) EXPECT_FALSE(f.ends_with(".importing")) << f;
}

}  // namespace
}  // namespace corvanta::testing

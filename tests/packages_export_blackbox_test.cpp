// Saving show media as a package, picking replacement files and saving exported text files, as a
// script driving the headless program sees it on the check copy: dialogs answered with
// dialog-answers, each dialog line checked, the ZIP read back with libzip and `unzip -t`, and an
// export imported again in another home to show that its references resolve.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// One entry of a ZIP as zip_members read it back. The last two fields are the external attributes
// libzip reports: system is the host system and attributes is the 32-bit value whose upper half
// holds the Unix mode.
struct Member {
  std::string name;
  std::string bytes;
  std::uint32_t attributes = 0;
  std::uint8_t system = 0;
};

// Reads the archive into memory in its stored order, which the tests index by position. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value, so an archive that
// will not open yields an empty vector and the caller's own size check stops the test.
std::vector<Member> zip_members(const std::string& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on opening, so a damaged archive fails
  // here rather than at a later read.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << "libzip error " << error;
  std::vector<Member> out;
  if (!z) return out;
  // Starting at -1 means the check below passes only if libzip really set the length to 0, that
  // is, if the archive carries no comment.
  int comment = -1;
  zip_get_archive_comment(z, &comment, 0);
  EXPECT_EQ(comment, 0);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    // The buffer gets its full size before the read, because zip_fread writes straight into it.
    // Comparing the returned count with st.size then catches a short read.
    Member m{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, m.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    zip_file_get_external_attributes(z, i, 0, &m.system, &m.attributes);
    out.push_back(std::move(m));
  }
  zip_close(z);
  return out;
}

// Reads a little-endian 16-bit value, as ZIP headers store them: bytes 21 00 give 0x0021. The
// casts to unsigned char matter because plain char may be signed, and a byte such as 0x80 would
// otherwise be sign-extended and set the upper bits. The caller must keep at + 1 inside the
// string.
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Gives each test a fresh home, a running program, its media folder and an output folder beside
// it. The picker and text-saving fixtures below derive from it and use the same setup.
class PackageExport : public ::testing::Test {
 protected:
  // The profile has to be in place before the program starts in that home. A failed ASSERT here
  // makes googletest skip the test body, so tests may rely on program_ and both folders.
  void SetUp() override {
    home_.use_check_profile();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    Json init = program_->invoke("native_media_initialize", Json{{"request", Json::object()}});
    ASSERT_TRUE(init.value("ok", false)) << init.dump();
    // Both folders are made canonical, with symbolic links resolved, because replies are compared
    // with these paths as plain text and another spelling of the same folder would not match.
    media_ = fsys::canonical(init["value"]["path"].get<std::string>()).string();
    out_ = fsys::canonical(home_.root()).string() + "/out";
    fsys::create_directories(out_);
  }

  // Queues the answer before invoking, since the dialog opens while the call is running. A null
  // answer cancels the dialog. The mark is taken before anything is sent, so since(mark, ...)
  // covers this export and no earlier one.
  Json run(const Json& answer, const Json& request, std::size_t* mark = nullptr) {
    if (mark) *mark = program_->seen().size();
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_media_export_package", Json{{"request", request}});
  }

  // Filters the lines the program has printed from index from onwards. The key "dialog" returns
  // the dialog descriptions and "progress" the payloads of package progress events; another key
  // gives an empty list.
  std::vector<Json> since(std::size_t from, std::string_view key) const {
    std::vector<Json> out;
    const auto seen = program_->seen();
    for (std::size_t k = from; k < seen.size(); ++k) {
      if (key == "dialog" && seen[k].contains("dialog")) out.push_back(seen[k]["dialog"]);
      if (key == "progress" && seen[k].value("event", "") == "corva-media-package-progress")
        out.push_back(seen[k]["payload"]);
    }
    return out;
  }

  // Checks that no temporary file outlives an export, whether it succeeded, was cancelled or was
  // refused. The media folder is searched recursively, the output folder only at its top level.
  void expect_no_leftovers() const {
    for (const auto& e : fsys::recursive_directory_iterator(media_))
      EXPECT_EQ(e.path().filename().string().find(".portable-bundled-"), std::string::npos) << e.path();
    for (const auto& e : fsys::directory_iterator(out_))
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }

  // Declared before program_ so that it is destroyed after it: members go in reverse order, and
  // the program must not outlive its home.
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::string media_, out_;
};

TEST_F(PackageExport, MediaFolderItemsBecomeAPackageThatReadsBack) {
  put(media_ + "/Clips/clip.mp4", "clip video bytes");
  // Without a subfolder, files found in three places all belong in Shared/Audio.
  put(media_ + "/Other/Song.mp3", "song one");
  // The three names differ only in letter case, so they would collide in one folder on a file
  // system that ignores case. The package keeps the first as it is and puts the others under
  // Alternate Copies/2 and Alternate Copies/3.
  put(media_ + "/Upper/song.MP3", "song two");
  put(media_ + "/Third/SONG.mp3", "song three");
  // Seven items give four files: the first two name the same clip and differ only in query and
  // fragment, three are the songs, and the last two have no file on disk. The item without a
  // filename is reported as "media".
  const Json items = Json::array({
      {{"url", "/media/v/clip.mp4?sig=1"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}},
      {{"url", "/media/v/clip.mp4#t=3"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}, {"requestId", "r2"}},
      {{"url", "/media/Song.mp3"}, {"filename", "Song.mp3"}, {"legacyPaths", {"Other/Song.mp3"}}},
      {{"url", "/media/song.MP3"}, {"filename", "song.MP3"}, {"legacyPaths", {"Upper/song.MP3"}}},
      {{"url", "/media/SONG.mp3"}, {"filename", "SONG.mp3"}, {"legacyPaths", {"Third/SONG.mp3"}}},
      {{"url", "/media/none.mp4"}},
      {{"url", "/media/gone.mp3"}, {"filename", "gone.mp3"}},
  });
  // Both rounds use the same items but need different targets, because an export refuses a file
  // that already exists.
  for (const bool show : {false, true}) {
    SCOPED_TRACE(show ? "with a show setup" : "media only");
    const std::string target = out_ + (show ? "/Show.zip" : "/Media.zip");
    Json request{{"items", items}};
    if (show) request["showSetup"] = Json{{"rounds", 3}};
    std::size_t mark = 0;
    Json reply = run(target, request, &mark);
    // Two levels of ok are involved. The outer one says the command ran; the inner one, checked
    // next, is false because two items were missing, even though the package was written.
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump() << program_->stderr_text();
    const Json& v = reply["value"];
    // Comparing the dumped text, not the parsed values, also pins the order of the keys.
    EXPECT_EQ(v.dump(), Json({{"bytes", fsys::file_size(target)},
                              {"files", 4},
                              {"missing", {"media: local file missing", "gone.mp3: local file missing"}},
                              {"ok", false},
                              {"path", target}})
                            .dump());
    const auto dialogs = since(mark, "dialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dump(),
              Json({{"kind", "save-file"},
                    {"title", show ? "Save portable show" : "Save portable show media ZIP"},
                    {"defaultPath", show ? "Corvanta-Portable-Show.zip" : "Corvanta-Show-Media.zip"},
                    {"filters", {{{"name", "ZIP package"}, {"extensions", {"zip"}}}}},
                    {"parent", nullptr}})
                  .dump());
    const auto events = since(mark, "progress");
    // Seven Checking events, one per item, and four Creating ZIP events, one per file, make 11.
    // done counts what is already finished, so events[5] is the sixth item, the one without a
    // filename, and events[9] is the third file with done 2. The inventory is not part of the
    // total.
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[0].dump(), R"({"done":0,"label":"clip.mp4","stage":"Checking","total":7})");
    EXPECT_EQ(events[5].dump(), R"({"done":5,"label":null,"stage":"Checking","total":7})");
    EXPECT_EQ(events[7].dump(), R"({"done":0,"label":"Clips/clip.mp4","stage":"Creating ZIP","total":4})");
    EXPECT_EQ(events[9].dump(),
              R"({"done":2,"label":"Shared/Audio/Alternate Copies/2/song.MP3","stage":"Creating ZIP","total":4})");

    // unzip gives a second opinion independent of libzip: -t tests the stored data against its
    // checksums, and the exit status is 0 only if that succeeds. The quotes keep a path with
    // spaces as one argument.
    EXPECT_EQ(std::system(("unzip -tqq '" + target + "'").c_str()), 0);
    const auto members = zip_members(target);
    // Four media files plus the inventory, which comes last.
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].name, "Corvanta/Clips/clip.mp4");
    EXPECT_EQ(members[0].bytes, "clip video bytes");
    EXPECT_EQ(members[1].name, "Corvanta/Shared/Audio/Song.mp3");
    EXPECT_EQ(members[2].name, "Corvanta/Shared/Audio/Alternate Copies/2/song.MP3");
    EXPECT_EQ(members[2].bytes, "song two");
    EXPECT_EQ(members[3].name, "Corvanta/Shared/Audio/Alternate Copies/3/SONG.mp3");
    EXPECT_EQ(members[4].name, "Corvanta/media-package.json");
    for (const auto& m : members) {
      EXPECT_EQ(m.system, ZIP_OPSYS_UNIX) << m.name;
      // For a Unix entry the upper 16 bits are the file mode: 0x81A4 is octal 100644, a regular
      // file its owner can write and others can read.
      EXPECT_EQ(m.attributes, 0x81A40000u) << m.name;
    }
    // The first local header, byte by byte: version 20, no flags, stored, 1980-01-01 00:00:00.
    const std::string bytes = read_all(target);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(u16(bytes, 4), 20);
    EXPECT_EQ(u16(bytes, 6), 0);
    EXPECT_EQ(u16(bytes, 8), 0);
    EXPECT_EQ(u16(bytes, 10), 0);
    // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0 << 9
    // | 1 << 5 | 1 is 0x0021. A fixed date keeps the time of the export out of the package.
    EXPECT_EQ(u16(bytes, 12), 0x0021);

    // The whole inventory is compared as text, so key order and file order count too. The two clip
    // items leave a single reference, because both URLs are the same once query and fragment are
    // removed.
    Json want{{"format", "corvanta-media/1"},
              {"files",
               {{{"relativePath", "Clips/clip.mp4"},
                 {"sha256", hash::sha256_hex("clip video bytes")},
                 {"bytes", 16},
                 {"references", {"/media/v/clip.mp4"}}},
                {{"relativePath", "Shared/Audio/Song.mp3"},
                 {"sha256", hash::sha256_hex("song one")},
                 {"bytes", 8},
                 {"references", {"/media/Song.mp3"}}},
                {{"relativePath", "Shared/Audio/Alternate Copies/2/song.MP3"},
                 {"sha256", hash::sha256_hex("song two")},
                 {"bytes", 8},
                 {"references", {"/media/song.MP3"}}},
                {{"relativePath", "Shared/Audio/Alternate Copies/3/SONG.mp3"},
                 {"sha256", hash::sha256_hex("song three")},
                 {"bytes", 10},
                 {"references", {"/media/SONG.mp3"}}}}},
              {"missing", {"media: local file missing", "gone.mp3: local file missing"}}};
    // Added last because the inventory carries showSetup after missing, and only when the request
    // had one.
    if (show) want["showSetup"] = Json{{"rounds", 3}};
    EXPECT_EQ(members[4].bytes, want.dump());
    expect_no_leftovers();
  }
}

TEST_F(PackageExport, CancelAndAnExistingTargetWriteNothing) {
  std::size_t mark = 0;
  // The null answer cancels the dialog. This is a successful reply with canceled set, not an
  // error, and the output folder must stay empty.
  Json cancelled = run(nullptr, Json{{"items", Json::array()}}, &mark);
  EXPECT_EQ(cancelled["value"].dump(), R"({"canceled":true})");
  EXPECT_TRUE(fsys::is_empty(out_));

  const std::string target = out_ + "/Kept.zip";
  put(target, "an older package, kept");
  // The refusal comes after the dialog, once the chosen path is known, and the old file must keep
  // its contents.
  Json refused = run(target, Json{{"items", Json::array()}});
  EXPECT_EQ(refused.value("error", ""), "Choose a new ZIP filename; existing packages are kept.");
  EXPECT_EQ(read_all(target), "an older package, kept");
  expect_no_leftovers();

  // The lock was let go each time: an empty export now succeeds with only the inventory.
  Json empty = run(out_ + "/Empty.zip", Json{{"items", Json::array()}});
  ASSERT_TRUE(empty.value("ok", false)) << empty.dump();
  EXPECT_EQ(empty["value"]["files"], 0);
  // With no items nothing can be missing, so the inner ok is true even though no media file was
  // packed.
  EXPECT_EQ(empty["value"]["ok"], true);
  ASSERT_EQ(zip_members(out_ + "/Empty.zip").size(), 1u);

  // The lock is held through the dialog: a second package operation is refused at once.
  program_->send(Json{{"op", "invoke"}, {"id", 900}, {"window", "main"}, {"cmd", "native_media_export_package"},
                      {"args", {{"request", {{"items", Json::array()}}}}}});
  // Seeing the dialog line proves the first export has got as far as its dialog. Without this
  // wait, the calls below could race with its start.
  ASSERT_TRUE(program_->wait_for([](const Json& j) { return j.contains("dialog"); }));
  EXPECT_EQ(program_->invoke("native_media_export_package", Json{{"request", {{"items", Json::array()}}}})
                .value("error", ""),
            "Another media package is already running");
  EXPECT_EQ(program_->invoke("native_media_import_package", Json::object()).value("error", ""),
            "Another media package is already running");
  // The late answer closes the open dialog, which ends the first export as cancelled. Its reply
  // must arrive before the next export, or that one would be refused as well.
  program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({nullptr})}});
  auto first = program_->wait_for([](const Json& j) { return j.value("id", 0) == 900; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["value"].dump(), R"({"canceled":true})");

  // 20,000 items reach the dialog; 20,001 are refused before it.
  Json many = Json::array();
  // Empty objects are enough, since only the number of items matters and the dialog is cancelled
  // before they are used.
  for (int k = 0; k < 20'000; ++k) many.push_back(Json::object());
  EXPECT_EQ(run(nullptr, Json{{"items", many}})["value"].dump(), R"({"canceled":true})");
  many.push_back(Json::object());
  const std::size_t before = program_->seen().size();
  // Invoked directly, not through run, because no dialog is expected and a queued answer would be
  // left for a later one to take.
  EXPECT_EQ(program_->invoke("native_media_export_package", Json{{"request", {{"items", many}}}}).value("error", ""),
            "Too many assigned media files");
  EXPECT_TRUE(since(before, "dialog").empty());

  Json bad = program_->invoke("native_media_export_package", Json{{"request", Json{{"items", "x"}}}});
  EXPECT_FALSE(bad.value("ok", true));
  // Only the core of the message is matched, so text around it may change.
  EXPECT_NE(bad.value("error", "").find("invalid type: string \"x\", expected a sequence"), std::string::npos)
      << bad.dump();
}

TEST_F(PackageExport, AnExportImportedElsewhereGivesTheSameFilesAndItsReferencesResolve) {
  put(media_ + "/Clips/clip.mp4", "clip video bytes");
  put(media_ + "/Music/intro.mp3", "intro music");
  const Json items = Json::array({
      {{"url", "/media/clip.mp4"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}},
      {{"url", "/media/intro.mp3"}, {"subfolder", "Music"}, {"filename", "intro.mp3"}},
  });
  const std::string target = out_ + "/Travel.zip";
  Json reply = run(target, Json{{"items", items}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();

  // A second program with its own home and media library, so the ZIP is the only thing that can
  // carry the files across. It is declared after its home and therefore stops first.
  TempHome other;
  other.use_check_profile();
  Program second(other);
  ASSERT_TRUE(second.wait_ready());
  second.send(Json{{"op", "dialog-answers"}, {"answers", Json::array({target})}});
  Json imported = second.invoke("native_media_import_package", Json::object());
  ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
  EXPECT_EQ(imported["value"]["added"], 2);
  for (const auto& [url, bytes] : {std::pair{"/media/clip.mp4", "clip video bytes"},
                                   std::pair{"/media/intro.mp3", "intro music"}}) {
    // The request gives only the URL, with no subfolder or filename, so the file has to be found
    // through the references that came with the package.
    Json found = second.invoke("native_media_resolve", Json{{"request", Json{{"url", url}}}});
    ASSERT_TRUE(found.value("ok", false)) << found.dump();
    ASSERT_EQ(found["value"]["ok"], true) << found.dump();
    EXPECT_EQ(read_all(found["value"]["path"].get<std::string>()), bytes);
  }
}

// References are compared after query and fragment are removed and are listed in order of first
// mention: a, then b?x=1 as b, then a#again as a, which is already there. That leaves one file
// with two references.
TEST_F(PackageExport, AFileTwoItemsNameIsStoredOnceWithBothReferences) {
  put(media_ + "/Clips/clip.mp4", "clip video bytes");
  const Json items = Json::array({
      {{"url", "/media/a/clip.mp4"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}},
      {{"url", "/media/b/clip.mp4?x=1"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}},
      {{"url", "/media/a/clip.mp4#again"}, {"subfolder", "Clips"}, {"filename", "clip.mp4"}},
  });
  Json reply = run(out_ + "/Once.zip", Json{{"items", items}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  EXPECT_EQ(reply["value"]["files"], 1);
  const auto members = zip_members(out_ + "/Once.zip");
  ASSERT_EQ(members.size(), 2u);
  // The closing bracket and brace are part of the match, so a third reference after these two
  // would fail the test.
  EXPECT_NE(members[1].bytes.find(R"("references":["/media/a/clip.mp4","/media/b/clip.mp4"]})"), std::string::npos)
      << members[1].bytes;
}

class ReplacementPicker : public PackageExport {
 protected:
  // Queues one answer and asks for a replacement from the given window. Call it only where a
  // dialog will open, or where the next dialog is meant to take the leftover answer.
  Json pick(const Json& answer, const std::string& window = "main") {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_pick_replacement_media", Json::object(), window);
  }
};

TEST_F(ReplacementPicker, TicketsForChosenFiles) {
  const std::string file = out_ + "/stand in.mp4";
  put(file, "stand-in bytes");
  put(out_ + "/empty.mp4", "");

  // Another window is refused before any panel opens (the queued answer stays unused).
  program_->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  ASSERT_TRUE(program_->wait_for([](const Json& j) { return j.value("label", "") == "viewer-1"; }));
  // Taken before the refused pick and the accepted one, so the single dialog counted further down
  // must belong to the second.
  const std::size_t mark = program_->seen().size();
  Json refused = pick(file, "viewer-1");
  EXPECT_EQ(refused.value("error", ""), "Choose the replacement from Producer.");
  EXPECT_TRUE(since(mark, "dialog").empty());

  Json first = program_->invoke("native_pick_replacement_media", Json::object());  // takes the queued answer
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  const auto dialogs = since(mark, "dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Choose a replacement show file");
  EXPECT_EQ(dialogs[0]["kind"], "open-file");
  const Json& v = first["value"];
  ASSERT_EQ(v.size(), 3u);
  // url comes first although name would sort before it, so this checks the order in which the
  // program writes its keys.
  EXPECT_EQ(v.dump().substr(0, 7), R"({"url":)");
  const std::string url = v["url"];
  ASSERT_TRUE(url.starts_with("corva-replacement:"));
  // The prefix "corva-replacement:" is 18 characters long and a UUID in text form is 36. Its
  // version digit is at index 14, after 8 digits, a hyphen, 4 digits and another hyphen, hence 18
  // + 14 below.
  EXPECT_EQ(url.size(), 18u + 36u);
  EXPECT_EQ(url[18 + 14], '4') << "a version-4 UUID";
  EXPECT_EQ(v["name"], "stand in.mp4");
  EXPECT_EQ(v["size"], 14);
  EXPECT_EQ(v.dump().find(out_), std::string::npos) << "the answer never holds the path";

  Json second = pick(file);
  ASSERT_TRUE(second.value("ok", false));
  EXPECT_NE(second["value"]["url"], url) << "one file picked twice gets two tickets";

  // Cancelling the chooser is a success with a null value, unlike the package export, which
  // answers with a canceled object.
  Json cancelled = pick(nullptr);
  ASSERT_TRUE(cancelled.value("ok", false));
  EXPECT_TRUE(cancelled["value"].is_null());
  EXPECT_EQ(pick(out_ + "/empty.mp4").value("error", ""), "Choose a non-empty media file.");
  EXPECT_EQ(pick(out_).value("error", ""), "The selected file could not be opened on this Mac.") << "a folder";

  // A ticket stands in for its item in an export, and is gone once released.
  Json exported = run(out_ + "/Picked.zip", Json{{"items", {{{"url", url}, {"filename", "x.mp4"}}}}});
  ASSERT_TRUE(exported.value("ok", false)) << exported.dump();
  EXPECT_EQ(exported["value"]["missing"].dump(), R"(["x.mp4: local file missing"])")
      << "a ticket is not a library item, so only the media folder is asked";
}

// Picks the same file 256 times, which fills the limit because every pick makes its own ticket.
// The next pick is refused until one ticket is released.
TEST_F(ReplacementPicker, AtMost256TicketsAreHeld) {
  const std::string file = out_ + "/clip.mp4";
  put(file, "clip");
  std::vector<std::string> tickets;
  for (int k = 0; k < 256; ++k) {
    Json r = pick(file);
    ASSERT_TRUE(r.value("ok", false)) << k << r.dump();
    tickets.push_back(r["value"]["url"]);
  }
  // The chooser still opens; only a valid choice is refused.
  const std::size_t mark = program_->seen().size();
  EXPECT_EQ(pick(file).value("error", ""), "Close other file reviews and choose the file again.");
  EXPECT_EQ(since(mark, "dialog").size(), 1u);
  // Cancelling makes no ticket, so it still succeeds while the limit is reached.
  EXPECT_TRUE(pick(nullptr)["value"].is_null());
  // Any held ticket would do. Releasing one must free exactly the place the pick below needs.
  Json released = program_->invoke("native_release_replacement_media", Json{{"ticket", tickets[7]}});
  ASSERT_TRUE(released.value("ok", false));
  EXPECT_TRUE(pick(file).value("ok", false));
}

class SaveExported : public PackageExport {
 protected:
  // Queues one answer, then runs the given save command. filename is the name the page suggests,
  // while answer is the path the user picks in the dialog; the two need not match.
  Json save(const std::string& cmd, const Json& answer, const std::string& filename, const std::string& contents,
            const std::string& window = "main") {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke(cmd, Json{{"filename", filename}, {"contents", contents}}, window);
  }
};

TEST_F(SaveExported, DialogsExtensionsAndTheWrite) {
  // One row per command and file type. The transfer command appears twice because the suggested
  // name's extension decides between the JSON and the CSV filter. "game.JSON" shows that letter
  // case in the chosen extension is ignored.
  struct Case {
    std::string cmd, filename, title, filter, extension, chosen;
  } cases[] = {
      {"native_save_game_backup", "Quiz-Game.json", "Save game and settings", "Game JSON", "json", "game.JSON"},
      {"native_save_design_recording", "Corvanta-Design-Analyzer-1.json", "Export Vorozo Rezedere recording",
       "Recording JSON", "json", "rec.json"},
      {"native_save_performance_trace", "Corvanta-Performance-2.json", "Export show performance history",
       "Performance JSON", "json", "perf.json"},
      {"native_save_throngwire_transfer", "throngwire-a_b.json", "Save Throngwire transfer", "Throngwire JSON", "json",
       "tw.json"},
      {"native_save_throngwire_transfer", "throngwire-roster.csv", "Save Throngwire transfer", "Roster CSV", "csv",
       "roster.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.filename);
    const std::string path = out_ + "/" + c.chosen;
    // The target already exists: unlike a package export, these saves replace the chosen file.
    put(path, "old contents");
    const std::size_t mark = program_->seen().size();
    // C3 A9 is the UTF-8 form of an accented e, so reading it back shows that text beyond ASCII is
    // written byte for byte.
    Json saved = save(c.cmd, path, c.filename, "new contents \xC3\xA9");
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    EXPECT_EQ(saved["value"], path);
    EXPECT_EQ(read_all(path), "new contents \xC3\xA9");
    const auto dialogs = since(mark, "dialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dump(), Json({{"kind", "save-file"},
                                       {"title", c.title},
                                       {"defaultPath", c.filename},
                                       {"filters", {{{"name", c.filter}, {"extensions", {c.extension}}}}},
                                       {"parent", nullptr}})
                                     .dump());
    // The chosen file must carry the extension.
    Json wrong = save(c.cmd, out_ + "/chosen.txt", c.filename, "x");
    EXPECT_EQ(wrong.value("error", ""), "Choose a ." + c.extension + " file.");
    EXPECT_FALSE(fsys::exists(out_ + "/chosen.txt"));
    Json none = save(c.cmd, out_ + "/no-extension", c.filename, "x");
    EXPECT_EQ(none.value("error", ""), "Choose a ." + c.extension + " file.");
    Json cancelled = save(c.cmd, nullptr, c.filename, "x");
    ASSERT_TRUE(cancelled.value("ok", false));
    EXPECT_TRUE(cancelled["value"].is_null());
  }
  // Runs after all the cases, so a temporary file left by a successful, refused or cancelled save
  // would show up here.
  for (const auto& e : fsys::directory_iterator(out_)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

  // Refusals come before any dialog.
  const std::size_t mark = program_->seen().size();
  // The slash makes the suggested name invalid. No answer is queued for this call or the next,
  // since neither may open a dialog.
  EXPECT_EQ(program_->invoke("native_save_game_backup", Json{{"filename", "a/b-Game.json"}, {"contents", ""}}).value("error", ""),
            "Invalid game backup filename.");
  program_->send(Json{{"op", "create-window"}, {"label", "corva-score-editor"}, {"url", "index.html"}});
  ASSERT_TRUE(program_->wait_for([](const Json& j) { return j.value("label", "") == "corva-score-editor"; }));
  // The same command from another window is refused with a message about the window, whereas the
  // transfer command further down accepts the score editor.
  EXPECT_EQ(program_->invoke("native_save_game_backup", Json{{"filename", "-Game.json"}, {"contents", ""}},
                             "corva-score-editor").value("error", ""),
            "Save the game from Producer.");
  EXPECT_TRUE(since(mark, "dialog").empty());
  Json editor = save("native_save_throngwire_transfer", out_ + "/from-editor.csv", "throngwire-x.csv", "a,b",
                     "corva-score-editor");
  ASSERT_TRUE(editor.value("ok", false)) << editor.dump();
  EXPECT_EQ(read_all(out_ + "/from-editor.csv"), "a,b");
}

}  // namespace
}  // namespace corvanta::testing

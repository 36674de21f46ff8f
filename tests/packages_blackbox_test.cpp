// Importing packages as a script driving the headless program sees it, on the check copy: the
// chooser is answered with dialog-answers, the ZIPs are made by the system's zip program, and the
// reply, the progress events, the installed files and the index entries that make the show's
// references resolve are checked, with no staging folder left behind on any outcome.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// One file to pack: path is relative to the Corvanta/ folder in the ZIP, and references are the
// URLs the inventory assigns to it.
struct PackageFile {
  std::string path;
  std::string bytes;
  std::vector<std::string> references;
};

// Runs each import in a real process on its own home folder. make_zip builds a package, import()
// answers the chooser and makes the call, and resolve() asks the index where a URL leads, which
// ties the reply to the files on disk.
class PackageImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the Program is made, since the program is started on this home.
    home_.use_check_profile();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    work_ = fsys::canonical(home_.root()).string() + "/work";
    fsys::create_directories(work_);
  }

  // A new process with this failpoint armed ("" arms none), ready for calls.
  void restart_with_failpoint(const std::string& failpoint) {
    // The old process is let go before the setting changes and a new one starts, so two never
    // share the home. The home itself is kept, and with it the files and index left by the earlier
    // process.
    program_.reset();
    home_.set("CORVANTA_FAILPOINT", failpoint);
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }

  // Imports `zip` in a process that ends at `failpoint`, and expects it to end there.
  void import_ending_at(const std::string& failpoint, const std::string& zip) {
    // An error in the restart only returns from this helper's callee, so callers wrap these
    // helpers in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    restart_with_failpoint(failpoint);
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({zip})}});
    // Sent without waiting for a reply, because the process is expected to end before it gives
    // one.
    program_->send(Json{{"op", "invoke"}, {"id", 5}, {"window", "main"}, {"cmd", "native_media_import_package"},
                        {"args", Json::object()}});
    // Asking for this exact status keeps an ordinary exit with 0 from passing as the failpoint.
    EXPECT_EQ(program_->wait_exit(), 86);
  }

  // A portable package made with the zip program: the files under Corvanta/, the inventory last.
  std::string make_zip(const std::string& name, const std::vector<PackageFile>& files, const Json& show_setup) {
    const std::string folder = work_ + "/" + name + ".d";
    // Clears files left by an earlier package of the same name, so the folder holds just this
    // call's files.
    fsys::remove_all(folder);
    Json inventory{{"format", "corvanta-media/1"}, {"files", Json::array()}, {"missing", Json::array()}};
    std::string list;
    std::vector<std::pair<std::string, std::string>> renames;  // a name no folder entry can hold
    for (std::size_t k = 0; k < files.size(); ++k) {
      const auto& f = files[k];
      std::string on_disk = f.path;
      // A path over 255 bytes is stored under a short flat name such as "long-0" and renamed
      // inside the ZIP afterwards. The test compares the whole path, so a long path of short parts
      // takes this way too, with the same result.
      if (f.path.size() > 255) {
        on_disk = "long-" + std::to_string(k);
        renames.emplace_back("Corvanta/" + on_disk, "Corvanta/" + f.path);
      }
      put(folder + "/Corvanta/" + on_disk, f.bytes);
      // The inventory carries the real path, not the name on disk, so it matches the members only
      // after the renames. Hash and size are taken from the bytes, which makes each inventory
      // truthful.
      inventory["files"].push_back(Json{{"relativePath", f.path},
                                        {"sha256", hash::sha256_hex(f.bytes)},
                                        {"bytes", f.bytes.size()},
                                        {"references", f.references}});
      list += " 'Corvanta/" + on_disk + "'";
    }
    // A null setup leaves the key out altogether, which is what makes a package media only.
    if (!show_setup.is_null()) inventory["showSetup"] = show_setup;
    put(folder + "/Corvanta/media-package.json", inventory.dump());
    const std::string zip = work_ + "/" + name + ".zip";
    // Running zip from inside the folder makes member names start with "Corvanta/". The options
    // keep it quiet (-q), leave out extra file attributes (-X) and add no entries for folders
    // (-D).
    const std::string cmd =
        "cd '" + folder + "' && zip -q -X -D '" + zip + "'" + list + " Corvanta/media-package.json";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (!renames.empty()) rename_members(zip, renames);
    return zip;
  }

  // Renames members of a ZIP in place with the zip program's own note editor, which writes
  // names of any length (a package made where names are counted in UTF-16 units holds such).
  void rename_members(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& renames) {
    const std::string notes = zip + ".notes";
    const std::string dump = "zipnote '" + zip + "' > '" + notes + "'";
    ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
    std::istringstream in(read_all(notes));
    std::string edited, line;
    while (std::getline(in, line)) {
      edited += line + "\n";
      // The whole line must match, so "@ Corvanta/long-1" does not also rename "long-10".
      for (const auto& [from, to] : renames)
        if (line == "@ " + from) edited += "@=" + to + "\n";
    }
    put(notes, edited);
    const std::string write = "zipnote -w '" + zip + "' < '" + notes + "'";
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
  }

  // Asks the program where a URL leads and returns the full reply, so a test can check "ok" before
  // reading the path.
  Json resolve(const std::string& url) {
    return program_->invoke("native_media_resolve", Json{{"request", Json{{"url", url}}}});
  }

  // The answer goes first because the import opens its chooser at once. A null answer cancels, and
  // a null request is left out of the arguments rather than sent as null.
  Json import(const Json& answer, const Json& request) {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_media_import_package", request.is_null() ? Json::object() : Json{{"request", request}});
  }

  // Takes a mark read from seen().size() before the import, so events of earlier imports in the
  // same test are not counted. Lines that carry no event are replies or dialogs and are skipped.
  std::vector<Json> progress_since(std::size_t from) const {
    std::vector<Json> out;
    const auto seen = program_->seen();
    for (std::size_t k = from; k < seen.size(); ++k)
      if (seen[k].value("event", "") == "corva-media-package-progress") out.push_back(seen[k]["payload"]);
    return out;
  }

  // Finds the media folder by looking, not by name, and takes the first folder under Documents, so
  // it relies on there being just one. Gives an empty string when there is none.
  std::string media() const {
    for (const auto& e : fsys::directory_iterator(home_.root() + "/Documents"))
      if (e.is_directory()) return fsys::canonical(e.path()).string();
    return {};
  }

  // No staging folder anywhere in the media folder.
  void expect_no_staging() const {
    const std::string root = home_.root() + "/Documents";
    // With no Documents folder there is nothing to search, and the recursive iterator would throw.
    if (!fsys::exists(root)) return;
    for (const auto& e : fsys::recursive_directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find(".portable-stage-"), std::string::npos) << e.path();
  }

  TempHome home_;
  // Declared after home_, so the program is destroyed before the folder it runs on.
  std::unique_ptr<Program> program_;
  std::string work_;
};

TEST_F(PackageImport, APortableShowInstallsOncePerContentAndItsReferencesResolve) {
  // The first and third files have the same bytes and share a reference. That is no conflict, and
  // the four listed references come to three different ones, hence three entries in mediaRefs.
  const std::vector<PackageFile> files = {
      {"Music/intro.mp3", "intro music", {"https://cdn.example/intro.mp3", "/assets/intro.mp3"}},
      {"Video/clip.mp4", "clip video", {"corva-local://media/abc/clip.mp4"}},
      {"Video/again/intro.mp3", "intro music", {"https://cdn.example/intro.mp3"}},
  };
  const Json setup{{"rounds", 3}};
  const std::string zip = make_zip("show", files, setup);
  // Taken after the package is built and before the import, so it bounds the events checked below.
  const std::size_t mark = program_->seen().size();
  Json reply = import(zip, Json{{"requireShow", true}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  const Json& v = reply["value"];
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["added"], 2);
  EXPECT_EQ(v["reused"], 1);  // the same content is stored once
  EXPECT_EQ(v["missing"], Json::array());
  EXPECT_EQ(v["showSetup"], setup);
  EXPECT_EQ(v["message"], "Media imported and checked. Open or sync the matching show to use its assignments.");
  ASSERT_EQ(v["mediaRefs"].size(), 3u) << v.dump();

  const std::string root = media();
  // The folder is named by the content's hash and the file by the last part of its package path.
  // The third file would land on this same path, which is why it counts as reused.
  const std::string intro = root + "/Show Media/Portable/" + hash::sha256_hex("intro music") + "/intro.mp3";
  const std::string clip = root + "/Show Media/Portable/" + hash::sha256_hex("clip video") + "/clip.mp4";
  EXPECT_EQ(read_all(intro), "intro music");
  EXPECT_EQ(read_all(clip), "clip video");

  const auto events = progress_since(mark);
  // One event for the check of the ZIP, then one for each of the three files.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Json{{"done", 0}, {"label", "Checking package inventory and file hashes"},
                             {"stage", "Verifying ZIP"}, {"total", 0}}));
  // "done" counts the files finished before this one, so the last of three reports 2 and not 3.
  EXPECT_EQ(events[3], (Json{{"done", 2}, {"label", "Video/again/intro.mp3"}, {"stage", "Installing"}, {"total", 3}}));

  // Each reference's local URL resolves to the installed file.
  for (auto it = v["mediaRefs"].begin(); it != v["mediaRefs"].end(); ++it) {
    // The key is the reference as the package wrote it; the value is the local URL that replaces
    // it, and that is what gets resolved here.
    Json resolved = program_->invoke("native_media_resolve", Json{{"request", Json{{"url", it.value()}}}});
    ASSERT_TRUE(resolved.value("ok", false)) << resolved.dump();
    const std::string want = it.key() == "corva-local://media/abc/clip.mp4" ? clip : intro;
    EXPECT_EQ(resolved["value"]["path"], want) << it.key();
  }
  expect_no_staging();

  // The same show again: nothing written, the same references.
  Json again = import(zip, Json{{"requireShow", true}});
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_EQ(again["value"]["added"], 0);
  // On the first run only the duplicate was reused; now the two stored files are found as well, so
  // all three count.
  EXPECT_EQ(again["value"]["reused"], 3);
  EXPECT_EQ(again["value"]["mediaRefs"], v["mediaRefs"]);
  expect_no_staging();
}

TEST_F(PackageImport, AMediaImportKeepsThePackagePathsAndRecordsEachReference) {
  const std::string zip = make_zip("media", {{"Shared/Audio/x.mp3", "xx", {"https://cdn.example/x.mp3"}}}, Json());
  Json reply = import(zip, Json());
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  EXPECT_EQ(reply["value"]["added"], 1);
  // Without a show there are no references to replace, so the map is empty. The original URL
  // itself is recorded in the index and resolves directly, as checked below.
  EXPECT_EQ(reply["value"]["mediaRefs"], Json::object());
  EXPECT_EQ(reply["value"]["showSetup"], nullptr);
  const std::string root = media();
  EXPECT_EQ(read_all(root + "/Shared/Audio/x.mp3"), "xx");
  Json resolved =
      program_->invoke("native_media_resolve", Json{{"request", Json{{"url", "https://cdn.example/x.mp3"}}}});
  ASSERT_TRUE(resolved.value("ok", false)) << resolved.dump();
  EXPECT_EQ(resolved["value"]["path"], root + "/Shared/Audio/x.mp3");

  // A different file at the same path goes to Alternate Copies/2, and its reference follows it.
  const std::string other = make_zip("other", {{"Shared/Audio/x.mp3", "yyy", {"https://cdn.example/y.mp3"}}}, Json());
  Json second = import(other, Json());
  ASSERT_TRUE(second.value("ok", false)) << second.dump();
  EXPECT_EQ(read_all(root + "/Shared/Audio/Alternate Copies/2/x.mp3"), "yyy");
  Json moved = program_->invoke("native_media_resolve", Json{{"request", Json{{"url", "https://cdn.example/y.mp3"}}}});
  EXPECT_EQ(moved["value"]["path"], root + "/Shared/Audio/Alternate Copies/2/x.mp3");
  expect_no_staging();
}

// `n` characters of a Japanese title, three bytes each.
std::string cjk(std::size_t n) {
  static const char* const kChars[] = {"\u756a", "\u7d44", "\u306e", "\u97f3", "\u697d"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[i % 5];
  return out;
}

TEST_F(PackageImport, NamesTooLongForTheDiskAreCutAtACharacterBoundaryWithTheirExtension) {
  // 100 characters and ".mp3": 304 bytes, as a package made on a system that counts names in
  // UTF-16 units may hold; 83 characters and ".mp3" (253 bytes) fit one folder entry.
  const std::string title = cjk(100) + ".mp3", kept = cjk(83) + ".mp3";
  const std::vector<PackageFile> files = {{"Shared/" + title, "long song", {"https://cdn.example/long.mp3"}}};
  const Json setup{{"rounds", 1}};

  // Both kinds of import place the file by a different rule, so the same long name is tried
  // through each.
  Json media_only = import(make_zip("long-media", files, Json()), Json());
  ASSERT_TRUE(media_only.value("ok", false)) << media_only.dump();
  EXPECT_EQ(media_only["value"]["added"], 1);
  const std::string root = media();
  EXPECT_EQ(read_all(root + "/Shared/" + kept), "long song");
  Json resolved = resolve("https://cdn.example/long.mp3");
  ASSERT_TRUE(resolved.value("ok", false)) << resolved.dump();
  EXPECT_EQ(resolved["value"]["path"], root + "/Shared/" + kept);

  Json show = import(make_zip("long-show", files, setup), Json{{"requireShow", true}});
  ASSERT_TRUE(show.value("ok", false)) << show.dump();
  // Only the name is cut; the folder still comes from the hash of the content.
  const std::string placed = root + "/Show Media/Portable/" + hash::sha256_hex("long song") + "/" + kept;
  EXPECT_EQ(read_all(placed), "long song");
  const Json& refs = show["value"]["mediaRefs"];
  ASSERT_EQ(refs.size(), 1u) << refs.dump();
  Json local = resolve(refs["https://cdn.example/long.mp3"]);
  ASSERT_TRUE(local.value("ok", false)) << local.dump();
  EXPECT_EQ(local["value"]["path"], placed);
  expect_no_staging();
}

TEST_F(PackageImport, CancelAndFailuresLeaveNoStagingFolder) {
  std::size_t mark = program_->seen().size();
  Json canceled = import(nullptr, Json());
  ASSERT_TRUE(canceled.value("ok", false)) << canceled.dump();
  EXPECT_EQ(canceled["value"], (Json{{"canceled", true}}));
  // Closing the chooser ends the import before any progress is reported.
  EXPECT_TRUE(progress_since(mark).empty());

  const std::string media_only = make_zip("mo", {{"a.mp3", "a", {}}}, Json());
  mark = program_->seen().size();
  Json refused = import(media_only, Json{{"requireShow", true}});
  EXPECT_EQ(refused.value("error", ""), "This ZIP contains media only. Choose a file made with Save Portable Show.");
  // The one event is the ZIP check, so the refusal comes after the package is read and before any
  // file is installed.
  EXPECT_EQ(progress_since(mark).size(), 1u);
  expect_no_staging();

  // The file itself is good; only the ftp scheme of its reference is at fault.
  const std::string bad_ref = make_zip("ref", {{"a.mp3", "a", {"ftp://x/a.mp3"}}}, Json{{"s", 1}});
  Json unsupported = import(bad_ref, Json{{"requireShow", true}});
  EXPECT_EQ(unsupported.value("error", ""), "Unsupported package media reference");
  // The references are checked before anything is installed, so not even the parent folder
  // appears.
  EXPECT_FALSE(fsys::exists(media() + "/Show Media"));

  // The two files differ in content and claim the same reference. In the show test above a shared
  // reference was accepted because the bytes were the same.
  const std::string two = make_zip("two", {{"a.mp3", "a", {"/r"}}, {"b.mp3", "b", {"/r"}}}, Json{{"s", 1}});
  Json conflict = import(two, Json{{"requireShow", true}});
  EXPECT_EQ(conflict.value("error", ""), "The archive assigns two recordings to /r");
  EXPECT_FALSE(fsys::exists(media() + "/Show Media"));

  put(work_ + "/junk.zip", "not a zip");
  Json junk = import(work_ + "/junk.zip", Json());
  EXPECT_EQ(junk.value("error", ""), "Not a zip archive");

  // Picks a folder instead of a file, which is reported as a failure to open and not as a bad
  // archive.
  Json folder = import(work_, Json());
  EXPECT_EQ(folder.value("error", ""), "The selected file could not be opened on this Mac.");
  expect_no_staging();
}

TEST_F(PackageImport, ASecondImportWhileTheFirstChooserIsOpenIsRefusedAtOnce) {
  // Sent without waiting, since the reply cannot come until the chooser is answered. The id 900 is
  // used below to pick out this reply.
  program_->send(Json{{"op", "invoke"}, {"id", 900}, {"window", "main"}, {"cmd", "native_media_import_package"},
                      {"args", Json::object()}});
  // Waiting for the dialog makes sure the first import is under way before the second begins;
  // without it the two calls could race.
  auto dialog = program_->wait_for([](const Json& line) { return line.contains("dialog"); });
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["dialog"]["title"], "Open a portable Corvanta ZIP");
  EXPECT_EQ((*dialog)["dialog"]["defaultPath"], nullptr);
  EXPECT_EQ((*dialog)["dialog"]["filters"], Json::array());
  Json second = program_->invoke("native_media_import_package", Json::object());
  EXPECT_EQ(second.value("error", ""), "Another media package is already running");
  // Sent only now, so the chooser stays open while the second call is refused.
  program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({nullptr})}});
  auto first = program_->wait_for([](const Json& line) { return line.value("id", 0) == 900; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["value"], (Json{{"canceled", true}}));
  // Released: the next import may run.
  Json third = import(nullptr, Json());
  EXPECT_EQ(third["value"], (Json{{"canceled", true}}));
}

TEST_F(PackageImport, AStagingFolderLeftByACrashIsRemovedByTheNextProcess) {
#ifndef CORVANTA_FAILPOINTS
  // The skip returns from the test at once, so the steps below are compiled but not run in a build
  // without failpoints.
  GTEST_SKIP() << "needs the crash-test failpoints";
#endif
  const std::string zip = make_zip("show", {{"a.mp3", "aa", {"/a.mp3"}}}, Json{{"s", 1}});
  ASSERT_NO_FATAL_FAILURE(import_ending_at("package_import.staged", zip));
  const std::string root = media();
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(root))
    if (e.path().filename().string().starts_with(".portable-stage-")) left.push_back(e.path());
  // Proves that the crash did leave a folder; otherwise the check after the next import would pass
  // with nothing to remove.
  ASSERT_EQ(left.size(), 1u);

  // An empty name arms nothing, so this process can finish its import.
  ASSERT_NO_FATAL_FAILURE(restart_with_failpoint(""));
  // Sends no request, and the package holding a show is still accepted.
  Json reply = import(zip, Json());
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  // Checks the very folder recorded above, while the search below also covers the new import's own
  // staging folder.
  EXPECT_FALSE(fsys::exists(left[0]));
  expect_no_staging();
}

TEST_F(PackageImport, ACrashBetweenInstallingAndRecordingLeavesNoInstalledFileOutsideTheIndex) {
#ifndef CORVANTA_FAILPOINTS
  GTEST_SKIP() << "needs the crash-test failpoints";
#endif
  // The third file has no reference, so it cannot be looked up by URL; it is covered only by the
  // counts at the end.
  const std::string zip = make_zip("crash",
                                   {{"Shared/a.mp3", "aaa", {"https://cdn.example/a.mp3"}},
                                    {"Shared/b.mp3", "bbbb", {"https://cdn.example/b.mp3"}},
                                    {"Shared/c.mp3", "cc", {}}},
                                   Json());
  ASSERT_NO_FATAL_FAILURE(import_ending_at("package_import.installed", zip));
  const std::string root = media();
  EXPECT_EQ(read_all(root + "/Shared/a.mp3"), "aaa");  // installed, not yet recorded
  EXPECT_EQ(read_all(root + "/Shared/b.mp3"), "bbbb");

  // The next process's next import records them before its own files.
  ASSERT_NO_FATAL_FAILURE(restart_with_failpoint(""));
  // This package names neither a.mp3 nor b.mp3, so if their URLs resolve afterwards, the records
  // can only come from the interrupted import.
  Json other = import(make_zip("other", {{"Other/d.mp3", "ddddd", {"https://cdn.example/d.mp3"}}}, Json()), Json());
  ASSERT_TRUE(other.value("ok", false)) << other.dump();
  const std::pair<std::string, std::string> expected[] = {
      {"https://cdn.example/a.mp3", root + "/Shared/a.mp3"},
      {"https://cdn.example/b.mp3", root + "/Shared/b.mp3"},
      {"https://cdn.example/d.mp3", root + "/Other/d.mp3"},
  };
  // Takes in the new package's own file as well, to show that recording the older files does not
  // displace it.
  for (const auto& [url, path] : expected) {
    Json resolved = resolve(url);
    ASSERT_TRUE(resolved.value("ok", false)) << url << ": " << resolved.dump();
    EXPECT_EQ(resolved["value"]["path"], path) << url;
  }
  // Importing the crashed package again finds every file in place and identical.
  Json again = import(zip, Json());
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  // Nothing is written again: all three files are found in place, including the one without a
  // reference.
  EXPECT_EQ(again["value"]["added"], 0);
  EXPECT_EQ(again["value"]["reused"], 3);
  expect_no_staging();
}

}  // namespace
}  // namespace corvanta::testing

// The VirtualDJ catalogue built from real folders: which folders are walked, the limits at their
// edges, entries turned into tracks with their exact ids, the order of lists, and catalog.json
// read strictly and replaced with its backup.

#include "music/virtualdj_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::virtualdj {
namespace {

using testing::put;
namespace fsys = std::filesystem;

// Spells out the id format separately from key(), so a change to the prefix or the hash shows up
// as a failing test.
std::string sha_key(const std::string& text) { return "vdj:" + hash::sha256_hex(text); }

// Gives each test a real temporary directory with the VirtualDJ folder and the app folder side by
// side, so the catalogue is written outside the tree being walked.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    // refresh_at canonicalises the root, and ids are hashed from the resulting paths. Without the
    // same step here, a temporary directory reached through a link would make the expected root
    // and ids differ.
    base_ = fsys::canonical(dir_.path()).string();
    vdj_ = base_ + "/VirtualDJ";
    fsys::create_directories(vdj_);
    fsys::create_directories(base_ + "/app");
  }
  // Creates missing parent folders and returns the full path, whose bytes are what a list's id is
  // hashed from.
  std::string file(const std::string& rel, const std::string& bytes = "") {
    const std::string path = vdj_ + "/" + rel;
    fsys::create_directories(fsys::path(path).parent_path());
    put(path, bytes);
    return path;
  }
  std::string catalog_path() const { return base_ + "/app/catalog.json"; }
  // On failure the test is marked as failed and gets an empty catalogue, so no missing value is
  // dereferenced.
  Catalog refresh_ok(const std::string& folder) {
    auto c = refresh_at(catalog_path(), folder);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : Catalog{};
  }
  Catalog refresh_ok() { return refresh_ok(vdj_); }
  static std::vector<std::string> names(const Catalog& c) {
    std::vector<std::string> out;
    for (const VdjList& l : c.lists) out.push_back(l.name);
    return out;
  }
  // The pointer leads into `c`, so the catalogue has to be held in a variable for as long as the
  // result is used.
  const VdjList* list(const Catalog& c, const std::string& name) {
    for (const VdjList& l : c.lists)
      if (l.name == name) return &l;
    ADD_FAILURE() << "no list " << name;
    return nullptr;
  }

  testing::TempDir dir_{"vdj"};
  std::string base_, vdj_;
};

// No MyLists, Playlists or History exists here, so the walk starts at the root. "Cache" and
// "BACKUP" show that skipped names match in any case, and dotted folders and files are still
// walked. The file named just ".m3u" is absent from the result, because its name is not taken as
// having an extension.
TEST_F(Scan, WithoutListFoldersTheWholeFolderIsWalkedButSkippedNames) {
  file("top.m3u");
  file("sub/deeper/in.m3u8");
  for (const char* skipped : {"Cache", "BACKUP", "plugins", "Skins", "sampler", "mappers", "pads"})
    file(std::string(skipped) + "/hidden.m3u");
  file(".old/dotted.vdjfolder", "<f/>");
  file(".set.m3u");
  file(".m3u");
  file("notes.txt");
  file("UPPER.M3U");
  EXPECT_EQ(names(refresh_ok()),
            (std::vector<std::string>{".old/dotted.vdjfolder", ".set.m3u", "sub/deeper/in.m3u8", "top.m3u",
                                      "UPPER.M3U"}));
}

TEST_F(Scan, ListFoldersOnlyAndHistoryKinds) {
  file("MyLists/Friday.m3u");
  file("MyLists/Cache/x.m3u");
  file("MyLists/history/old.m3u");
  file("History/2026-01-01.m3u");
  file("Playlists/p.m3u");
  file("elsewhere/e.m3u");
  file("root.m3u");
  const Catalog c = refresh_ok();
  EXPECT_EQ(names(c), (std::vector<std::string>{"History/2026-01-01.m3u", "MyLists/Friday.m3u",
                                                "MyLists/history/old.m3u", "Playlists/p.m3u"}));
  EXPECT_EQ(list(c, "History/2026-01-01.m3u")->kind, "History");
  EXPECT_EQ(list(c, "MyLists/history/old.m3u")->kind, "History");
  EXPECT_EQ(list(c, "MyLists/Friday.m3u")->kind, "Playlist");
  EXPECT_EQ(c.root, vdj_);

  // The History folder chosen itself: walked whole, every list a History list.
  const Catalog h = refresh_ok(vdj_ + "/History");
  // Names are now relative to History and no longer contain that word, so the kind comes from the
  // root's own name.
  ASSERT_EQ(names(h), (std::vector<std::string>{"2026-01-01.m3u"}));
  EXPECT_EQ(h.lists[0].kind, "History");
}

// The same target is linked twice to show the difference: MyLists/linked is met during the walk
// and skipped, while Playlists is a starting folder and is followed. The list's name keeps the
// link's spelling, "Playlists/a.m3u". The real folder is not walked itself, as list folders exist.
TEST_F(Scan, LinksInsideAreIgnoredAListFolderLinkIsWalkedAndFifosPassedOver) {
  file("real/a.m3u");
  fsys::create_directories(vdj_ + "/MyLists");
  fsys::create_directory_symlink(vdj_ + "/real", vdj_ + "/MyLists/linked");
  fsys::create_symlink(vdj_ + "/real/a.m3u", vdj_ + "/MyLists/l.m3u");
  ASSERT_EQ(::mkfifo((vdj_ + "/MyLists/fifo.m3u").c_str(), 0600), 0);
  fsys::create_directory_symlink(vdj_ + "/real", vdj_ + "/Playlists");
  const Catalog c = refresh_ok();
  EXPECT_EQ(names(c), (std::vector<std::string>{"Playlists/a.m3u"}));
  EXPECT_TRUE(c.warnings.empty());
}

// MyLists is depth 0, so 24 nested folders reach depth 24, which equals the limit and passes. One
// more gives 25 and fails the whole refresh, although that folder is empty.
TEST_F(Scan, DepthLimit) {
  std::string deep = "MyLists";
  for (int k = 0; k < 24; ++k) deep += "/d";
  file(deep + "/ok.m3u");
  EXPECT_EQ(refresh_ok().lists.size(), 1u);
  fsys::create_directories(vdj_ + "/" + deep + "/d");
  // A marker in place of the catalogue: finding it unchanged afterwards proves that the failed
  // refresh wrote nothing.
  put(catalog_path(), "kept");
  auto r = refresh_at(catalog_path(), vdj_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Choose a smaller VirtualDJ playlist folder.");
  EXPECT_EQ(testing::read_all(catalog_path()), "kept");
}

// Folders are taken in name order: a is entered with 0 lists and b with 4,999, both below 5,000,
// so b's ten files bring the total to 5,009. The empty folder c is then entered with 5,009 and
// refused, though it would add nothing.
TEST_F(Scan, ListCountLimitIsLookedAtBeforeEachFolder) {
  for (int k = 0; k < 4999; ++k) file("MyLists/a/" + std::to_string(k) + ".m3u");
  for (int k = 0; k < 10; ++k) file("MyLists/b/" + std::to_string(k) + ".m3u");
  EXPECT_EQ(refresh_ok().lists.size(), 5009u);
  fsys::create_directories(vdj_ + "/MyLists/c");
  auto r = refresh_at(catalog_path(), vdj_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Choose a smaller VirtualDJ playlist folder.");
}

TEST_F(Scan, SizeAndEntryLimits) {
  // One long line starting with '#' is a comment in an M3U file, so a file of exactly 8,388,608
  // bytes reads as a valid list without tracks. One byte more makes it too large.
  std::string exact(kMaxListBytes, '#');
  file("MyLists/exact.m3u", exact);
  file("MyLists/over.m3u", exact + "#");
  std::string lines;
  for (int k = 0; k < 20000; ++k) lines += "t" + std::to_string(k) + ".mp3\n";
  file("MyLists/n20000.m3u", lines);
  file("MyLists/n20001.m3u", lines + "last.mp3\n");
  file("MyLists/empty.m3u");
  // A filter without any stored entries parses to nothing, which earns a warning for a vdjfolder;
  // the empty M3U beside it gets none.
  file("MyLists/empty.vdjfolder", "<VirtualFolder><filter query=\"x\"/></VirtualFolder>");
  file("MyLists/bad.vdjfolder", "<a></b>");
  // 0xE9 opens a three-byte sequence in UTF-8, but a full stop follows, so the text is invalid.
  file("MyLists/latin1.m3u", "caf\xE9.mp3\n");
  const Catalog c = refresh_ok();
  EXPECT_EQ(list(c, "MyLists/exact.m3u")->tracks.size(), 0u);
  EXPECT_EQ(list(c, "MyLists/n20000.m3u")->tracks.size(), 20000u);
  EXPECT_EQ(list(c, "MyLists/n20000.m3u")->warning, "");
  EXPECT_EQ(list(c, "MyLists/n20001.m3u")->tracks.size(), 20000u);
  EXPECT_EQ(list(c, "MyLists/n20001.m3u")->warning, "Only the first 20,000 tracks were read.");
  EXPECT_EQ(list(c, "MyLists/empty.m3u")->warning, "");
  EXPECT_EQ(list(c, "MyLists/empty.vdjfolder")->warning,
            "Empty or dynamic filter list. Export a static M3U list from VirtualDJ to use its results here.");
  // The bad, latin1 and over files each leave one warning. They are sorted below so that the
  // checks do not depend on the order of the walk.
  ASSERT_EQ(c.warnings.size(), 3u);
  std::vector<std::string> warnings = c.warnings;
  std::sort(warnings.begin(), warnings.end());
  EXPECT_TRUE(warnings[0].starts_with("MyLists/bad.vdjfolder: Invalid VirtualDJ list: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "MyLists/latin1.m3u: File is not valid UTF-8 text");
  EXPECT_EQ(warnings[2], "MyLists/over.m3u: list exceeds 8 MB.");
}

// The size looked at first is only a hint: a list that grows past the limit after it was looked
// at is refused by the bounded read, not cut.
TEST_F(Scan, AListGrowingAfterItsSizeWasReadIsStillRefused) {
  // The file is over the limit from the start; growth is imitated by reporting a small size for
  // it.
  const std::string path = file("MyLists/grows.m3u", std::string(kMaxListBytes + 1, '#'));
  // Changes the size for the one path under test and passes every other result through, so the
  // rest of the walk sees the real file system.
  struct SmallStat : fs::FaultFs {
    std::string path;
    Result<fs::Stat> fstat(const fs::File& f) override {
      auto st = fs::FaultFs::fstat(f);
      if (st && f.path() == path) st->size = 10;
      return st;
    }
  } faulty;
  faulty.path = path;
  // Put in place after the file is written and in force until the test ends. `faulty` is declared
  // first and therefore outlives it.
  fs::ScopedFs scoped(faulty);
  const Catalog c = refresh_ok();
  EXPECT_EQ(c.warnings, (std::vector<std::string>{"MyLists/grows.m3u: list exceeds 8 MB."}));
}

TEST_F(Scan, EntriesBecomeTracksWithExactIds) {
  const std::string music = base_ + "/music";
  fsys::create_directories(music);
  put(music + "/a b.mp3", "x");
  // Placed beside MyLists, not inside it, because "../up.flac" is resolved from the folder that
  // holds the list.
  put(vdj_ + "/up.flac", "x");
  put(music + "/notes.txt", "x");
  const std::string list_text = "#EXTM3U\n"
                                "#EXTINF:10, Artist - Song\n"
                                "file://" + music + "/a%20b.mp3\n"
                                "file://localhost" + music + "/a%20b.mp3\n"
                                "FILE://" + music + "/a%20b.mp3\n"
                                "file://LOCALHOST" + music + "/a%20b.mp3\n"
                                "file://otherhost/x.mp3\n"
                                "http://stream.example/live.mp3\n"
                                "../up.flac\n"
                                + music + "/notes.txt\n"
                                "gone.mp3\n"
                                "file://" + music + "/a%00b.mp3\n";
  const std::string path = file("MyLists/set.m3u", list_text);
  const Catalog c = refresh_ok();
  const VdjList* l = list(c, "MyLists/set.m3u");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->id, sha_key(path));
  ASSERT_EQ(l->tracks.size(), 10u);
  // `text` is the entry exactly as the list spells it, which is what the id is hashed from; the
  // other fields are the expected results.
  struct Want {
    std::string text, title, file_name, local_path, availability;
  };
  const std::string lists = vdj_ + "/MyLists";
  // The EXTINF title, with its leading space, belongs to the next entry alone; the others take the
  // stem of their file name. An upper-case FILE scheme is decoded, but LOCALHOST and otherhost are
  // not, so their raw text ends up below the list's folder. notes.txt exists and yet is not media,
  // while gone.mp3 is media and absent. Strings with a NUL are given explicit lengths, since a
  // plain literal would stop at it.
  const std::vector<Want> want{
      {"file://" + music + "/a%20b.mp3", " Artist - Song", "a b.mp3", music + "/a b.mp3", "ready"},
      {"file://localhost" + music + "/a%20b.mp3", "a b", "a b.mp3", music + "/a b.mp3", "ready"},
      {"FILE://" + music + "/a%20b.mp3", "a b", "a b.mp3", music + "/a b.mp3", "ready"},
      {"file://LOCALHOST" + music + "/a%20b.mp3", "a%20b", "a%20b.mp3",
       lists + "/file://LOCALHOST" + music + "/a%20b.mp3", "missing"},
      {"file://otherhost/x.mp3", "x", "x.mp3", lists + "/file://otherhost/x.mp3", "missing"},
      {"http://stream.example/live.mp3", "live", "live.mp3", "http://stream.example/live.mp3", "requires_virtualdj"},
      {"../up.flac", "up", "up.flac", lists + "/../up.flac", "ready"},
      {music + "/notes.txt", "notes", "notes.txt", music + "/notes.txt", "requires_virtualdj"},
      {"gone.mp3", "gone", "gone.mp3", lists + "/gone.mp3", "missing"},
      {"file://" + music + "/a%00b.mp3", std::string("a\0b", 3), std::string("a\0b.mp3", 7), music + std::string("/a\0b.mp3", 8),
       "missing"},
  };
  for (std::size_t n = 0; n < want.size(); ++n) {
    const VdjTrack& t = l->tracks[n];
    SCOPED_TRACE(want[n].text);
    // Positions count from 0 over entries, not lines, so the two '#' lines do not shift them.
    EXPECT_EQ(t.id, sha_key(l->id + ":" + std::to_string(n) + ":" + want[n].text));
    EXPECT_EQ(t.virtualdj_id, t.id);
    EXPECT_EQ(t.title, want[n].title);
    EXPECT_EQ(t.source, "local_folder");
    EXPECT_EQ(t.file_name, want[n].file_name);
    EXPECT_EQ(t.local_path, want[n].local_path);
    EXPECT_EQ(t.availability, want[n].availability);
  }
}

// A list's id comes from its path's bytes: the names of these two lists read alike as text, their
// ids do not, and a path that is valid UTF-8 keeps the id of its text.
TEST_F(Scan, ListsWhoseNamesDifferOnlyInInvalidBytesKeepTheirOwnIds) {
  const std::string one = file("MyLists/set\xff.m3u", "a.mp3\n");
  const std::string two = file("MyLists/set\xfe.m3u", "a.mp3\n");
  const std::string plain = file("MyLists/set\xc3\xa9.m3u", "a.mp3\n");
  const Catalog c = refresh_ok();
  ASSERT_EQ(c.lists.size(), 3u);
  // Equal ids would collapse in the set and leave fewer than three. Two of the names read alike
  // once converted, so only the list with the valid name is looked up by name.
  std::set<std::string> ids;
  for (const VdjList& l : c.lists) ids.insert(l.id);
  EXPECT_EQ(ids, (std::set<std::string>{sha_key(one), sha_key(two), sha_key(plain)}));
  EXPECT_EQ(list(c, "MyLists/set\xc3\xa9.m3u")->id, sha_key(plain));
}

// Names are compared byte by byte after lower-casing. É starts with 0xC3 in UTF-8 and so sorts
// after Zeta, and "école.m3u" precedes "école2.m3u" because '.' is below '2'. SAME and same become
// equal and keep the order in which they were scanned. Both can exist only on a case-sensitive
// file system.
TEST_F(Scan, OrderIsByLowerCasedNameAndStable) {
  file("Playlists/b.m3u");
  file("MyLists/Zeta.m3u");
  file("MyLists/alpha.m3u");
  file("MyLists/ÉCOLE.m3u");
  file("MyLists/école2.m3u");
  file("MyLists/SAME.m3u");
  file("MyLists/same.m3u");
  file("History/h.m3u");
  EXPECT_EQ(names(refresh_ok()),
            (std::vector<std::string>{"History/h.m3u", "MyLists/alpha.m3u", "MyLists/SAME.m3u", "MyLists/same.m3u",
                                      "MyLists/Zeta.m3u", "MyLists/ÉCOLE.m3u", "MyLists/école2.m3u",
                                      "Playlists/b.m3u"}));
}

TEST_F(Scan, UnavailableFoldersWriteNothing) {
  put(catalog_path(), "kept");
  // The explicit length of 8 keeps the NUL and what follows it in the second path. All three fail
  // before the walk and share one message.
  for (const std::string& folder : {base_ + "/absent", std::string("/no\0such", 8), std::string()}) {
    auto r = refresh_at(catalog_path(), folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "VirtualDJ folder is unavailable. Reconnect the folder or drive.");
  }
  // A plain file does resolve, so this fails later, when the walk tries to list it, and the
  // system's own error comes through.
  const std::string plain = file("plain.txt");
  auto r = refresh_at(catalog_path(), plain);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_EQ(testing::read_all(catalog_path()), "kept");
}

// ---- catalog.json ----

class CatalogFile : public Scan {};

// Follows two writes in a row: the first has no predecessor and leaves no backup, and the second
// keeps the first catalogue's exact bytes in catalog.bak. The expected text pins the order of the
// fields and the absence of spaces.
TEST_F(CatalogFile, WrittenCompactInDeclarationOrderWithBackup) {
  Catalog c;
  c.root = "/r";
  c.lists.push_back(VdjList{"vdj:1", "MyLists/a.m3u", "Playlist", {VdjTrack{"i", "i", "t", "local_folder", "f", "/p", "ready"}}, ""});
  c.warnings = {"w"};
  const std::string expected =
      R"({"root":"/r","lists":[{"id":"vdj:1","name":"MyLists/a.m3u","kind":"Playlist","tracks":[{"id":"i","virtualdj_id":"i","title":"t","source":"local_folder","file_name":"f","local_path":"/p","availability":"ready"}],"warning":""}],"warnings":["w"]})";
  // Nothing has been written yet, and an absent catalogue reads as an empty one, not as an error.
  auto none = read_file(catalog_path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Catalog{});
  ASSERT_TRUE(write_file(catalog_path(), c).has_value());
  EXPECT_EQ(testing::read_all(catalog_path()), expected);
  EXPECT_FALSE(fsys::exists(base_ + "/app/catalog.bak"));
  Catalog second = c;
  second.root = "/s";
  ASSERT_TRUE(write_file(catalog_path(), second).has_value());
  EXPECT_EQ(testing::read_all(base_ + "/app/catalog.bak"), expected);
  EXPECT_EQ(read_file(catalog_path()).value(), second);
  // The direct writer and the JSON layer's compact form agree, escapes included.
  Catalog odd = c;
  // Covers a quote, a backslash, a control character, a newline and a three-byte character, each
  // of which could be escaped differently by the two writers.
  odd.lists[0].tracks[0].title = "q\"b\\s\x01\n\xE2\x82\xAC";
  odd.lists.push_back(VdjList{"vdj:2", "n", "History", {}, "w"});
  odd.warnings.clear();
  EXPECT_EQ(to_json_text(odd), json::compact(to_json(odd)));
  EXPECT_EQ(parse_catalog(to_json_text(odd)).value(), odd);
  // Four bytes of "vdj:" and the 64 hex digits of a SHA-256 make 68.
  EXPECT_EQ(key("").size(), 68u);
  EXPECT_EQ(key(""), "vdj:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(key("A"), key("a"));
}

// Unknown keys are tolerated, but a missing or repeated field, a null, a wrong type or text after
// the end is refused. The expected error is matched as a part of the message, so its surrounding
// wording is free to vary.
TEST_F(CatalogFile, StrictReading) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;  // empty: reads
  };
  const std::string track = R"({"id":"i","virtualdj_id":"i","title":"t","source":"s","file_name":"f","local_path":"p","availability":"a"})";
  // Wraps one list in an otherwise valid catalogue, so a refusal can come only from the list
  // itself.
  auto with_list = [](const std::string& list) { return R"({"root":"","lists":[)" + list + R"(],"warnings":[]})"; };
  const std::vector<Case> cases{
      {"minimal", R"({"root":"","lists":[],"warnings":["w"]})", ""},
      {"unknown keys ignored", R"({"root":"","lists":[],"warnings":[],"extra":1})", ""},
      {"missing warnings", R"({"root":"","lists":[]})", "missing field `warnings`"},
      {"list without warning", with_list(R"({"id":"a","name":"n","kind":"k","tracks":[]})"), "missing field `warning`"},
      {"track without virtualdj_id",
       with_list(R"({"id":"a","name":"n","kind":"k","warning":"","tracks":[{"id":"i","title":"t","source":"s","file_name":"f","local_path":"p","availability":"a"}]})"),
       "missing field `virtualdj_id`"},
      {"null title",
       with_list(R"({"id":"a","name":"n","kind":"k","warning":"","tracks":[{"id":"i","virtualdj_id":"i","title":null,"source":"s","file_name":"f","local_path":"p","availability":"a"}]})"),
       "title"},
      {"duplicate key", R"({"root":"","root":"","lists":[],"warnings":[]})", "duplicate field `root`"},
      {"tracks not an array", with_list(R"({"id":"a","name":"n","kind":"k","warning":"","tracks":{}})"), "tracks"},
      {"trailing data", R"({"root":"","lists":[],"warnings":[]} x)", "line"},
      {"a full track", with_list(R"({"id":"a","name":"n","kind":"k","warning":"","tracks":[)" + track + "]}"), ""},
  };
  for (const Case& c : cases) {
    put(catalog_path(), c.text);
    auto r = read_file(catalog_path());
    if (c.error_part.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

// With no catalog.json, first a leftover .tmp and then a .bak is read in its place.
TEST_F(CatalogFile, OnlyAbsenceIsTheEmptyCatalogueAndInterruptedWritesRecover) {
  Catalog c;
  c.root = "/from-tmp";
  put(base_ + "/app/catalog.tmp", to_json_text(c));
  EXPECT_EQ(read_file(catalog_path()).value().root, "/from-tmp");
  fsys::remove(base_ + "/app/catalog.tmp");
  c.root = "/from-bak";
  put(base_ + "/app/catalog.bak", to_json_text(c));
  EXPECT_EQ(read_file(catalog_path()).value().root, "/from-bak");
  // A directory now stands where the catalogue should be. It is present but unreadable, so the
  // read fails even though a good .bak is still there.
  fsys::create_directories(catalog_path());
  EXPECT_FALSE(read_file(catalog_path()).has_value());
}

// A power cut at every step of a replacement leaves the old catalogue or the new one readable.
TEST_F(CatalogFile, ReplacementSurvivesACrashAtEveryChange) {
  Catalog old_catalog, new_catalog;
  old_catalog.root = "/old";
  new_catalog.root = "/new";
  // Empties the folder before each round, because an interrupted write may have left a .tmp or
  // .bak that would affect the next one.
  auto restore = [&] {
    fsys::remove_all(base_ + "/app");
    fsys::create_directories(base_ + "/app");
    ASSERT_TRUE(write_file(catalog_path(), old_catalog).has_value());
  };
  // The write's result is dropped because an interrupted write may fail; what counts is that the
  // read afterwards succeeds and gives one of the two catalogues whole.
  testing::crash_at_every_change(
      restore, [&] { (void)write_file(catalog_path(), new_catalog); },
      [&](int) {
        auto seen = read_file(catalog_path());
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_TRUE(*seen == old_catalog || *seen == new_catalog) << to_json_text(*seen);
      });
}

}  // namespace
}  // namespace corvanta::virtualdj

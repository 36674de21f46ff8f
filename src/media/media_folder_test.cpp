/*
 * Exercises the duplicate clean-up, the folder count, initialisation and the request reader
 * against real files laid out by the MediaFixture base class. Each file test writes its files
 * first, calls the function once or more, then checks both the reply and what is left on disk. The
 * link cases use the system's own symlink and link calls, because the code under test decides by
 * file kind and inode. The reader tests at the end need no files.
 */
#include "media/media_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media_test_fixture.hpp"

namespace corvanta::media {
namespace {

using testing::put;
using testing::slurp;
namespace fsys = std::filesystem;

class SharedSfx : public testing::MediaFixture {
 protected:
  std::string sfx(std::string_view name) const { return in_media("SharedSFX/SFX/" + std::string(name)); }
};

TEST_F(SharedSfx, DeletesNumberedCopiesEqualToTheirBase) {
  const std::string same(3000, 'a');
  std::string other = same;
  // Same length but one byte different, so only the digests can tell the two apart.
  other[1500] = 'b';
  struct Case {
    std::string copy, base;
    std::string copy_bytes, base_bytes;
    bool deleted;
  };
  // Bell shows the number rule: 1, an empty number and a letter are no copies, while +3 and 02
  // count as 3 and 2. Short differs in length alone, 2999 bytes against 3000.
  const std::vector<Case> cases{
      {"Buzzer (2).mp3", "Buzzer.mp3", same, same, true},
      {"Horn (2).mp3", "Horn.mp3", other, same, false},
      {"Bell (1).mp3", "Bell.mp3", same, same, false},
      {"Bell ().mp3", "Bell.mp3", same, same, false},
      {"Bell (x).mp3", "Bell.mp3", same, same, false},
      {"Bell (+3).mp3", "Bell.mp3", same, same, true},
      {"Bell (02).mp3", "Bell.mp3", same, same, true},
      {"Bell (4294967296).mp3", "Bell.mp3", same, same, false},  // not a u32
      {"Gong (2)", "Gong", same, same, true},
      {"Ding (2).MP3", "Ding.MP3", same, same, true},
      {"Take 1.5 (2).mp3", "Take 1.5.mp3", same, same, true},
      {"Empty (2).mp3", "Empty.mp3", "", "", false},
      {"Short (2).mp3", "Short.mp3", same.substr(1), same, false},
  };
  // Everything is written before the single clean-up call, so the cases also show that one copy's
  // removal leaves its neighbours alone.
  for (const Case& c : cases) {
    put(sfx(c.base), c.base_bytes);
    put(sfx(c.copy), c.copy_bytes);
  }
  put(sfx("Lone (2).mp3"), same);  // no base: never compared with anything else
  put(sfx("Lone (3).mp3"), same);

  // Two keys name the Buzzer copy and both must go, since entries are dropped by the path they
  // hold. Horn's copy stays on disk, so its entry stays too.
  ASSERT_TRUE(write_map(app(), {{"url::https://x/buzzer.mp3", "SharedSFX/SFX/Buzzer (2).mp3"},
                                {"https://x/buzzer.mp3", "SharedSFX/SFX/Buzzer (2).mp3"},
                                {"url::https://x/horn.mp3", "SharedSFX/SFX/Horn (2).mp3"}}));
  auto deleted = cleanup_shared_sfx_duplicates(app(), media());
  ASSERT_TRUE(deleted) << deleted.error();
  // Buzzer (2), Bell (+3), Bell (02), Gong (2), Ding (2) and Take 1.5 (2).
  EXPECT_EQ(*deleted, 6u);
  for (const Case& c : cases) {
    EXPECT_EQ(!fsys::exists(sfx(c.copy)), c.deleted) << c.copy;
    EXPECT_TRUE(fsys::exists(sfx(c.base))) << c.base;
  }
  EXPECT_TRUE(fsys::exists(sfx("Lone (2).mp3")));
  EXPECT_TRUE(fsys::exists(sfx("Lone (3).mp3")));
  EXPECT_EQ(index_on_disk(), (IndexMap{{"url::https://x/horn.mp3", "SharedSFX/SFX/Horn (2).mp3"}}));
}

// Each pair reads as equal bytes, so a clean-up that compared content alone would delete a name in
// all three.
TEST_F(SharedSfx, NeverFollowsALinkToDeleteRealData) {
  const std::string bytes(5000, 'z');
  // The base is a link to the copy: they read the same because they are the same file.
  put(sfx("Victim (2).mp3"), bytes);
  ASSERT_EQ(::symlink("Victim (2).mp3", sfx("Victim.mp3").c_str()), 0);
  // The copy is a link to the base.
  put(sfx("Real.mp3"), bytes);
  ASSERT_EQ(::symlink(sfx("Real.mp3").c_str(), sfx("Real (2).mp3").c_str()), 0);
  // The copy is the base under a second name.
  put(sfx("Hard.mp3"), bytes);
  ASSERT_EQ(::link(sfx("Hard.mp3").c_str(), sfx("Hard (2).mp3").c_str()), 0);

  auto deleted = cleanup_shared_sfx_duplicates(app(), media());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 0u);
  // Read through the link, so this also proves that the file it points to is still there.
  EXPECT_EQ(slurp(sfx("Victim.mp3")), bytes);
  EXPECT_EQ(slurp(sfx("Real (2).mp3")), bytes);
  EXPECT_EQ(slurp(sfx("Hard (2).mp3")), bytes);
  EXPECT_FALSE(fsys::exists(index_path()));  // nothing deleted, nothing written
}

TEST_F(SharedSfx, InformationRunsTheCleanUpAndCounts) {
  put(sfx("Buzzer.mp3"), "0123456789");
  put(sfx("Buzzer (2).mp3"), "0123456789");
  put(in_media("Music/a.mp3"), "abc");
  auto info = native_media_info(app());
  ASSERT_TRUE(info) << info.error();
  // The clean-up runs before the count: one Buzzer of 10 bytes and a.mp3 of 3 make 2 files and 13
  // bytes. Counting first would give 3 and 23.
  EXPECT_EQ(json::compact(info->to_json()), R"({"ok":true,"reason":null,"path":")" + media() +
                                                R"(","name":"Corvanta","count":2,"bytes":13,"exists":true})");
  EXPECT_FALSE(fsys::exists(sfx("Buzzer (2).mp3")));
}

TEST_F(SharedSfx, FolderStatsCountsFilesOnly) {
  put(in_media(".corvanta-media-map.json"), "{}");
  put(in_media(".corvanta-media-map.json.tmp"), "{}");
  // An index name is left out in subfolders too, not just at the top.
  put(in_media("a/.corvanta-media-map.json"), "{}");
  put(in_media(".hidden"), "12");
  put(in_media("a/b/c.mp3"), "12345");
  ASSERT_EQ(::symlink("a/b/c.mp3", in_media("link").c_str()), 0);  // counts as itself: 9 bytes
  // Points at the fixture's root; following it would add files from outside the media folder to
  // the count.
  ASSERT_EQ(::symlink(root_.c_str(), in_media("a/outside").c_str()), 0);
  FolderStats stats = folder_stats(media());
  EXPECT_EQ(stats.files, 4u);
  // In order: .hidden, c.mp3, then the two links, whose size is the length of their target text.
  EXPECT_EQ(stats.bytes, 2u + 5u + 9u + root_.size());
  EXPECT_EQ(folder_stats(root_ + "/none").files, 0u);
}

class Initialize : public testing::MediaFixture {};

TEST_F(Initialize, CreatesFoldersAndBringsTheIndexUpToDate) {
  // A legacy index inside the media folder, with no private file yet. The b.mp3 address already
  // has a url:: entry that points elsewhere, which must survive.
  put(in_media(".corvanta-media-map.json"),
      R"({"http://x/a.mp3?t=1":"Game Media/a.mp3","https://x/b.mp3":"Game Media/b.mp3",)"
      R"("url::https://x/b.mp3":"Elsewhere/b.mp3"})");
  // "../x" and "/abs" are passed over without failing the call, and the two good folders around
  // them are still made.
  MediaInitRequest request{std::nullopt, std::vector<std::string>{"Music", "../x", "Game Media/Intro", "/abs"}};
  auto result = native_media_initialize(app(), request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->path, media());
  EXPECT_EQ(result->count, 0u);  // folders and the legacy index are not counted
  EXPECT_TRUE(fsys::is_directory(in_media("Music")));
  EXPECT_TRUE(fsys::is_directory(in_media("Game Media/Intro")));
  EXPECT_FALSE(fsys::exists(documents() + "/x"));
  // The http address gains its alias with https and without the query. The one for b.mp3 keeps its
  // own value, because existing entries are not overwritten.
  EXPECT_EQ(index_on_disk(), (IndexMap{{"http://x/a.mp3?t=1", "Game Media/a.mp3"},
                                       {"https://x/b.mp3", "Game Media/b.mp3"},
                                       {"url::https://x/a.mp3", "Game Media/a.mp3"},
                                       {"url::https://x/b.mp3", "Elsewhere/b.mp3"}}));

  // Nothing to add and the private file exists: the index is left as it is.
  struct ::stat before{};
  ASSERT_EQ(::stat(index_path().c_str(), &before), 0);
  ASSERT_TRUE(native_media_initialize(app(), {}));
  struct ::stat after{};
  ASSERT_EQ(::stat(index_path().c_str(), &after), 0);
  // Putting a new file in place of the old one would change the inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Initialize, FolderNamesByBuild) {
  // The production build may use any name; the colon is gone from the folder that is created.
  auto production = native_media_initialize(app(), {std::string("My Show: Live"), std::nullopt});
  ASSERT_TRUE(production) << production.error();
  EXPECT_EQ(production->path, documents() + "/My Show Live");
  EXPECT_TRUE(fsys::is_directory(documents() + "/My Show Live"));
  EXPECT_FALSE(fsys::exists(media()));  // later commands still use the build's own folder

  AppHandle sample(headless(), AppIdentity{"com.corvanta.desktop.sample-a", "Corvanta Sample A", "0"});
  EXPECT_EQ(native_media_initialize(sample, {std::string("Corvanta"), std::nullopt}).error(),
            "Sample A requires its dedicated media folder.");
  // The name is compared exactly as given, before any cleaning, so a leading space is enough to
  // refuse it.
  EXPECT_EQ(native_media_initialize(sample, {std::string(" Corvanta Sample A"), std::nullopt}).error(),
            "Sample A requires its dedicated media folder.");
  auto own = native_media_initialize(sample, {std::string("Corvanta Sample A"), std::nullopt});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->path, documents() + "/Corvanta Sample A");

  // This build is neither free nor tied to one name: its names go through the namespace lookup,
  // which refuses "Corvanta" and accepts "Corvanta QA Nightly".
  AppHandle qa(headless(), AppIdentity{"com.corvanta.desktop.qa", "Corvanta QA", "0"});
  EXPECT_EQ(native_media_initialize(qa, {std::string("Corvanta"), std::nullopt}).error(),
            "Desktop application identity does not match its media namespace.");
  EXPECT_TRUE(native_media_initialize(qa, {std::string("Corvanta QA Nightly"), std::nullopt}));
  EXPECT_TRUE(native_media_initialize(qa, {std::string("  "), std::nullopt}));  // blank: its own folder
  EXPECT_TRUE(fsys::is_directory(documents() + "/Corvanta QA"));
}

TEST(MediaInitRequestRead, Forms) {
  auto object = MediaInitRequest::read(*json::parse(R"({"folderName":null,"folders":["a"],"x":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->folder_name, std::nullopt);
  EXPECT_EQ(object->folders, std::vector<std::string>{"a"});
  // By position: the first value is folderName, the second folders.
  auto array = MediaInitRequest::read(*json::parse(R"(["Show",null])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->folder_name, "Show");
  auto null = MediaInitRequest::read(Json(nullptr));
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(null->folder_name, std::nullopt);
  EXPECT_EQ(null->folders, std::nullopt);
  // Refused in turn: text where a list belongs, a bare string, and an array longer than the two
  // members.
  EXPECT_FALSE(MediaInitRequest::read(*json::parse(R"({"folders":"a"})")));
  EXPECT_FALSE(MediaInitRequest::read(*json::parse(R"("Show")")));
  EXPECT_FALSE(MediaInitRequest::read(*json::parse(R"(["a",null,null])")));
}

}  // namespace
}  // namespace corvanta::media

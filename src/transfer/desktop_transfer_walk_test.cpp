// The media-folder walk over real temporary folders: how each file is classified, what is
// skipped, the depth and count limits, and ids that depend on the relative path only.

#include "transfer/desktop_transfer_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/hash.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::desktop_transfer {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::TempDir;

// Creates the parent folders first. The temporary stream is closed at the end of its statement, so
// the bytes are written before a walk starts; the default single byte is enough because the walk
// does not read content.
void put(const std::string& path, std::string_view bytes = "x") {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lets the tests look items up without relying on the listing order. Items with the same
// source_key would collapse into one, so size checks on the map count distinct keys.
std::map<std::string, Source> by_key(const std::vector<Source>& items) {
  std::map<std::string, Source> out;
  for (const Source& s : items) out[s.source_key] = s;
  return out;
}

// Walks from the media folder itself at depth 0. It uses EXPECT_TRUE because a fatal ASSERT cannot
// be used in a function that returns a value; after a failure the items gathered so far are still
// returned.
std::vector<Source> walk(const std::string& root, const std::vector<std::string>& games = {},
                         const std::set<std::string>& included = {}) {
  std::vector<Source> items;
  Status s = walk_managed(root, root, items, games, included, 0);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return items;
}

// One table row: a path below the media folder and the guesses expected for it. The path also
// yields the expected source_key, id and name.
struct Classified {
  std::string relative;
  std::string game;
  std::string folder;
  std::string kind;
};

TEST(MediaFolderWalk, ClassifiesEachAcceptedFileByItsPath) {
  // The rows pit the rules against each other. "Tile Peek/Intro Music.mp3" compacts to
  // "tilepeek/intromusic.mp3", where the tile-peek row comes before music and the word "intro"
  // beats the audio type. "Tile_The-Peek/pic.JPG" needs the separators removed and the extension
  // lowered.
  const std::vector<Classified> table{
      {"Tile Peek/Intro Music.mp3", "tile-peek", "intros", "media"},
      {"Questions/quiz1.csv", "general", "questions", "source-document"},
      {"Music/Walk On.m4a", "music", "music", "media"},
      {"Backgrounds/stage.png", "general", "backgrounds", "media"},
      {"Clips/finale.mkv", "general", "videos", "media"},
      {"Tile_The-Peek/pic.JPG", "tile-peek", "images", "media"},
      {"Clue Duel/theme.ogg", "the-clue-duel", "themes", "media"},
      {"hints and grids/board.xlsx", "hint-grid", "questions", "source-document"},
      {"Stack Risk/SFX/buzz.wav", "stack-risk", "sound-effects", "media"},
      {"feud/sound effects/ding.aiff", "feud", "sound-effects", "media"},
      {"Spinner/music bed.flac", "spinner", "music", "media"},  // the game row comes before music
      {"PreShow/loop.webm", "preshow", "videos", "media"},
      {"QuickPick/data.json", "quickpick", "questions", "source-document"},
  };
  TempDir dir("walk");
  const std::string root = dir / "media";
  for (const auto& row : table) put(root + "/" + row.relative);
  // An unknown extension, no extension and an archive: if one of them were accepted, the size
  // check below would fail.
  put(root + "/notes.txt");
  put(root + "/README");
  put(root + "/Clips/archive.zip");

  const auto items = by_key(walk(root));
  ASSERT_EQ(items.size(), table.size());
  for (const auto& row : table) {
    SCOPED_TRACE(row.relative);
    // A fatal check, because at() on the next line would throw for a missing key.
    ASSERT_TRUE(items.contains("managed:" + row.relative));
    const Source& s = items.at("managed:" + row.relative);
    EXPECT_EQ(s.game, row.game);
    EXPECT_EQ(s.folder, row.folder);
    EXPECT_EQ(s.kind, row.kind);
    EXPECT_EQ(s.id, "local-" + hash::sha256_hex(row.relative));
    // Six characters of "local-" and 64 hex digits.
    EXPECT_EQ(s.id.size(), 70u);
    EXPECT_EQ(s.status, "review");
    EXPECT_EQ(s.role, "unassigned local file");
    EXPECT_EQ(s.reason, "Review the destination for this local file.");
    EXPECT_EQ(s.path, root + "/" + row.relative);
    EXPECT_EQ(s.name, fsys::path(row.relative).filename().string());
    EXPECT_EQ(s.title, s.name);
    EXPECT_TRUE(s.url.empty() && s.subfolder.empty() && s.filename.empty() && s.references.empty());
    EXPECT_FALSE(s.library_track);
    EXPECT_FALSE(s.content);
  }
}

TEST(MediaFolderWalk, SkipsHiddenNamesLinksIncludedFilesAndOtherGames) {
  TempDir dir("walk");
  const std::string root = dir / "media";
  // The file's own name is visible here; the hidden folder above it is what keeps it out.
  put(root + "/.hidden/clip.mp4");
  put(root + "/Clips/.clip.mp4");
  put(root + "/Clips/kept.mp4");
  put(root + "/Clips/sent.mp4");
  put(root + "/Tile Peek/board.png");
  put(root + "/Questions/quiz1.csv");
  put(dir / "outside.mp4");
  // The target has an accepted type, so the link test alone keeps this entry out.
  fsys::create_symlink(dir / "outside.mp4", root + "/Clips/link.mp4");
  // This link leads to the folder that contains the media folder, so following it would come back
  // to the same link again and again.
  fsys::create_directory_symlink(dir.path(), root + "/Linked Folder");

  // The walk compares canonical paths, and the temporary folder may itself be reached through a
  // link, as /var is on macOS.
  const std::set<std::string> included{fsys::canonical(root + "/Clips/sent.mp4").string()};
  auto all = by_key(walk(root, {}, included));
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(all.contains("managed:Clips/kept.mp4"));
  EXPECT_TRUE(all.contains("managed:Tile Peek/board.png"));
  EXPECT_TRUE(all.contains("managed:Questions/quiz1.csv"));

  // The later walks pass no included set, so sent.mp4 counts again: it is filtered out here as
  // "general" and appears in the walk after this one.
  auto tile_only = by_key(walk(root, {"tile-peek"}));
  EXPECT_EQ(tile_only.size(), 1u);
  EXPECT_TRUE(tile_only.contains("managed:Tile Peek/board.png"));
  auto general = by_key(walk(root, {"general"}));
  EXPECT_EQ(general.size(), 3u);  // kept.mp4, sent.mp4 and quiz1.csv
}

TEST(MediaFolderWalk, AMissingMediaFolderAddsNothing) {
  TempDir dir("walk");
  // The item given beforehand has to survive, and the missing folder has to count as success
  // rather than as an error.
  std::vector<Source> items{Source{.id = "given"}};
  ASSERT_TRUE(walk_managed(dir / "absent", dir / "absent", items, {}, {}, 0));
  EXPECT_EQ(items.size(), 1u);
}

TEST(MediaFolderWalk, RefusesTreesTooDeepOrTooLarge) {
  TempDir dir("walk");
  const std::string root = dir / "media";
  std::string deep = root;
  // The root is depth 0, so the last of 33 nested folders is entered at depth 33, one past the
  // limit.
  for (int level = 0; level < 33; ++level) deep += "/d";
  fsys::create_directories(deep);  // no file at all: the depth alone refuses it
  std::vector<Source> items;
  auto s = walk_managed(root, root, items, {}, {}, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kTooManyFiles);

  const std::string shallow = dir / "shallow";
  std::string ok_depth = shallow;
  // With 32 levels the deepest folder is entered at depth 32, which is still allowed, and its file
  // is found.
  for (int level = 0; level < 32; ++level) ok_depth += "/d";
  put(ok_depth + "/clip.mp4");
  items.clear();
  ASSERT_TRUE(walk_managed(shallow, shallow, items, {}, {}, 0));
  EXPECT_EQ(items.size(), 1u);

  // The count is looked at as each folder is entered, the given items included.
  const std::string crowded = dir / "crowded";
  put(crowded + "/sub/clip.mp4");
  // 20,001 given items are refused on entry to the first folder, before anything is listed.
  std::vector<Source> full(kMaxItems + 1);
  auto refused = walk_managed(crowded, crowded, full, {}, {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooManyFiles);
  // Exactly 20,000 items pass both checks, on entering the root and on entering "sub", since
  // nothing is added in between; the clip then becomes item 20,001.
  std::vector<Source> at_cap(kMaxItems);
  ASSERT_TRUE(walk_managed(crowded, crowded, at_cap, {}, {}, 0));
  EXPECT_EQ(at_cap.size(), kMaxItems + 1);  // past the cap within the folder, refused at the next
}

TEST(MediaFolderWalk, IdsDependOnTheRelativePathOnly) {
  TempDir a("walk"), b("walk");
  // The same tree under two different temporary roots; "Show" is the media folder, so it is not
  // part of the relative paths.
  for (const TempDir* d : {&a, &b}) {
    put(*d / "Show/Tile Peek/Intro.mp3");
    put(*d / "Show/Questions/q.csv");
  }
  auto first = walk(a / "Show"), again = walk(a / "Show"), elsewhere = walk(b / "Show");
  ASSERT_EQ(first.size(), 2u);
  for (auto* other : {&again, &elsewhere}) {
    ASSERT_EQ(other->size(), 2u);
    // Items are compared by position, so this also needs both trees to be listed in the same
    // order.
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ((*other)[k].id, first[k].id);
  }
}

TEST(MediaFolderWalk, NamesAreCutOnCodePointsAndBrokenBytesReplaced) {
  EXPECT_EQ(cut_chars("abc", 160), "abc");
  const std::string long_name = std::string(159, 'a') + "\xC3\xA9\xC3\xA9.mp3";  // 159 + é é ...
  // Each é takes two bytes, so 160 characters are 161 bytes here; a cut by bytes would split the
  // first é.
  EXPECT_EQ(cut_chars(long_name, 160), std::string(159, 'a') + "\xC3\xA9");

  TempDir dir("walk");
  const std::string root = dir / "media";
  put(root + "/" + long_name);
  // The byte FF cannot occur in UTF-8. The file system has to accept such a name, and the walk
  // then reports U+FFFD (bytes EF BF BD) in its place, in the key as well as in the name.
  put(root + "/bad\xFF" "name.png");
  auto items = by_key(walk(root));
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items.contains("managed:" + long_name));
  EXPECT_EQ(items.at("managed:" + long_name).title, std::string(159, 'a') + "\xC3\xA9");
  ASSERT_TRUE(items.contains("managed:bad\xEF\xBF\xBDname.png"));
  EXPECT_EQ(items.at("managed:bad\xEF\xBF\xBDname.png").name, "bad\xEF\xBF\xBDname.png");
}

}  // namespace
}  // namespace corvanta::desktop_transfer

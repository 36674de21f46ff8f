/*
 * Checks game_asset against a real folder tree with plain files, hidden files and links. One table
 * covers the accepted names and the three refusal sentences; a second test covers a neighbouring
 * folder with a similar name. Both build their tree in a temporary folder and need no shared
 * state.
 */
#include "games/game_asset.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::local_games {
namespace {

using corvanta::testing::put;
using corvanta::testing::TempDir;

// Some refused names, such as .git/config, exist on disk, so the sentence shows that the text was
// refused and not that the file was missing.
TEST(GameAsset, MapsPlainNamesAndRefusesEverythingElseWithItsSentence) {
  TempDir tmp("game-asset");
  // game_asset compares canonical paths, so the folder it is given must be canonical too, even if
  // the temporary path runs through a link.
  const std::string root = *fs::canonical_path(tmp.path());
  const std::string game = root + "/game";
  put(game + "/index.html", "<p>");
  put(game + "/sub/file.js", "1");
  put(game + "/my page.html", "x");
  put(game + "/.git/config", "x");
  put(game + "/.corva-game.json", "{}");
  put(root + "/secret.txt", "s");
  std::filesystem::create_directories(game + "/folder");
  ASSERT_EQ(::symlink("index.html", (game + "/inside-link.html").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", (game + "/outside-link.txt").c_str()), 0);
  // The link exists but cannot be resolved, so it counts as missing and not as outside.
  ASSERT_EQ(::symlink("nowhere.txt", (game + "/broken-link.txt").c_str()), 0);

  const std::string choose(kChooseInside), inside(kMustBeInside);
  // A std::string holds the name because the NUL case needs all 3 bytes; a bare literal would end
  // after "a".
  struct Case {
    std::string relative;
    std::string expected;  // a path below `game`, or the sentence
    bool ok;
  } cases[] = {
      {"index.html", "/index.html", true},
      {"sub/file.js", "/sub/file.js", true},
      {"my page.html", "/my page.html", true},
      {"inside-link.html", "/index.html", true},  // the canonical path of what the link leads to
      {"", choose, false},
      {"/index.html", choose, false},
      {"sub/", choose, false},
      {"sub//file.js", choose, false},
      {"./index.html", choose, false},
      {"../secret.txt", choose, false},
      {"sub/../index.html", choose, false},
      {".git/config", choose, false},
      {".corva-game.json", choose, false},
      {"sub\\file.js", choose, false},
      {"c:index.html", choose, false},
      {std::string("a\0b", 3), choose, false},
      {"absent.html", "The game file absent.html is missing.", false},
      {"absent/index.html", "The game file absent/index.html is missing.", false},
      {"broken-link.txt", "The game file broken-link.txt is missing.", false},
      {"outside-link.txt", inside, false},
      {"folder", inside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = game_asset(game, c.relative);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, game + c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// As mere text "/game2/page.html" begins with "/game", so the containment check must end at a
// whole path component.
TEST(GameAsset, AFolderWhoseNameExtendsTheGameFolderIsOutside) {
  TempDir tmp("game-asset");
  const std::string root = *fs::canonical_path(tmp.path());
  put(root + "/game/index.html", "a");
  put(root + "/game2/page.html", "b");
  ASSERT_EQ(::symlink("../game2/page.html", (root + "/game/page.html").c_str()), 0);
  auto r = game_asset(root + "/game", "page.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMustBeInside);
}

}  // namespace
}  // namespace corvanta::local_games

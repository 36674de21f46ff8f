/*
 * Checks the chooser's pure parts without opening a panel: the script text, the argument list and
 * the judging of an answer. Real files, links and a pipe in a temporary folder stand behind the
 * path cases, because the code under test asks the file system.
 */
#include "media/media_picker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::mac_media_picker {
namespace {

TEST(MediaPicker, TheScriptIsFifteenLinesOf455Characters) {
  // Guards the script against accidental edits: 14 line feeds separate 15 lines, and the last line
  // has none.
  EXPECT_EQ(kChooserScript.size(), 455u);
  EXPECT_EQ(std::count(kChooserScript.begin(), kChooserScript.end(), '\n'), 14);
  EXPECT_FALSE(kChooserScript.ends_with('\n'));
  // The cancel branch must return an empty text, because accept_answer reads an empty line as
  // cancelled.
  EXPECT_TRUE(kChooserScript.find("\n        return \"\"\n") != std::string_view::npos);
}

TEST(MediaPicker, OnlyTheRefusalOfTheChosenFileNamesThePlatform) {
  for (std::string_view sentence : {kCannotStartPrefix, kChooserFailed}) {
    EXPECT_EQ(sentence.find("Mac"), std::string_view::npos) << sentence;
    EXPECT_EQ(sentence.find("macOS"), std::string_view::npos) << sentence;
  }
}

TEST(MediaPicker, TheStartFolderIsPassedOnlyWhenItIsAnExistingFolder) {
  testing::TempDir dir("picker");
  testing::put(dir / "file.txt", "x");
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  const std::vector<std::string> base{"-e", std::string(kChooserScript), "Find it"};
  EXPECT_EQ(osascript_arguments("Find it", std::nullopt), base);
  EXPECT_EQ(osascript_arguments("Find it", dir / "missing"), base);
  EXPECT_EQ(osascript_arguments("Find it", dir / "file.txt"), base);
  auto with = base;
  with.push_back(dir.path());
  EXPECT_EQ(osascript_arguments("Find it", dir.path()), with);
  // The link is passed on as it was given, not replaced by the folder it points to.
  with.back() = dir / "link";
  EXPECT_EQ(osascript_arguments("Find it", dir / "link"), with);
}

TEST(MediaPicker, TheAnswerLosesOneLineFeedAndMustBeAnAbsoluteRegularFile) {
  testing::TempDir dir("picker");
  const std::string file = dir / "a.zip";
  testing::put(file, "z");
  // The space also ends the hex escape, which would otherwise go on through any hex digits that
  // follow.
  const std::string odd = dir / "caf\xE9 .zip";  // not UTF-8, and a space before the dot
  testing::put(odd, "z");
  std::filesystem::create_symlink(file, dir / "link.zip");
  // A pipe exists under an absolute path, so only the file kind can refuse it.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  struct Case {
    std::string printed;
    std::optional<std::string> chosen;  // nullopt with `cancel` false: refused
    bool cancel = false;
  };
  // With two line feeds one is left after trimming, so the path names a file that does not exist.
  // Spaces are kept as well: a leading one breaks the "/" rule, a trailing one names another file.
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"\n", std::nullopt, true},
      {file + "\n", file},
      {file, file},
      {odd + "\n", odd},
      {dir / "link.zip", dir / "link.zip"},
      {file + "\n\n", std::nullopt},
      {" " + file, std::nullopt},
      {file + " ", std::nullopt},
      {"a.zip", std::nullopt},
      {dir.path(), std::nullopt},
      {dir / "missing.zip", std::nullopt},
      {"/dev/null", std::nullopt},
      {dir / "pipe.zip", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = accept_answer(c.printed);
    if (c.cancel) {
      ASSERT_TRUE(r) << c.printed;
      EXPECT_FALSE(*r);
    } else if (c.chosen) {
      ASSERT_TRUE(r) << c.printed;
      // For the link case this expects the link's own path, not its target.
      EXPECT_EQ(*r, c.chosen);
    } else {
      ASSERT_FALSE(r) << c.printed;
      // The one sentence that names the platform: its words are fixed, the chooser's own
      // failures are not and name none.
      EXPECT_EQ(r.error(), "The selected file could not be opened on this Mac.");
    }
  }
}

}  // namespace
}  // namespace corvanta::mac_media_picker

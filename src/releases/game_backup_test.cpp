// Saving exported text files: the family's window, name and size rules, and what a failed or
// interrupted write leaves (the old file, no temporary file).

#include "releases/game_backup.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/fs_fault.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::game_backup {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::put;
using corvanta::testing::read_all;

// The rows sit on the edges of each rule: a recording of exactly 64 MiB passes and one byte more
// fails, while a game backup of that larger size passes because it has no limit.
TEST(SaveRules, WindowNameAndSizeTable) {
  const std::string mib64(67'108'864, 'x');
  const std::string mib2(2'097'152, 'x');
  struct Case {
    std::string command, window, filename;
    // A pointer lets the rows share the large strings; a copy in each row would cost up to 64 MiB
    // apiece.
    const std::string* contents;
    std::string want;  // the filter name, or "!" + the message
  };
  const std::string small = "{}";
  const std::string over64 = mib64 + "x";
  const std::string over2 = mib2 + "x";
  // "throngwire-a.txt" appears twice to pin the order of the checks: the small one gets the
  // message about the extension, the one over 2 MiB the general message.
  const Case cases[] = {
      {"native_save_game_backup", "main", "-Game.json", &small, "Game JSON"},
      {"native_save_game_backup", "main", "Quiz Night_1 (final)-Game.json", &small, "Game JSON"},
      {"native_save_game_backup", "main", "a/b-Game.json", &small, "!Invalid game backup filename."},
      {"native_save_game_backup", "main", "a\\b-Game.json", &small, "!Invalid game backup filename."},
      {"native_save_game_backup", "main", "Quiz-game.json", &small, "!Invalid game backup filename."},
      {"native_save_game_backup", "main", "Big-Game.json", &over64, "Game JSON"},
      {"native_save_game_backup", "viewer-1", "-Game.json", &small, "!Save the game from Producer."},
      {"native_save_game_backup", "corva-score-editor", "-Game.json", &small, "!Save the game from Producer."},
      {"native_save_design_recording", "main", "Corvanta-Design-Analyzer-1.2.json", &mib64, "Recording JSON"},
      {"native_save_design_recording", "main", "Corvanta-Design-Analyzer-1.json", &over64, "!Invalid Vorozo Rezedere export."},
      {"native_save_design_recording", "main", "Corvanta-Design-Analyzer-a_b.json", &small, "!Invalid Vorozo Rezedere export."},
      {"native_save_design_recording", "main", "Corvanta-Design-Analyzer-a b.json", &small, "!Invalid Vorozo Rezedere export."},
      {"native_save_design_recording", "main", "corvanta-design-analyzer-1.json", &small, "!Invalid Vorozo Rezedere export."},
      {"native_save_design_recording", "main", "Corvanta-Design-Analyzer-1.JSON", &small, "!Invalid Vorozo Rezedere export."},
      {"native_save_design_recording", "corva-score-editor", "Corvanta-Design-Analyzer-1.json", &small,
       "!Export the recording from Producer."},
      {"native_save_performance_trace", "main", "Corvanta-Performance-7.json", &mib64, "Performance JSON"},
      {"native_save_performance_trace", "main", "Corvanta-Performance-7.json", &over64, "!Invalid performance history export."},
      {"native_save_performance_trace", "main", "Corvanta-Performance-\xC3\xA9.json", &small,
       "!Invalid performance history export."},
      {"native_save_performance_trace", "tool", "Corvanta-Performance-7.json", &small,
       "!Export performance history from Producer."},
      {"native_save_throngwire_transfer", "main", "throngwire-a_b.json", &mib2, "Throngwire JSON"},
      {"native_save_throngwire_transfer", "corva-score-editor", "throngwire-roster.csv", &small, "Roster CSV"},
      {"native_save_throngwire_transfer", "main", "throngwire-a.json", &over2, "!Invalid Throngwire transfer."},
      {"native_save_throngwire_transfer", "main", "THRONGWIRE-a.json", &small, "!Invalid Throngwire transfer."},
      {"native_save_throngwire_transfer", "main", "throngwire-a b.json", &small, "!Invalid Throngwire transfer."},
      {"native_save_throngwire_transfer", "main", "throngwire-a.txt", &small, "!Choose a Throngwire JSON or CSV file."},
      {"native_save_throngwire_transfer", "main", "throngwire-a.txt", &over2, "!Invalid Throngwire transfer."},
      {"native_save_throngwire_transfer", "viewer-1", "throngwire-a.json", &small, "!Save the transfer from Producer."},
  };
  for (const auto& c : cases) {
    auto got = check_save(c.command, c.window, c.filename, *c.contents);
    const std::string where = c.command + " " + c.window + " " + c.filename;
    // No filter name begins with "!", so the mark is enough to tell a refusal from a success, and
    // substr(1) drops it before the messages are compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error(), c.want.substr(1)) << where;
    } else {
      ASSERT_TRUE(got) << where << ": " << got.error();
      // The filter is compared, not the title, because the JSON and CSV transfers share one title.
      EXPECT_EQ(got->filter, c.want) << where;
    }
  }
  EXPECT_EQ(wrong_extension("csv"), "Choose a .csv file.");
}

// The folder belongs to the test alone, so names() shows exactly what a save left behind,
// temporary files included.
class TextFileWrite : public ::testing::Test {
 protected:
  // A directory iterator promises no order, so comparing the result with a whole list works only
  // while one name is expected.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  corvanta::testing::TempDir dir_{"save"};
  std::string path_ = dir_.path() + "/Quiz-Game.json";
};

// A plain replacement comes first, to show that the save works at all; after it, each failure must
// leave the old bytes and no second file.
TEST_F(TextFileWrite, ReplacesTheOldFileOnlyWhenTheNewOneIsComplete) {
  put(path_, "old bytes");
  ASSERT_TRUE(write_text_file(path_, "new bytes"));
  EXPECT_EQ(read_all(path_), "new bytes");
  EXPECT_EQ(names(), std::vector<std::string>{"Quiz-Game.json"});

  // The failures follow the steps of a save: open fails before a temporary file exists, write and
  // fsync while it is being filled, and rename when it is complete but not yet under the chosen
  // name.
  struct Case {
    fs::Op op;
    int error;
  } cases[] = {{fs::Op::open, EACCES}, {fs::Op::write, ENOSPC}, {fs::Op::fsync, EIO}, {fs::Op::rename, EXDEV}};
  for (const auto& c : cases) {
    put(path_, "old bytes");
    fs::FaultFs faults;
    // Only the first call of this one kind fails. Unlink is not among the kinds in the table, so
    // the removal of the temporary file can still do its work.
    faults.fail_nth(c.op, 1, c.error);
    fs::ScopedFs scoped(faults);
    auto r = write_text_file(path_, "new bytes");
    ASSERT_FALSE(r) << fs::op_name(c.op);
    // The system's own error text has to appear in the message, so that the operator learns the
    // cause, such as a full disk.
    EXPECT_NE(r.error().find(std::strerror(c.error)), std::string::npos) << r.error();
    EXPECT_EQ(read_all(path_), "old bytes") << fs::op_name(c.op);
    EXPECT_EQ(names(), std::vector<std::string>{"Quiz-Game.json"}) << "no .tmp after a failed " << fs::op_name(c.op);
  }
  // A full disk takes half the bytes first: the old file is still whole.
  put(path_, "old bytes");
  fs::FaultFs full;
  full.set_disk_full(true);
  fs::ScopedFs scoped(full);
  EXPECT_FALSE(write_text_file(path_, "new bytes"));
  EXPECT_EQ(read_all(path_), "old bytes");
  EXPECT_EQ(names(), std::vector<std::string>{"Quiz-Game.json"});
}

// Each round saves once and crashes one change later than the round before, until a save gets
// through all its changes; so no step has to be named here, and a step added to the save is
// covered too.
TEST_F(TextFileWrite, ASavedFileSurvivesAPowerCut) {
  // Crash with the power-loss model right after each change of one save, and right after it ends:
  // the chosen name holds the old or the new bytes, and once the save has answered, the new ones.
  for (int n = 1;; ++n) {
    put(path_, "old bytes");
    bool finished = false;
    // The crash ends the process it happens in, so the save runs in a child and the parent stays
    // alive to inspect the folder.
    const int status = corvanta::testing::run_in_child([&] {
      fs::FaultFs faults;
      faults.set_power_loss(true, dir_.path());
      faults.crash_at_change(n);
      fs::ScopedFs scoped(faults);
      // A save that returns an error gives code 3, which the parent does not count as finished.
      if (!write_text_file(path_, "new bytes")) return 3;
      // Reached only when the save made fewer than n changes. Code 4 tells the parent that this
      // crash came after the answer, so the strict check applies and the loop can end.
      faults.crash(4);
    });
    const int code = corvanta::testing::exit_code(status);
    finished = code == 4;
    const std::string now = read_all(path_);
    if (finished) {
      EXPECT_EQ(now, "new bytes") << "the save answered, so its file must survive";
    } else {
      // The crash may fall on either side of the rename, so both contents are right here; an empty
      // or mixed file is not.
      EXPECT_TRUE(now == "old bytes" || now == "new bytes") << "crash at change " << n << ": " << now;
    }
    // A child that crashed in the middle could not clean up, so its ".tmp" file is accepted, but
    // after a finished save it is not. Names that begin with ".faultfs-stash" are accepted in both
    // cases.
    for (const auto& name : names())
      EXPECT_TRUE(name == "Quiz-Game.json" || name.starts_with(".faultfs-stash") || (!finished && name.ends_with(".tmp")))
          << name;
    // Left in place, a temporary file from this round would fail the check of the later round in
    // which the save finishes.
    for (const auto& name : names())
      if (name.ends_with(".tmp")) fsys::remove(dir_.path() + "/" + name);
    // The bound on n ends the loop even if no child ever reports code 4.
    if (finished || n > 20) break;
  }
}

}  // namespace
}  // namespace corvanta::game_backup

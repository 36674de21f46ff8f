// The start-up check as a script driving the headless program sees it: a fresh computer made
// ready, a lost show file stopping the check until it is repaired, media warnings and the
// signature cache, and an exit in the middle of a long media pass.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "answers.hpp"
#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"
#include "platform/json.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

Json begin(Program& program, std::optional<bool> retry = std::nullopt) {
  Json args = Json::object();
  if (retry) args["retry"] = *retry;
  return value_of(program.invoke("native_startup_begin", args));
}

Json progress(std::string phase, std::string detail, std::uint64_t checked, std::uint64_t total, std::uint64_t bytes,
              Json error = nullptr, Json warnings = Json::array(), Json repair = nullptr) {
  return Json{{"phase", phase}, {"detail", detail}, {"checked", checked},   {"total", total},
              {"bytes", bytes}, {"error", error},   {"warnings", warnings}, {"repairEntity", repair}};
}

std::string signature_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
}

// Every probe file left anywhere below the home.
std::vector<std::string> probes_below(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fsys::recursive_directory_iterator(root))
    if (entry.path().filename().string().starts_with(".corva-startup-")) found.push_back(entry.path().string());
  return found;
}

const char* const kCategories[] = {"Music Videos", "Themes", "Game Media", "Sound Effects", "Images", "Admin Content",
                                   "User Content", "Feud",   "Tilepeek",   "Hintgrid",      "Music",  "Spinner"};

struct FreshCase {
  std::string name;
  bool check_profile;
  std::uint64_t items;        // entity files and entities counted on a fresh computer
  std::uint64_t rerun_items;  // once the store exists (a partitioned one skips the flat files)
};

class FreshComputer : public ::testing::TestWithParam<FreshCase> {};

// The production identity migrates the (empty) flat store into the partitioned one: 120 entity
// files read, then 120 entities verified. The flat check copy skips every missing file but the
// show file, which it reads as empty.
TEST_P(FreshComputer, ReachesReadyWithTheExactRecordAndFolders) {
  const FreshCase& c = GetParam();
  TempHome home;
  if (c.check_profile) home.use_check_profile();
  const std::string media = home.root() + "/Documents/" + (c.check_profile ? "Corvanta Check" : "Corvanta");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

  EXPECT_EQ(value_of(program.invoke("native_startup_status", Json::object())),
            progress("idle", "Waiting to prepare this computer", 0, 0, 0));
  EXPECT_EQ(value_of(program.invoke("native_startup_can_fast_launch", Json::object())), false);

  const Json started = begin(program);
  EXPECT_EQ(started, progress("preparing", "Checking local files", 0, 0, 0));
  const Json ready = wait_startup_finished(program);
  EXPECT_EQ(ready, progress("ready", "Local folders and files are ready", c.items, c.items, 0));
  EXPECT_EQ(json::compact(ready).substr(0, 10), R"({"phase":")");

  for (const char* folder : kCategories) EXPECT_TRUE(fsys::is_directory(media + "/" + folder)) << folder;
  EXPECT_EQ(probes_below(home.root()), std::vector<std::string>{});
  EXPECT_EQ(value_of(program.invoke("native_startup_can_fast_launch", Json::object())), true);

  // A file that appears now would be counted by a new run: without retry nothing runs.
  put(media + "/Music/new.mp3", "sound");
  EXPECT_EQ(begin(program), ready);
  EXPECT_EQ(begin(program, false), ready);
  EXPECT_EQ(value_of(program.invoke("native_startup_status", Json::object())), ready);

  // With retry it runs again from empty counters and sees the file.
  const Json again = begin(program, true);
  EXPECT_EQ(again["phase"], "preparing");
  const Json rerun = wait_startup_finished(program);
  EXPECT_EQ(rerun, progress("ready", "Local folders and files are ready", c.rerun_items + 1, c.rerun_items + 1, 5));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Layouts, FreshComputer,
                         ::testing::Values(FreshCase{"partitioned", false, 240, 120}, FreshCase{"flat", true, 1, 1}),
                         [](const auto& info) { return info.param.name; });

// Rows of a show in Team.json and no show file: the show file was lost, and the check stops on it
// until it is repaired.
TEST(StartupCheck, ALostShowFileStopsTheCheckUntilItIsRepaired) {
  TempHome home;
  home.use_check_profile();
  const std::string flat = home.check_data() + "/local-first";
  put(flat + "/Team.json", R"([{"game_session_id":"s1","id":"t1"}])");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

  begin(program);
  const Json failed = wait_startup_finished(program);
  const std::string message = "Saved data " + flat + "/GameSession.json is missing and recovery files exist.";
  EXPECT_EQ(failed, progress("error", "Checking saved data: GameSession", 0, 120, 0, message, Json::array(),
                             "GameSession"));
  EXPECT_EQ(value_of(program.invoke("native_startup_can_fast_launch", Json::object())), false);

  // A failed check starts again on any begin; still lost, it fails the same way.
  EXPECT_EQ(begin(program)["phase"], "preparing");
  EXPECT_EQ(wait_startup_finished(program), failed);

  const std::string team = R"([{"game_session_id":"s1","id":"t1"}])";
  const std::string show = R"([{"id":"s1"}])";
  put(flat + "/GameSession.json", show);
  begin(program, true);
  const Json ready = wait_startup_finished(program);
  // GameSession, Team: both counted with their sizes.
  EXPECT_EQ(ready, progress("ready", "Local folders and files are ready", 2, 2, show.size() + team.size()));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

// Only a file that is not there is skipped: one whose metadata cannot be read (here a link that
// loops) stops the check with the reader's message and names the entity.
TEST(StartupCheck, AnEntityFileThatCannotBeExaminedStopsTheCheck) {
  TempHome home;
  home.use_check_profile();
  const std::string flat = home.check_data() + "/local-first";
  put(flat + "/GameSession.json", "[]");
  fsys::create_symlink("Team.json", flat + "/Team.json");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

  begin(program);
  const Json failed = wait_startup_finished(program);
  EXPECT_EQ(failed, progress("error", "Checking saved data: Team", 1, 120, 2,
                             "Cannot read " + flat + "/Team.json: Too many levels of symbolic links", Json::array(),
                             "Team"));
  EXPECT_TRUE(fsys::is_symlink(flat + "/Team.json"));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

TEST(StartupCheck, MediaWarningsAndTheSignatureCache) {
  TempHome home;
  home.use_check_profile();
  const std::string media = home.root() + "/Documents/Corvanta Check";
  const std::string cache = home.check_data() + "/startup-files-0.2.496.json";
  const std::string good = media + "/Music/intro.mp3";
  const std::string nested = media + "/Game Media/round 1/clip.mp4";
  const std::string empty = media + "/Themes/empty.mp3";
  put(good, "0123456789");
  put(nested, "abcdef");
  put(empty, "");
  put(media + "/Music/.hidden.mp3", "secret");
  put(media + "/Game Media/round 1/.partial.mp4", "x");  // hidden however deep it lies
  put(home.root() + "/outside/far.mp3", "far away");
  fsys::create_symlink(good, media + "/Music/link.mp3");
  fsys::create_directory_symlink(home.root() + "/outside", media + "/linked");

  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  begin(program);
  const Json first = wait_startup_finished(program);
  const Json warning = {{"path", empty},
                        {"name", "empty.mp3"},
                        {"message", "This file is empty or unavailable. Download it or upload a replacement before "
                                    "playing this cue."}};
  // GameSession counted, then the three media files; only the two good files are read.
  EXPECT_EQ(first, progress("ready", "Local files checked; 1 media files need attention", 4, 4, 16, nullptr,
                            Json::array({warning})));
  EXPECT_EQ(read_all(cache), json::compact(Json{{nested, signature_of(nested)}, {good, signature_of(good)}}))
      << read_all(cache);

  // A changed file is read again, an unchanged one is not; the empty file is looked at again.
  put(nested, "abcdefgh-changed");
  begin(program, true);
  const Json second = wait_startup_finished(program);
  EXPECT_EQ(second, progress("ready", "Local files checked; 1 media files need attention", 4, 4, 16, nullptr,
                             Json::array({warning})));
  EXPECT_EQ(read_all(cache), json::compact(Json{{nested, signature_of(nested)}, {good, signature_of(good)}}));

  // Nothing changed: nothing is read.
  begin(program, true);
  EXPECT_EQ(wait_startup_finished(program)["bytes"], 0);

  // A cache that is not JSON counts as empty: every file is read once more, and it is rewritten.
  put(cache, "{not json");
  begin(program, true);
  EXPECT_EQ(wait_startup_finished(program)["bytes"], 26);
  EXPECT_EQ(read_all(cache), json::compact(Json{{nested, signature_of(nested)}, {good, signature_of(good)}}));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

// A media file far too large to read before the exit: the exit stops the pass between two reads,
// joins the check and ends the process, leaving the cache unwritten.
TEST(StartupCheck, AnExitDuringALongMediaPassEndsPromptly) {
  TempHome home;
  home.use_check_profile();
  const std::string media = home.root() + "/Documents/Corvanta Check";
  const std::string huge = media + "/Game Media/huge.bin";
  fsys::create_directories(fsys::path(huge).parent_path());
  {
    std::ofstream(huge, std::ios::binary) << "x";
  }
  fsys::resize_file(huge, std::uintmax_t{1} << 40);  // sparse: a terabyte of holes
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  begin(program);
  const auto until = std::chrono::steady_clock::now() + 60s;
  Json status;
  do {
    status = value_of(program.invoke("native_startup_status", Json::object()));
  } while ((status["detail"] != "Reading local media: huge.bin" || status["bytes"] == 0) &&
           std::chrono::steady_clock::now() < until);
  ASSERT_EQ(status["detail"], "Reading local media: huge.bin") << status.dump();
  ASSERT_EQ(status["phase"], "preparing");
  // A running check is never started twice, not even on retry: the reply is the running record.
  for (bool retry : {false, true}) {
    const Json again = begin(program, retry);
    EXPECT_EQ(again["phase"], "preparing");
    EXPECT_EQ(again["detail"], "Reading local media: huge.bin");
    EXPECT_EQ(again["checked"], 1) << again.dump();
  }

  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
  EXPECT_FALSE(fsys::exists(home.check_data() + "/startup-files-0.2.496.json"));
}

}  // namespace
}  // namespace corvanta::testing

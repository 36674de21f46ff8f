// Files a killed program leaves: each staged file is created, the program ends right there, and
// the next run, once it has opened that folder again, has swept it. Files that only look like
// ours (another name, or a writer that is still alive) stay as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "answers.hpp"
#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

#ifdef CORVANTA_FAILPOINTS

constexpr int kFailpointExit = 86;

void send_invoke(Program& program, const std::string& cmd, const Json& args) {
  program.send(Json{{"op", "invoke"}, {"id", 900}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
}

void answer_dialog(Program& program, const Json& answer) {
  program.send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
}

// Every file below `root` whose name begins with "." + stem + ".tmp-".
std::vector<std::string> staged_below(const std::string& root, const std::string& stem) {
  std::vector<std::string> found;
  const std::string prefix = "." + stem + ".tmp-";
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

struct Fixture {
  TempHome& home;
  std::string music;   // the user's music folder
  std::string copies;  // where the producer keeps a copy of a song
};

struct StagedCase {
  std::string name;
  std::string stem;
  std::string failpoint;
  // The folder the staged file lands in (after the crash run).
  std::function<std::string(const Fixture&)> folder;
  // Runs before the crash run, in an ordinary run of the program.
  std::function<void(Program&, const Fixture&)> prepare;
  // Starts the step that the failpoint ends.
  std::function<void(Program&, const Fixture&)> crash;
  // The next run's opening of the folder.
  std::function<void(Program&, const Fixture&)> reopen;
};

void startup_begin(Program& p, const Fixture&) { send_invoke(p, "native_startup_begin", Json::object()); }
void startup_again(Program& p, const Fixture&) {
  value_of(p.invoke("native_startup_begin", Json::object()));
  EXPECT_EQ(wait_startup_finished(p, 120s)["phase"], "ready");
}
std::string app_data(const Fixture& f) { return f.home.app_data(); }

void connect_music(Program& p, const Fixture& f) {
  answer_dialog(p, f.music);
  value_of(p.invoke("native_music_connect", Json::object()));
  fsys::remove(f.music + "/Song.mp3");
  value_of(p.invoke("native_music_catalog", Json{{"rescan", true}}));
}
Json repair_song(Program& p, const Fixture& f) {
  const Json list = value_of(p.invoke("native_music_catalog", Json{{"rescan", false}}));
  answer_dialog(p, f.copies + "/Song.mp3");
  return p.invoke("native_music_repair_track",
                  Json{{"libraryId", list[0]["id"]}, {"relativePath", "Song.mp3"}, {"forget", false}});
}

const std::vector<StagedCase>& cases() {
  static const std::vector<StagedCase> all = {
      {"probe-in-app-data", "corva-startup-probe", "startup.probe_created@1", app_data, nullptr, startup_begin,
       startup_again},
      {"probe-in-the-store-folder", "corva-startup-probe", "startup.probe_created@2",
       [](const Fixture& f) { return f.home.app_data() + "/local-first"; }, nullptr, startup_begin, startup_again},
      {"media-check-cache", "startup-files-0.2.496.json",
       "fs.durable_write.after_create:startup-files-0.2.496.json", app_data, nullptr, startup_begin, startup_again},
      {"music-list", "libraries.json", "fs.durable_write.after_create:libraries.json",
       [](const Fixture& f) { return f.home.app_data() + "/music-libraries"; }, nullptr,
       [](Program& p, const Fixture& f) {
         answer_dialog(p, f.music);
         send_invoke(p, "native_music_connect", Json::object());
       },
       [](Program& p, const Fixture&) {
         EXPECT_EQ(value_of(p.invoke("native_music_catalog", Json{{"rescan", false}})), Json::array())
             << "the killed write never replaced the list";
       }},
      {"music-repair-working-copy", "corvanta-repair", "music_repair.working_copied",
       [](const Fixture& f) { return f.music; }, connect_music,
       [](Program& p, const Fixture& f) {
         const Json list = value_of(p.invoke("native_music_catalog", Json{{"rescan", false}}));
         answer_dialog(p, f.copies + "/Song.mp3");
         send_invoke(p, "native_music_repair_track",
                     Json{{"libraryId", list[0]["id"]}, {"relativePath", "Song.mp3"}, {"forget", false}});
       },
       [](Program& p, const Fixture& f) {
         EXPECT_EQ(value_of(repair_song(p, f)), true);
         EXPECT_EQ(read_all(f.music + "/Song.mp3"), "original song");
       }},
  };
  return all;
}

class StagedFiles : public ::testing::TestWithParam<StagedCase> {};

TEST_P(StagedFiles, AKillLeavesNothingTheNextRunKeeps) {
  const StagedCase& c = GetParam();
  TempHome home;
  Fixture f{home, fsys::canonical(home.root()).string() + "/Music", fsys::canonical(home.root()).string() + "/copies"};
  put(f.music + "/Song.mp3", "original song");
  put(f.copies + "/Song.mp3", "original song");
  if (c.prepare) {
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    c.prepare(program, f);
    program.close_input();
    ASSERT_EQ(program.wait_exit(), 0) << program.stderr_text();
  }

  home.set("CORVANTA_FAILPOINT", c.failpoint);
  {
    Program program(home);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    c.crash(program, f);
    ASSERT_EQ(program.wait_exit(60s), kFailpointExit) << program.stderr_text();
  }
  const std::string folder = c.folder(f);
  const std::vector<std::string> left = staged_below(folder, c.stem);
  ASSERT_EQ(left.size(), 1u) << "the kill left its staged file in " << folder;
  // Names that only look like ours, and one of ours whose writer (pid 1) is alive.
  const std::vector<std::string> foreign = {folder + "/." + c.stem + ".tmp-keep",
                                            folder + "/." + c.stem + ".tmp-1-1-0badf00d",
                                            folder + "/" + c.stem + ".tmp-2-1-0badf00d"};
  for (const std::string& path : foreign) put(path, "not the program's to remove");

  home.set("CORVANTA_FAILPOINT", "");
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  c.reopen(program, f);
  for (const std::string& path : foreign) EXPECT_EQ(read_all(path), "not the program's to remove") << path;
  std::vector<std::string> expected = {foreign[0], foreign[1]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(staged_below(folder, c.stem), expected);
  // Nor was it carried anywhere else (the store's migration copies what its folder holds).
  const std::string killed = fsys::path(left[0]).filename().string();
  for (const auto& e : fsys::recursive_directory_iterator(home.root()))
    EXPECT_NE(e.path().filename().string(), killed) << e.path();
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Writes, StagedFiles, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

#endif

}  // namespace
}  // namespace corvanta::testing

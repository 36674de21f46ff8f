// Game applications launched through the real headless program: desktop entries in the temporary
// home's data folder, games that are small shell scripts leaving a marker file when they run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_driver.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// Another program of the interpreter, started by no entry: `sh -c 'read line'`, waiting on its
// standard input until the test lets it go.
class OtherShell {
 public:
  OtherShell() {
    std::vector<std::string> env;
    // The variable is set by GIO in what it launches from a desktop entry. If the test run
    // inherited one, this shell would look as if an entry had started it.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) env.emplace_back(*e);
    int to[2];
    // Close-on-exec keeps the original ends out of the child; the copy on descriptor 0 made below
    // does not carry the flag. If the child inherited the write end, its read would never see the
    // end of input and the destructor would wait forever.
    if (pipe2(to, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    std::string a0 = "sh", a1 = "-c", a2 = "read line";
    // The pointers refer to the named strings above and to env, which must stay alive and unmoved
    // until the spawn.
    std::vector<char*> argv{a0.data(), a1.data(), a2.data(), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The pid is not defined after a failed spawn, so it is reset; running() and the destructor
    // both rely on that.
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    in_ = to[1];
  }
  ~OtherShell() {
    // Closing comes first: it ends the shell's read, the shell exits and waitpid can return. The
    // other order would hang.
    close(in_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  // Tells that the spawn succeeded; it doesn't ask whether the process still lives.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

class GameApps : public ::testing::Test {
 protected:
  // The folder must be there before entry() writes, because an ofstream that can't open its file
  // fails silently.
  void SetUp() override { std::filesystem::create_directories(home_.data_home() + "/applications"); }

  // The file name also serves as the entry's Name, which is why the tests expect an appName ending
  // in ".desktop".
  std::string entry(const std::string& name, const std::string& exec) {
    const std::string path = home_.data_home() + "/applications/" + name;
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
    return path;
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = home_.root() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Needed where Exec names the script itself; a script passed to /bin/sh as an argument runs
    // without it.
    chmod(path.c_str(), 0755);
    return path;
  }
  // The body's last step: the marker appears whole once the game ran.
  std::string leaves_marker() const { return "echo ran > '" + marker_ + ".tmp' && mv '" + marker_ + ".tmp' '" + marker_ + "'\n"; }
  bool wait_marker() const {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (std::filesystem::exists(marker_)) return true;
    // One last look, for a marker that appeared during the final sleep.
    return std::filesystem::exists(marker_);
  }
  Json open(Program& program, const std::string& path, const std::string& id) {
    return program.invoke("mac_local_open_app", Json{{"appPath", path}, {"bundleId", id}});
  }

  // Must stay above marker_, whose initialiser reads it.
  TempHome home_;
  const std::string marker_ = home_.root() + "/game-ran";
};

TEST_F(GameApps, AnInterpreterEntryIsLaunchedWhileAnotherProcessOfTheInterpreterRuns) {
  const std::string game = home_.root() + "/game.sh";
  std::ofstream(game) << leaves_marker();
  const std::string path = entry("quiz-night.desktop", "/bin/sh " + game);
  // Started before the launch and alive until the test ends, so the program meets a running
  // /bin/sh that is not the game.
  OtherShell other;
  ASSERT_TRUE(other.running());
  Program program(home_);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  Json opened = open(program, path, "quiz-night.desktop");
  ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
  EXPECT_EQ(opened["value"], (Json{{"appName", "quiz-night.desktop"}, {"bundleId", "quiz-night.desktop"}, {"appPath", path}}));
  EXPECT_TRUE(wait_marker()) << "the open answered success and started nothing";
}

TEST_F(GameApps, WhatALaunchedGamePrintsStaysOffTheProgramsOutput) {
  // Two kinds of output leak differently: the plain text would be listed as unparsed output, while
  // the JSON line would pass as a message with a "game" field. The loop below looks for both.
  const std::string game = script("noisy.sh",
                                  "echo 'the game talks on its output'\n"
                                  "echo '{\"game\":\"a line that looks like the protocol\"}'\n"
                                  "echo 'the game complains on its errors' >&2\n" +
                                      leaves_marker());
  const std::string path = entry("noisy.desktop", game);
  Program program(home_);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  Json opened = open(program, path, "noisy.desktop");
  ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
  ASSERT_TRUE(wait_marker());
  // The game printed before its marker: anything it wrote to our output is there before this answer.
  EXPECT_EQ(program.invoke("mac_local_capabilities", Json::object()).value("ok", false), true);
  for (const Json& line : program.seen()) {
    EXPECT_FALSE(line.contains("unparsed-output")) << line.dump();
    EXPECT_FALSE(line.contains("game")) << line.dump();
  }
  EXPECT_EQ(program.stderr_text().find("the game complains"), std::string::npos) << program.stderr_text();
}

}  // namespace
}  // namespace corvanta::testing

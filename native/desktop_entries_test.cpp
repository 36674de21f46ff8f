// Which desktop entry a real process belongs to: fixture entries in a temporary data folder and
// processes of one interpreter (sh) started by this test, some from an entry and some not.

#include "native/desktop_entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/processes.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves this declaration to the program; the constructor below walks the list up to its
// closing null pointer.
extern char** environ;

namespace corvanta::native {
namespace {

// A process that waits on its standard input until the test lets it go.
class Waiting {
 public:
  Waiting(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    // The child gets this process's own environment without the launched-entry variable, so a test
    // run that was itself started from a desktop entry cannot lend that entry to the child.
    // extra_env goes in afterwards, so a case can still set the variable itself.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(kLaunchedEntryVariable)) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    int to[2];
    // With O_CLOEXEC neither pipe end survives exec; only the copy that dup2 puts on descriptor 0
    // does. Otherwise a child would hold a write end itself, and closing in_ would not give it end
    // of file.
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    // posix_spawn wants null-terminated arrays of mutable pointers. They point into argv_s and
    // env, so neither may grow once the pointers are taken.
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program is run by its path, while args[0] is only what the child reports about itself: a
    // case can show "sh" although /bin/sh was started.
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    in_ = to[1];
    // posix_spawn returns while the kernel may still be setting up the new program, its argument
    // list and environment not yet readable: wait until both are.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline && !(process_arguments(pid_) && has_environment());
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    }
  }
  ~Waiting() { end(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  int32_t pid() const { return pid_; }
  // Tries to read one byte instead of asking for a size, which files in /proc do not report
  // usefully. A file that cannot be opened gives end of file too, so it counts as not ready.
  bool has_environment() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/environ");
    return in.get() != std::char_traits<char>::eof();
  }
  // Lets it go (its read ends) and collects it.
  void end() {
    // Closing the write end ends the shell's `read`, and the shell then exits; waiting before
    // closing would hang. Resetting both members lets the destructor run this again after an
    // explicit call.
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are needed: the folder "none" is never created, so entries installed on the
    // machine cannot match a process of the test.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    std::filesystem::create_directories(dir_ / "data/applications");
    // `read line` blocks on standard input, which is the pipe held by Waiting, so a script lives
    // exactly as long as the test wants.
    std::ofstream(game_script_) << "read line\n";
    std::ofstream(other_script_) << "read line\n";
    // One Exec gives the program as a path and has a field code, the other gives a bare name, so
    // both the dropping of %U and the lookup of `sh` are exercised.
    game_ = entry("game.desktop", "Exec=/bin/sh " + game_script_ + " %U\n");
    other_ = entry("other.desktop", "Exec=sh " + other_script_ + "\n");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
  }

  // `exec` is the raw rest of the file, with its key and newline, not just the command.
  std::string entry(const std::string& name, const std::string& exec) {
    const std::string path = dir_ / ("data/applications/" + name);
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\n" << exec;
    return path;
  }
  static std::string launched(const std::string& path) { return std::string(kLaunchedEntryVariable) + "=" + path; }

  // Must stay declared before the script paths, whose initializers use it.
  testing::TempDir dir_{"entries"};
  const std::string game_script_ = dir_ / "game.sh";
  const std::string other_script_ = dir_ / "other.sh";
  std::string game_, other_;
};

TEST_F(DesktopEntries, AProcessBelongsToAnEntryByItsEnvironmentOrItsWholeCommandNeverByItsProgram) {
  auto game = describe_entry(game_);
  auto other = describe_entry(other_);
  ASSERT_TRUE(game && other);
  // Both entries run one interpreter: the program alone cannot tell their processes apart.
  ASSERT_EQ(game->program, other->program);
  // Each case is checked in both directions: from process to entry, and from each entry to the
  // process.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> owner;  // the entry file it belongs to
  } cases[] = {
      {"another process of the interpreter", {"sh", "-c", "read line"}, {}, std::nullopt},
      {"the interpreter on another script", {"/bin/sh", dir_ / "stranger.sh"}, {}, std::nullopt},
      {"the entry's command", {"/bin/sh", game_script_}, {}, game_},
      {"the entry's command, its program by name", {"sh", game_script_}, {}, game_},
      {"the entry's command with one more argument", {"/bin/sh", game_script_, "--extra"}, {}, std::nullopt},
      {"the other entry's command", {"/bin/sh", other_script_}, {}, other_},
      {"named by its launcher", {"sh", "-c", "read line"}, {launched(game_)}, game_},
      {"named by its launcher through a link", {"sh", "-c", "read line"}, {launched(dir_ / "alias.desktop")}, game_},
      {"named as no entry", {"sh", "-c", "read line"}, {launched(dir_ / "missing.desktop")}, std::nullopt},
  };
  // The link lies outside the applications folder, so the case that names it can only reach game_
  // by resolving the link.
  std::filesystem::create_symlink(game_, dir_ / "alias.desktop");
  std::ofstream(dir_ / "stranger.sh") << "read line\n";
  for (const auto& c : cases) {
    Waiting process("/bin/sh", c.args, c.env);
    auto owner = entry_of_process(process.pid());
    EXPECT_EQ(owner ? std::optional(owner->path) : std::nullopt, c.owner) << c.name;
    // An empty owner equals neither path, so a case without an owner expects false from both
    // entries.
    EXPECT_EQ(started_from(*game, process.pid()), c.owner == game_) << c.name;
    EXPECT_EQ(started_from(*other, process.pid()), c.owner == other_) << c.name;
  }
}

TEST_F(DesktopEntries, AnEntryRunsOnlyWhileAProcessOfItsOwnLives) {
  auto game = describe_entry(game_);
  ASSERT_TRUE(game);
  // Stays alive to the end of the test, so the later false answers are given while a process of
  // the same program is still running.
  Waiting unrelated("/bin/sh", {"sh", "-c", "read line"}, {});
  EXPECT_FALSE(entry_running(*game)) << "another process of the interpreter is not the game";
  {
    // The inner block ends this process and collects it before the next check, so no zombie is
    // left to be looked at.
    Waiting started("/bin/sh", {"/bin/sh", game_script_}, {});
    EXPECT_TRUE(entry_running(*game));
  }
  EXPECT_FALSE(entry_running(*game)) << "the game's process has ended";
  // Has the same arguments as `unrelated`; only the environment variable makes it the game's.
  Waiting named("/bin/sh", {"sh", "-c", "read line"}, {launched_from(*game)});
  EXPECT_TRUE(entry_running(*game));
}

}  // namespace
}  // namespace corvanta::native

/*
 * Runs the folder lookups against a controlled environment and a temporary home, and ends with
 * tables for names_a_file() and join(). The fixture clears the variables, each test sets the ones
 * it is about, and the old values return afterwards. The environment belongs to the whole process,
 * so these tests must not run side by side in threads of one process. Most cases compare an exact
 * path or error sentence; those for the runtime folder also look at what is left on disk.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::paths {
namespace {

using ::testing::HasSubstr;

// A variable that the lookups begin to read belongs in this list too, or its value on the machine
// running the tests would leak into the results.
const char* const kVariables[] = {"HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME",
                                  "XDG_DOCUMENTS_DIR", "XDG_RUNTIME_DIR", "TMPDIR"};

// A temporary folder as HOME, with every variable we read saved and restored around the test.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Copied into a string before unsetenv, because the pointer from getenv need not stay valid
      // after the environment changes.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    dir_.emplace("paths");
    // This folder also becomes TMPDIR, so the runtime fallback is made in here and not in the
    // shared /tmp.
    root_ = dir_->path();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    set("HOME", home_);
    set("TMPDIR", root_);
  }
  void TearDown() override {
    // An empty optional records that the variable was unset, which is not the same as empty, so it
    // is unset again.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    dir_.reset();
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void write(const std::string& path, const std::string& text) {
    // Makes the parent first, because an ofstream creates a file but no folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // What home() should answer when HOME is of no use. The user running the tests needs an entry in
  // the password database, as the result is dereferenced unchecked.
  static std::string passwd_home() { return ::getpwuid(::getuid())->pw_dir; }

  std::map<std::string, std::optional<std::string>> saved_;
  // Optional, so that SetUp decides when the folder is made and TearDown when it goes.
  std::optional<corvanta::testing::TempDir> dir_;
  std::string root_;
  std::string home_;
};

TEST_F(PathsTest, HomeFromEnvironmentElsePasswordDatabase) {
  struct Case {
    // nullopt unsets HOME, while "" sets it to nothing; both must end at the password database.
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/srv/people/ann", "/srv/people/ann"},
      {"/srv/people/ann/", "/srv/people/ann"},
      {std::nullopt, passwd_home()},
      {"", passwd_home()},
      {"relative/home", passwd_home()},
  };
  for (const auto& c : cases) {
    if (c.home)
      set("HOME", *c.home);
    else
      ::unsetenv("HOME");
    auto h = home();
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(*h, c.expected) << c.home.value_or("(unset)");
  }
}

TEST_F(PathsTest, DataHomeAndAppDataDir) {
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {
      {std::nullopt, home_ + "/.local/share"},
      {"", home_ + "/.local/share"},
      {"share", home_ + "/.local/share"},  // relative values are ignored
      {"/data/xdg", "/data/xdg"},
      {"/data/xdg/", "/data/xdg"},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      set("XDG_DATA_HOME", *c.xdg);
    else
      ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*data_home(), c.expected) << c.xdg.value_or("(unset)");
    // Dots inside an identifier are fine; it is still one folder name.
    EXPECT_EQ(*app_data_dir("com.example.console"), c.expected + "/com.example.console");
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));  // nothing is created
}

TEST_F(PathsTest, AppDataDirRefusesWhatIsNotOneFolderName) {
  using namespace std::string_view_literals;
  // Cut at its NUL, the last entry would read "com.a" and be accepted, so it needs the sv suffix
  // to keep its full length.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/abs"sv, "com.a\0b"sv}) {
    auto dir = app_data_dir(bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_THAT(dir.error(), HasSubstr("is not a valid folder name."));
  }
}

TEST_F(PathsTest, DocumentsDir) {
  struct Case {
    const char* what;
    std::optional<std::string> env;
    // nullopt leaves the file missing, which is another path through the code than a file without
    // a usable line, though both end at ~/Documents.
    std::optional<std::string> dirs_file;  // contents of ~/.config/user-dirs.dirs
    std::string expected;                  // "~" stands for the home folder
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "~/Documents"},
      {"environment", "/mnt/docs", "XDG_DOCUMENTS_DIR=\"$HOME/Ignored\"\n", "/mnt/docs"},
      {"relative environment", "docs", std::nullopt, "~/Documents"},
      {"home relative line", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "~/Papers"},
      {"absolute line", std::nullopt, "XDG_DOCUMENTS_DIR=\"/srv/papers\"", "/srv/papers"},
      {"among others", std::nullopt,
       "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOCUMENTS_DIR = \"$HOME/My Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "~/My Documents"},
      {"escaped quote", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\"\n", "~/a\"b"},
      {"home itself", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "~"},
      {"commented out", std::nullopt, "#XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "~/Documents"},
      {"relative value", std::nullopt, "XDG_DOCUMENTS_DIR=\"Papers\"\n", "~/Documents"},
      {"unquoted value", std::nullopt, "XDG_DOCUMENTS_DIR=$HOME/Papers\n", "~/Documents"},
      {"unclosed quote", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\n", "~/Documents"},
      {"other variable", std::nullopt, "XDG_DOCUMENTS_DIRX=\"$HOME/Papers\"\n", "~/Documents"},
      {"other home syntax", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOMEX/Papers\"\n", "~/Documents"},
      {"value holding a NUL", std::nullopt, std::string("XDG_DOCUMENTS_DIR=\"$HOME/Pa") + '\0' + "pers\"\n",
       "~/Documents"},
  };
  for (const auto& c : cases) {
    ::unsetenv("XDG_DOCUMENTS_DIR");
    // Removes the previous row's file, so that a row without one really finds none.
    std::filesystem::remove_all(home_ + "/.config");
    if (c.env) set("XDG_DOCUMENTS_DIR", *c.env);
    if (c.dirs_file) write(home_ + "/.config/user-dirs.dirs", *c.dirs_file);
    // Only the first character is replaced: "~/Papers" becomes home_ + "/Papers", and "~" alone
    // becomes home_.
    std::string expected = c.expected.starts_with("~") ? home_ + c.expected.substr(1) : c.expected;
    auto dir = documents_dir();
    ASSERT_TRUE(dir) << c.what << ": " << dir.error();
    EXPECT_EQ(*dir, expected) << c.what;
  }
}

TEST_F(PathsTest, DocumentsDirReadsTheConfigHomeAndReportsAnUnreadableFile) {
  // Lies outside home_, so "/elsewhere" can only come from a file found through XDG_CONFIG_HOME.
  std::string config = root_ + "/config";
  set("XDG_CONFIG_HOME", config);
  write(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/elsewhere\"\n");
  EXPECT_EQ(*documents_dir(), "/elsewhere");

  fs::FaultFs faults;
  // The same file was read without trouble just above, so the error below comes from this fault.
  // Injecting it also works for root, whom permission bits would not stop from opening the file.
  faults.fail_nth(fs::Op::open, 1, EACCES, "user-dirs.dirs");
  fs::ScopedFs scoped(faults);
  auto dir = documents_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "The list of desktop folders could not be read (" + config +
                             "/user-dirs.dirs: Permission denied).");
}

TEST_F(PathsTest, RuntimeDirFromEnvironmentWhenItExists) {
  std::string run = root_ + "/run";
  std::filesystem::create_directories(run);
  set("XDG_RUNTIME_DIR", run);
  // Had the folder not counted, the answer would be the corvanta- folder under root_.
  EXPECT_EQ(*runtime_dir(), run);
}

TEST_F(PathsTest, RuntimeDirFallbackIsCreatedPrivate) {
  // Repeats the name runtime_dir() builds from TMPDIR and the uid, and must change along with it.
  std::string fallback = root_ + "/corvanta-" + std::to_string(::getuid());
  // Three ways to be unusable: empty, relative, and absolute but missing.
  for (const char* xdg : {"", "relative/run", "/nonexistent/run/dir"}) {
    set("XDG_RUNTIME_DIR", xdg);
    // Without this, only the first round would go through the creation of the folder.
    std::filesystem::remove_all(fallback);
    auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fallback);
    struct stat st{};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so 0700 has to be the
    // whole mode.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(*runtime_dir(), fallback);  // and again, now that it exists
  }
  // A folder that someone opened up is closed again.
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  // Works on the folder left by the last round of the loop, now at 0755, so the call has to narrow
  // it and not create it.
  ASSERT_TRUE(runtime_dir());
  struct stat st{};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PathsTest, RuntimeDirFallbackRefusesWhatIsNotOurs) {
  std::string fallback = root_ + "/corvanta-" + std::to_string(::getuid());
  // A real folder of the same user, so that being a link is the only ground for refusing the link
  // to it.
  std::string elsewhere = root_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
    // Giving a folder to another user takes root, so such a row is skipped for everyone else.
    bool needs_root = false;
  } cases[] = {
      {"symlink", [&] { std::filesystem::create_directory_symlink(elsewhere, fallback); },
       "it is a symbolic link"},
      {"file", [&] { write(fallback, "x"); }, "it is not a folder"},
      {"foreign",
       [&] {
         std::filesystem::create_directory(fallback);
         // A failed assertion in here leaves only the lambda; the loop goes on to call
         // runtime_dir().
         ASSERT_EQ(::chown(fallback.c_str(), ::getuid() + 4242, ::getgid()), 0);
       },
       "it belongs to another user", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    // remove_all deletes a link itself and not what it points to, so `elsewhere` survives.
    std::filesystem::remove_all(fallback);
    c.make();
    auto dir = runtime_dir();
    ASSERT_FALSE(dir) << c.what;
    EXPECT_EQ(dir.error(), "The runtime folder " + fallback + " cannot be used: " + c.reason + ".");
  }
}

TEST(NamesAFile, ATextHoldingNulNamesNone) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(names_a_file("Game Media/a.mp3"));
  // The empty text passes because only a NUL is looked for; emptiness is not judged here.
  EXPECT_TRUE(names_a_file(""));
  EXPECT_TRUE(names_a_file("\u00e9\\x"));
  EXPECT_FALSE(names_a_file("Game Media/a.mp3\0.txt"sv));
  // With the suffix this is one byte long; without it, it would be the empty text, which passes.
  EXPECT_FALSE(names_a_file("\0"sv));
  EXPECT_FALSE(names_a_file("a\0"sv));
}

TEST(Join, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* expected;
  } cases[] = {
      {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},   {"/a", "/b", "/a/b"},
      {"/a//", "//b", "/a/b"}, {"/", "b", "/b"},   {"", "b", "b"},
      {"/a", "", "/a"},      {"/a", "b/c", "/a/b/c"}, {"rel", "x", "rel/x"},
  };
  // Slashes where the two sides meet shrink to one, and an absolute right side is appended, not
  // put in place of the left. An empty side adds no slash: "" and "b" give "b", not the absolute
  // "/b".
  for (auto c : cases) EXPECT_EQ(join(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace corvanta::paths

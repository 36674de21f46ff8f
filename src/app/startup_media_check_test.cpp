/*
 * Tests the start-up media pass on real files in temporary folders, from path comparison and
 * signatures through the check of one file to the cache and the whole pass. Where a test needs a
 * failure, a crash or a record of file calls, it prepares its files first and then installs an
 * fs::FaultFs through fs::ScopedFs, so the code under test meets the fault and the preparation
 * does not. The helpers use std streams and ::stat directly, outside that layer. The crash test
 * first runs one clean pass to count its changes, then repeats the pass in a child process for
 * each of them.
 */
#include "app/startup_media_check.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/media_resolve.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::startup_media {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::TempDir;

// Creates missing parent folders and truncates an existing file, so a repeated call resets the
// file to exactly these bytes.
void put(const std::string& path, std::string_view bytes) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that is missing or cannot be opened gives an empty text. In the crash test that equals
// neither the old nor the new cache, so a lost cache fails the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the expected signature from ::stat rather than from signature(), so the tests do not
// compare the code with itself, and the call neither meets an armed fault nor shows up among the
// recorded calls.
std::string sig_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
}

// Filters the recorded opens by a plain text prefix, so passing a file's full path counts the
// opens of that file.
std::vector<std::string> opened(const fs::FaultFs& faults, const std::string& below) {
  std::vector<std::string> out;
  for (const auto& call : faults.calls_of({fs::Op::open}))
    if (call.path.starts_with(below)) out.push_back(call.path);
  return out;
}

TEST(StartupMediaPaths, SamePathComparesComponents) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The leading "/" counts, so an absolute path never equals the same text without it. Names must
  // match whole and in case: "a.mp3" is neither "A.mp3" nor "a.mp3.part", and a parent folder is
  // not its child.
  const Case cases[] = {
      {"/m/Music/a.mp3", "/m/Music/a.mp3", true},
      {"/m/Music/a.mp3", "/m/Music/a.mp3/", true},
      {"/m/Music/a.mp3", "/m//Music///a.mp3", true},
      {"/m/Music/a.mp3", "/m/./Music/a.mp3", true},
      {"/m/Music/a.mp3", "m/Music/a.mp3", false},
      {"/m/Music/a.mp3", "/m/Music/A.mp3", false},
      {"/m/Music/a.mp3", "/m/Music/a.mp3.part", false},
      {"/m/Music/a.mp3", "/m/Music", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(StartupMediaPaths, SortsComponentByComponent) {
  // Byte order of whole texts would put "a-b" before "a/c" ('-' < '/'); by components "a" < "a-b".
  std::vector<std::string> paths{"/m/a-b", "/m/a/c", "/m/B", "/m/a/b/z", "/m/a.mp3", "/m/a/b"};
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return path_less(a, b); });
  // "B" leads because capitals precede small letters in byte order, and a path sorts before the
  // paths below it ("/m/a/b" before "/m/a/b/z"). "a-b" precedes "a.mp3" because '-' is less than
  // '.'.
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/B", "/m/a/b", "/m/a/b/z", "/m/a/c", "/m/a-b", "/m/a.mp3"}));
}

TEST(StartupMediaPaths, SignatureIsLengthSecondsNanoseconds) {
  fs::Stat st;
  st.size = 42;
  // Dividing by 1,000,000,000 gives 1700000000 seconds and leaves 123456789 nanoseconds.
  st.mtime_ns = 1'700'000'000'123'456'789;
  EXPECT_EQ(signature(st), "42:1700000000:123456789");
  // The nanosecond part is not padded with zeros: 5 gives "42:0:5". Padding it would change the
  // text and make each remembered signature miss.
  st.mtime_ns = 5;
  EXPECT_EQ(signature(st), "42:0:5");
  st.mtime_ns = -1;  // before the epoch: no signature
  EXPECT_EQ(signature(st), std::nullopt);
}

TEST(StartupMediaFiles, CollectSkipsLinksAndHiddenFilesAnywhere) {
  TempDir dir("startup-media");
  const std::string m = dir / "media";
  put(m + "/a.mp3", "a");
  put(m + "/Sub/b.mp3", "b");
  put(m + "/.hidden.mp3", "h");
  put(m + "/Sub/.partial", "p");
  put(m + "/.sync/c.mp3", "c");  // a hidden folder is still listed; only files are judged by name
  put(dir / "outside/far.mp3", "far");
  // One link points at a file that is collected under its own name, the other at a folder outside
  // the media folder. Following either would add a duplicate or a file from elsewhere to the
  // result.
  fsys::create_symlink(m + "/a.mp3", m + "/link.mp3");
  fsys::create_directory_symlink(dir / "outside", m + "/linked");
  // A pipe has a visible name but is not a regular file, so it must be left out by its type.
  ASSERT_EQ(::mkfifo((m + "/pipe").c_str(), 0600), 0);
  std::vector<std::string> files;
  ASSERT_TRUE(collect_files(m, files));
  // Sorted here because collect_files promises no order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{m + "/.sync/c.mp3", m + "/Sub/b.mp3", m + "/a.mp3"}));
}

TEST(StartupMediaFiles, AFolderThatCannotBeListedFailsThePass) {
  TempDir dir("startup-media");
  const std::string m = dir / "media";
  put(m + "/Sub/b.mp3", "b");
  fs::FaultFs faults;
  // Fails the first listing whose path matches "/Sub". The media folder itself still lists, so the
  // error has to come from the nested folder and name it.
  faults.fail_nth(fs::Op::list_dir, 1, EACCES, "/Sub");
  fs::ScopedFs scoped(faults);
  Guarded<StartupProgress> progress;
  auto done = run_pass(m, dir / "cache.json", progress, 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Cannot inspect " + m + "/Sub: Permission denied");
  // The pass ends before it writes a cache; otherwise a partial listing would replace what earlier
  // passes remembered.
  EXPECT_FALSE(fsys::exists(dir / "cache.json"));
}

// Each way one file can fail is a warning with its own sentence; the pass goes on.
TEST(StartupMediaFiles, FailuresOfOneFileAreItsWarning) {
  struct Case {
    std::string name;
    std::function<void(fs::FaultFs&)> arm;
    std::string message;
  };
  // Each case breaks a different step of the same check. The stat calls are told apart by their
  // count: the first is the look before the file is opened, the second the last look after
  // reading. The fstat and last-look cases return the bare system text, without a sentence around
  // it.
  const std::vector<Case> cases{
      {"inspect", [](fs::FaultFs& f) { f.fail_nth(fs::Op::stat, 1, EIO, "clip"); },
       "Cannot inspect this file: Input/output error"},
      {"open", [](fs::FaultFs& f) { f.fail_nth(fs::Op::open, 1, EACCES, "clip"); },
       "Cannot open this file: Permission denied. Check access or upload a replacement."},
      {"read", [](fs::FaultFs& f) { f.fail_nth(fs::Op::read, 1, EIO, "clip"); },
       "Cannot read this file: Input/output error. Download it or upload a replacement."},
      {"fstat", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fstat, 1, EIO, "clip"); }, "Input/output error"},
      {"last-look", [](fs::FaultFs& f) { f.fail_nth(fs::Op::stat, 2, ENOMEM, "clip"); },
       "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("startup-media");
    const std::string clip = dir / "m/clip.mp4";
    put(clip, "clip bytes");
    // A new FaultFs for each case starts the call counts again at one, which fail_nth depends on.
    fs::FaultFs faults;
    c.arm(faults);
    fs::ScopedFs scoped(faults);
    std::vector<char> buffer(kReadBlock);
    Guarded<StartupProgress> progress;
    auto verdict = check_media_file(clip, Cache{}, buffer, progress);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.message);
  }
}

// A file that grows while it is read, and one whose time changes, was not read whole.
TEST(StartupMediaFiles, AFileThatChangesWhileReadWarns) {
  class Growing : public fs::FaultFs {
   public:
    // Runs once, just before the first read reaches the file, which places the change after the
    // file was opened and before its bytes were taken.
    std::function<void()> on_first_read;
    Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
      // std::exchange empties the hook before calling it, so later reads of the same file do not
      // change it again.
      if (on_first_read) std::exchange(on_first_read, {})();
      return fs::FaultFs::read(file, buffer);
    }
  };
  TempDir dir("startup-media");
  const std::string clip = dir / "m/clip.mp4";
  for (bool touch_only : {false, true}) {
    SCOPED_TRACE(touch_only ? "time changed" : "grew");
    // Writes the ten original bytes again, so the second round does not start from the file that
    // the first one lengthened.
    put(clip, "clip bytes");
    Growing growing;
    growing.on_first_read = [&] {
      if (touch_only) {
        // UTIME_OMIT leaves the access time alone and the second entry sets the modification time
        // to 12345 s and 678 ns. The length stays at 10 bytes, so only the comparison of times can
        // notice this change.
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
        ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
      } else {
        // Adds 9 bytes, so the length goes from 10 to 19 during the check.
        std::ofstream(clip, std::ios::app) << " and more";
      }
    };
    fs::ScopedFs scoped(growing);
    std::vector<char> buffer(kReadBlock);
    Guarded<StartupProgress> progress;
    auto verdict = check_media_file(clip, Cache{}, buffer, progress);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), kChangedDuringCheck);
  }
}

TEST(StartupMediaFiles, ReadsInBlocksAndCountsBytes) {
  TempDir dir("startup-media");
  const std::string big = dir / "m/big.bin";
  // Two full blocks of 262144 bytes and 17 more make 524305 bytes, so the last block is a short
  // one.
  put(big, std::string(kReadBlock * 2 + 17, 'x'));
  fs::FaultFs faults;
  fs::ScopedFs scoped(faults);
  std::vector<char> buffer(kReadBlock);
  Guarded<StartupProgress> progress;
  auto verdict = check_media_file(big, Cache{}, buffer, progress);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, sig_of(big));
  EXPECT_EQ(progress.lock_anyway()->bytes, kReadBlock * 2 + 17);
  // The reads return 262144, 262144, 17 and 0 bytes. A short read does not end the loop; only the
  // read of zero bytes does.
  EXPECT_EQ(faults.calls_of({fs::Op::read}).size(), 4u);  // three blocks and the end
}

// A matching signature skips the read, except for a cloud placeholder, whose bytes may not be here.
TEST(StartupMediaFiles, ACachedSignatureSkipsTheReadUnlessThePlaceholderFlagIsSet) {
  TempDir dir("startup-media");
  const std::string clip = dir / "m/clip.mp4";
  put(clip, "clip bytes");
  // The entry matches the file in both rounds, so the placeholder answer alone decides whether the
  // file is opened.
  const Cache cache{{clip, sig_of(clip)}};
  for (bool dataless : {false, true}) {
    SCOPED_TRACE(dataless ? "placeholder" : "plain");
    // Replaces the probe for the code under test; the call after the loop clears it again so that
    // later tests do not inherit this answer.
    media::set_dataless_probe([dataless](const std::string&) { return dataless; });
    fs::FaultFs faults;
    fs::ScopedFs scoped(faults);
    std::vector<char> buffer(kReadBlock);
    Guarded<StartupProgress> progress;
    auto verdict = check_media_file(clip, cache, buffer, progress);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, sig_of(clip));
    // The verdict is the same signature either way, so the recorded opens are what shows whether
    // the bytes were read: none for a plain file, one for a placeholder.
    EXPECT_EQ(opened(faults, clip).size(), dataless ? 1u : 0u);
  }
  media::set_dataless_probe({});
}

TEST(StartupMediaCache, AnythingButAnObjectReadsAsEmpty) {
  TempDir dir("startup-cache");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // Besides bad content, the cases cover paths that are not plain files. The pipe has no writer,
  // so an ordinary blocking open for reading would hang the start-up instead of giving an empty
  // cache.
  const std::vector<Case> cases{
      {"missing", [](const std::string&) {}},
      {"not-json", [](const std::string& p) { put(p, "{\"a\":"); }},
      {"array", [](const std::string& p) { put(p, "[\"a\"]"); }},
      {"empty", [](const std::string& p) { put(p, ""); }},
      {"folder", [](const std::string& p) { fsys::create_directories(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling-link", [](const std::string& p) { fsys::create_symlink(p + ".gone", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name + ".json");
    c.make(path);
    EXPECT_EQ(read_cache(path), Cache{});
  }
}

TEST(StartupMediaCache, KeepsSignatureTextsAndTheLastOfDuplicates) {
  TempDir dir("startup-cache");
  const std::string path = dir / "cache.json";
  // The number and the null are dropped without rejecting the rest of the object, and the second
  // "/m/a" replaces the first.
  put(path, R"({"/m/a":"1:2:3","/m/b":5,"/m/c":null,"/m/a":"4:5:6","/m/d":"7:8:9"})");
  EXPECT_EQ(read_cache(path), (Cache{{"/m/a", "4:5:6"}, {"/m/d", "7:8:9"}}));
}

// The cache is replaced through a flushed temporary file: a crash at any change leaves the old
// cache or the new one, whole.
TEST(StartupMediaCache, ACrashWhileTheCacheIsWrittenLeavesOldOrNew) {
  TempDir dir("startup-cache");
  const std::string m = dir / "m";
  const std::string cache = dir / "startup-files.json";
  put(m + "/a.mp3", "aaaa");
  put(m + "/b.mp3", "bbbbbb");
  // Names a file outside the folder being checked, so the old and new texts cannot be equal, and
  // the entry must be gone once a pass finishes.
  const std::string old_cache = R"({"/elsewhere/gone.mp3":"1:2:3"})";
  // Puts back the starting state before each crash. It also removes staged copies, whose names
  // begin with ".startup-files", because a child that crashed before the rename may have left one.
  auto restore = [&] {
    fsys::remove_all(cache);
    for (const auto& e : fsys::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".startup-files")) fsys::remove_all(e.path());
    put(cache, old_cache);
  };
  restore();
  int changes = 0;
  std::string new_cache;
  {
    fs::FaultFs counting;
    fs::ScopedFs scoped(counting);
    Guarded<StartupProgress> progress;
    ASSERT_TRUE(run_pass(m, cache, progress, 0));
    // The number of changes one clean pass makes is the upper bound of the crash loop below, so a
    // step added to the cache write is covered without editing this test.
    changes = counting.changes_seen();
    // The staged copy is flushed, then renamed over the cache, which is opened only to be read.
    const auto calls = counting.calls_of({fs::Op::open, fs::Op::fsync, fs::Op::rename});
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const fs::Call& c) { return c.path == cache; }), 1);
    auto renamed = std::find_if(calls.begin(), calls.end(),
                                [&](const fs::Call& c) { return c.op == fs::Op::rename && c.path2 == cache; });
    ASSERT_NE(renamed, calls.end());
    // Looks only at the calls before the rename and wants an fsync of the very path that is
    // renamed. A flush that came later, or of another file, would not count.
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const fs::Call& c) {
      return c.op == fs::Op::fsync && c.path == renamed->path;
    }));
  }
  new_cache = slurp(cache);
  EXPECT_EQ(new_cache, json::compact(Json{{m + "/a.mp3", sig_of(m + "/a.mp3")}, {m + "/b.mp3", sig_of(m + "/b.mp3")}}));
  ASSERT_GT(changes, 0);
  // Each change is tried twice, without and with power loss; five changes would make ten child
  // processes.
  for (bool power_loss : {false, true})
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("crash at change " + std::to_string(n) + (power_loss ? " with power loss" : ""));
    restore();
    // The simulated crash ends the process it happens in, so the pass runs in a child and the
    // parent looks at what is left on disk.
    const int status = corvanta::testing::run_in_child([&] {
      fs::FaultFs faults;
      if (power_loss) faults.set_power_loss(true, dir.path());
      faults.crash_at_change(n, 42);
      fs::ScopedFs scoped(faults);
      Guarded<StartupProgress> progress;
      (void)run_pass(m, cache, progress, 0);
    });
    // 42 is the code given to crash_at_change, so it proves that the child reached the chosen
    // change. A pass that simply finished would otherwise pass the check below with the new cache.
    EXPECT_EQ(corvanta::testing::exit_code(status), 42);
    const std::string left = slurp(cache);
    EXPECT_TRUE(left == old_cache || left == new_cache) << left;
  }
}

TEST(StartupMediaPass, StopsBetweenReadsAndLeavesTheCacheAlone) {
  TempDir dir("startup-media");
  const std::string m = dir / "m";
  put(m + "/a.mp3", std::string(kReadBlock * 3, 'a'));
  put(m + "/b.mp3", "b");
  std::stop_source stop;
  class StopOnRead : public fs::FaultFs {
   public:
    std::stop_source* source = nullptr;
    // Requests the stop and still completes the read, so the request arrives while a block is in
    // progress.
    Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
      source->request_stop();
      return fs::FaultFs::read(file, buffer);
    }
  } faults;
  faults.source = &stop;
  fs::ScopedFs scoped(faults);
  Guarded<StartupProgress> progress;
  bool stopped = false;
  ASSERT_TRUE(run_pass(m, dir / "cache.json", progress, 7, stop.get_token(), &stopped));
  EXPECT_TRUE(stopped);
  // The first file needs three blocks. A single recorded read shows that the stop was noticed
  // before the second one, not at the end of the file.
  EXPECT_EQ(faults.calls_of({fs::Op::read}).size(), 1u);
  const auto p = progress.lock_anyway();
  EXPECT_EQ(p->checked, 0u);
  // The 7 items counted before the pass plus the 2 files found make 9. No file was finished, so
  // checked stays at 0, and the interrupted file must not leave a warning.
  EXPECT_EQ(p->total, 9u);
  EXPECT_EQ(p->warnings.size(), 0u);
  EXPECT_FALSE(fsys::exists(dir / "cache.json"));
}

TEST(StartupMediaRepaired, DropsEveryWarningOfThePathAndKeepsTheOrder) {
  Guarded<StartupProgress> progress;
  progress.lock_anyway()->warnings = {{"/m/a.mp3", "a.mp3", "x"}, {"/m/b.mp3", "b.mp3", "y"},
                                      {"/m/a.mp3", "a.mp3", "z"}, {"/m/c.mp3", "c.mp3", "w"}};
  // The doubled and the trailing "/" show that warnings are matched by path components, not by
  // equal text.
  media_repaired(progress, "/m//a.mp3/");
  const auto& left = progress.lock_anyway()->warnings;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, "/m/b.mp3");
  EXPECT_EQ(left[1].path, "/m/c.mp3");
}

TEST(StartupMediaRepaired, APoisonedLockChangesNothing) {
  Guarded<StartupProgress> progress;
  progress.lock_anyway()->warnings = {{"/m/a.mp3", "a.mp3", "x"}};
  // After this an ordinary lock fails, so the repair has to leave the list as it is; lock_anyway
  // below still reads it.
  progress.poison();
  media_repaired(progress, "/m/a.mp3");
  EXPECT_EQ(progress.lock_anyway()->warnings.size(), 1u);
}

}  // namespace
}  // namespace corvanta::startup_media

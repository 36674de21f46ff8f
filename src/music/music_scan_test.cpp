// Fingerprints at their size boundaries, the scan's table of names and file kinds, refresh, and
// reconciliation against a one-by-one reference on random inputs.

#include "music/music_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "music/library_match.hpp"
#include "music/music_extensions.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::music_library {
namespace {

using testing::put;
namespace fsys = std::filesystem;

// Shifting out the low byte first makes the result independent of the host's byte order: 65536
// (0x10000) becomes 00 00 01 00 00 00 00 00.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

// Seeding with the length makes the bytes of a given size the same in each run, since the standard
// fixes what mt19937 produces; the low byte of each number is kept. A length of 0 gives an empty
// string.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 gen(static_cast<unsigned>(n));
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The quick digest spelled out from its definition.
std::string quick_reference(const std::string& bytes) {
  // The size goes in front, so files that share their sampled blocks but differ in length get
  // different digests. substr stops at the end of the string, so a shorter file is taken whole.
  std::string fed = le64(bytes.size()) + bytes.substr(0, 65536);
  // At 65,537 bytes the tail starts at offset 1 and nearly repeats the head; at 131,072 it starts
  // at 65,536, right after the head; at 131,073 it starts at 65,537, so the byte at 65,536 goes
  // unsampled.
  if (bytes.size() > 65536) fed += bytes.substr(bytes.size() - 65536);
  return hash::sha256_hex(fed);
}

// A volume that hands out at most 1000 bytes per read.
class ShortReads : public fs::FaultFs {
 public:
  // The span itself is shortened, so the caller sees an ordinary success with a small count and
  // must go on from there: a block of 65,536 bytes takes at least 66 calls. Both ways of reading
  // are cut, so the test does not depend on which one the fingerprint uses.
  Result<std::size_t> pread(const fs::File& f, std::span<char> b, std::uint64_t off) override {
    return FaultFs::pread(f, b.first(std::min<std::size_t>(b.size(), 1000)), off);
  }
  Result<std::size_t> read(const fs::File& f, std::span<char> b) override {
    return FaultFs::read(f, b.first(std::min<std::size_t>(b.size(), 1000)));
  }
};

// The sizes sit on either side of the two places where the format changes: 65,536, above which a
// tail block is added, and 131,072, below which the tail overlaps the head.
TEST(MusicFingerprint, QuickAndFullAtTheSizeBoundaries) {
  testing::TempDir dir("music-fp");
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{131071}, std::size_t{131072}, std::size_t{131073}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    const std::string path = dir / ("f" + std::to_string(size));
    put(path, bytes);
    // Both digests are first taken through the normal file layer, before the short reads are
    // installed, so the later comparison sets a chopped read against a whole one.
    auto quick = fingerprint(path, false);
    auto full = fingerprint(path, true);
    ASSERT_TRUE(quick && full);
    EXPECT_EQ(*quick, quick_reference(bytes));
    EXPECT_EQ(*full, hash::sha256_hex(bytes));
    // The two kinds differ even for an empty file, because the quick one still digests the eight
    // size bytes.
    EXPECT_NE(*quick, *full);
    ShortReads short_reads;
    // Declared after the layer it points to, so at the end of each round it is destroyed first and
    // does not outlive it.
    fs::ScopedFs scoped(short_reads);
    EXPECT_EQ(*fingerprint(path, false), *quick) << "a short read must not change the digest";
    EXPECT_EQ(*fingerprint(path, true), *full);
  }
  // Fixed values, so a change of the format itself shows.
  EXPECT_EQ(quick_reference(""), hash::sha256_hex(std::string(8, '\0')));
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Digests computed outside the program (Python's hashlib) for bytes (7k + 3) mod 251: the
// stored fingerprints of earlier runs must keep matching.
TEST(MusicFingerprint, MatchesDigestsComputedElsewhere) {
  testing::TempDir dir("music-fp");
  struct Case {
    std::size_t size;
    const char* quick;
    const char* full;
  };
  const std::vector<Case> cases{
      {0, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {65536, "a62dcdebc7b80ee5cd9ccb9f0599998b62b69ab12395beedb97386576c1b24f1",
       "93d1a595bb5828c088e99c53df8dca5511567b7724bc2325cf3e54d725fa069b"},
      {65537, "c252e824d1f353b3e76c194fe5b54364679b0ed12130a77ff08c8528e3976147",
       "1f97534600bc110bc61e3d51829deadef8a1ec24e00bb2becc3f9f75b9527e79"},
      {131073, "4a19079c304b43deb38901256e77a96fab703e99b76923195b3c32b6e1999907",
       "98b39fc2db8f94e05ed2dbe35f03cdeb0dc8b3db9c976777246820ad32c7ce5c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    // The values run 3, 10, 17 and so on, wrapping at k = 36 (255 mod 251 = 4) and repeating after
    // 251 bytes. As 65,536 is no multiple of 251, the tail block is out of step with the head: at
    // size 131,073 it starts with 185, the head with 3, so swapped or misplaced blocks would
    // change the digest.
    for (std::size_t k = 0; k < c.size; ++k) bytes[k] = static_cast<char>((k * 7 + 3) % 251);
    const std::string path = dir / ("f" + std::to_string(c.size));
    put(path, bytes);
    EXPECT_EQ(*fingerprint(path, false), c.quick);
    EXPECT_EQ(*fingerprint(path, true), c.full);
  }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
// open would stall the test instead of failing it.
TEST(MusicFingerprint, OnlyRegularFilesAreOpened) {
  testing::TempDir dir("music-fp");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  auto fifo = fingerprint(dir / "pipe.mp3", false);  // would hang if it were opened for reading
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("Not a regular file"), std::string::npos) << fifo.error();
  EXPECT_FALSE(fingerprint(dir / "none.mp3", true));
  EXPECT_FALSE(fingerprint(dir.path(), true));
  // A path with a zero byte inside. A system call that takes a C string would see it end at
  // "a.mp3", so the two names must not be taken for one.
  EXPECT_FALSE(fingerprint(dir / "a.mp3" + std::string(1, '\0') + "x", true));
}

// The last dot decides, without regard to case, so "song.mp3.part" is out and "a.b.FLAC" is in.
// Something must stand before the extension, which drops ".mp3", while a leading dot alone does
// not exclude a name. The count makes an added or lost extension show up here.
TEST(MusicExtensions, TheTwentyAndTheNameRule) {
  EXPECT_EQ(kMediaExtensions.size(), 20u);
  struct Case {
    const char* name;
    bool indexed;
  };
  for (const Case& c : std::vector<Case>{{"Song.MP3", true}, {"._song.mp3", true}, {"a.b.FLAC", true},
                                         {"clip.3gp", true}, {"song.mp3.part", false}, {".mp3", false},
                                         {"notes.txt", false}, {"mp3", false}, {"x.mpeg", true}})
    EXPECT_EQ(is_media_name(c.name), c.indexed) << c.name;
}

class MusicScan : public ::testing::Test {
 protected:
  // The root is made canonical because refresh answers a canonical path and the tests compare it
  // with root_ as text; a temporary folder reached through a link would otherwise not compare
  // equal.
  void SetUp() override { root_ = fsys::canonical(dir_.path()).string() + "/lib"; fsys::create_directories(root_); }
  // Starts from an empty vector each time, because scan appends. TRY hands a failure on, so the
  // tracks gathered before it are dropped with the local vector.
  Result<std::vector<Track>> scan_root() {
    std::vector<Track> out;
    TRY(scan(root_, "L", root_, out, 0));
    return out;
  }
  testing::TempDir dir_{"music-scan"};
  std::string root_;
};

TEST_F(MusicScan, IndexesMediaNamesAndSkipsEverythingElse) {
  put(root_ + "/Song.MP3", "one");
  put(root_ + "/._song.mp3", "two");
  put(root_ + "/sub/deep.ogg", "three");
  put(root_ + "/song.mp3.part", "x");
  put(root_ + "/.mp3", "x");
  put(root_ + "/notes.txt", "x");
  put(root_ + "/back\\slash.wav", "four");
  // Both links lead to things the scan also meets directly. Following them would list the song and
  // sub/deep.ogg a second time, which the exact list of paths below would show.
  fsys::create_symlink(root_ + "/Song.MP3", root_ + "/link.mp3");
  fsys::create_directory_symlink(root_ + "/sub", root_ + "/linked-sub");
  // The name passes the media rule, so the kind of file alone keeps this one out.
  ASSERT_EQ(::mkfifo((root_ + "/a.mp3").c_str(), 0600), 0);

  auto tracks = scan_root();
  ASSERT_TRUE(tracks) << tracks.error();
  std::vector<std::string> paths;
  for (const Track& t : *tracks) paths.push_back(t.relative_path);
  // The seam lists in byte order, which stands for the system's order.
  EXPECT_EQ(paths, (std::vector<std::string>{"._song.mp3", "Song.MP3", "back/slash.wav", "sub/deep.ogg"}));
  // Position 1 relies on byte order: "." (0x2E) comes before "S" (0x53), then "b" and "s".
  const Track& song = (*tracks)[1];
  EXPECT_EQ(song.id, "L:Song.MP3");
  EXPECT_EQ(song.title, "Song");
  EXPECT_EQ(song.source, "local_folder");
  EXPECT_EQ(song.file_name, "Song.MP3");
  EXPECT_EQ(song.library_id, "L");
  EXPECT_EQ(song.file_size, 3u);
  // The bound checks the unit: a present-day stamp in seconds is about a thousand times smaller
  // and would fail.
  EXPECT_GT(song.modified_ms, 1600000000000u);
  EXPECT_EQ(song.fingerprint, quick_reference("one"));
  EXPECT_EQ(song.local_path, root_ + "/Song.MP3");
  EXPECT_EQ(song.availability, "ready");
  // The file name keeps its backslash although the relative path of the same track shows it as
  // "/".
  EXPECT_EQ((*tracks)[2].file_name, "back\\slash.wav");
}

// Relative paths are text (a backslash turned into "/", invalid bytes into U+FFFD), so files can
// share one; their ids never do, and a path that text holds as it is keeps the id it always had.
TEST_F(MusicScan, IdsKeepApartThePathsThatTheirTextJoins) {
  put(root_ + "/a\\b.mp3", "1");
  put(root_ + "/a/b.mp3", "2");
  put(root_ + "/x\xff.mp3", "3");
  put(root_ + "/x\xfe.mp3", "4");
  // The accented letter is valid UTF-8 and "%41" looks like an escape; both must come through
  // unchanged, as the scan's escapes start with a backslash.
  put(root_ + "/Caf\xc3\xa9 %41.mp3", "5");
  auto tracks = scan_root();
  ASSERT_TRUE(tracks) << tracks.error();
  struct Case {
    std::string file_name, relative_path, id;
  };
  const std::vector<Case> cases{
      {"a\\b.mp3", "a/b.mp3", "L:a\\\\b.mp3"},
      {"b.mp3", "a/b.mp3", "L:a/b.mp3"},
      {"x\xef\xbf\xbd.mp3", "x\xef\xbf\xbd.mp3", "L:x\\xff.mp3"},
      {"x\xef\xbf\xbd.mp3", "x\xef\xbf\xbd.mp3", "L:x\\xfe.mp3"},
      {"Caf\xc3\xa9 %41.mp3", "Caf\xc3\xa9 %41.mp3", "L:Caf\xc3\xa9 %41.mp3"},
  };
  // With the sizes equal and each of the five distinct ids found below, the scan can hold no other
  // track.
  ASSERT_EQ(tracks->size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The lookup goes by id because the relative path cannot tell these tracks apart: "a/b.mp3"
    // occurs twice, and so does the name with U+FFFD.
    auto found = std::find_if(tracks->begin(), tracks->end(), [&](const Track& t) { return t.id == c.id; });
    ASSERT_NE(found, tracks->end());
    EXPECT_EQ(found->file_name, c.file_name);
    EXPECT_EQ(found->relative_path, c.relative_path);
  }
  // Given to another library, the ids keep their escapes.
  EXPECT_EQ(rebased_scan_id("L:x\\xff.mp3", "L", "lib-2"), "lib-2:x\\xff.mp3");
}

TEST_F(MusicScan, ThirtyTwoLevelsPassAndThirtyThreeFail) {
  std::string deep = root_;
  // root_ is depth 0, so the 32nd "d" is the folder at depth 32, the deepest one still allowed,
  // and the file lies directly in it.
  for (int k = 0; k < 32; ++k) deep += "/d";
  put(deep + "/x.mp3", "x");
  auto ok32 = scan_root();
  ASSERT_TRUE(ok32) << ok32.error();
  EXPECT_EQ(ok32->size(), 1u);
  // One more folder, at depth 33 and empty, is enough: the limit counts folders entered, not media
  // found, and it fails the whole scan rather than leaving the branch out.
  fsys::create_directories(deep + "/d");
  auto too_deep = scan_root();
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), kScanLimit);
}

TEST_F(MusicScan, TheTrackCapBoundsOneFlatFolderToo) {
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) put(root_ + "/" + name, name);
  std::vector<Track> out;
  // Three files under a cap of 3 pass, so the cap is the largest count allowed; the fourth file
  // below goes over it.
  ASSERT_TRUE(scan(root_, "L", root_, out, 0, 3));
  EXPECT_EQ(out.size(), 3u);
  put(root_ + "/d.mp3", "d");
  // scan appends to the vector, so the three tracks of the first run have to go before the second.
  out.clear();
  auto over = scan(root_, "L", root_, out, 0, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kScanLimit);
}

TEST_F(MusicScan, ARescanReadsNoUnchangedContentAndSeesEveryChange) {
  // With the usual 2 s a file written a moment ago would not be remembered, and the rescan would
  // read it again. The setting outlives this test, so the last line puts it back.
  set_fingerprint_settle_time(std::chrono::nanoseconds(0));
  put(root_ + "/a.mp3", "alpha");
  auto first = scan_root();
  ASSERT_TRUE(first);
  {
    // No fault is set on this layer; it serves to record the calls, and the rescan must show
    // neither read nor pread. As the tracks also compare equal, the fingerprint has to come from
    // memory.
    fs::FaultFs faults;
    fs::ScopedFs scoped(faults);
    auto again = scan_root();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(faults.calls_of({fs::Op::read, fs::Op::pread}).empty()) << "the digest was remembered";
  }
  // The same size, other bytes, written in place: the change stamps move once the file system's
  // clock has ticked (rewritten until it has).
  struct stat before{};
  ASSERT_EQ(::stat((root_ + "/a.mp3").c_str(), &before), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both stamps start out equal, so the body runs at least once. File systems stamp changes with a
  // coarse clock, and a rewrite within the same tick leaves the change time as it was; a scan at
  // that moment could not tell the new bytes from the old.
  for (struct stat now{}; ::stat((root_ + "/a.mp3").c_str(), &now) == 0 &&
                          now.st_ctim.tv_nsec == before.st_ctim.tv_nsec && now.st_ctim.tv_sec == before.st_ctim.tv_sec;)
  {
    // Bounds the wait, so a file system whose change time never moves fails the test after ten
    // seconds instead of looping for good.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // "ALPHA" is as long as "alpha", so the size gives nothing away and the time stamps must
    // reveal the change.
    put(root_ + "/a.mp3", "ALPHA");
  }
  auto changed = scan_root();
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0].fingerprint, quick_reference("ALPHA"));
  set_fingerprint_settle_time(std::chrono::seconds(2));
}

TEST_F(MusicScan, AnUnlistableFolderFailsTheScanWithTheSystemsText) {
  put(root_ + "/sub/x.mp3", "x");
  fs::FaultFs faults;
  // The fault is tied to "/sub", so the root itself lists normally. The error arises one level
  // down and must be passed up, not turned into an index without that folder.
  faults.fail_nth(fs::Op::list_dir, 1, EACCES, "/sub");
  fs::ScopedFs scoped(faults);
  auto r = scan_root();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
}

TEST_F(MusicScan, AnUnreadableFileIsIndexedWithoutAFingerprint) {
  put(root_ + "/x.mp3", "x");
  fs::FaultFs faults;
  // The file is still there and just cannot be read, so the walk goes on and records it. A file
  // that has vanished by the time it is opened fails the scan instead.
  faults.fail_nth(fs::Op::open, 1, EIO, "x.mp3");
  fs::ScopedFs scoped(faults);
  auto r = scan_root();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].availability, "unreadable");
  EXPECT_EQ((*r)[0].fingerprint, "");
}

TEST_F(MusicScan, RefreshKeepsIdsAcrossARenameAndHonoursForgottenPaths) {
  put(root_ + "/a.mp3", "alpha");
  put(root_ + "/b.mp3", "beta");
  Library lib;
  lib.id = "L";
  lib.root = root_;
  auto granted = refresh(lib);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(*granted, std::optional<std::string>(root_));
  ASSERT_EQ(lib.tracks.size(), 2u);

  fsys::create_directories(root_ + "/z");
  // The move changes the path but not the content. The scan first names the file
  // "L:z/renamed.mp3"; reconciliation finds its fingerprint and size once among the fresh tracks
  // and gives it back "L:a.mp3".
  fsys::rename(root_ + "/a.mp3", root_ + "/z/renamed.mp3");
  // The file is still on disk, but the scan result leaves its path out, so reconciliation finds
  // the old track nowhere and appends it as missing. Sorting by path then puts it first.
  lib.forgotten = {"b.mp3"};
  ASSERT_TRUE(refresh(lib));
  ASSERT_EQ(lib.tracks.size(), 2u);
  EXPECT_EQ(lib.tracks[0].relative_path, "b.mp3");
  EXPECT_EQ(lib.tracks[0].availability, "missing") << "forgotten: the old track is kept as missing";
  EXPECT_EQ(lib.tracks[1].relative_path, "z/renamed.mp3");
  EXPECT_EQ(lib.tracks[1].id, "L:a.mp3");

  fsys::rename(root_, root_ + "-gone");
  // A root already gone when the refresh starts is a success with the library offline, unlike a
  // root lost in the middle of a scan, which is an error. The track that was "missing" turns
  // "drive_offline" as well.
  ASSERT_TRUE(refresh(lib));
  EXPECT_FALSE(lib.online);
  for (const Track& t : lib.tracks) EXPECT_EQ(t.availability, "drive_offline");
  EXPECT_EQ(lib.tracks.size(), 2u);
}

// A volume that moves (or loses) a folder at the moment the walk reaches a given path: the first
// lstat (or, with `at_open`, the first open) of `at` renames `folder` aside first.
class MovesAway : public fs::FaultFs {
 public:
  MovesAway(std::string at, std::string folder, bool at_open)
      : at_(std::move(at)), folder_(std::move(folder)), at_open_(at_open) {}
  Result<fs::Stat> lstat(const std::string& path) override {
    // The move happens before the call is passed on, so this very call is the first to find the
    // path gone.
    if (!at_open_) move_at(path);
    return FaultFs::lstat(path);
  }
  Result<fs::File> open(const std::string& path, int flags, fs::Mode mode) override {
    if (at_open_) move_at(path);
    return FaultFs::open(path, flags, mode);
  }

 private:
  void move_at(const std::string& path) {
    // The path must equal `at` to the letter, so `at` has to be spelled as the walk builds it, the
    // root and then the names. The flag stops a second match from renaming a folder that is no
    // longer there, which would throw.
    if (moved_ || path != at_) return;
    moved_ = true;
    std::filesystem::rename(folder_, folder_ + "-moved");
  }
  std::string at_, folder_;
  bool at_open_;
  bool moved_ = false;
};

TEST_F(MusicScan, AFolderLostDuringTheWalkFailsTheRefreshAndKeepsTheTracks) {
  struct Case {
    std::string name, at, moved;
    bool at_open;
    bool offline;  // the root itself went: the drive is offline; else the system's text
  };
  // `at` is where the walk is caught and `moved` is what disappears. With at_open false the entry
  // was listed but not yet looked at; with true it was looked at and is about to be read.
  const std::vector<Case> cases{
      {"root gone before an entry is looked at", root_ + "/b.mp3", root_, false, true},
      {"root gone before a file is fingerprinted", root_ + "/z.mp3", root_, true, true},
      {"subfolder gone before its entry is looked at", root_ + "/sub/c.mp3", root_ + "/sub", false, false},
      {"subfolder gone before its file is fingerprinted", root_ + "/sub/d.mp3", root_ + "/sub", true, false},
  };
  put(root_ + "/a.mp3", "alpha");
  put(root_ + "/b.mp3", "bravo");
  put(root_ + "/sub/c.mp3", "charlie");
  put(root_ + "/sub/d.mp3", "delta");
  put(root_ + "/z.mp3", "zulu");
  Library lib;
  lib.id = "L";
  lib.root = root_;
  // The files are new, so with the settle time of 2 s their digests are not yet remembered. The
  // cases with at_open need this: a remembered file would not be opened, and the move would never
  // be triggered.
  ASSERT_TRUE(refresh(lib));
  ASSERT_EQ(lib.tracks.size(), 5u);
  const Library before = lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so the tracks a failed refresh leaves behind are compared with
    // the same starting state.
    Library changed = before;
    {
      // A new volume for each case, because one moves its folder a single time.
      MovesAway volume(c.at, c.moved, c.at_open);
      fs::ScopedFs use(volume);
      auto refreshed = refresh(changed);
      ASSERT_FALSE(refreshed);
      if (c.offline) EXPECT_EQ(refreshed.error(), kDriveOffline);
      else EXPECT_NE(refreshed.error().find("No such file or directory"), std::string::npos) << refreshed.error();
    }
    EXPECT_EQ(changed.tracks, before.tracks);
    // Puts the folder back where the next case expects it; the volume is out of use by now.
    std::filesystem::rename(c.moved + "-moved", c.moved);
  }
  // A file gone while its folder stands may be the first sign of the folder going; the walk
  // fails the same way, and a file that is there but unreadable is still indexed as such.
  {
    // The file itself stands in for the folder, so it is renamed aside just as it is opened. The
    // root still exists afterwards, so the error is the path with the system's text and not
    // kDriveOffline.
    MovesAway volume(root_ + "/z.mp3", root_ + "/z.mp3", true);
    fs::ScopedFs use(volume);
    Library changed = before;
    auto refreshed = refresh(changed);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), root_ + "/z.mp3: No such file or directory");
    EXPECT_EQ(changed.tracks, before.tracks);
  }
  std::filesystem::rename(root_ + "/z.mp3-moved", root_ + "/z.mp3");
}

// ---- reconciliation ----

// The rule taken literally: each previous track against every fresh track in turn.
void naive_reconcile(const std::vector<Track>& previous, std::vector<Track>& fresh) {
  // The count before anything is appended. The search by content stops here; the searches by path
  // may run over appended tracks without effect, as those are "missing" and neither "ready" nor
  // "unreadable".
  const std::size_t n = fresh.size();
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const Track& p = previous[i];
    // A repeat of an earlier previous track with the same path, fingerprint and size is skipped
    // even when its id differs, so the first one's id survives.
    bool dup = false;
    for (std::size_t j = 0; j < i; ++j)
      if (previous[j].relative_path == p.relative_path && previous[j].fingerprint == p.fingerprint &&
          previous[j].file_size == p.file_size)
        dup = true;
    if (dup) continue;
    bool done = false;
    for (std::size_t k = 0; k < fresh.size() && !done; ++k)
      if (fresh[k].availability == "ready" && fresh[k].relative_path == p.relative_path && expected_match(p, fresh[k])) {
        // The first ready track at the same path takes the old id, provided expected_match agrees;
        // a file whose content changed in place fails that and falls through to the steps below.
        fresh[k].id = p.id;
        done = true;
      }
    if (done) continue;
    // An unreadable file at the old path has no fingerprint to compare, so it is taken as still
    // being there: it keeps the id of the scan, and the previous track is neither looked for
    // elsewhere nor kept as missing.
    for (std::size_t k = 0; k < fresh.size() && !done; ++k)
      if (fresh[k].relative_path == p.relative_path && fresh[k].availability == "unreadable") done = true;
    if (done) continue;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < n; ++k)
      if (!p.fingerprint.empty() && fresh[k].availability == "ready" && fresh[k].fingerprint == p.fingerprint &&
          fresh[k].file_size == p.file_size)
        candidates.push_back(k);
    // Exactly one copy counts as a move. With two, nothing tells which is the old file, so the
    // track goes missing. A track given an id earlier is not excluded: if A and B had the same
    // content and one file is left at a new path, it ends with the id of whichever comes later in
    // `previous`.
    if (candidates.size() == 1) {
      fresh[candidates[0]].id = p.id;
      continue;
    }
    // The copy keeps the id and the other fields; whatever state it had before, "drive_offline"
    // for one, becomes "missing".
    Track kept = p;
    kept.availability = "missing";
    fresh.push_back(kept);
  }
}

TEST(MusicRoots, TheSystemAndTheProgramsDataAreNeverALibraryRootOnARecordsWord) {
  const std::string data = "/home/u/.local/share/com.corvanta.desktop";
  // A root is refused when it contains the data folder, equals it or lies inside it, hence "/home"
  // and "/home/u". Names are compared whole: "/etcetera" is not below "/etc", and
  // "com.corvanta.desktop-other" is not the data folder.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/", true},
      {"/etc", true},
      {"/etc/ssl", true},
      {"/proc/1", true},
      {"/sys", true},
      {"/dev/shm", true},
      {"/usr/share/music", true},
      {"/boot", true},
      {"/run/media", true},
      {"/var/lib/music", true},
      {"/home", true},
      {"/home/u", true},
      {"/home/u/.local/share", true},
      {data, true},
      {data + "/music-libraries", true},
      {"/home/u/Music", false},
      {"/home/u/.local/share/com.corvanta.desktop-other", false},
      {"/etcetera/music", false},
      {"/variety", false},
      {"/media/u/DRIVE/Music", false},
      {"/mnt/music", false},
  };
  for (const auto& [root, refused] : cases) EXPECT_EQ(refused_root(root, data), refused) << root;
}

TEST(MusicReconcile, IndexedEqualsTheOneByOneRuleOnRandomInputs) {
  // The fixed seed repeats the same rounds in each run, so a failing round number can be run
  // again.
  std::mt19937 gen(20261227);
  // "ready" is listed three times so that half the tracks have the one state that can take over an
  // old id.
  const std::vector<std::string> states{"ready", "ready", "ready", "unreadable", "missing", "drive_offline"};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Few distinct paths, fingerprints and sizes, so collisions of every kind happen.
    const int paths = 1 + static_cast<int>(gen() % 12), fps = 1 + static_cast<int>(gen() % 6);
    auto make = [&](const std::string& prefix) {
      Track t;
      t.relative_path = "p" + std::to_string(gen() % paths);
      t.availability = states[gen() % states.size()];
      const int fp = static_cast<int>(gen() % (fps + 1));
      // Value 0 stands for no fingerprint, and an unreadable track never has one, as after a real
      // scan. Such previous tracks can be matched by path alone.
      t.fingerprint = (fp == 0 || t.availability == "unreadable") ? "" : "f" + std::to_string(fp);
      // Size 0 is among the values because expected_match then accepts a candidate of another
      // size.
      t.file_size = gen() % 3;
      t.id = prefix + std::to_string(gen() % 1000);
      return t;
    };
    std::vector<Track> previous, fresh;
    for (int k = 0, n = static_cast<int>(gen() % 101); k < n; ++k) previous.push_back(make("old"));
    for (int k = 0, n = static_cast<int>(gen() % 101); k < n; ++k) fresh.push_back(make("new"));
    // The copy is made first because both functions change the fresh tracks in place. The
    // comparison covers order too, so missing tracks must be appended in the same sequence.
    std::vector<Track> expected = fresh;
    naive_reconcile(previous, expected);
    reconcile_tracks(previous, fresh);
    ASSERT_EQ(fresh, expected);
  }
}

Track at(std::string path, std::string fp, std::uint64_t size, std::string id, std::string state = "ready") {
  Track t;
  t.relative_path = std::move(path);
  t.fingerprint = std::move(fp);
  t.file_size = size;
  t.id = std::move(id);
  t.availability = std::move(state);
  return t;
}

TEST(MusicReconcile, TheCasesOfMovesCopiesAndChanges) {
  struct Case {
    const char* name;
    std::vector<Track> previous, fresh;
    std::vector<std::string> ids;      // of the result, in order
    std::vector<std::string> states;
  };
  // In "changed in place" the path agrees but size 6 is not 5, so the new file keeps "L:a" and the
  // old track is appended as missing. In "unreadable before" the old track has no fingerprint, so
  // equal size and path suffice and "A" is carried over.
  const std::vector<Case> cases{
      {"renamed", {at("a", "f1", 5, "A")}, {at("b", "f1", 5, "L:b")}, {"A"}, {"ready"}},
      {"deleted with two copies elsewhere", {at("a", "f1", 5, "A")},
       {at("b", "f1", 5, "L:b"), at("c", "f1", 5, "L:c")}, {"L:b", "L:c", "A"}, {"ready", "ready", "missing"}},
      {"changed in place", {at("a", "f1", 5, "A")}, {at("a", "f2", 6, "L:a")}, {"L:a", "A"}, {"ready", "missing"}},
      {"unreadable before, readable now", {at("a", "", 5, "A", "unreadable")}, {at("a", "f1", 5, "L:a")}, {"A"},
       {"ready"}},
      {"unreadable now", {at("a", "f1", 5, "A")}, {at("a", "", 5, "L:a", "unreadable")}, {"L:a"}, {"unreadable"}},
      {"duplicate previous dropped", {at("a", "f1", 5, "A"), at("a", "f1", 5, "B")}, {}, {"A"}, {"missing"}},
      {"missing stays missing", {at("a", "f1", 5, "A", "missing")}, {}, {"A"}, {"missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Track> fresh = c.fresh;
    reconcile_tracks(c.previous, fresh);
    std::vector<std::string> ids, states;
    for (const Track& t : fresh) {
      ids.push_back(t.id);
      states.push_back(t.availability);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(states, c.states);
  }
}

TEST(MusicMatch, ReconnectIndexAcceptsEitherSideWithinTheOther) {
  // An identity is built from pairs of size and fingerprint alone, so the paths "x" and "a" may
  // differ and the libraries still match.
  auto lib = [](std::vector<Track> tracks) {
    library_match::LibraryIdentity id;
    for (const Track& t : tracks) id.pairs.emplace_back(t.file_size, t.fingerprint);
    return id;
  };
  const std::vector<Track> chosen{at("a", "f1", 1, ""), at("b", "f2", 2, "")};
  const std::vector<library_match::LibraryIdentity> saved{
      lib({at("x", "f1", 1, "")}),                                           // saved within chosen
      lib({at("x", "f1", 1, ""), at("y", "f2", 2, ""), at("z", "f3", 3, "")}),  // chosen within saved
      lib({at("x", "f1", 1, ""), at("y", "", 9, "", "unreadable")}),         // unreadable: first test fails
      lib({at("x", "f1", 9, "")}),                                           // size differs
      lib({}),                                                               // no tracks
  };
  // Entry 2 fails both ways: its unreadable pair is not among the chosen, and the chosen "f2" is
  // not in it. The library without tracks would lie within any choice, yet it must not match.
  EXPECT_EQ(library_match::reconnect_index(saved, chosen), (std::vector<std::size_t>{0, 1}));
  // An empty choice would likewise lie within each saved library, so it has to be ruled out
  // separately.
  EXPECT_TRUE(library_match::reconnect_index(saved, {}).empty());
  const std::vector<Track> part{at("a", "f1", 1, "")};
  // With "f1" alone chosen, the library holding an unreadable track does match, because the choice
  // lies within it. The unreadable pair blocks just the opposite direction.
  EXPECT_EQ(library_match::reconnect_index({lib({at("x", "f1", 1, ""), at("y", "", 9, "", "unreadable")})}, part),
            (std::vector<std::size_t>{0}));
}

TEST(MusicMatch, AnyExpectedMatchIsExpectedMatchOverAllPairs) {
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    auto make = [&] {
      // The order in which arguments are evaluated is unspecified, so compilers may draw different
      // tracks from one seed. The test holds all the same, since both sides see the same lists.
      return at("p" + std::to_string(gen() % 4), gen() % 3 ? "f" + std::to_string(gen() % 3) : "", gen() % 3, "",
                gen() % 4 ? "ready" : "missing");
    };
    std::vector<Track> expected, candidates;
    // Zero to four tracks, so empty lists occur as well, and against those the answer must be
    // false.
    for (int k = 0, n = static_cast<int>(gen() % 5); k < n; ++k) expected.push_back(make());
    for (int k = 0, n = static_cast<int>(gen() % 5); k < n; ++k) candidates.push_back(make());
    // The state is checked on the candidate alone; an expected track marked "missing" can still be
    // matched.
    bool naive = false;
    for (const Track& c : candidates)
      for (const Track& e : expected)
        if (c.availability == "ready" && expected_match(e, c)) naive = true;
    ASSERT_EQ(library_match::any_expected_match(expected, candidates), naive) << round;
  }
}

}  // namespace
}  // namespace corvanta::music_library

/*
 * Drives native_media_import against real files and checks four things: the reply, the bytes in
 * the media folder, the index on disk and the fate of the source. A fixture lays out sources in a
 * folder beside the application's data and wraps the call, so a test mostly states bytes, place
 * and copy or move. Disk failures are injected by installing a faulty filesystem for the length of
 * a block. Cases that poison a lock or cut the power run in a child process, and the parent then
 * inspects what is left on disk. The last two tests check name building and request parsing
 * without touching files.
 */
#include "media/media_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "media/media_names.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media {
namespace {

using testing::put;
using testing::slurp;
namespace fsys = std::filesystem;

class Import : public testing::MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    outside_ = root_ + "/elsewhere";
    fsys::create_directories(outside_);
  }

  // Writes the file again at every call, so a loop that uses one name starts each round from known
  // source bytes.
  std::string source(std::string_view name, std::string_view bytes) {
    std::string path = outside_ + "/" + std::string(name);
    put(path, bytes);
    return path;
  }

  // Fills the request directly instead of going through MediaImportRequest::read. With both
  // optionals left out, the file lands in "Game Media" under its own name.
  Result<MediaResult> run(std::string source_path, std::optional<std::string> subfolder = std::nullopt,
                          std::optional<std::string> filename = std::nullopt, bool move = false) {
    MediaImportRequest request;
    request.source_path = std::move(source_path);
    request.subfolder = std::move(subfolder);
    request.filename = std::move(filename);
    request.move_file = move;
    return native_media_import(app(), request);
  }

  // Every name in the media folder, below it, with '/' separators.
  std::vector<std::string> media_files() const {
    std::vector<std::string> out;
    // The iterator below throws on a folder that does not exist, and an import refused early may
    // leave no media folder at all; that counts as an empty list.
    if (!fsys::exists(media())) return out;
    for (const auto& e : fsys::recursive_directory_iterator(media()))
      if (!e.is_directory()) out.push_back(fsys::relative(e.path(), media()).string());
    // Directory iteration has no fixed order. Sorting lets tests compare whole lists and rely on
    // positions.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string outside_;
};

TEST_F(Import, PlacesTheFileWhereSubfolderAndNameSay) {
  struct Case {
    std::string name;
    std::string source_name;
    std::optional<std::string> subfolder, filename;
    std::string relative;  // empty: the call must reply source_missing
  };
  // A subfolder of blanks counts as none given. In "a:b?.mp3" the colon and the question mark each
  // become a space, and the one before the dot stays, giving "a b .mp3". The byte E9 opens a
  // multi-byte UTF-8 sequence that the following dot breaks off, so that name is invalid and is
  // replaced whole, extension included, by "media.bin".
  const std::vector<Case> cases{
      {"own-name", "clip.mp4", std::nullopt, std::nullopt, "Game Media/clip.mp4"},
      {"blank-subfolder", "clip2.mp4", std::string("  "), std::nullopt, "Game Media/clip2.mp4"},
      {"named", "x.bin", std::string("Show/Intro"), std::string("Opening.mp4"), "Show/Intro/Opening.mp4"},
      {"name-cleaned", "y.bin", std::string("Show"), std::string("a:b?.mp3"), "Show/a b .mp3"},
      {"not-utf8", "caf\xe9.mp4", std::nullopt, std::nullopt, "Game Media/media.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes differ from case to case, so a file left by an earlier case cannot satisfy a later
    // one.
    const std::string bytes = "bytes of " + c.name;
    const std::string src = source(c.source_name, bytes);
    auto r = run(src, c.subfolder, c.filename);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, result_ok(in_media(c.relative)));
    EXPECT_EQ(slurp(in_media(c.relative)), bytes);
    EXPECT_EQ(slurp(src), bytes);  // a copy leaves its source
  }
}

TEST_F(Import, RefusesWhatIsNoRegularFileAndABadSubfolderWithoutWriting) {
  fsys::create_directories(outside_ + "/folder");
  ::mkfifo((outside_ + "/pipe").c_str(), 0600);
  fsys::create_symlink(outside_ + "/nothing", outside_ + "/dangling");
  // An unusable source is a successful Result that carries an error reply, unlike the bad
  // subfolder further down, which fails the Result itself. The pipe has no writer, so a plain
  // blocking open for reading would hang here instead of failing.
  for (std::string name : {"missing.mp4", "folder", "pipe", "dangling"}) {
    auto r = run(outside_ + "/" + name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, result_err(reason::source_missing)) << name;
  }
  auto bad = run(source("clip.mp4", "x"), std::string("../up"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kInvalidSubfolder);
  EXPECT_TRUE(media_files().empty());
}

TEST_F(Import, SetsADifferentFileAsideAndDropsWhatTheIndexSaidOfItsPlace) {
  put(in_media("Game Media/clip.mp4"), "old bytes");
  // The first four records tie to the target in different ways: two name it as their value, two
  // carry it inside their key. All four must go, while the record of other.mp4 must survive the
  // rewrite.
  ASSERT_TRUE(write_map(app(), {{"url::https://x/clip.mp4", "Game Media/clip.mp4"},
                                {"https://x/clip.mp4", "Game Media/clip.mp4"},
                                {"verified-source::Game Media/clip.mp4", "https://x/clip.mp4"},
                                {"verified-file::Game Media/clip.mp4", "9:1"},
                                {"url::https://x/other.mp4", "Game Media/other.mp4"}}));
  auto r = run(source("clip.mp4", "new bytes"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(in_media("Game Media/clip.mp4")), "new bytes");
  // The list is sorted, and "clip.m" comes before "clip.u", so the target is first and the
  // set-aside file second.
  auto files = media_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "Game Media/clip.mp4");
  ASSERT_TRUE(files[1].starts_with("Game Media/clip.unverified-")) << files[1];
  // Everything after the mark has to parse as a UUID, so the former extension is not kept.
  EXPECT_TRUE(uuid::parse(files[1].substr(std::string("Game Media/clip.unverified-").size())));
  EXPECT_EQ(slurp(in_media(files[1])), "old bytes");
  EXPECT_EQ(index_on_disk(), (IndexMap{{"url::https://x/other.mp4", "Game Media/other.mp4"}}));
}

TEST_F(Import, KeepsAnIdenticalTargetWithItsTimeAndItsIndexRecords) {
  const std::string target = in_media("Game Media/clip.mp4");
  put(target, "same bytes");
  // The second entry is the modification time. A date in 1970 with 5 odd nanoseconds cannot come
  // from a fresh write, and it also exposes a rewrite that restores whole seconds only.
  const timespec old_times[2] = {{1'000'000, 5}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
  const IndexMap index{{"url::https://x/clip.mp4", "Game Media/clip.mp4"}};
  ASSERT_TRUE(write_map(app(), index));
  // The second round meets the target the first one left, so the move is tested against the same
  // untouched file.
  for (bool move : {false, true}) {
    const std::string src = source("clip.mp4", "same bytes");
    auto r = run(src, std::nullopt, std::nullopt, move);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, result_ok(target));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    EXPECT_EQ(media_files(), std::vector<std::string>{"Game Media/clip.mp4"});
    EXPECT_EQ(index_on_disk(), index);
    // A move still removes its source although nothing was copied, because the target already
    // holds the same bytes.
    EXPECT_EQ(fsys::exists(src), !move);
  }
}

// Source and target are one file here. Treating this as an ordinary identical target would delete
// the source after the match, and with it the sole copy.
TEST_F(Import, AFileAlreadyAtItsTargetStaysEvenWhenMoved) {
  const std::string target = in_media("Game Media/clip.mp4");
  put(target, "bytes");
  auto r = run(target, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, result_ok(target));
  EXPECT_EQ(slurp(target), "bytes");
  EXPECT_EQ(media_files(), std::vector<std::string>{"Game Media/clip.mp4"});
}

// Checks the end state of a finished move with 3 << 20 = 3145728 bytes. What holds at the moments
// in between is covered by the power cut test further down.
TEST_F(Import, AMoveTakesTheSourceAwayOnlyAfterTheCopyLanded) {
  const std::string src = source("clip.mp4", std::string(3 << 20, 'v'));
  auto r = run(src, std::string("Show"), std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(in_media("Show/clip.mp4")), std::string(3 << 20, 'v'));
  EXPECT_FALSE(fsys::exists(src));
}

TEST_F(Import, AMoveTakesOnlyAnAbsoluteRegularFileOutsideTheApplicationData) {
  const std::string data = root_ + "/data/" + identity_.identifier;
  put(data + "/media-state/keep.json", "{}");
  put(data + "/store/records.db", "records");
  const std::string real = source("real.mp4", "real");
  fsys::create_symlink(real, outside_ + "/link.mp4");
  fsys::create_symlink(data, outside_ + "/data-link");
  // Inside this folder "real.mp4" names an existing file, so its refusal comes from the path being
  // relative and not from a missing file. The working directory belongs to the whole process and
  // is put back after the loop.
  const fsys::path cwd = fsys::current_path();
  fsys::current_path(outside_);
  struct Case {
    std::string source;
    std::string_view error;
    std::string survivor;  // must still hold its bytes
  };
  // The link points to a regular file and is refused all the same, since the named entry itself
  // must be regular. The last two cases reach the data folder through a linked directory and
  // through "..", so comparing the path text with the data folder's prefix would not be enough.
  const std::vector<Case> cases{
      {"real.mp4", kMoveNeedsAbsolute, real},
      {outside_ + "/link.mp4", kMoveNeedsRegular, outside_ + "/link.mp4"},
      {data + "/media-state/keep.json", kMoveFromAppData, data + "/media-state/keep.json"},
      {outside_ + "/data-link/store/records.db", kMoveFromAppData, data + "/store/records.db"},
      {data + "/store/../store/records.db", kMoveFromAppData, data + "/store/records.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = run(c.source, std::nullopt, std::string("moved.bin"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(fsys::exists(c.survivor));
  }
  fsys::current_path(cwd);
  EXPECT_EQ(slurp(real), "real");
  // A refused move must not fall back to copying: "moved.bin" may not appear.
  EXPECT_TRUE(media_files().empty());
  // The same files may still be copied.
  auto copy = run(data + "/store/records.db", std::nullopt, std::string("records.bin"), false);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(slurp(data + "/store/records.db"), "records");
}

// A copy that cannot be completed leaves the folder as it was (no partial file) and, for a move,
// the source where it was.
TEST_F(Import, AFailedCopyLeavesNoPartialFileAndKeepsTheSource) {
  struct Case {
    std::string name;
    fs::Op op;
    // Limits the fault to paths containing this text. With ".part" the reads of the source go
    // through, and the read case strikes when the copy is read back for its check.
    std::string path_contains;
  };
  const std::vector<Case> cases{
      {"write", fs::Op::write, ".part"},
      {"fsync", fs::Op::fsync, ".part"},
      {"read-back", fs::Op::read, ".part"},
  };
  put(in_media("Game Media/clip.mp4"), "former");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = source("clip.mp4", "incoming bytes");
    // A new object for each round, so the count of matching operations starts over and the first
    // one fails again.
    fs::FaultFs faults;
    faults.fail_nth(c.op, 1, EIO, c.path_contains);
    {
      // The fault is in force inside this block; the checks after it run once the block has ended.
      fs::ScopedFs scoped(faults);
      auto r = run(src, std::nullopt, std::nullopt, true);
      ASSERT_FALSE(r);
    }
    EXPECT_EQ(slurp(src), "incoming bytes");
    for (const std::string& f : media_files()) EXPECT_FALSE(f.ends_with(".part")) << f;
  }
}

// A verified copy that cannot be moved into place stays beside the target under its partial
// name; the former file keeps the target (or its set-aside name, when the set-aside went first).
TEST_F(Import, AFailedFinalRenameKeepsTheVerifiedCopy) {
  put(in_media("Game Media/clip.mp4"), "former");
  const std::string src = source("clip.mp4", "incoming bytes");
  fs::FaultFs faults;
  // The filter lets the set-aside of the former file go through and fails the step that would
  // bring the partial file to its target. The test therefore ends with the former bytes under the
  // set-aside name and the incoming bytes under the partial name.
  faults.fail_nth(fs::Op::rename_noreplace, 1, EIO, ".part");
  {
    fs::ScopedFs scoped(faults);
    auto r = run(src, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(r);
    // This is the system's message text for EIO, so the cause given by the disk has to reach the
    // caller.
    EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
  }
  EXPECT_EQ(slurp(src), "incoming bytes");  // a move keeps its source when it did not finish
  std::vector<std::string> partials, aside;
  for (const std::string& f : media_files()) {
    if (f.ends_with(".part")) partials.push_back(f);
    if (f.find(".unverified-") != std::string::npos) aside.push_back(f);
  }
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(slurp(in_media(partials[0])), "incoming bytes");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(in_media(aside[0])), "former");
}

TEST_F(Import, ABrokenIndexLockLeavesNoPartialFileAndKeepsTheSource) {
  const std::string src = source("clip.mp4", "incoming");
  // Poisoning would spoil the lock for every later test in this process, so it happens in a child.
  // The child answers through its exit code: 7 for the expected refusal, 1 for anything else.
  int code = testing::in_child([&] {
    MEDIA_MAP_LOCK.poison();
    auto r = run(src, std::nullopt, std::nullopt, true);
    return !r && r.error() == kIndexLockUnavailable ? 7 : 1;
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(slurp(src), "incoming");
  EXPECT_TRUE(media_files().empty());
}

// Stands between the copy and the disk: either the bytes written are not the bytes given, or the
// source grows while it is read.
class MeddlingFs : public fs::FaultFs {
 public:
  std::string grow;  // appended to this path at the first read of it
  bool corrupt_writes = false;

  Status write_all(const fs::File& file, std::string_view bytes) override {
    // An empty write has no first byte to change and is passed on as it is.
    if (!corrupt_writes || bytes.empty()) return FaultFs::write_all(file, bytes);
    std::string changed(bytes);
    // Flips one bit and keeps the length: "original bytes" reaches the disk as "nriginal bytes". A
    // check of sizes would miss it; the hash of the bytes read back does not.
    changed[0] ^= 1;
    return FaultFs::write_all(file, changed);
  }
  Result<std::size_t> pread(const fs::File& file, std::span<char> buffer, std::uint64_t offset) override {
    // The text is appended before the read is passed on, and the temporary stream closes at the
    // end of its statement, so the file has already grown from 14 to 18 bytes when the read
    // happens. Clearing the path keeps it from growing again at later reads.
    if (!grow.empty() && file.path() == grow) {
      std::ofstream(grow, std::ios::app) << "more";
      grow.clear();
    }
    return FaultFs::pread(file, buffer, offset);
  }
};

TEST_F(Import, ACopyThatDoesNotMatchItsSourceIsRefusedAndTheSourceKept) {
  for (bool corrupt : {true, false}) {
    SCOPED_TRACE(corrupt ? "corrupted write" : "source grew");
    const std::string src = source("clip.mp4", "original bytes");
    MeddlingFs meddle;
    meddle.corrupt_writes = corrupt;
    if (!corrupt) meddle.grow = src;
    {
      fs::ScopedFs scoped(meddle);
      auto r = run(src, std::nullopt, std::nullopt, true);
      ASSERT_FALSE(r);
      // A changed source has its own message, which tells the user to wait and retry. For the
      // corrupted write any error will do.
      if (!corrupt) {
        EXPECT_EQ(r.error(), kSourceChanged);
      }
    }
    EXPECT_TRUE(fsys::exists(src));
    EXPECT_TRUE(media_files().empty());
  }
}

// A power cut anywhere in a move over a different file loses neither file: the incoming bytes are
// whole at the source or at the target, the former bytes whole at the target or set aside.
TEST_F(Import, APowerCutDuringAMoveLosesNeitherFile) {
  const std::string target = in_media("Game Media/clip.mp4");
  const std::string incoming(200000, 'n');
  const std::string src = outside_ + "/clip.mp4";
  auto restore = [&] {
    fsys::remove_all(media());
    fsys::remove_all(root_ + "/data");
    put(target, "former bytes");
    put(src, incoming);
  };
  // And a power cut right after the move reported success.
  restore();
  // The child returns 1 if the move fails and otherwise crashes straight after it, so the expected
  // exit code proves that success was reported first. From then on the target must hold the bytes,
  // since the source is gone.
  EXPECT_EQ(testing::in_child([&] {
              fs::FaultFs faults;
              faults.set_power_loss(true);
              fs::ScopedFs scoped(faults);
              if (!run(src, std::nullopt, std::nullopt, true)) return 1;
              faults.crash();
            }),
            failpoint::kDefaultExitCode);
  EXPECT_EQ(slurp(target), incoming);
  EXPECT_FALSE(fsys::exists(src));
  // Takes a preparation, the operation to interrupt and a check that receives the number of the
  // cut. The result of the move is dropped, because only the state of the disk counts.
  testing::crash_at_every_change(
      [&] {
        fsys::remove_all(media());
        fsys::remove_all(root_ + "/data");
        put(target, "former bytes");
        put(src, incoming);
      },
      [&] { (void)run(src, std::nullopt, std::nullopt, true); },
      [&](int n) {
        SCOPED_TRACE(n);
        const bool at_source = fsys::exists(src) && slurp(src) == incoming;
        const bool at_target = slurp(target) == incoming;
        // Both may be true: a cut between the landing of the copy and the removal of the source
        // leaves the bytes in two places, which loses nothing.
        EXPECT_TRUE(at_source || at_target);
        bool former_kept = slurp(target) == "former bytes";
        for (const std::string& f : media_files())
          if (f.find(".unverified-") != std::string::npos && slurp(in_media(f)) == "former bytes") former_kept = true;
        EXPECT_TRUE(former_kept);
        // Stricter than the checks above: the target itself must hold one of the two files whole.
        // A half-written or empty target fails here even if both contents survive under other
        // names.
        EXPECT_TRUE(slurp(target) == incoming || slurp(target) == "former bytes");
      });
}

// The marks take the place of the extension, so "clip.mp4" and "clip" give the same partial name
// for one UUID. It is the fresh UUID that keeps such neighbours apart.
TEST_F(Import, PartialAndSetAsideNamesReplaceTheExtension) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000000";
  EXPECT_EQ(partial_path_for("/m/clip.mp4", id), "/m/clip." + id + ".part");
  EXPECT_EQ(partial_path_for("/m/clip", id), "/m/clip." + id + ".part");
  EXPECT_EQ(set_aside_path_for("/m/clip.mp4", id), "/m/clip.unverified-" + id);
}

TEST_F(Import, RequestReadsObjectsAndArraysAndRefusesAMissingSource) {
  auto obj = MediaImportRequest::read(Json::parse(R"({"sourcePath":"/a","moveFile":true,"subfolder":null})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->source_path, "/a");
  EXPECT_TRUE(obj->move_file);
  EXPECT_FALSE(obj->subfolder);
  auto arr = MediaImportRequest::read(Json::parse(R"(["/b","S","n.mp4",false])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->filename, "n.mp4");
  // No value is converted to fit: a number is not taken as a path, nor the text "yes" as a true
  // flag.
  for (const char* bad : {R"({})", R"({"sourcePath":1})", R"({"sourcePath":"/a","moveFile":"yes"})"})
    EXPECT_FALSE(MediaImportRequest::read(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace corvanta::media

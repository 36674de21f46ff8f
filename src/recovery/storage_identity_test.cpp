/*
 * Tests the identity that ties a storage folder to its installation: one UUID text, held both in a
 * file inside the folder and in a marker beside it. The tests go from reading a single identity
 * file, through judging folder and marker together, to recording the pair, where the inner file is
 * written before the marker. File systems installed for a scope record calls, misreport a probe or
 * stop the process partway. Steps that may block or are meant to crash run in a forked child, so
 * the test process survives them.
 */
#include "storage/storage_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs_fault.hpp"
#include "recovery/stage_test_fixture.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

// Both are 36 characters in lower-case hyphenated form, so they pass the reader's checks, and they
// differ so that a mismatch or an overwrite shows.
constexpr const char* kId = "0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a";
constexpr const char* kOtherId = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// The paths are spelled out here and not taken from the code under test, so a changed file name
// fails these tests. The marker is a sibling of the folder and therefore outlives its removal.
class IdentityTest : public DataDir {
 public:
  std::string dir() const { return root; }
  std::string marker() const { return root + ".installed"; }
  std::string inner() const { return root + "/.installation-id"; }
};

TEST_F(IdentityTest, IdentityFilesAreReadStrictly) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    std::string want;  // the identity, "" for absent, or the message
  };
  const std::string target = data + "/target-id";
  // The message tells which check refused the file. Kind and size come first and report damage: a
  // trailing newline makes 37 bytes, and a FIFO or a link is turned away before it is opened. Rows
  // of exactly 36 bytes get past that and reach the later checks: 32 digits with 4 spaces is an
  // invalid identity, and 35 letters with the byte FF fails as UTF-8.
  const std::vector<Case> cases = {
      {"canonical", [](const std::string& p) { put(p, kId); }, kId},
      {"missing", [](const std::string&) {}, ""},
      {"trailing newline", [](const std::string& p) { put(p, std::string(kId) + "\n"); },
       std::string(kDamagedIdentity)},
      {"upper case", [](const std::string& p) { put(p, "0B6F3C1E-6A55-4D8E-9F7A-2F4C1D2E3B4A"); },
       std::string(kInvalidIdentity)},
      {"36 bytes, not a uuid", [](const std::string& p) { put(p, std::string(36, 'a')); },
       std::string(kInvalidIdentity)},
      {"unhyphenated, padded", [](const std::string& p) { put(p, "0b6f3c1e6a554d8e9f7a2f4c1d2e3b4a    "); },
       std::string(kInvalidIdentity)},
      {"a folder", [](const std::string& p) { ASSERT_TRUE(fs::make_dirs(p)); }, std::string(kDamagedIdentity)},
      {"a link to a valid identity",
       [&](const std::string& p) {
         // The link's target holds a valid identity, so only the link itself can be the reason for
         // the refusal.
         put(target, kId);
         ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
       },
       std::string(kDamagedIdentity)},
      {"invalid UTF-8", [](const std::string& p) { put(p, std::string(35, 'a') + "\xff"); },
       "<utf8>"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::string(kDamagedIdentity)},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       std::string(kDamagedIdentity)},
      {"a valid identity padded to megabytes",
       [](const std::string& p) { put(p, std::string(kId) + std::string(std::size_t{5} << 20, ' ')); },
       std::string(kDamagedIdentity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = data + "/id-file";
    (void)fs::remove_all(path);
    c.arrange(path);
    auto got = installation_id(path);
    // This message begins with the path, which is chosen inside the loop, so the row carries a tag
    // and the full text is built here.
    if (c.want == "<utf8>") {
      EXPECT_EQ(error_of(got), path + ": stream did not contain valid UTF-8");
    } else if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->has_value());
    } else if (c.want == kId) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->value_or(""), kId);
    } else {
      EXPECT_EQ(error_of(got), c.want);
    }
  }
}

// The probe and the read are two steps: whatever is swapped in between (a link to a valid
// identity, a FIFO) is refused by the read itself, at once.
TEST_F(IdentityTest, AnIdentitySwappedAfterTheProbeIsRefusedByTheRead) {
  const std::string target = data + "/target-id";
  put(target, kId);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a link to a valid identity",
       [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = data + "/id-file";
    (void)fs::remove_all(path);
    c.arrange(path);
    const int code = exit_code_in_child([&] {
      // The first lstat reports a regular file of 36 bytes, so the probe's kind and size checks
      // pass and the outcome depends on what follows them. It is installed inside the child, which
      // leaves the parent's file system as it was.
      SwappedAfterProbe swapped(path, 36);
      fs::ScopedFs scoped(swapped);
      return error_of(installation_id(path)) == kDamagedIdentity ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: another answer; -1: the read blocked";
  }
}

TEST_F(IdentityTest, InstalledDirectoryTellsNeverInstalledFromDamage) {
  struct Case {
    const char* name;
    std::function<void(IdentityTest&)> arrange;
    std::string want;  // "true", "false" or the message
  };
  // The marker decides how an absent folder is judged: without a marker it was never installed,
  // with one it is an error. A folder without a marker counts as installed before its inner file
  // is read, which is why the junk identity still gives true. Once a marker exists, a missing
  // inner file is reported the same way as a different one.
  const std::vector<Case> cases = {
      {"nothing", [](IdentityTest&) {}, "false"},
      {"marker only", [](IdentityTest& t) { put(t.marker(), kId); }, std::string(kMissingOrRedirected)},
      {"folder without marker, damaged inner",
       [](IdentityTest& t) { put(t.inner(), "junk"); }, "true"},
      {"both equal",
       [](IdentityTest& t) {
         put(t.inner(), kId);
         put(t.marker(), kId);
       },
       "true"},
      {"identities differ",
       [](IdentityTest& t) {
         put(t.inner(), kId);
         put(t.marker(), kOtherId);
       },
       std::string(kIdentityChanged)},
      {"inner missing while the marker exists",
       [](IdentityTest& t) {
         ASSERT_TRUE(fs::make_dirs(t.dir()));
         put(t.marker(), kId);
       },
       std::string(kIdentityChanged)},
      {"folder replaced by a link to a valid copy",
       [](IdentityTest& t) {
         // The copy's identity equals the marker's, so comparing identities would accept it; the
         // refusal has to come from the folder being a link.
         put(t.data + "/copy/.installation-id", kId);
         put(t.marker(), kId);
         ASSERT_EQ(::symlink((t.data + "/copy").c_str(), t.dir().c_str()), 0);
       },
       std::string(kMissingOrRedirected)},
      {"folder replaced by a file", [](IdentityTest& t) { put(t.dir(), "x"); }, std::string(kMissingOrRedirected)},
      {"damaged marker", [](IdentityTest& t) { put(t.marker(), std::string(kId) + "\n"); },
       std::string(kDamagedIdentity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(dir());
    (void)fs::remove_all(marker());
    // Rows share one data folder, so the folder and the marker are removed first; otherwise an
    // earlier row's marker would change the answer.
    c.arrange(*this);
    auto got = installed_directory(dir());
    std::string text = got ? (*got ? "true" : "false") : got.error();
    EXPECT_EQ(text, c.want);
  }
}

TEST_F(IdentityTest, RecordingCreatesKeepsAndCompletesTheIdentity) {
  ASSERT_TRUE(fs::make_dirs(dir()));
  ASSERT_TRUE(record_installation(dir()));
  // The UUID is drawn at random, so the test checks its length and that both files agree, not a
  // literal.
  const std::string first = slurp(inner());
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(slurp(marker()), first);

  // A second run changes nothing, and writes nothing.
  {
    fs::FaultFs recorder;
    fs::ScopedFs scoped(recorder);
    // With the marker in place the installing branch is skipped, and only the readback checks run.
    ASSERT_TRUE(record_installation(dir()));
    EXPECT_TRUE(recorder.calls_of({fs::Op::write, fs::Op::rename, fs::Op::mkdir}).empty());
  }
  EXPECT_EQ(slurp(inner()), first);

  // A lost marker is reinstalled from the folder's own identity.
  ASSERT_TRUE(fs::unlink(marker()));
  // The folder still holds its identity, so no new UUID is installed and the marker gets a copy of
  // the old one.
  ASSERT_TRUE(record_installation(dir()));
  EXPECT_EQ(slurp(marker()), first);
}

TEST_F(IdentityTest, AnInnerIdentityWithoutItsMarkerCompletesOnTheNextRecording) {
  // This is the state left when a recording stops between its two installs; put also creates the
  // folder.
  put(inner(), kId);
  ASSERT_TRUE(record_installation(dir()));
  EXPECT_EQ(slurp(inner()), kId);
  EXPECT_EQ(slurp(marker()), kId);
  auto installed = installed_directory(dir());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(*installed);
}

TEST_F(IdentityTest, RecordingRewritesNothingWhenIdentitiesDiffer) {
  put(inner(), kId);
  put(marker(), kOtherId);
  // An existing marker means nothing is installed, so the mismatch surfaces in the closing check
  // with both files untouched.
  EXPECT_EQ(error_of(record_installation(dir())), kIdentityChanged);
  EXPECT_EQ(slurp(inner()), kId);
  EXPECT_EQ(slurp(marker()), kOtherId);

  // A damaged inner file without a marker is not replaced either.
  ASSERT_TRUE(fs::unlink(marker()));
  put(inner(), "junk");
  // The inner file is read before anything is written; its 4 bytes fail the size check, which ends
  // the recording before a marker is made.
  EXPECT_EQ(error_of(record_installation(dir())), kDamagedIdentity);
  EXPECT_EQ(slurp(inner()), "junk");
  EXPECT_FALSE(present(marker()));
}

// A crash at any call of the recording that changes the disk, with what a power cut drops gone,
// leaves no identity, the inner one only, or both equal: never a damaged file, never a marker
// without its folder's identity. The next recording completes each of them.
TEST_F(IdentityTest, ACrashAtAnyChangeOfTheRecordingLeavesAStateTheNextRecordingCompletes) {
  // Empties the whole data folder, so leftovers of one crash cannot help or hinder the next round.
  auto wipe = [&] {
    for (const std::string& name : fs::list_dir(data).value_or(std::vector<std::string>{}))
      ASSERT_TRUE(fs::remove_all(data + "/" + name));
    ASSERT_TRUE(fs::make_dirs(dir()));
  };
  // The faults are set up inside the child because the crash ends the process. The result is 0 for
  // a finished recording, 1 for a refused one, or the failpoint's exit code when the crash was
  // reached.
  auto record_in_child = [&](int nth) {
    return exit_code_in_child([&] {
      fs::FaultFs faults;
      faults.set_power_loss(true);
      faults.crash_at_change(nth);
      fs::ScopedFs scoped(faults);
      return record_installation(dir()) ? 0 : 1;
    });
  };

  wipe();
  int changes = 0;
  {
    // A run without faults counts the disk changes, so the loop follows the recording when its
    // number of steps changes.
    fs::FaultFs recorder;
    fs::ScopedFs scoped(recorder);
    ASSERT_TRUE(record_installation(dir()));
    changes = recorder.changes_seen();
  }
  ASSERT_GT(changes, 0);

  bool saw_inner_only = false;
  for (int nth = 1; nth <= changes; ++nth) {
    SCOPED_TRACE("crash at disk change #" + std::to_string(nth) + " of " + std::to_string(changes));
    wipe();
    ASSERT_EQ(record_in_child(nth), failpoint::kDefaultExitCode);
    auto inner_id = installation_id(inner());
    // An absent file reads as success with no value, so this fails only on a damaged or unreadable
    // identity.
    ASSERT_TRUE(inner_id) << inner_id.error();
    auto marker_id = installation_id(marker());
    ASSERT_TRUE(marker_id) << marker_id.error();
    if (marker_id->has_value()) {
      // The optionals themselves are compared, so a marker beside a missing inner identity fails
      // here too.
      EXPECT_EQ(*marker_id, *inner_id) << "a marker stands only beside its folder's identity";
    } else if (inner_id->has_value()) {
      saw_inner_only = true;
    }

    ASSERT_TRUE(record_installation(dir()));
    const std::string id = slurp(inner());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(slurp(marker()), id);
    if (inner_id->has_value()) {
      EXPECT_EQ(id, **inner_id) << "an identity that survived is kept";
    }
  }
  EXPECT_TRUE(saw_inner_only) << "some crash falls between the two files";
  wipe();
  // One past the last change, the crash point is not reached and the child finishes normally,
  // which confirms the count taken above.
  EXPECT_EQ(record_in_child(changes + 1), 0) << "the table covers every change of the recording";
}

TEST_F(IdentityTest, SyncTreeFlushesEveryFolderWithoutFollowingLinks) {
  ASSERT_TRUE(fs::make_dirs(data + "/t/a/b"));
  ASSERT_TRUE(fs::make_dirs(data + "/outside/deep"));
  put(data + "/t/a/file", "x");
  ASSERT_EQ(::symlink((data + "/outside").c_str(), (data + "/t/link").c_str()), 0);
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    ASSERT_TRUE(sync_tree(data + "/t"));
  }
  std::vector<std::string> synced;
  for (const fs::Call& c : recorder.calls_of({fs::Op::fsync})) synced.push_back(c.path);
  // Children come before their parent, so a folder is flushed after the folders below it. The
  // plain file gets no flush of its own, and the linked folder is absent because the walk enters
  // real folders only.
  EXPECT_EQ(synced, (std::vector<std::string>{data + "/t/a/b", data + "/t/a", data + "/t"}));

  // A missing folder is an error and is not treated as an empty tree.
  EXPECT_EQ(error_of(sync_tree(data + "/missing")), data + "/missing: No such file or directory");
}

}  // namespace
}  // namespace corvanta::store_split_stage::testing

/*
 * Tests the write probe, the JSON text of the progress record, the state's thread and the media
 * hooks. The probe tests work in fresh temporary folders; two of them put a FaultFs in place
 * through a ScopedFs that ends before the folder is inspected, so the look at the disk goes past
 * the faults. The hook test writes the record by hand instead of running a check, which lets it
 * choose each phase and warning.
 */
#include "app/startup_check.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/media_resolve.hpp"
#include "platform/fs_fault.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::startup {
namespace {

namespace fsys = std::filesystem;

// A missing folder gives an empty list, so the case in which the folder could not be made can use
// this too. The leading dot is part of the staged name.
std::vector<std::string> probes_in(const std::string& folder) {
  std::vector<std::string> found;
  if (!fsys::is_directory(folder)) return found;
  for (const auto& e : fsys::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".corva-startup-")) found.push_back(e.path().string());
  return found;
}

TEST(StartupWriteAccess, AProbeIsWrittenFlushedAndRemoved) {
  corvanta::testing::TempDir dir("startup-probe");
  // Three levels are missing, so the call has to create the parents as well.
  const std::string folder = dir / "a/b/c";
  fs::FaultFs faults;
  {
    fs::ScopedFs scoped(faults);
    ASSERT_TRUE(check_write_access(folder));
  }
  EXPECT_TRUE(fsys::is_directory(folder));
  EXPECT_EQ(probes_in(folder), std::vector<std::string>{});
  std::vector<fs::Call> probe_calls;
  for (const auto& call : faults.calls_of({fs::Op::open, fs::Op::write, fs::Op::fsync, fs::Op::unlink}))
    if (call.path.find("/.corva-startup-") != std::string::npos) probe_calls.push_back(call);
  // Exactly four calls may touch the probe, in the order they were made. The assertion has to stop
  // the test on any other number, because the lines below index the list.
  ASSERT_EQ(probe_calls.size(), 4u);
  EXPECT_EQ(probe_calls[0].op, fs::Op::open);
  EXPECT_EQ(probe_calls[1].op, fs::Op::write);
  EXPECT_EQ(probe_calls[2].op, fs::Op::fsync);
  EXPECT_EQ(probe_calls[3].op, fs::Op::unlink);
  const std::string name = fsys::path(probe_calls[0].path).filename().string();
  // The staged name carries the process id of its writer, and staged_writer reads it back.
  EXPECT_EQ(fs::staged_writer(name, kProbeStem), static_cast<int>(::getpid())) << name;
}

// Every failure names the folder in its own sentence and leaves no probe behind.
TEST(StartupWriteAccess, FailuresNameTheFolderAndLeaveNoProbe) {
  struct Case {
    std::string name;
    fs::Op op;
    int error;
    bool create;  // the "Cannot create" sentence rather than "cannot save in"
    std::string text;
  };
  const std::vector<Case> cases{
      {"mkdir", fs::Op::mkdir, EACCES, true, "Permission denied"},
      {"open", fs::Op::open, EROFS, false, "Read-only file system"},
      {"write", fs::Op::write, ENOSPC, false, "No space left on device"},
      {"fsync", fs::Op::fsync, EIO, false, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir dir("startup-probe");
    const std::string folder = dir / "data";
    // The mkdir case leaves the folder out so that it must be created. The others make it
    // beforehand, so the fault meets the probe and not the folder.
    if (!c.create) fsys::create_directories(folder);
    fs::FaultFs faults;
    faults.fail_nth(c.op, 1, c.error);
    // The lambda ends the life of the ScopedFs before the result and the folder are looked at.
    Status done = [&] {
      fs::ScopedFs scoped(faults);
      return check_write_access(folder);
    }();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.create ? "Cannot create " + folder + ": " + c.text
                                     : "Corvanta cannot save in " + folder + ": " + c.text +
                                           ". Allow folder access and retry.");
    // In the write and fsync cases the file already exists when the fault strikes, so an empty
    // list shows that the failure path removed it.
    EXPECT_EQ(probes_in(folder), std::vector<std::string>{});
  }
}

// Uses the real file system: a plain file holds the folder's name, so the failure comes from
// making the folder, before any probe is opened.
TEST(StartupWriteAccess, AFileInTheFolderPlaceCannotBeCreated) {
  corvanta::testing::TempDir dir("startup-probe");
  const std::string folder = dir / "data";
  { std::ofstream(folder) << "x"; }
  Status done = check_write_access(folder);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Cannot create " + folder + ": Not a directory");
}

// The whole text is compared, so a changed key order or a null that is left out fails as surely as
// a wrong value.
TEST(StartupProgressRecord, KeysInOrderAndInitialValues) {
  EXPECT_EQ(to_json(StartupProgress{}).dump(),
            R"({"phase":"idle","detail":"Waiting to prepare this computer","checked":0,"total":0,"bytes":0,)"
            R"("error":null,"warnings":[],"repairEntity":null})");
  StartupProgress p;
  p.error = "e";
  p.repair_entity = "Team";
  p.warnings.push_back({"/m/a", "a", "m"});
  EXPECT_EQ(to_json(p).dump(),
            R"({"phase":"idle","detail":"Waiting to prepare this computer","checked":0,"total":0,"bytes":0,)"
            R"("error":"e","warnings":[{"path":"/m/a","name":"a","message":"m"}],"repairEntity":"Team"})");
}

// The state owns its thread: shutdown stops a running body at its next check and joins it, and
// nothing starts afterwards.
TEST(StartupStateThread, ShutdownStopsAndJoinsTheCheck) {
  StartupState state;
  // Atomic because the check's thread writes them while the test's thread reads them.
  std::atomic<bool> entered{false}, left{false};
  ASSERT_TRUE(state.start([&](std::stop_token stop) {
    entered = true;
    while (!stop.stop_requested()) std::this_thread::yield();
    left = true;
  }));
  while (!entered) std::this_thread::yield();
  // Called only after the body has been entered, so that it meets a running check and not one
  // still to begin.
  state.shutdown();
  // Holds only if shutdown waited for the body's last statement; a stop request alone would not
  // ensure that.
  EXPECT_TRUE(left);
  EXPECT_FALSE(state.start([](std::stop_token) {}));
}

// What the media library sees through its hooks: warned files are refused (however the path is
// written), others are usable once the check is ready, and a poisoned record refuses everything.
TEST(StartupMediaHooks, TheMediaLibrarySeesWarningsPhaseAndRepairs) {
  corvanta::testing::TempDir dir("startup-hooks");
  const std::string warned = dir / "Music/a.mp3";
  const std::string fine = dir / "Music/b.mp3";
  fsys::create_directories(dir / "Music");
  std::ofstream(warned) << "a";
  std::ofstream(fine) << "b";
  shell::HeadlessShell shell(-1, -1);
  AppHandle app(shell, AppIdentity{"com.corvanta.test", "Corvanta", "0.2.496"});
  app.manage(std::make_shared<StartupState>());
  install_media_hooks();
  auto& progress = *app.state<StartupState>().progress;
  {
    auto p = progress.lock_anyway();
    p->phase = "ready";
    p->warnings = {{warned, "a.mp3", "x"}};
  }
  // The doubled slash must not hide the warning: paths are compared piece by piece, not as text.
  EXPECT_FALSE(media::file_usable(app, dir / "Music//a.mp3"));
  EXPECT_TRUE(media::file_usable(app, fine));
  // The trailing slash is another spelling of the same file, and the warning has to go all the
  // same.
  media::media_repaired(app, warned + "/");
  EXPECT_TRUE(progress.lock_anyway()->warnings.empty());
  EXPECT_TRUE(media::file_usable(app, warned));
  // While the check runs, only files that are here count.
  progress.lock_anyway()->phase = "preparing";
  EXPECT_TRUE(media::file_usable(app, fine));
  EXPECT_FALSE(media::file_usable(app, dir / "Music/gone.mp3"));
  // Comes last, since from here on the hook can no longer take the record's lock in the usual way.
  progress.poison();
  EXPECT_FALSE(media::file_usable(app, fine));
  // Takes the hooks out again, so that they do not outlast the app of this test.
  media::install_startup_hooks({});
}

}  // namespace
}  // namespace corvanta::startup

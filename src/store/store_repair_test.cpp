// Repair of single entity files and of show-scoped manifests, on real files in temporary folders.

#include "store/store_repair.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_split_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_repair {
namespace {

using store_split_disk::testing::error_of;
using store_split_disk::testing::read_text;
using store_split_disk::testing::write_text;

// Runs both repairs on real files in temporary folders and checks the report, the restored bytes,
// the receipt folder and, where nothing may happen, that the disk is unchanged. FileRepair drives
// the repair of flat array files, ManifestRepair the repair of a partitioned root built by Disk
// commits and checkpoints. Faults come from a FaultFs that ScopedFs puts in place around the
// repair call, and the block ends before the results are checked. Table tests call TearDown and
// SetUp themselves, so that each case starts from an empty folder.
constexpr const char* kDamaged = "[{\"id\":\"t1\",";
// The three valid contents have 2, 1 and 3 rows and different `v` values, so both the row count in
// the report and the restored bytes tell which candidate was used.
const std::string kBak = R"([{"id":"t1","v":1},{"id":"t2","v":1}])";
const std::string kBak1 = R"([{"id":"t1","v":0}])";
const std::string kLeftover = R"([{"id":"t1","v":2},{"id":"t2","v":2},{"id":"t3","v":2}])";

// A folder that cannot be listed counts as empty, so receipt_folders() works before the first
// repair has made the recovery folder. Some tests compare the result with a literal vector, which
// needs the names in ascending order.
std::vector<std::string> list(const std::string& dir) {
  auto names = fs::list_dir(dir);
  return names ? *names : std::vector<std::string>{};
}

// A receipt that does not parse marks the test as failed but does not end it; the caller then
// compares against a default Json.
Json receipt_at(const std::string& path) {
  auto v = json::parse(read_text(path));
  EXPECT_TRUE(v) << path;
  return v ? *v : Json();
}

// A data folder with the flat store folder `local-first` in it; receipts land beside it.
class FileRepair : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.emplace("repair");
    data = dir_->path();
    store = data + "/local-first";
    ASSERT_TRUE(fs::make_dirs(store));
  }
  void TearDown() override { dir_.reset(); }

  std::string file(const std::string& name) const { return store + "/" + name; }
  std::string recovery() const { return data + "/local-first-recovery"; }
  // Gives a staged copy's name, such as `Team.json.<uuid>.tmp`. Each call returns a new name, so a
  // test has to keep the result or find the file by its content.
  std::string leftover(const std::string& name) const {
    return file(name + ".json." + uuid::new_v4() + ".tmp");
  }
  std::vector<std::string> receipt_folders() const { return list(recovery()); }

  // Every file under the data folder with its bytes, to show that nothing was written.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    // Folders are entered too, with a closing slash and empty bytes, so a repair that only made an
    // empty recovery folder would also show up in a comparison.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data))
      if (e.is_regular_file()) out[e.path().string()] = read_text(e.path().string());
      else out[e.path().string() + "/"] = "";
    return out;
  }

  // Optional so that a table test can drop the folder and make a new one between cases; SetUp then
  // sets `data` and `store` again from the new path.
  std::optional<corvanta::testing::TempDir> dir_;
  std::string data, store;
};

TEST_F(FileRepair, ReadableFileIsHealthyAndUntouched) {
  // Rows need no ids to be healthy; trailing white space is fine.
  for (const char* bytes : {"[]", "[{\"v\":1},{\"id\":\"\"},3]\n"}) {
    write_text(file("Team.json"), bytes);
    write_text(file("Team.json.bak"), kBak);
    const auto before = snapshot();
    // `fresh` is set and a valid backup lies beside the file, but neither is used: the current
    // file is read first, and any JSON array ends the repair. The second input counts as 3 rows
    // although valid_rows would refuse the same bytes in a backup.
    auto report = store_files::repair(file("Team.json"), true);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (RepairReport{RepairState::healthy, json::parse(bytes)->size(), std::nullopt}));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(FileRepair, RestoresTheFirstValidCandidate) {
  struct Case {
    const char* name;
    bool team_exists;  // Team.json holds damaged bytes, else it is missing
    std::function<void(FileRepair&)> setup;
    std::string source;  // the candidate restored, relative to the store folder
    std::string content;
  };
  // Leftovers are staged copies; they come after the fixed candidates, newest first.
  auto leftovers = [](FileRepair& t) {
    const std::string older = t.leftover("Team"), newer = t.leftover("Team");
    write_text(older, kBak1);
    write_text(newer, kLeftover);
    // Two files written in quick succession may get equal times. Setting one back by an hour makes
    // the order by age certain.
    std::filesystem::last_write_time(older, std::filesystem::file_time_type::clock::now() -
                                                std::chrono::hours(1));
    return newer;
  };
  const Case cases[] = {
      {"bak before a newer leftover", true,
       [&](FileRepair& t) {
         // The newer leftover has 3 rows and `.bak` only 2, yet `.bak` is restored: the first
         // valid candidate in the list wins, not the fullest one.
         leftovers(t);
         write_text(t.file("Team.json.bak"), kBak);
       },
       "Team.json.bak", kBak},
      {"damaged bak, valid bak.1", true,
       [](FileRepair& t) {
         write_text(t.file("Team.json.bak"), "{oops");
         write_text(t.file("Team.json.bak.1"), kBak1);
       },
       "Team.json.bak.1", kBak1},
      {"bak with a row without id", true,
       [](FileRepair& t) {
         // One element without an id makes valid_rows refuse the whole file. The good row `t1` is
         // not salvaged on its own; the repair moves on to the next candidate.
         write_text(t.file("Team.json.bak"), R"([{"id":"t1"},{"v":1}])");
         write_text(t.file("Team.json.bak.1"), kBak1);
       },
       "Team.json.bak.1", kBak1},
      {"bak with an empty id", true,
       [](FileRepair& t) {
         write_text(t.file("Team.json.bak"), R"([{"id":""}])");
         write_text(t.file("Team.json.bak.1"), kBak1);
       },
       "Team.json.bak.1", kBak1},
      {"bak that is no list", true,
       [](FileRepair& t) {
         // The object has a proper id, but the top level must be an array. The fixed name
         // `Team.json.tmp`, with no UUID in it, is a candidate as well.
         write_text(t.file("Team.json.bak"), R"({"id":"t1"})");
         write_text(t.file("Team.json.tmp"), kBak1);
       },
       "Team.json.tmp", kBak1},
      {"an empty list is valid", true, [](FileRepair& t) { write_text(t.file("Team.json.bak"), "[]"); },
       "Team.json.bak", "[]"},
      {"the newest leftover", true, [&](FileRepair&) { leftovers(*this); }, "", kLeftover},
      {"a lost file", false, [](FileRepair& t) { write_text(t.file("Team.json.bak.1"), kBak1); },
       "Team.json.bak.1", kBak1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so the first round throws away an unused folder, and
    // gtest's own TearDown clears the last case. Without the reset, receipt folders of earlier
    // cases would add up and the check for exactly one would fail.
    TearDown();
    SetUp();
    if (c.team_exists) write_text(file("Team.json"), kDamaged);
    c.setup(*this);
    std::string source = c.source.empty() ? "" : file(c.source);
    // An empty `source` stands for a leftover whose name is random. It is found by its bytes
    // before the repair runs, since afterwards the receipt must name exactly this path.
    if (source.empty())
      for (const std::string& n : list(store))
        if (n.ends_with(".tmp") && read_text(file(n)) == kLeftover) source = file(n);
    const auto before = snapshot();

    auto report = store_files::repair(file("Team.json"), false);
    ASSERT_TRUE(report) << report.error();
    const auto folders = receipt_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder = recovery() + "/" + folders[0];
    EXPECT_TRUE(folders[0].starts_with("Team-"));
    // The first 5 characters are `Team-`; all that follows must parse as a UUID.
    EXPECT_TRUE(uuid::parse(folders[0].substr(5)));
    const std::uint64_t rows = json::parse(c.content)->size();
    EXPECT_EQ(*report, (RepairReport{RepairState::repaired, rows, folder + "/receipt.json"}));

    EXPECT_EQ(read_text(file("Team.json")), c.content);
    // The damaged bytes are kept as original.bin only if there was a file to keep. For a lost file
    // the receipt stands alone in its folder.
    if (c.team_exists) {
      EXPECT_EQ(list(folder), (std::vector<std::string>{"original.bin", "receipt.json"}));
      EXPECT_EQ(read_text(folder + "/original.bin"), kDamaged);
    } else {
      EXPECT_EQ(list(folder), (std::vector<std::string>{"receipt.json"}));
    }
    // The receipt is compared as text further down, so the members are added here in the ascending
    // order that write_receipt gives them.
    Json receipt = Json::object();
    receipt["entity"] = "Team";
    receipt["operation"] = "restore";
    receipt["path"] = file("Team.json");
    receipt["rows"] = rows;
    receipt["source"] = source;
    EXPECT_EQ(read_text(folder + "/receipt.json"), json::pretty(receipt));

    // Candidates stay as they were; only Team.json and the receipt folder changed.
    auto after = snapshot();
    // `after[path]` yields an empty string for a path that is gone, so a candidate that was
    // deleted fails this comparison just like one that was changed, because the candidates hold at
    // least some bytes.
    for (const auto& [path, bytes] : before)
      if (path != file("Team.json")) {
        EXPECT_EQ(after[path], bytes) << path;
      }
  }
}

TEST_F(FileRepair, ResetsOnlyGameSessionAndSamplerPadWhenAskedAndNothingIsLeft) {
  struct Case {
    const char* entity;
    const char* bytes;  // null: the file is missing
    bool fresh;
    std::optional<std::string> operation;  // none: noBackup
  };
  // `fresh` works for two entity names only. Team and AppSettings end as noBackup even with it
  // set, and GameSession and SamplerPad do so without it.
  const Case cases[] = {
      {"GameSession", nullptr, false, std::nullopt},
      {"GameSession", nullptr, true, "freshGameSession"},
      {"GameSession", kDamaged, true, "freshGameSession"},
      {"SamplerPad", kDamaged, true, "freshSamplerPad"},
      {"SamplerPad", kDamaged, false, std::nullopt},
      {"Team", kDamaged, true, std::nullopt},
      {"Team", nullptr, true, std::nullopt},
      {"AppSettings", kDamaged, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + (c.bytes ? " damaged" : " missing") + (c.fresh ? " fresh" : ""));
    TearDown();
    SetUp();
    const std::string path = file(std::string(c.entity) + ".json");
    if (c.bytes) write_text(path, c.bytes);
    // A candidate that is no use: invalid rows.
    write_text(path + ".bak", R"([{"v":1}])");
    const auto before = snapshot();
    auto report = store_files::repair(path, c.fresh);
    ASSERT_TRUE(report) << report.error();
    // With nothing to restore, the repair returns before it makes a receipt folder, so the
    // snapshot must match down to the absence of the recovery folder.
    if (!c.operation) {
      EXPECT_EQ(*report, (RepairReport{RepairState::no_backup, 0, std::nullopt}));
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    const auto folders = receipt_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder = recovery() + "/" + folders[0];
    EXPECT_EQ(*report, (RepairReport{RepairState::repaired, 0, folder + "/receipt.json"}));
    EXPECT_EQ(read_text(path), "[]");
    // original.bin exists exactly when there was a damaged file; a reset of a missing file has no
    // bytes to preserve.
    EXPECT_EQ(fs::stat(folder + "/original.bin")->exists, c.bytes != nullptr);
    Json receipt = receipt_at(folder + "/receipt.json");
    // A reset has no candidate behind it, so `source` is null. The path is spliced into the JSON
    // text unescaped, which works as long as the temporary folder's path has no quotes or
    // backslashes.
    EXPECT_EQ(receipt, json::parse(R"({"entity":")" + std::string(c.entity) + R"(","operation":")" +
                                   *c.operation + R"(","path":")" + path +
                                   R"(","rows":0,"source":null})")
                           .value());
  }
}

TEST_F(FileRepair, AnUnreadableCandidateStopsEveryEntityButSamplerPad) {
  for (const char* entity : {"Team", "SamplerPad"}) {
    SCOPED_TRACE(entity);
    const std::string path = file(std::string(entity) + ".json");
    write_text(path, kDamaged);
    write_text(path + ".bak", kBak);
    write_text(path + ".bak.1", kBak1);
    // The first read of a path ending in ".bak" is the backup's; .bak.1 stays readable.
    fs::FaultFs faults;
    faults.fail_nth(fs::Op::read_all, 1, EACCES, std::string(entity) + ".json.bak");
    // Declared outside the block so that the report outlives the faults.
    Result<RepairReport> report;
    {
      fs::ScopedFs scoped(faults);
      report = store_files::repair(path, false);
    }
    // `.bak.1` is valid and readable in both rounds. For Team the read error still ends the repair
    // at once, before a receipt folder is made, while SamplerPad skips the unreadable file and
    // takes the next one.
    if (std::string(entity) == "Team") {
      EXPECT_EQ(error_of(report), "Cannot read " + path + ".bak: Permission denied");
      EXPECT_EQ(read_text(path), kDamaged);
      EXPECT_TRUE(receipt_folders().empty());
    } else {
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(read_text(path), kBak1);
      EXPECT_EQ(receipt_at(*report->receipt)["source"], path + ".bak.1");
    }
  }
}

// A file system that answers one read of one path with other bytes.
class LyingFs : public fs::FaultFs {
 public:
  LyingFs(std::string path, int nth) : path_(std::move(path)), nth_(nth) {}
  Result<std::string> read_all(const std::string& path) override {
    auto bytes = FaultFs::read_all(path);
    // The path is compared first, so reads of other files do not move the counter. With `nth` 2
    // the first read of the path is true and the second gets one extra space, enough to fail a
    // byte comparison.
    if (path == path_ && ++seen_ == nth_ && bytes) return *bytes + " ";
    return bytes;
  }

 private:
  std::string path_;
  int nth_;
  int seen_ = 0;
};

TEST_F(FileRepair, FailuresReturnTheirMessageAndNeverLoseTheDamagedFile) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<fs::FaultFs>(FileRepair&)> make;
    const char* message;  // a prefix when it ends with the system's text
    bool installed;       // the failure came after the install
  };
  const Case cases[] = {
      {"original copy differs",
       [](FileRepair&) -> std::unique_ptr<fs::FaultFs> {
         struct CopyLies : LyingFs {
           // These arguments have no effect, because the override below calls FaultFs directly and
           // so goes around the counting in LyingFs.
           CopyLies() : LyingFs("", 0) {}
           Result<std::string> read_all(const std::string& path) override {
             auto bytes = FaultFs::read_all(path);
             // The receipt folder has a random name, so the copy can be recognised only by the end
             // of its path.
             if (path.ends_with("/original.bin") && bytes) return *bytes + "x";
             return bytes;
           }
         };
         return std::make_unique<CopyLies>();
       },
       "Recovery copy failed verification.", false},
      {"restored file differs",
       [](FileRepair& t) -> std::unique_ptr<fs::FaultFs> {
         // Read 1 of Team.json fetches the damaged bytes, read 2 is the check after the install.
         // Only the second may lie: the first decides whether a repair is needed at all.
         return std::make_unique<LyingFs>(t.file("Team.json"), 2);
       },
       "Restored entity failed verification.", true},
      {"receipt cannot be written",
       [](FileRepair&) {
         auto f = std::make_unique<fs::FaultFs>();
         // By this time original.bin has been written and checked, but the install has not begun.
         // A repair that cannot record itself must leave Team.json as it was.
         f->fail_nth(fs::Op::open, 1, ENOSPC, "receipt.json");
         return f;
       },
       "/receipt.json: No space left on device", false},
      {"recovery folder cannot be made",
       [](FileRepair&) {
         auto f = std::make_unique<fs::FaultFs>();
         f->fail_nth(fs::Op::mkdir, 1, EACCES, "local-first-recovery");
         return f;
       },
       "/local-first-recovery: Permission denied", false},
      {"install fails",
       [](FileRepair&) {
         auto f = std::make_unique<fs::FaultFs>();
         // The new content reaches Team.json by a rename, so when that fails the old bytes are
         // still in place. The loop at the end of the test checks that the staged copy has been
         // removed.
         f->fail_nth(fs::Op::rename, 1, EIO, "Team.json");
         return f;
       },
       ": Input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_text(file("Team.json"), kDamaged);
    write_text(file("Team.json.bak"), kBak);
    auto faults = c.make(*this);
    Result<RepairReport> report;
    {
      fs::ScopedFs scoped(*faults);
      report = store_files::repair(file("Team.json"), false);
    }
    ASSERT_FALSE(report);
    // Messages of the file system begin with a path that can hold a random folder name, so only
    // the ending is compared.
    EXPECT_TRUE(report.error() == c.message || report.error().ends_with(c.message)) << report.error();
    // A failure after the install still returns an error, but the file then already holds the
    // backup's bytes. The damaged ones are in original.bin by that time.
    EXPECT_EQ(read_text(file("Team.json")), c.installed ? kBak : kDamaged);
    EXPECT_EQ(read_text(file("Team.json.bak")), kBak);
    // No staged copy of the install is left behind.
    for (const std::string& n : list(store)) EXPECT_FALSE(n.ends_with(".tmp")) << n;
  }
}

TEST_F(FileRepair, RefusesPathsWithoutNameOrRecoveryFolder) {
  // An empty path has no current file to read, so the repair goes on to the name check and stops
  // there.
  EXPECT_EQ(error_of(store_files::repair("", false)), "Missing entity name");

  // A bare name has no folder above its folder.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(store.c_str()), 0);
  // The backup has to be valid: without one the repair would return noBackup before it looks for a
  // recovery folder. The relative name is what matters here, hence the change of working
  // directory.
  write_text("Team.json.bak", kBak);
  auto report = store_files::repair("Team.json", false);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(error_of(report), "Missing recovery directory");
  EXPECT_FALSE(fs::stat(file("Team.json"))->exists);
}

TEST_F(FileRepair, EveryRepairGetsItsOwnReceiptFolder) {
  write_text(file("Team.json"), kDamaged);
  write_text(file("Team.json.bak"), kBak);
  ASSERT_TRUE(store_files::repair(file("Team.json"), false));
  // The first repair left a valid file, which a second call would report as healthy. It must be
  // damaged again, with other bytes, so that the two originals can be told apart.
  write_text(file("Team.json"), "also damaged");
  ASSERT_TRUE(store_files::repair(file("Team.json"), false));
  const auto folders = receipt_folders();
  ASSERT_EQ(folders.size(), 2u);
  // Folder names end in random UUIDs, so their order says nothing about which repair came first; a
  // set compares the contents without regard to it.
  std::set<std::string> originals;
  for (const auto& f : folders) originals.insert(read_text(recovery() + "/" + f + "/original.bin"));
  EXPECT_EQ(originals, (std::set<std::string>{kDamaged, "also damaged"}));
}

// A global entity of the partitioned layout keeps its receipts inside the partitioned folder.
TEST_F(FileRepair, GlobalFileOfThePartitionedLayoutKeepsReceiptsInsideIt) {
  const std::string root = data + "/local-first-v2";
  // The recovery folder goes two levels above the file. For
  // `local-first-v2/global/AppSettings.json` that is `local-first-v2` itself, while for
  // `local-first/Team.json` it is the data folder.
  const std::string path = root + "/global/AppSettings.json";
  write_text(path, kDamaged);
  write_text(path + ".bak", R"([{"id":"a1"}])");
  auto report = store_files::repair(path, false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->receipt->starts_with(root + "/local-first-recovery/AppSettings-"));
  EXPECT_FALSE(fs::stat(recovery())->exists);
}

// ---- show-scoped entities of the partitioned layout ----

using store_split_disk::Disk;
using store_split_disk::manifest_bytes;
using store_split_disk::manifest_file;
using store_split_disk::Scope;
using store_split_disk::testing::kEntity;
using store_split_disk::testing::row;
using store_split_disk::testing::rows;

class ManifestRepair : public store_split_disk::testing::SplitRoot {
 public:
  using SplitRoot::manifest_path;
  // The manifest repair puts its receipts in the folder above `root`, not inside it.
  std::string recovery() const { return temp + "/local-first-recovery"; }
  // Scratch files lie outside `root`, where the repair does not take them for files of the entity.
  std::string scratch(std::string_view name) const { return temp + "/" + std::string(name); }
  std::vector<std::string> receipt_folders() const { return list(recovery()); }

  // Three checkpointed states: .bak.1 holds A, .bak holds B, the manifest C.
  void three_states() {
    set_shows({"s1", "s2"});
    Disk disk = load().disk;
    // Each checkpoint moves the backups on by one: after the first, `.bak` holds A; after the
    // second, `.bak` holds B and `.bak.1` holds A. C is committed without a checkpoint, so no
    // backup has it and a repair can bring back B at best.
    ASSERT_TRUE(disk.commit(kA));
    ASSERT_TRUE(disk.checkpoint());
    ASSERT_TRUE(disk.commit(kB));
    ASSERT_TRUE(disk.checkpoint());
    ASSERT_TRUE(disk.commit(kC));
  }

  Result<RepairReport> repair(bool fresh = false, std::string entity = "Team") {
    return store_split_disk::repair(root, entity, Scope::ByGameSession, fresh);
  }

  // The states have 2, 3 and 4 rows, so the count in a report is enough to tell which of them was
  // restored.
  const Json kA = rows({row("a1", "s1", 1), row("g1", "")});
  const Json kB = rows({row("a1", "s1", 2), row("g1", ""), row("b1", "s2", 2)});
  const Json kC = rows({row("a1", "s1", 3), row("g1", ""), row("b1", "s2", 3), row("b2", "s2", 3)});
};

TEST_F(ManifestRepair, LoadableEntityIsHealthyAndUntouched) {
  three_states();
  const auto before = generation_files();
  const std::string manifest = read_text(manifest_path());
  // `fresh` changes nothing while the manifest loads: the repair returns the 4 rows of C before it
  // looks at a backup.
  auto report = repair(true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (RepairReport{RepairState::healthy, 4, std::nullopt}));
  EXPECT_EQ(generation_files(), before);
  EXPECT_EQ(read_text(manifest_path()), manifest);
  EXPECT_FALSE(fs::stat(recovery())->exists);
}

TEST_F(ManifestRepair, RestoresTheNewestBackupWhosePartsAreIntact) {
  three_states();
  const std::string bak = read_text(manifest_path() + ".bak");
  const std::string bak1 = read_text(manifest_path() + ".bak.1");
  write_text(manifest_path(), "[{\"id\":\"manifest\"");
  auto report = repair();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_EQ(report->rows, 3u);
  EXPECT_EQ(read_text(manifest_path()), bak);
  // Loading B shows more than equal manifest bytes would: the parts that B names must have
  // outlived the commit of C.
  EXPECT_EQ(load().rows, kB);
  EXPECT_EQ(receipt_at(*report->receipt)["source"], manifest_path() + ".bak");

  // A backup naming a part whose bytes changed is passed over for the older one.
  write_text(manifest_path(), "damaged again");
  const std::string only_b = *std::find_if(
      files_named_by(".bak").begin(), files_named_by(".bak").end(),
      [&](const std::string& f) { return !files_named_by(".bak.1").contains(f); });
  // The added space leaves the part valid JSON, so the backup is refused for the changed bytes and
  // not for a parse error. The part must be one that `.bak.1` does not name, or both backups would
  // be spoiled.
  write_text(path(only_b), read_text(path(only_b)) + " ");
  report = repair();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->rows, 2u);
  EXPECT_EQ(read_text(manifest_path()), bak1);
  EXPECT_EQ(load().rows, kA);
  Json receipt = receipt_at(*report->receipt);
  EXPECT_EQ(receipt, json::parse(R"({"entity":"Team","operation":"restorePartitionManifest","rows":2,"source":")" +
                                 manifest_path() + R"(.bak.1"})")
                         .value());
}

TEST_F(ManifestRepair, TheReceiptHoldsEveryFileOfTheEntity) {
  three_states();
  // The name does not begin with `Team.`, so it is not taken for a part and must be absent from
  // the receipt folder.
  write_text(path("shows/s-7331/Other.json"), "not ours");  // another entity's file
  write_text(manifest_path(), "damaged");
  // Filled after the manifest was damaged, so the copy expected for `index/Team.json` is the
  // damaged text.
  std::map<std::string, std::string> expected;
  for (const char* rel : {"index/Team.json", "index/Team.json.bak", "index/Team.json.bak.1"})
    expected[rel] = read_text(path(rel));
  for (const std::string& rel : generation_files()) expected[rel] = read_text(path(rel));
  // A part file of the entity that no manifest names is still the entity's.
  const std::string stray = "shows/s-7332/Team." + uuid::new_v4() + ".json";
  write_text(path(stray), "[]");
  expected[stray] = "[]";

  auto report = repair();
  ASSERT_TRUE(report) << report.error();
  const std::string folder = fs::parent_dir(*report->receipt);
  EXPECT_EQ(fs::parent_dir(folder), recovery());
  EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("Team-"));
  std::map<std::string, std::string> copied;
  // The receipt folder mirrors the layout of `root`, so paths relative to each can be compared
  // directly. receipt.json is the one file there that is not a copy and is taken out before the
  // comparison.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      copied[std::filesystem::relative(e.path(), folder).string()] = read_text(e.path().string());
  ASSERT_TRUE(copied.contains("receipt.json"));
  EXPECT_FALSE(receipt_at(*report->receipt).contains("path"));
  copied.erase("receipt.json");
  EXPECT_EQ(copied, expected);
}

TEST_F(ManifestRepair, IgnoresStagedCopiesAndResetsOnlySamplerPad) {
  three_states();
  // This manifest loads and its parts exist, so the staged copies made from it would pass every
  // check on a backup. They are left alone purely because of their names.
  const std::string good = read_text(manifest_path());
  // Valid manifests, but not checkpoints: never restored.
  (void)fs::unlink(manifest_path() + ".bak");
  (void)fs::unlink(manifest_path() + ".bak.1");
  write_text(manifest_path() + ".tmp", good);
  write_text(path("index/Team.json." + uuid::new_v4() + ".tmp"), good);
  write_text(manifest_path(), "damaged");
  // `fresh` must not help here either, since the entity is Team.
  for (bool fresh : {false, true}) {
    auto report = repair(fresh);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (RepairReport{RepairState::no_backup, 0, std::nullopt}));
  }
  EXPECT_EQ(read_text(manifest_path()), "damaged");
  EXPECT_FALSE(fs::stat(recovery())->exists);

  write_text(manifest_file(root, "SamplerPad"), "damaged");
  auto report = repair(false, "SamplerPad");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, RepairState::no_backup);
  // Same damaged file, now with `fresh`: with no backup to be found, an empty manifest is
  // installed, and the load below proves that it is usable.
  report = repair(true, "SamplerPad");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->state, RepairState::repaired);
  EXPECT_EQ(report->rows, 0u);
  EXPECT_EQ(read_text(manifest_file(root, "SamplerPad")),
            manifest_bytes(store_split_disk::empty_manifest("SamplerPad")));
  EXPECT_EQ(receipt_at(*report->receipt),
            json::parse(R"({"entity":"SamplerPad","operation":"freshSamplerPad","rows":0,"source":null})").value());
  auto loaded = Disk::load(root, "SamplerPad", Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->rows.empty());
}

TEST_F(ManifestRepair, ALostManifestBesideItsPartsIsRestored) {
  three_states();
  ASSERT_TRUE(fs::unlink(manifest_path()));
  // Parts without a manifest are an error for Disk::load, not an empty entity. The repair does not
  // even try to load when the manifest is missing and goes straight to the backups.
  ASSERT_FALSE(Disk::load(root, kEntity, Scope::ByGameSession));
  auto report = repair();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->rows, 3u);
  EXPECT_EQ(load().rows, kB);
  // The receipt holds the backups and parts, and no manifest copy that never existed.
  const std::string folder = fs::parent_dir(*report->receipt);
  EXPECT_EQ(list(folder + "/index"), (std::vector<std::string>{"Team.json.bak", "Team.json.bak.1"}));
}

TEST_F(ManifestRepair, FailuresReturnTheirMessage) {
  // The entity name is checked before it becomes part of a path, so `../Team` cannot lead outside
  // `root`.
  EXPECT_EQ(error_of(store_split_disk::repair(root, "../Team", Scope::ByGameSession, false)),
            "Invalid partition entity.");

  struct Case {
    const char* name;
    std::function<std::unique_ptr<fs::FaultFs>(ManifestRepair&)> make;
    const char* message;
    bool installed;
  };
  // Answers every read of `suffix` with other bytes, after `after` reads: a whole-file read, or
  // an open for reading (the kept-file reader's), which then opens `decoy` holding those bytes.
  struct Lies : fs::FaultFs {
    Lies(std::string suffix, std::string bytes, int after, std::string decoy)
        : suffix(std::move(suffix)), bytes(std::move(bytes)), after(after), decoy(std::move(decoy)) {}
    Result<std::string> read_all(const std::string& path) override {
      auto real = FaultFs::read_all(path);
      // Both overrides share `seen`. With `after` 1, the first matching read of either kind is
      // true and later ones are false.
      if (path.ends_with(suffix) && ++seen > after && real) return bytes;
      return real;
    }
    Result<fs::File> open(const std::string& path, int flags, fs::Mode mode) override {
      if (path.ends_with(suffix) && (flags & O_ACCMODE) == O_RDONLY && ++seen > after) {
        // The caller needs a real open file, so the false bytes are written to `decoy` and that is
        // opened instead. Its path does not end in `suffix`, so opening it is not counted.
        write_text(decoy, bytes);
        return FaultFs::open(decoy, flags, mode);
      }
      return FaultFs::open(path, flags, mode);
    }
    std::string suffix, bytes;
    int after;
    std::string decoy;
    int seen = 0;
  };
  // In the first case the backup promises the 3 rows of B, but the reload sees an empty manifest
  // with 0 rows, after the install. In the second, gathering the files to preserve fails, so the
  // install is never reached.
  const Case cases[] = {
      {"the installed manifest loads other rows",
       [](ManifestRepair& t) -> std::unique_ptr<fs::FaultFs> {
         // The manifest is read by the first load and by the install's read-back of the staged
         // copy (another path); the reload after the install sees the empty manifest.
         return std::make_unique<Lies>(t.manifest_path(),
                                       manifest_bytes(store_split_disk::empty_manifest(kEntity)), 1,
                                       t.scratch("decoy.json"));
       },
       "Partition recovery readback count mismatch.", true},
      {"listing a show folder fails",
       [](ManifestRepair&) {
         auto f = std::make_unique<fs::FaultFs>();
         f->fail_nth(fs::Op::list_dir, 1, EIO, "/shows/s-");
         return f;
       },
       ": Input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    three_states();
    write_text(manifest_path(), "damaged");
    auto faults = c.make(*this);
    Result<RepairReport> report;
    {
      fs::ScopedFs scoped(*faults);
      report = repair();
    }
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().ends_with(c.message)) << report.error();
    EXPECT_EQ(read_text(manifest_path()) == "damaged", !c.installed);
  }
}

TEST_F(ManifestRepair, APreservedCopyThatReadsBackDifferentlyStopsBeforeTheInstall) {
  three_states();
  write_text(manifest_path(), "damaged");
  struct CopyLies : fs::FaultFs {
    Result<std::string> read_all(const std::string& path) override {
      // The backup under `root` ends in the same name, so the folder has to be tested too.
      // Changing the source instead would go unnoticed, as the copy would match what was read.
      auto real = FaultFs::read_all(path);
      // The copy of the first backup, read back from the receipt folder.
      if (path.find("/local-first-recovery/") != std::string::npos &&
          path.ends_with("/index/Team.json.bak") && real)
        return *real + "x";
      return real;
    }
  } faults;
  Result<RepairReport> report;
  {
    fs::ScopedFs scoped(faults);
    report = repair();
  }
  EXPECT_EQ(error_of(report), "Recovery byte verification failed.");
  EXPECT_EQ(read_text(manifest_path()), "damaged");
  // The partial receipt folder stays; it has no receipt.json.
  const auto folders = receipt_folders();
  ASSERT_EQ(folders.size(), 1u);
  // receipt.json is written only after every copy has been verified, so its absence marks a folder
  // whose set of copies is incomplete.
  EXPECT_FALSE(fs::stat(recovery() + "/" + folders[0] + "/receipt.json")->exists);
}

}  // namespace
}  // namespace corvanta::store_repair

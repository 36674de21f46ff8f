// The small files the program keeps for itself (the storage identities, the activation marker, the
// pending intents, the flat library and its byte backup as the opening checks them, the desktop's
// folder list), each replaced by something that is not a plain file of a sane size: a FIFO, a link
// to /dev/zero, a link to a good copy, a folder, an oversized file. The real program must answer
// the next command at once with the reader's own message (no hang, no abort), keep answering it,
// and leave the disk as it was.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "headless_driver.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDamagedIdentity = "Damaged or redirected storage identity.";
constexpr std::string_view kNoMarker = "Partitioned storage has no valid activation marker.";
constexpr std::string_view kUnexpectedEntry = "Unexpected directory or link in the flat store; refusing migration.";
constexpr std::string_view kMissingIntent = "Missing or invalid rollback intent.";
constexpr std::string_view kInvalidPendingArchive = "Invalid pending transaction file.";
constexpr std::string_view kReplicaId = "0b5e1c2a-3d4f-4a6b-8c7d-9e0f1a2b3c4d";

// Larger than any file the program keeps may be.
constexpr std::size_t kOversized = std::size_t{5} << 20;

enum class Bad { fifo, link_to_dev_zero, link_to_copy, folder, oversized };

std::string name_of(Bad bad) {
  switch (bad) {
    case Bad::fifo: return "a FIFO";
    case Bad::link_to_dev_zero: return "a link to /dev/zero";
    case Bad::link_to_copy: return "a link to a good copy";
    case Bad::folder: return "a folder";
    case Bad::oversized: return "an oversized file";
  }
  return "?";
}

constexpr Bad kEveryBad[] = {Bad::fifo, Bad::link_to_dev_zero, Bad::link_to_copy, Bad::folder, Bad::oversized};

std::string read_text(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts `bad` where a good file holding `good` (what the path holds now, when it holds anything)
// belongs. The copy a link points at lies outside every folder the program looks into.
void plant(const TempHome& home, const fsys::path& path, Bad bad, std::string_view good) {
  fsys::remove_all(path);
  switch (bad) {
    case Bad::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Bad::link_to_dev_zero:
      fsys::create_symlink("/dev/zero", path);
      break;
    case Bad::link_to_copy: {
      const fsys::path copy = fsys::path(home.root()) / "elsewhere" / path.filename();
      write_text(copy, good);
      fsys::create_symlink(copy, path);
      break;
    }
    case Bad::folder:
      fsys::create_directory(path);
      break;
    case Bad::oversized:
      // Still good content: trailing line breaks are white space to every reader here.
      write_text(path, std::string(good) + std::string(kOversized - good.size(), '\n'));
      break;
  }
}

// Relative path -> what is there, without opening anything but regular files and without
// following links. The runtime folder and the driver's stderr captures are not the program's data.
using Tree = std::map<std::string, std::string>;

Tree snapshot(const std::string& root) {
  Tree out;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    const fsys::path rel = it->path().lexically_relative(root);
    if (rel == "run" || rel.filename().string().starts_with("stderr-")) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    std::string& slot = out[rel.string()];
    if (fsys::is_symlink(st)) {
      slot = "link " + fsys::read_symlink(it->path()).string();
    } else if (fsys::is_directory(st)) {
      slot = "folder";
    } else if (fsys::is_regular_file(st)) {
      // Large files by size and hash, so a failure report stays readable.
      const std::string bytes = read_text(it->path());
      slot = bytes.size() <= 4096 ? "file " + bytes
                                  : "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                                        std::to_string(std::hash<std::string>{}(bytes));
    } else {
      slot = "special";
    }
  }
  return out;
}

// The paths whose entry differs between two snapshots, one a line.
std::string changes(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) out += "removed " + path + "\n";
    else if (it->second != what) out += "changed " + path + "\n";
  }
  for (const auto& [path, what] : after)
    if (!before.contains(path)) out += "added " + path + "\n";
  return out;
}

// The error an answer carries: the rejection's text, or the error member of a resolved envelope.
std::string error_of(const Json& answer) {
  if (answer.value("ok", true) == false) return answer.value("error", "");
  const Json value = answer.value("value", Json());
  return value.is_object() && value.value("error", Json()).is_string() ? value["error"].get<std::string>() : "";
}

struct Command {
  std::string cmd;
  Json args;
};

const Command kReadShows{"native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}}};
const Command kStoreInfo{"native_local_store_info", Json::object()};
const Command kMediaInfo{"native_media_info", Json::object()};

// One run of the real program on a prepared home.
struct ProgramRun {
  std::string label;
  std::unique_ptr<TempHome> home;
  std::vector<Command> commands;
  std::unique_ptr<Program> program;
  // Filled by finish().
  bool ready = false;
  std::vector<Json> answers;
  Tree before, after;
  int exit_code = -1;
  std::string stderr_text;
};

// Answers the command or, after the deadline, {"timeout":true}: a reader that hangs shows as
// that, long before the driver's own time-out.
Json ask(Program& program, int id, const Command& command) {
  program.send(Json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", command.cmd}, {"args", command.args}});
  auto answer = program.wait_for([id](const Json& j) { return j.is_object() && j.value("id", -1) == id; }, 10s);
  return answer ? *answer : Json{{"timeout", true}};
}

void finish(ProgramRun& run) {
  run.ready = run.program->wait_ready();
  if (run.ready) {
    run.before = snapshot(run.home->root());
    int id = 9000;
    for (const Command& command : run.commands) run.answers.push_back(ask(*run.program, ++id, command));
  }
  run.program->close_input();
  run.exit_code = run.program->wait_exit(20s);
  run.after = snapshot(run.home->root());
  run.stderr_text = run.program->stderr_text();
  run.program.reset();
}

// Starts the programs a batch at a time (their start-ups overlap, which is most of each run's
// cost) and drives each to its end.
void run_all(std::vector<ProgramRun>& runs) {
  constexpr std::size_t kBatch = 12;
  for (std::size_t first = 0; first < runs.size(); first += kBatch) {
    const std::size_t last = std::min(runs.size(), first + kBatch);
    for (std::size_t k = first; k < last; ++k) runs[k].program = std::make_unique<Program>(*runs[k].home);
    for (std::size_t k = first; k < last; ++k) finish(runs[k]);
  }
}

// Each command answered with `want`, nothing on disk changed, and a clean exit.
void expect_refused_in_place(const ProgramRun& run, std::string_view want) {
  SCOPED_TRACE(run.label);
  ASSERT_TRUE(run.ready) << run.stderr_text;
  ASSERT_EQ(run.answers.size(), run.commands.size());
  for (const Json& answer : run.answers) {
    EXPECT_FALSE(answer.contains("timeout")) << "no answer: the reader hangs";
    EXPECT_EQ(error_of(answer), want) << answer.dump();
  }
  EXPECT_EQ(changes(run.before, run.after), "") << "the refusal changed the disk";
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
}

// A copy of a prepared data folder in a home of its own.
std::unique_ptr<TempHome> copy_of(const TempHome& seed) {
  auto home = std::make_unique<TempHome>();
  fsys::create_directories(home->data_home());
  fsys::copy(seed.app_data(), home->app_data(), fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
  return home;
}

std::string backup_folder_of(const TempHome& home) {
  for (const auto& entry : fsys::directory_iterator(home.app_data()))
    if (entry.path().filename().string().starts_with("local-first-before-split-")) return entry.path().filename();
  return "<no backup folder>";
}

// A production library migrated by the real program from a flat library of one show, with the
// retry journal's folder carrying its own identity pair.
class PartitionedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = new TempHome();
    write_text(seed_->app_data() + "/local-first/GameSession.json", R"([{"id":"show-1","title":"Quiz"}])");
    {
      Program program(*seed_);
      ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
      const Json shows = ask(program, 1, kReadShows);
      ASSERT_EQ(error_of(shows), "") << shows.dump();
      program.close_input();
      ASSERT_EQ(program.wait_exit(), 0) << program.stderr_text();
    }
    const std::string root = seed_->app_data() + "/local-first-v2";
    write_text(root + "/replica-v1/.installation-id", kReplicaId);
    write_text(root + "/replica-v1.installed", kReplicaId);
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }
  static TempHome* seed_;
};

TempHome* PartitionedStore::seed_ = nullptr;

TEST_F(PartitionedStore, EveryKeptFileThatIsNoPlainFileOfItsSizeRefusesTheOpening) {
  struct Row {
    std::string path;  // relative to the data folder
    std::string good;  // what a good file there holds, when the seed has none
    std::string_view want;
    // The answer to an oversized file; none where the reader streams the file rather than
    // keeping it (the byte backup comparison).
    std::optional<std::string_view> want_when_large;
    // The start itself ends with `want`, before the store or any window opens.
    bool ends_start = false;
  };
  const std::string backup = backup_folder_of(*seed_);
  const std::vector<Row> rows = {
      {"local-first-v2.installed", "", kDamagedIdentity, kDamagedIdentity},
      {"local-first-v2/.installation-id", "", kDamagedIdentity, kDamagedIdentity},
      {"local-first-v2/layout.json", "", kNoMarker, kNoMarker},
      {"local-first-v2/replica-v1.installed", "", kDamagedIdentity, kDamagedIdentity},
      {"local-first-v2/replica-v1/.installation-id", "", kDamagedIdentity, kDamagedIdentity},
      {"local-first/GameSession.json", "", kUnexpectedEntry, std::nullopt},
      {backup + "/GameSession.json", "", kUnexpectedEntry, std::nullopt},
      // A rollback intent without a recovery selection is read at start to be adopted, and the
      // archive intent is read to be carried through: for both, anything but a plain file of an
      // intent's size is refused as damage, the rollback intent's before any window opens.
      {"local-first-exit-pending.json", "{}", kMissingIntent, kMissingIntent, true},
      {"local-first-archive-pending.json", "{}", kInvalidPendingArchive, kInvalidPendingArchive},
  };

  std::vector<ProgramRun> runs;
  std::vector<std::string_view> wants;
  std::vector<std::optional<Tree>> ended_starts;  // the data folder as planted, for a start that ends
  // The untouched copy opens and reads the show: every refusal below is the planted file's.
  runs.push_back({"untouched", copy_of(*seed_), {kReadShows}});
  wants.push_back("");
  ended_starts.emplace_back();
  for (const Row& row : rows) {
    for (Bad bad : kEveryBad) {
      if (bad == Bad::oversized && !row.want_when_large) continue;
      auto home = copy_of(*seed_);
      const fsys::path path = home->app_data() + "/" + row.path;
      plant(*home, path, bad, row.good.empty() ? read_text(path) : row.good);
      ended_starts.push_back(row.ends_start ? std::optional(snapshot(home->app_data())) : std::nullopt);
      runs.push_back({row.path + " is " + name_of(bad), std::move(home), {kReadShows, kStoreInfo}});
      wants.push_back(bad == Bad::oversized ? *row.want_when_large : row.want);
    }
  }
  run_all(runs);

  ASSERT_TRUE(runs[0].ready);
  EXPECT_EQ(error_of(runs[0].answers.at(0)), "") << runs[0].answers[0].dump();
  EXPECT_EQ(runs[0].answers[0]["value"]["value"][0]["id"], "show-1") << runs[0].answers[0].dump();
  for (std::size_t k = 1; k < runs.size(); ++k) {
    if (!ended_starts[k]) {
      expect_refused_in_place(runs[k], wants[k]);
      continue;
    }
    SCOPED_TRACE(runs[k].label);
    EXPECT_FALSE(runs[k].ready);
    EXPECT_EQ(runs[k].exit_code, 1);
    EXPECT_NE(runs[k].stderr_text.find(wants[k]), std::string::npos) << runs[k].stderr_text;
    EXPECT_EQ(changes(*ended_starts[k], snapshot(runs[k].home->app_data())), "") << "the ended start changed the disk";
  }
}

TEST(FlatLibrary, AnEntryThatIsNoPlainFileRefusesTheMigrationAndLeavesNoCopy) {
  std::vector<ProgramRun> runs;
  for (Bad bad : kEveryBad) {
    if (bad == Bad::oversized) continue;  // a large table is still a table; the store reads it
    auto home = std::make_unique<TempHome>();
    const fsys::path path = home->app_data() + "/local-first/GameSession.json";
    fsys::create_directories(path.parent_path());
    plant(*home, path, bad, R"([{"id":"show-1"}])");
    runs.push_back({"GameSession.json is " + name_of(bad), std::move(home), {kReadShows, kStoreInfo}});
  }
  run_all(runs);
  for (const ProgramRun& run : runs) {
    expect_refused_in_place(run, kUnexpectedEntry);
    EXPECT_FALSE(fsys::exists(run.home->app_data() + "/local-first-v2")) << run.label;
  }
}

// The desktop's list of user folders names Documents, where the media library lives. It is the
// desktop's file, often a link into a dotfiles checkout, so it is read through a final link.
TEST(DesktopFolders, AFolderListThatIsNoPlainFileOfItsSizeIsRefusedOnBothLayouts) {
  constexpr std::string_view kList = "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  struct Want {
    std::string error_tail;  // after the list's path; empty: the list is read
  };
  std::vector<ProgramRun> runs;
  std::vector<Want> wants;
  for (bool check_copy : {true, false}) {
    for (Bad bad : kEveryBad) {
      auto home = std::make_unique<TempHome>();
      if (check_copy) home->use_check_profile();
      home->set("XDG_DOCUMENTS_DIR", "");  // not absolute, so the list decides
      const fsys::path path = home->root() + "/config/user-dirs.dirs";
      fsys::create_directories(path.parent_path());
      plant(*home, path, bad, kList);
      runs.push_back({std::string(check_copy ? "check copy: " : "production: ") + "user-dirs.dirs is " + name_of(bad),
                      std::move(home), {kMediaInfo, kMediaInfo}});
      wants.push_back({bad == Bad::link_to_copy ? ""
                       : bad == Bad::oversized  ? ": File too large)."
                                                : ": Not a regular file)."});
    }
  }
  run_all(runs);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const ProgramRun& run = runs[k];
    if (wants[k].error_tail.empty()) {
      SCOPED_TRACE(run.label);
      ASSERT_EQ(run.answers.size(), 2u);
      EXPECT_EQ(error_of(run.answers[0]), "") << run.answers[0].dump();
      EXPECT_NE(run.answers[0].dump().find(run.home->root() + "/Papers/"), std::string::npos)
          << run.answers[0].dump();
      EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
      continue;
    }
    expect_refused_in_place(run, "The list of desktop folders could not be read (" + run.home->root() +
                                     "/config/user-dirs.dirs" + wants[k].error_tail);
  }
}

}  // namespace
}  // namespace corvanta::testing

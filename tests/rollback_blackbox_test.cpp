// The rollback export and its rehearsal in the real program, driven through its headless shell
// on the production identity (the flat library migrated on the first store call, the retry
// journal opened): an export answers a sealed copy and leaves the writer usable; its rehearsal
// answers the id and leaves no scratch copy; every refusal leaves the data folder as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

// An export is a folder named with this prefix followed by its id, so id_of gets the id by cutting
// off the prefix length, 21 characters.
constexpr const char* kPrefix = "local-first-rollback-";

// Every entry of the data folder, recursively, with the bytes of each file.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // A sorted map makes two snapshots comparable with ==, whatever order the directory iterator
  // returns entries in.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(entry.path(), dir).string();
    // is_regular_file follows links, so is_symlink is asked as well. Folders and links get a fixed
    // text: one that appears or vanishes changes the snapshot, while a link pointed elsewhere does
    // not. Times and permissions are not recorded.
    out[rel] = entry.is_regular_file() && !entry.is_symlink() ? read_all(entry.path().string()) : "<entry>";
  }
  return out;
}

// Looks at the top level of dir only, and returns the names in no fixed order.
std::vector<std::string> named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Gives each test its own home folder, seeded with a flat library of two shows, and a running
// program on it. Tests talk to the program through value() when a command must succeed and error()
// when it must be refused.
class RollbackShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed files must exist before start(), since the program migrates what it finds there.
    // Each show has one log row, so a test can open show-a or archive show-b and still have the
    // other.
    put(data() + "/local-first/GameSession.json",
        R"([{"id":"show-a","owner_user_id":"u","status":"completed","title":"A"},)"
        R"({"id":"show-b","owner_user_id":"u","status":"completed","title":"B"}])");
    put(data() + "/local-first/GameLog.json",
        R"([{"id":"l-a","game_session_id":"show-a"},{"id":"l-b","game_session_id":"show-b"}])");
    put(data() + "/local-first/AppSettings.json", R"([{"id":"settings","theme":"dark"}])");
    start();
  }
  void start() {
    // The old program is destroyed first. Assigning alone would construct the new one while the
    // old still held the same home.
    program_.reset();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  void restart() {
    // Lets the old process end by itself with code 0 before start() drops its handle. A test whose
    // program has already exited calls start() directly.
    program_->close_input();
    ASSERT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    start();
  }
  // An export needs the journal opened first. The queue is passed as JSON text in a string, not as
  // an array, and null stands for no legacy data.
  void open_journal(Json queue = nullptr) {
    value("native_replica_journal",
          Json{{"request", {{"op", "open"}, {"legacy", {{"queue", std::move(queue)}, {"map", nullptr}}}}}});
  }
  Json value(const std::string& cmd, const Json& args, const std::string& window = "main") {
    const Json answer = program_->invoke(cmd, args, window);
    // A missing "ok" reads as false here and as true in error(), so a malformed answer fails
    // either helper. The failure is not fatal and the caller goes on with a null value.
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
    return answer.value("value", Json());
  }
  std::string error(const std::string& cmd, const Json& args, const std::string& window = "main") {
    const Json answer = program_->invoke(cmd, args, window);
    EXPECT_EQ(answer.value("ok", true), false) << cmd << ": " << answer.dump();
    return answer.value("error", "");
  }
  std::string export_copy() {
    const Json path = value("native_local_store_export_rollback", Json::object());
    return path.is_string() ? path.get<std::string>() : "";
  }
  static std::string id_of(const std::string& copy) {
    // The name must be at least as long as the prefix, because substr throws std::out_of_range
    // when the start lies past the end.
    return std::filesystem::path(copy).filename().string().substr(std::string_view(kPrefix).size());
  }
  // Builds the readback a rehearsal has to present. Its pair must equal the one given to
  // open_journal, so the defaults of both functions match: no marker, null queue, null map.
  static Json untouched(Json marker = nullptr, Json queue = nullptr) {
    return Json{{"marker", std::move(marker)}, {"pair", {{"queue", std::move(queue)}, {"map", nullptr}}}};
  }
  Json rehearsal(const std::string& id, Json observed = untouched()) {
    return Json{{"id", id}, {"observed", std::move(observed)}};
  }
  // The writer takes a durable write, and the write is on disk.
  void writer_accepts_writes(const std::string& theme) {
    const Json put = value("native_local_entity_put",
                           Json{{"request", {{"entity", "AppSettings"}, {"records", {Json{{"id", "settings"}, {"theme", theme}}}}}}});
    // The call can succeed while its result carries an error of its own, so value() alone does not
    // prove the write.
    EXPECT_EQ(put["error"], nullptr) << put.dump();
    // Callers pass a different theme each time, since text left by an earlier write would also
    // satisfy this search.
    EXPECT_NE(read_all(data() + "/local-first-v2/global/AppSettings.json").find(theme), std::string::npos);
  }
  // SHA-256 of ["legacy-exit-v1", <layout.json compact>, <store identity>, <journal identity>].
  std::string sealed_layout() const {
    // Works out the seal from the files on disk instead of asking the program. The array is joined
    // by hand with the ids placed as read, so the digest matches only if the id files hold the
    // bare id without a newline. The layout is compacted again, which makes whitespace in
    // layout.json irrelevant.
    const std::string root = data() + "/local-first-v2";
    const Json layout = *json::parse(read_all(root + "/layout.json"));
    return hash::sha256_hex("[\"legacy-exit-v1\"," + json::compact(layout) + ",\"" +
                            read_all(root + "/.installation-id") + "\",\"" +
                            read_all(root + "/replica-v1/.installation-id") + "\"]");
  }
  std::string data() const { return home_.app_data(); }

  // Declared before program_, so the program is destroyed before the home it runs on.
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(RollbackShell, AnExportIsASealedCopyAndItsRehearsalPasses) {
  open_journal();
  const std::string copy = export_copy();
  ASSERT_TRUE(copy.starts_with(data() + "/" + kPrefix)) << copy;
  const std::string id = id_of(copy);
  // The canonical UUID form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(copy)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"AppSettings.json", "GameLog.json", "GameSession.json", "cloud-retry.recovery"}));
  const Json image = *json::parse(read_all(copy + "/cloud-retry.recovery"));
  EXPECT_EQ(image["layout"], sealed_layout());
  // The mask drops the setuid, setgid and sticky bits. What remains must be exactly 0700, with
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  writer_accepts_writes("after-export");

  // The write moved the library on; a new export matches it again.
  EXPECT_EQ(error("native_local_store_rehearse_rollback", rehearsal(id)),
            "Retry recovery file does not match the journal and flat export.");
  EXPECT_TRUE(named(data(), "rollback-check-").empty());
  const std::string fresh = id_of(export_copy());
  // Taken after the second export, because that export adds a folder of its own to the data.
  const auto before = snapshot(data());
  EXPECT_EQ(value("native_local_store_rehearse_rollback", rehearsal(fresh)), fresh);
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_TRUE(named(data(), "rollback-check-").empty());
  writer_accepts_writes("after-rehearsal");
}

TEST_F(RollbackShell, RefusedRehearsalsLeaveNothingBehind) {
  open_journal();
  const std::string id = id_of(export_copy());
  // Same id with its hex letters in upper case. The cast to unsigned char is needed because
  // std::toupper is undefined for negative values.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  // Each case departs from a valid request in one respect. The last two fail while the argument is
  // decoded, hence the "invalid args" prefix: an absent map is incomplete, a number is invalid,
  // and null is accepted.
  const std::vector<Case> cases = {
      {"the readback carries a marker", rehearsal(id, untouched("exit-started")),
       "Wrong library or unfinished browser handoff."},
      {"the readback holds another pair", rehearsal(id, untouched(nullptr, "[]")),
       "Legacy retry data changed. Keep both copies for review."},
      {"the id is not canonical", rehearsal(upper), "Invalid recovery export identity."},
      {"the id names no export", rehearsal("00000000-0000-4000-8000-000000000000"),
       data() + "/local-first-rollback-00000000-0000-4000-8000-000000000000: No such file or directory"},
      {"the pair is incomplete", rehearsal(id, Json{{"marker", nullptr}, {"pair", {{"queue", nullptr}}}}),
       "invalid args `observed` for command `native_local_store_rehearse_rollback`: Incomplete WebView readback."},
      {"the pair holds a number", rehearsal(id, Json{{"marker", nullptr}, {"pair", {{"queue", 1}, {"map", nullptr}}}}),
       "invalid args `observed` for command `native_local_store_rehearse_rollback`: Invalid WebView readback."},
  };
  // Taken once for all the cases, so a trace left by one of them also fails every later
  // comparison.
  const auto before = snapshot(data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("native_local_store_rehearse_rollback", c.args), c.error);
    EXPECT_EQ(snapshot(data()), before);
  }
  // Comes after the table because an open second window makes the main window's own rehearsal
  // fail, which would hide the errors expected above.
  program_->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  EXPECT_EQ(error("native_local_store_rehearse_rollback", rehearsal(id), "viewer-1"),
            "Open Diagnostics in the main window.");
  EXPECT_EQ(error("native_local_store_export_rollback", Json::object(), "viewer-1"),
            "Open rollback export in the Release Q Producer window.");
  // Another window open: no maintenance.
  EXPECT_EQ(error("native_local_store_rehearse_rollback", rehearsal(id)),
            "Close all other Release Q windows before managing shows.");
  EXPECT_EQ(snapshot(data()), before);
}

TEST_F(RollbackShell, AShowOpenedInThisProcessBlocksBothUntilARestart) {
  open_journal();
  const std::string id = id_of(export_copy());
  value("native_local_store_open_show", Json{{"showId", "show-a"}});
  // Taken after the show is opened, so it measures only the two refused calls.
  const auto before = snapshot(data());
  const std::string used = "Quit and reopen Release Q. Use Diagnostics before opening a show.";
  EXPECT_EQ(error("native_local_store_rehearse_rollback", rehearsal(id)), used);
  EXPECT_EQ(error("native_local_store_export_rollback", Json::object()), used);
  EXPECT_EQ(snapshot(data()), before);
  restart();
  // The same export passes in the new process, so the block belongs to the process and is not
  // stored on disk.
  EXPECT_EQ(value("native_local_store_rehearse_rollback", rehearsal(id)), id);
}

TEST_F(RollbackShell, AnUnsyncedQueueOrAnArchiveCanBeExportedButNotRehearsed) {
  open_journal(R"([{"mutationId":"m","revision":1,"op":"update","entity":"GameLog","id":"l-a"}])");
  const std::string queued = id_of(export_copy());
  auto before = snapshot(data());
  // The readback repeats the queue text given at opening. Any other text would be refused as
  // changed retry data before showing that the pending queue blocks the rehearsal.
  EXPECT_EQ(error("native_local_store_rehearse_rollback",
                  rehearsal(queued, untouched(nullptr, R"([{"mutationId":"m","revision":1,"op":"update","entity":"GameLog","id":"l-a"}])"))),
            "Finish syncing before local show maintenance or downgrade.");
  EXPECT_EQ(snapshot(data()), before);

  // Synced; then a show is archived (which ends the program).
  const Json synced = value("native_replica_journal",
                            Json{{"request", {{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}}}});
  ASSERT_TRUE(synced.is_object()) << synced.dump();
  Json choice;
  for (const Json& c : value("native_local_show_choices", Json{{"owner", "u"}}))
    if (c["show_id"] == "show-b") choice = c;
  // choice stays null if show-b is not offered, and the test must stop before sending that as a
  // selection.
  ASSERT_TRUE(choice.is_object());
  value("native_local_show_manage", Json{{"owner", "u"}, {"selection", choice}, {"operation", "archive"}});
  ASSERT_EQ(program_->wait_exit(), 0);
  start();
  const std::string archived = id_of(export_copy());
  before = snapshot(data());
  // The readback still carries the text from opening, although the journal's queue has been
  // emptied since. The refusal now comes from the archive.
  EXPECT_EQ(error("native_local_store_rehearse_rollback",
                  rehearsal(archived, untouched(nullptr, R"([{"mutationId":"m","revision":1,"op":"update","entity":"GameLog","id":"l-a"}])"))),
            "This library needs archive refresh exclusions that Release R cannot enforce.");
  EXPECT_EQ(snapshot(data()), before);
}

TEST_F(RollbackShell, AnExportNeedsAnOpenedJournalAndTheProductionWindow) {
  value("native_local_store_health", Json::object());  // migrates the library, no journal yet
  const auto before = snapshot(data());
  EXPECT_EQ(error("native_local_store_export_rollback", Json::object()), "Missing or redirected rollback store.");
  EXPECT_EQ(snapshot(data()), before);
  writer_accepts_writes("still-open");
}

// Stands outside the fixture because the profile must be chosen before the program starts, and
// SetUp would already have started one. No journal is opened either, yet the answer is the window
// sentence and not the missing store.
TEST(RollbackCheckCopy, TheExportBelongsToTheProducerWindowOfTheRelease) {
  TempHome home;
  home.use_check_profile();
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const Json answer = program.invoke("native_local_store_export_rollback", Json::object());
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_EQ(answer.value("error", ""), "Open rollback export in the Release Q Producer window.");
}

}  // namespace
}  // namespace corvanta::testing

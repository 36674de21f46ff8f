// The show library of the real program, driven through its headless shell on the production
// identity: the review views, archive, delete, restore and archive-all each answer and end the
// program with code 0; a refused change leaves a retired writer; after a restart the catalogue
// lists exactly the current archives; a library edited while a transaction is pending stays
// closed and untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

// Each fixture test works on a temporary home seeded with flat JSON files, driving a headless
// program through helpers that check the ok flag and hand back only the value or the error. The
// home outlives the process: a restart replaces the program while the store stays on disk, so
// later reads show what a change really saved. A change needs a selection that matches the store
// at that moment, so selections are fetched from the running program and then sent back whole.
constexpr const char* kRetired = "Local maintenance stopped this writer. Quit and restart Corvanta.";
// Ends in a space because the refusal text is appended directly. In these tests refused changes
// carry it, while refused reads return the bare message.
constexpr const char* kPrefix = "Quit and restart Corvanta before continuing. ";

class ShowArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved by the flat release; the first store call migrates it.
    put(home_.app_data() + "/local-first/GameSession.json",
        R"([{"id":"show-a","owner_user_id":"u","status":"completed","title":"A"},)"
        R"({"id":"show-b","owner_user_id":"u","status":"completed","title":"B"},)"
        R"({"id":"show-c","owner_user_id":"u","status":"completed","title":"C"},)"
        R"({"id":"starter","owner_user_id":"u","status":"completed"}])");
    // One log per titled show, linked by game_session_id, so a test can tell from l-a or l-b
    // whether a show's records left or came back.
    put(home_.app_data() + "/local-first/GameLog.json",
        R"([{"id":"l-a","game_session_id":"show-a"},{"id":"l-b","game_session_id":"show-b"},)"
        R"({"id":"l-c","game_session_id":"show-c"}])");
    start();
    // Sent once per test, with no legacy queue or map; restarts through start() do not repeat it.
    const Json opened = program_->invoke(
        "native_replica_journal", Json{{"request", {{"op", "open"}, {"legacy", {{"queue", nullptr}, {"map", nullptr}}}}}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
  }
  // Values in env are stored in home_ and so also apply to later starts, until a test overwrites
  // them.
  void start(std::map<std::string, std::string> env = {}) {
    // The old program must be gone before the new one is built, or two would share one data
    // folder.
    program_.reset();
    for (auto& [name, value] : env) home_.set(name, value);
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  // A missing ok counts as failure here through the default false; error() defaults to true for
  // the same reason. Both use EXPECT, so the test goes on after a mismatch.
  Json value(const std::string& cmd, const Json& args) {
    const Json answer = program_->invoke(cmd, args);
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
    return answer.value("value", Json());
  }
  std::string error(const std::string& cmd, const Json& args, const std::string& window = "main") {
    const Json answer = program_->invoke(cmd, args, window);
    EXPECT_EQ(answer.value("ok", true), false) << cmd << ": " << answer.dump();
    return answer.value("error", "");
  }
  // Asks the program anew on each call, so the selection reflects earlier changes. An unknown id
  // records a failure and returns null.
  Json choice_of(const std::string& show_id) {
    const Json choices = value("native_local_show_choices", Json{{"owner", "u"}});
    for (const Json& c : choices)
      if (c["show_id"] == show_id) return c;
    ADD_FAILURE() << "no choice " << show_id;
    return Json();
  }
  // A change that succeeds answers and then ends the program with code 0.
  Json change(const std::string& cmd, const Json& args) {
    const Json reply = value(cmd, args);
    program_->close_input();
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    // The next command then goes to a fresh process, not the one that made the change.
    start();
    return reply;
  }
  std::vector<std::string> current() {
    std::vector<std::string> out;
    const Json catalogue = value("native_replica_archives", Json::object());
    for (const Json& e : catalogue["entries"])
      out.push_back(e["show_id"].get<std::string>() + (e["deleted"].get<bool>() ? "(deleted)" : ""));
    return out;
  }
  std::string data() const { return home_.app_data(); }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(ShowArchive, LibraryChoicesAndEveryChangeThroughTheShell) {
  const Json library = value("native_local_show_library", Json{{"owner", "u"}});
  ASSERT_EQ(library["shows"].size(), 3u) << library.dump();
  // The four seeded sessions split into three listed shows and one that stays.
  EXPECT_EQ(library["staying"], 1);
  EXPECT_EQ(library["shows"][0]["show_id"], "show-a");
  const Json choices = value("native_local_show_choices", Json{{"owner", "u"}});
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0]["archive_id"], nullptr);

  const Json archived = change("native_local_show_manage",
                               Json{{"owner", "u"}, {"selection", choice_of("show-a")}, {"operation", "archive"}});
  ASSERT_TRUE(archived.is_string());
  EXPECT_EQ(archived.get<std::string>().size(), 36u);
  EXPECT_EQ(current(), (std::vector<std::string>{"show-a"}));

  change("native_local_show_manage", Json{{"owner", "u"}, {"selection", choice_of("show-b")}, {"operation", "delete"}});
  Json restore = choice_of("show-a");
  // An archived show is still offered as a choice, now carrying the id that the archive call
  // returned instead of null.
  EXPECT_EQ(restore["archive_id"], archived);
  change("native_local_show_manage", Json{{"owner", "u"}, {"selection", restore}, {"operation", "restore"}});
  // Restoring show-a brought its log back, while the log of the deleted show-b is gone.
  const Json all = value("native_local_entity_all", Json{{"request", {{"entity", "GameLog"}}}});
  EXPECT_EQ(all.dump().find("l-b"), std::string::npos) << all.dump();
  EXPECT_NE(all.dump().find("l-a"), std::string::npos) << all.dump();

  const Json review = value("native_local_show_library", Json{{"owner", "u"}})["shows"];
  ASSERT_EQ(review.size(), 2u);
  // With show-b deleted, the review holds show-a and show-c. Keeping show-a leaves one to archive,
  // hence the count of 1.
  const Json count = change("native_local_show_archive_all", Json{{"owner", "u"}, {"reviewed", review}, {"keep", {"show-a"}}});
  EXPECT_EQ(count, 1);
  auto listed = current();
  // Sorted so the check does not depend on catalogue order. The restored show-a has left the
  // catalogue, while show-b remains as a deleted entry.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"show-b(deleted)", "show-c"}));
}

TEST_F(ShowArchive, AStaleSelectionRetiresTheWriterWithThePrefixedMessage) {
  Json stale = choice_of("show-a");
  // The show_id still matches, so the refusal shows that the other fields are compared too.
  stale["title"] = "Changed";
  EXPECT_EQ(error("native_local_show_manage", Json{{"owner", "u"}, {"selection", stale}, {"operation", "archive"}}),
            std::string(kPrefix) + "Show or account changed. Review the library again.");
  EXPECT_EQ(error("native_local_show_library", Json{{"owner", "u"}}), kRetired);
  // The same stale selection now gets the retired message, so that state is tested before the
  // selection is compared.
  EXPECT_EQ(error("native_local_show_manage", Json{{"owner", "u"}, {"selection", stale}, {"operation", "archive"}}),
            std::string(kPrefix) + kRetired);
  EXPECT_EQ(error("native_replica_archives", Json::object()), kRetired);
  Json extra = stale;
  extra["more"] = 1;
  // Even on a retired writer the unknown field is what gets reported, so arguments are checked
  // first.
  const std::string argument =
      error("native_local_show_manage", Json{{"owner", "u"}, {"selection", extra}, {"operation", "archive"}});
  EXPECT_NE(argument.find("more"), std::string::npos) << argument;
}

#ifdef CORVANTA_FAILPOINTS
TEST_F(ShowArchive, AnEditWhileATransactionIsPendingKeepsTheStoreClosed) {
  const Json selection = choice_of("show-a");
  program_->close_input();
  ASSERT_EQ(program_->wait_exit(), 0);
  start({{"CORVANTA_FAILPOINT", "archive.pending_written"}});
  // Uses send, not invoke, because the failpoint ends the process with code 86 and no answer is
  // awaited.
  program_->send(Json{{"op", "invoke"}, {"id", 99}, {"window", "main"}, {"cmd", "native_local_show_manage"},
                      {"args", {{"owner", "u"}, {"selection", selection}, {"operation", "archive"}}}});
  EXPECT_EQ(program_->wait_exit(), 86);
  ASSERT_TRUE(std::filesystem::exists(data() + "/local-first-archive-pending.json"));
  const std::string shows = data() + "/local-first-v2/global/GameSession.json";
  put(shows, R"([{"id":"show-z"}])");
  // The empty value replaces the failpoint kept in home_, which would otherwise still be set for
  // this start.
  start({{"CORVANTA_FAILPOINT", ""}});
  // The call itself answers ok and carries the refusal inside its value, so value() passes and the
  // error is read from the result.
  EXPECT_EQ(value("native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}})["error"],
            "Unexpected edit during archive recovery.");
  EXPECT_EQ(read_all(shows), R"([{"id":"show-z"}])");
  EXPECT_TRUE(std::filesystem::exists(data() + "/local-first-archive-pending.json"));
}
#endif

// Does without the fixture because the profile must be chosen before the program starts, and SetUp
// would already have started one.
TEST(ShowArchiveCheckCopy, ArchivesNeedTheStandardProfile) {
  TempHome home;
  home.use_check_profile();
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  const Json answer = program.invoke("native_replica_archives", Json::object());
  EXPECT_EQ(answer.value("error", ""), "Archives require the standard desktop profile.") << answer.dump();
}

}  // namespace
}  // namespace corvanta::testing

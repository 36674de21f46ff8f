// The sample journal through the real program: the check copy with a context bound to no copy,
// and the production copy's refusal of the contexts bound to the test copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "headless_driver.hpp"
#include "platform/json.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// The first of the contexts that no copy is bound to, and one bound to the first test copy.
Json unbound() {
  return Json{{"origin", "https://d1-unbound-01-c5ea71554c774daf7fab320fc347.sample-pool.corvanta-test.example"},
              {"sourceSha", "6669fb1fca2bfc7e52b5ffd6805b15554ec601bf"},
              {"copyId", "unbound-copy-01-2f22765d049"}};
}
Json bound() {
  // Both the check copy and the production copy refuse this context in the tests below.
  return Json{{"origin", "https://sample-d.corvanta-test.example"},
              {"sourceSha", "053b55b25257ccfe35d61201c70f2e73d87271e3"},
              {"copyId", "sample-d"}};
}

// Counts the journal's change events. The object test comes first because a line seen from the
// program may be another kind of JSON, on which looking up a key by name would fail.
std::size_t changed_events(const std::vector<Json>& seen) {
  return std::count_if(seen.begin(), seen.end(), [](const Json& j) {
    return j.is_object() && j.value("event", "") == "kvx-d1-sample-changed";
  });
}

// Runs the program under the check profile, whose data folder is separate from the production one.
// Its helpers use the unbound context, the one this copy accepts.
class SampleJournalCheckCopy : public ::testing::Test {
 protected:
  // The profile is chosen before the program is made from home_, so the program starts with it.
  void SetUp() override {
    home_.use_check_profile();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  // The last part equals the copyId of unbound(). The two must change together, or the file checks
  // would look in the wrong folder.
  std::string folder() const { return home_.check_data() + "/d1-matched-test-v1/unbound-copy-01-2f22765d049"; }
  Json call(Json args) { return program_->invoke("native_d1_sample_journal", args); }
  // Sends the full form of a write: a context, the revision the caller believes is current, and
  // the keys to change.
  Json patch(std::uint64_t expected, Json values) {
    return call(Json{{"context", unbound()}, {"expectedRevision", expected}, {"patch", std::move(values)}});
  }
  // The answer's value, or its error text.
  static Json value_or_error(const Json& answer) {
    // Lets a test compare an error text directly. A failed answer without a text gives null, which
    // matches none of the expected errors.
    return answer.value("ok", false) ? answer["value"] : answer.value("error", Json());
  }
  // Declared before program_, so it is destroyed after it and the folder outlives the running
  // program.
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(SampleJournalCheckCopy, TheIdentityNamesTheRunningCopy) {
  Json answer = program_->invoke("native_d1_sample_identity", Json::object());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], (Json{{"identifier", "com.corvanta.desktop.check"}, {"productName", "Corvanta Check"}}));
}

// Traces one journal from revision 0 to 3. Accepted patches add one each, and refused ones leave
// the number as it was.
TEST_F(SampleJournalCheckCopy, ReadsAndPatchesFollowTheRevisionAndPendingRules) {
  Json first = call(Json{{"context", unbound()}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"],
            (Json{{"context", unbound()}, {"revision", 0}, {"values", Json::object()}, {"version", 1}}));
  // Reading creates the folder but writes no journal. Revision 0 is the answer for a journal not
  // yet saved.
  ASSERT_TRUE(fsys::is_directory(folder()));
  EXPECT_TRUE(fsys::is_empty(folder()));

  // The journal is at 0 and the caller expects 1, so the patch is refused. The next patch still
  // succeeds with 0, which shows that nothing was stored.
  EXPECT_EQ(value_or_error(patch(1, Json{{"state", 1}})), "d1_journal_conflict");
  Json saved = patch(0, Json{{"state", Json{{"round", 1}}}, {"pending", "p1"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["value"]["revision"], 1);
  // The file holds exactly the compact text of the value in the reply, so a reader of either sees
  // the same journal.
  EXPECT_EQ(read_all(folder() + "/journal.json"), json::compact(saved["value"]));
  // The revision is right, but p1 is still pending and a different value may not replace it. It
  // has to be cleared first.
  EXPECT_EQ(value_or_error(patch(1, Json{{"pending", "p2"}})), "d1_pending_save_already_exists");
  // Both the revision and the key are wrong here, and the conflict is reported. The revision is
  // therefore checked before the keys.
  EXPECT_EQ(value_or_error(patch(0, Json{{"bogus", 1}})), "d1_journal_conflict");
  // Repeating the same pending value is accepted and still raises the revision from 1 to 2.
  Json same = patch(1, Json{{"pending", "p1"}});
  ASSERT_EQ(same["ok"], true) << same.dump();
  EXPECT_EQ(same["value"]["revision"], 2);
  // Null removes pending instead of storing a null. The state key is absent from the patch and
  // keeps its value.
  Json cleared = patch(2, Json{{"pending", nullptr}});
  ASSERT_EQ(cleared["ok"], true) << cleared.dump();
  EXPECT_EQ(cleared["value"]["values"], (Json{{"state", Json{{"round", 1}}}}));

  // A null patch without an expected revision counts as a plain read, so the answer equals the
  // last saved value.
  Json read_back = call(Json{{"context", unbound()}, {"patch", nullptr}});
  EXPECT_EQ(read_back["value"], cleared["value"]);
  // After three saves the folder holds the journal alone, with no temporary file left over.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"journal.json"});
}

// Sends a series of refused requests against a journal at revision 1, then proves from the file,
// the folders and the events that none had an effect.
TEST_F(SampleJournalCheckCopy, CredentialsBoundContextsAndHalfRequestsAreRefused) {
  ASSERT_EQ(patch(0, Json{{"state", 1}})["ok"], true);
  const std::string before = read_all(folder() + "/journal.json");
  // The refused key sits two levels down and in mixed case, so the search goes into nested objects
  // and ignores case.
  EXPECT_EQ(value_or_error(patch(1, Json{{"state", Json{{"auth", Json{{"Refresh_Token", "r"}}}}}})),
            "d1_journal_patch_refused");
  // Here the key is inside a string that itself holds JSON text, so strings are examined as well.
  EXPECT_EQ(value_or_error(patch(1, Json{{"working", R"({"PASSWORD":"x"})"}})), "d1_journal_patch_refused");
  EXPECT_EQ(value_or_error(patch(1, Json{{"other", 1}})), "d1_journal_patch_refused");
  // An expected revision and a patch belong together. This request has only the first and the next
  // only the second, and both are refused.
  EXPECT_EQ(value_or_error(call(Json{{"context", unbound()}, {"expectedRevision", 1}})),
            "d1_journal_request_refused");
  EXPECT_EQ(value_or_error(call(Json{{"context", unbound()}, {"patch", Json{{"state", 2}}}})),
            "d1_journal_request_refused");
  EXPECT_EQ(value_or_error(call(Json{{"context", bound()}})), "d1_journal_request_refused");
  Json generic_bad = Json{{"origin", "https://elsewhere.example"}, {"sourceSha", std::string(40, 'a')}};
  EXPECT_EQ(value_or_error(call(Json{{"context", generic_bad}})), "d1_journal_request_refused");
  // The revision is sent as text, not as a number. The error names the argument instead of using
  // one of the journal's own codes.
  Json bad_argument = call(Json{{"context", unbound()}, {"expectedRevision", "1"}, {"patch", Json{{"state", 2}}}});
  EXPECT_EQ(bad_argument["ok"], false);
  EXPECT_NE(bad_argument.value("error", "").find("expectedRevision"), std::string::npos) << bad_argument.dump();
  Json no_context = call(Json::object());
  EXPECT_EQ(no_context["ok"], false);
  EXPECT_NE(no_context.value("error", "").find("context"), std::string::npos) << no_context.dump();

  EXPECT_EQ(read_all(folder() + "/journal.json"), before);
  // The bound context is refused before a folder is made for it.
  EXPECT_FALSE(fsys::exists(home_.check_data() + "/d1-matched-test-v1/sample-d"));
  EXPECT_EQ(changed_events(program_->seen()), 0u);
}

// Uses revisions 1 to 3: the first patch has no working key and is silent, while the next two have
// it and are announced.
TEST_F(SampleJournalCheckCopy, OnlyAPatchHoldingWorkingIsAnnounced) {
  ASSERT_EQ(patch(0, Json{{"state", 1}})["ok"], true);
  EXPECT_EQ(changed_events(program_->seen()), 0u);

  Json working = patch(1, Json{{"working", Json{{"step", 3}}}});
  ASSERT_EQ(working["ok"], true) << working.dump();
  // The event goes to every window before the reply.
  const auto seen = program_->seen();
  const auto event = std::find_if(seen.begin(), seen.end(), [](const Json& j) {
    return j.is_object() && j.value("event", "") == "kvx-d1-sample-changed";
  });
  // The search must have found an event before its fields are read below.
  ASSERT_NE(event, seen.end());
  EXPECT_EQ((*event)["payload"], (Json{{"revision", 2}}));
  EXPECT_EQ((*event)["to"], "*");
  // The reply is found by its id, since other answers with an ok field are in the same record.
  const auto reply = std::find_if(seen.begin(), seen.end(), [&](const Json& j) {
    return j.is_object() && j.contains("ok") && j["id"] == working["id"];
  });
  EXPECT_LT(event - seen.begin(), reply - seen.begin());

  // Null is a value of "working" too; a refused patch says nothing.
  ASSERT_EQ(patch(2, Json{{"working", nullptr}, {"state", 2}})["ok"], true);
  // The journal is at 3 by now, so expecting 2 is a conflict. The payload list below would show a
  // third entry if this refusal were announced.
  EXPECT_EQ(value_or_error(patch(2, Json{{"working", 1}})), "d1_journal_conflict");
  const auto all = program_->seen();
  std::vector<Json> payloads;
  for (const Json& j : all)
    if (j.is_object() && j.value("event", "") == "kvx-d1-sample-changed") payloads.push_back(j["payload"]);
  EXPECT_EQ(payloads, (std::vector<Json>{Json{{"revision", 2}}, Json{{"revision", 3}}}));
}

// Uses the default profile to show that the production copy applies the same refusal but stores
// its journal under app_data().
TEST(SampleJournalProductionCopy, RefusesTheBoundContextsAndKeepsTheUnboundOnesInItsOwnDataFolder) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  Json refused = program.invoke("native_d1_sample_journal", Json{{"context", bound()}});
  EXPECT_EQ(refused.value("error", Json()), "d1_journal_request_refused") << refused.dump();
  // Expecting revision 0 succeeds because this home is new and holds no journal for the context.
  Json saved = program.invoke("native_d1_sample_journal",
                              Json{{"context", unbound()}, {"expectedRevision", 0}, {"patch", Json{{"state", "s"}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(
      fsys::exists(home.app_data() + "/d1-matched-test-v1/unbound-copy-01-2f22765d049/journal.json"));
  Json identity = program.invoke("native_d1_sample_identity", Json::object());
  EXPECT_EQ(identity["value"]["identifier"], "com.corvanta.desktop");
}

}  // namespace
}  // namespace corvanta::testing

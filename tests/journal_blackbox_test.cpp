// The cloud retry journal of the real program, driven through its headless shell: the first call
// migrates the store and takes the older release's retry state over, commits and
// acknowledgements are on disk before their replies, and a journal changed behind the program's
// back is refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

constexpr const char* kOpenFirst = "Open the cloud retry journal before accessing it.";
constexpr const char* kConflict = "Cloud retry revision conflict; reload and replay.";

Json journal_call(Json request, Json known = nullptr) {
  Json args{{"request", std::move(request)}};
  if (!known.is_null()) args["knownMapRevision"] = std::move(known);
  return args;
}

Json open_request(Json queue = nullptr, Json map = nullptr) {
  return Json{{"op", "open"}, {"legacy", {{"queue", std::move(queue)}, {"map", std::move(map)}}}};
}

Json create(const std::string& mutation, int revision, const std::string& local) {
  return Json{{"mutationId", mutation}, {"revision", revision}, {"op", "create"},
              {"entity", "Team"},       {"localId", local},     {"payload", {{"name", "Owls"}}}};
}

// Equal as JSON values, member order aside.
bool same(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

class Journal : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    program_.reset();
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  // The reply of an accepted call.
  Json ok(Json request, Json known = nullptr) {
    const Json answer = program_->invoke("native_replica_journal", journal_call(std::move(request), std::move(known)));
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", Json());
  }
  // The message of a refused call.
  std::string refused(Json request, Json known = nullptr) {
    const Json answer = program_->invoke("native_replica_journal", journal_call(std::move(request), std::move(known)));
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    return answer.value("error", "");
  }
  std::string root() const { return home_.app_data() + "/local-first-v2"; }
  std::string journal() const { return root() + "/replica-v1/retry.json"; }
  std::uint64_t journal_size() const { return std::filesystem::file_size(journal()); }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(Journal, FirstCallMigratesTheStoreAndOpensRevisionOne) {
  EXPECT_FALSE(std::filesystem::exists(root()));
  const Json reply = ok(open_request());
  EXPECT_EQ(reply["revision"], 1);
  EXPECT_EQ(reply["queue"], Json::array());
  EXPECT_EQ(reply["id_map"], Json::object());
  EXPECT_EQ(reply["idMapRevision"], 1);
  EXPECT_EQ(reply["fileBytes"], journal_size());
  EXPECT_EQ(read_all(root() + "/replica-v1/legacy.json"), R"({"queue":null,"map":null})");
  EXPECT_TRUE(std::filesystem::exists(root() + "/replica-v1.installed"));
  EXPECT_TRUE(std::filesystem::exists(root() + "/replica-v1/.installation-id"));
  // The reply's keys, in order.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "queue", "fileBytes", "idMapRevision", "id_map"}));
}

TEST_F(Journal, CommitsAcknowledgementsAndSnapshots) {
  EXPECT_EQ(refused(Json{{"op", "snapshot"}}), kOpenFirst);
  ok(open_request());
  const Json c = create("m1", 1, "local-1");
  Json reply = ok(Json{{"op", "commit"}, {"expected", 1}, {"queue", {c}}});
  EXPECT_EQ(reply["revision"], 2);
  EXPECT_EQ(reply["idMapRevision"], 1);
  EXPECT_EQ(reply["fileBytes"], journal_size());
  EXPECT_TRUE(same(reply["queue"], Json::array({c}))) << reply.dump();

  // Without the map when the caller holds its revision.
  reply = ok(Json{{"op", "snapshot"}, {"extra", true}}, 1);
  EXPECT_FALSE(reply.contains("id_map"));
  EXPECT_EQ(reply["revision"], 2);

  // A stale revision keeps the cache.
  EXPECT_EQ(refused(Json{{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}}), kConflict);
  EXPECT_EQ(ok(Json{{"op", "snapshot"}})["revision"], 2);

  // The confirmed create leaves the queue and enters the map; the map's revision moves with it.
  reply = ok(Json{{"op", "acknowledge"}, {"expected", 2}, {"sent", c}, {"created_id", "cloud-1"}}, 1);
  EXPECT_EQ(reply["revision"], 3);
  EXPECT_EQ(reply["queue"], Json::array());
  EXPECT_EQ(reply["idMapRevision"], 3);
  EXPECT_EQ(reply["id_map"], (Json{{"Team", {{"local-1", "cloud-1"}}}}));
  EXPECT_EQ(reply["fileBytes"], journal_size());
  // A commit with the same map raises the revision only.
  reply = ok(Json{{"op", "commit"}, {"expected", 3}, {"queue", Json::array()}, {"id_map", {{"Team", {{"local-1", "cloud-1"}}}}}}, 3);
  EXPECT_EQ(reply["revision"], 4);
  EXPECT_EQ(reply["idMapRevision"], 3);
  EXPECT_FALSE(reply.contains("id_map"));
  EXPECT_EQ(reply["fileBytes"], journal_size());

  // A failed commit other than a conflict empties the cache: the next request must be an open.
  EXPECT_EQ(refused(Json{{"op", "commit"}, {"expected", 4}, {"queue", Json::array()}, {"id_map", Json::object()}}),
            "Cannot discard or change an existing cloud ID.");
  EXPECT_EQ(refused(Json{{"op", "snapshot"}}), kOpenFirst);
  // An acknowledgement whose sent record is null is well formed and reaches the journal.
  ok(open_request());
  EXPECT_EQ(refused(Json{{"op", "acknowledge"}, {"expected", 4}, {"sent", nullptr}}), "Missing submitted mutation ID.");
  EXPECT_EQ(refused(Json{{"op", "snapshot"}}), kOpenFirst);

  // All of it survives a restart.
  start();
  reply = ok(open_request());
  EXPECT_EQ(reply["revision"], 4);
  EXPECT_EQ(reply["idMapRevision"], 4);
  EXPECT_EQ(reply["id_map"], (Json{{"Team", {{"local-1", "cloud-1"}}}}));
}

// The replica gate runs one journal request at a time: of many commits sent at once against the
// same revision exactly one is taken, and every reply shows one whole revision.
TEST_F(Journal, RequestsSentAtOnceRunOneAtATime) {
  ok(open_request());
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    program_->send(Json{{"op", "invoke"}, {"id", 5000 + i}, {"window", "main"}, {"cmd", "native_replica_journal"},
                        {"args", journal_call(Json{{"op", "commit"}, {"expected", 1}, {"queue", {create("m" + std::to_string(i), 1, "l")}}})}});
  }
  // Answers come in the order the requests finish.
  std::map<int, Json> answers;
  while (answers.size() < kCalls) {
    const auto line = program_->next();
    ASSERT_TRUE(line) << "only " << answers.size() << " answers";
    const int id = line->value("id", -1);
    if (id >= 5000 && id < 5000 + kCalls) answers[id - 5000] = *line;
  }
  int taken = 0, conflicts = 0;
  for (const auto& [i, answer] : answers) {
    if (answer.value("ok", false)) {
      ++taken;
      EXPECT_EQ(answer["value"]["revision"], 2);
      EXPECT_EQ(answer["value"]["queue"][0]["mutationId"], "m" + std::to_string(i));
    } else {
      EXPECT_EQ(answer.value("error", ""), kConflict);
      ++conflicts;
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(conflicts, kCalls - 1);
  EXPECT_EQ(ok(Json{{"op", "snapshot"}})["revision"], 2);
}

TEST_F(Journal, AJournalChangedByHandAndOtherLegacyTextsAreRefused) {
  ok(open_request("[]", R"({"Team":{"a":"c"}})"));
  EXPECT_EQ(refused(open_request("[]", R"({"Team": {"a":"c"}})")),
            "Legacy cloud saves changed after migration. Keep both copies for recovery.");
  EXPECT_EQ(refused(open_request()), "Legacy cloud saves changed after migration. Keep both copies for recovery.");
  std::string bytes = read_all(journal());
  bytes.replace(bytes.find("\"c\""), 3, "\"d\"");
  put(journal(), bytes);
  EXPECT_EQ(refused(open_request("[]", R"({"Team":{"a":"c"}})")), "Cloud retry journal verification failed.");
  EXPECT_EQ(read_all(journal()), bytes);
}

TEST_F(Journal, UnreadableRequestsAreArgumentErrors) {
  const Json cases[] = {
      Json{{"legacy", {{"queue", nullptr}, {"map", nullptr}}}},
      Json{{"op", "Open"}, {"legacy", Json::object()}},
      Json{{"op", "snap"}},
      Json{{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}, {"extra", 1}},
      Json{{"op", "commit"}, {"expected", -1}, {"queue", Json::array()}},
      Json{{"op", "commit"}, {"expected", 1}},
      Json{{"op", "acknowledge"}, {"expected", 1}},
      Json{{"op", "open"}},
      Json("open"),
  };
  for (const Json& request : cases) {
    SCOPED_TRACE(request.dump());
    const std::string error = refused(request);
    EXPECT_NE(error.find("request"), std::string::npos) << error;
  }
  EXPECT_NE(refused(Json{{"op", "snapshot"}}, "1").find("knownMapRevision"), std::string::npos);
  // Nothing was opened or migrated by any of them.
  EXPECT_FALSE(std::filesystem::exists(root() + "/replica-v1"));
}

TEST(JournalCheckCopy, TheFlatCopyHasNoJournal) {
  TempHome home;
  home.use_check_profile();
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
  for (const Json& request : {open_request(), Json{{"op", "snapshot"}},
                              Json{{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}},
                              Json{{"op", "acknowledge"}, {"expected", 1}, {"sent", nullptr}}}) {
    const Json answer = program.invoke("native_replica_journal", journal_call(request));
    EXPECT_EQ(answer.value("error", ""), "Cloud retry journal requires the standard desktop profile.") << answer.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(home.check_data() + "/local-first-v2"));
}

}  // namespace
}  // namespace corvanta::testing

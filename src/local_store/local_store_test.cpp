// The store service: claim, opening, layout state, names and paths, the change path with its
// events and phone revision, maintenance and the unmigrated-source guard.

#include "local_store/local_store.hpp"


#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "local_store/local_store_test_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "recovery/store_split_stage.hpp"
#include "tests/support/threads.hpp"

namespace corvanta::local_store {
namespace {

using namespace testing;

Mutation put_of(std::vector<Json> records) { return Mutation{Mutation::Put{std::move(records)}}; }

using corvanta::testing::thread_count;

// Nine callers race on a fresh process: three commands and six direct calls. Whichever of them
// opens the store, the others must get that same writer.
TEST(Opening, ConcurrentFirstCallsShareOneWriterAndStartOneFlushThread) {
  TempHome home;
  Process p;
  // Commands and direct callers arrive together on a process that has opened nothing yet.
  std::vector<std::future<Result<Json>>> commands;
  // The async policy forces real threads; a deferred call would wait for its get() and the callers
  // would run one after another.
  for (const char* name : {"native_local_store_health", "native_local_store_info", "native_local_store_flush"})
    commands.push_back(std::async(std::launch::async, [&p, name] { return p.invoke(name, Json::object()); }));
  std::vector<std::future<Result<std::shared_ptr<Store>>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return store(p.app()); }));
  for (auto& command : commands) EXPECT_TRUE(command.get());
  // Collects the raw pointers, so six handles to one writer leave a single element.
  std::set<Store*> writers;
  for (auto& call : calls) {
    auto writer = call.get();
    ASSERT_TRUE(writer) << writer.error();
    writers.insert(writer->get());
  }
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_EQ(p.state().flush_threads_started(), 1);
  // Later calls answer the same writer and start nothing.
  EXPECT_EQ(store(p.app())->get(), *writers.begin());
  EXPECT_EQ(p.state().flush_threads_started(), 1);
  // The flat writer of a non-production identity works in local-first, which holds the claim.
  EXPECT_EQ((*writers.begin())->root(), p.data() + "/local-first");
  EXPECT_EQ((*writers.begin())->layout(), store_writer::Layout::flat);
  EXPECT_TRUE(fs::stat(p.data() + "/local-first/.corvanta-instance.lock")->exists);
}

// Both processes are objects inside this test, each with its own state and so its own claim. The
// first holds the claim without opening a writer, which is already enough to refuse the second
// everywhere.
TEST(Opening, ASecondProcessGetsTheClaimsRefusalForGood) {
  TempHome home;
  const std::string refusal = "Another Corvanta instance owns this local data. Close it before reopening.";
  auto first = std::make_unique<Process>();
  ASSERT_TRUE(claim_instance(first->app()));
  {
    Process second;
    EXPECT_EQ(error_of(claim_instance(second.app())), refusal);
    EXPECT_EQ(error_of(store(second.app())), refusal);
    EXPECT_EQ(error_of(active_storage_root(second.app())), refusal);
    EXPECT_EQ(error_of(second.invoke("native_local_store_health", Json::object())), refusal);
    // The entity command answers with a body that carries error and value, where the health
    // command above rejects, so the refusal is looked for inside the reply.
    const Json put = second.reply("native_local_entity_put",
                                  {{"request", {{"entity", "Team"}, {"records", Json::array()}}}});
    EXPECT_EQ(put["error"], refusal);
    EXPECT_EQ(put["value"], nullptr);
    // The refusal is remembered: the lock coming free does not change it.
    first.reset();
    EXPECT_EQ(error_of(store(second.app())), refusal);
    // A refused opening must not leave a flush thread behind.
    EXPECT_EQ(second.state().flush_threads_started(), 0);
  }
}

// The accepted names consist of ASCII letters, digits, hyphen and underscore, up to 96 characters.
// Spaces around a name are trimmed, Unicode ones included, while a space inside it is refused.
TEST(Names, ValidateEntityTrimsAndRefuses) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;  // none: refused
  };
  // The last case passes its length explicitly to keep the zero byte. Built from the bare literal,
  // the string would end at "a", which is a valid name.
  const std::vector<Case> cases{
      {"GameSession", "GameSession"},
      {"  GameSession \t\n", "GameSession"},
      {"\xE2\x80\x83GameSession\xC2\xA0", "GameSession"},  // em space, no-break space
      {"quick-pick-game", "quick-pick-game"},
      {"Under_score9", "Under_score9"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {std::string(97, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Game.Session", std::nullopt},
      {"Game Session", std::nullopt},
      {"Gam\xC3\xA9", std::nullopt},  // a non-ASCII letter
      {"a/b", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = validate_entity(c.input);
    if (c.expected) {
      // value_or turns an unexpected refusal into a readable mismatch and lets the remaining cases
      // run.
      EXPECT_EQ(r.value_or("<refused>"), *c.expected) << c.input;
    } else {
      EXPECT_EQ(error_of(r), "Invalid local entity name.") << c.input;
    }
  }
}

// In the flat layout any valid name has a path, even one the catalogue does not know. In the
// partitioned layout an entity has one when it lives in the global folder; a show-scoped, unknown
// or invalid name answers none.
TEST(Names, PathIsTheEntitysOwnFileInTheActiveLayout) {
  TempHome home;
  struct Case {
    std::string identifier;
    std::string entity;
    std::optional<std::string> relative;  // under the app data folder
  };
  const std::vector<Case> cases{
      {"com.corvanta.test", "GameSession", "local-first/GameSession.json"},
      {"com.corvanta.test", " Team ", "local-first/Team.json"},
      {"com.corvanta.test", "NotInCatalogue", "local-first/NotInCatalogue.json"},
      {"com.corvanta.test", "bad name", std::nullopt},
      {"com.corvanta.desktop", "GameSession", "local-first-v2/global/GameSession.json"},
      {"com.corvanta.desktop", " AppSettings", "local-first-v2/global/AppSettings.json"},
      {"com.corvanta.desktop", "Team", std::nullopt},           // show-scoped
      {"com.corvanta.desktop", "NotInCatalogue", std::nullopt},  // unknown
      {"com.corvanta.desktop", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The identity is fixed when the process is built, so each case needs its own. No store is
    // opened: the path follows from identity and name.
    Process p(c.identifier);
    const auto expected = c.relative ? std::optional(home.app_data(c.identifier) + "/" + *c.relative) : std::nullopt;
    EXPECT_EQ(path(p.app(), c.entity), expected) << c.identifier << " " << c.entity;
  }
}

// The first half asks which layout applies, which opens nothing. The second half opens the
// production store and finds its folders on disk.
TEST(Layout, TheProductionIdentityAloneUsesThePartitionedLayout) {
  TempHome home;
  Process test;
  Process production("com.corvanta.desktop");
  EXPECT_FALSE(uses_partitioned_layout(test.app()));
  EXPECT_TRUE(uses_partitioned_layout(production.app()));
  EXPECT_EQ(test.reply("native_replica_profile", Json::object()), false);
  EXPECT_EQ(production.reply("native_replica_profile", Json::object()), true);
  // The profile answers without opening the store.
  EXPECT_EQ(production.state().flush_threads_started(), 0);

  auto writer = store(production.app());
  ASSERT_TRUE(writer) << writer.error();
  const std::string root = home.app_data("com.corvanta.desktop") + "/local-first-v2";
  EXPECT_EQ((*writer)->root(), root);
  EXPECT_EQ((*writer)->layout(), store_writer::Layout::partitioned);
  EXPECT_EQ(fs::stat(root + "/global")->kind, fs::Kind::dir);
  EXPECT_EQ(fs::stat(root + "/index")->kind, fs::Kind::dir);
}

// Activation keeps its first outcome, failure included, until retry_storage_layout drops the
// failure. The test removes the cause first, to show that this alone changes nothing.
TEST(Layout, AFailedActivationIsRememberedUntilRetried) {
  TempHome home;
  Process p("com.corvanta.desktop");
  // Claimed separately beforehand, so that the refusal below can be put down to the layout and not
  // to the claim.
  ASSERT_TRUE(claim_instance(p.app()));
  // A pending rollback makes the activation refuse.
  const std::string intent = p.data() + "/local-first-exit-pending.json";
  write_file(intent, "{}");
  const std::string refusal = error_of(store(p.app()));
  // error_of answers "<success>" for a result without an error, so this asks for some refusal
  // without fixing its wording.
  ASSERT_NE(refusal, "<success>");
  ASSERT_TRUE(fs::unlink(intent));
  // The cause is gone, the remembered outcome is not.
  EXPECT_EQ(error_of(store(p.app())), refusal);
  EXPECT_EQ(error_of(p.invoke("native_local_store_health", Json::object())), refusal);
  // Forgets the failed outcome; the new attempt is made by the next store() call.
  retry_storage_layout(p.app());
  auto writer = store(p.app());
  ASSERT_TRUE(writer) << writer.error();
  // After a success a retry changes nothing: the root stays remembered.
  retry_storage_layout(p.app());
  EXPECT_EQ(active_storage_root(p.app()).value_or(""), (*writer)->root());
  // The refused openings started no thread, and the later calls reused the one that the successful
  // opening started.
  EXPECT_EQ(p.state().flush_threads_started(), 1);
}

// Unlike a failed activation, this refusal is not remembered. The activation itself succeeded and
// the entity check runs again at each opening, so restoring the marker is enough and no retry call
// is needed.
TEST(Layout, AnActiveLayoutNamingAnUnclassifiedEntityIsRefusedAndTriedAgain) {
  TempHome home;
  Process p("com.corvanta.desktop");
  // Activates the layout without opening the writer. Once open, the writer would simply be
  // answered again and the changed marker would not be noticed.
  auto root = active_storage_root(p.app());
  ASSERT_TRUE(root) << root.error();
  const std::string marker = *root + "/layout.json";
  auto original = fs::read_file(marker);
  ASSERT_TRUE(original) << original.error();
  auto layout = store_split_stage::parse_layout(*original);
  ASSERT_TRUE(layout) << layout.error();
  store_split_stage::ActiveLayout tampered = *layout;
  tampered.initial_entities.insert("NoSuchEntity");
  // Written in the layout's proper file form, so that the unknown entity is what gets refused and
  // not a malformed file.
  write_file(marker, store_split_stage::file_form(tampered));

  EXPECT_EQ(error_of(store(p.app())), "Unclassified entity in active layout.");
  EXPECT_EQ(error_of(store(p.app())), "Unclassified entity in active layout.");
  EXPECT_EQ(p.state().flush_threads_started(), 0);
  write_file(marker, *original);
  EXPECT_TRUE(store(p.app()));
  EXPECT_EQ(p.state().flush_threads_started(), 1);
}

// A revision is raised when the change succeeded and the entity is one the phones use. Each case
// breaks at most one condition: Team is no phone entity, the patch names a missing id, and "Text
// Round" is no valid name.
TEST(Change, RaisesThePhoneRevisionOnlyForASuccessfulChangeOfAPhoneEntity) {
  TempHome home;
  Process p;
  std::vector<std::string> raised;
  p.state().set_phone_change([&](std::string_view entity) { raised.emplace_back(entity); });
  struct Case {
    std::string entity;
    Mutation mutation;
    bool succeeds;
    bool raises;
  };
  const std::vector<Case> cases{
      {"TextRound", put_of({Json{{"id", "r1"}}}), true, true},
      {" PlayerInputResponse ", put_of({Json{{"id", "a"}}}), true, true},
      {"Team", put_of({Json{{"id", "t1"}}}), true, false},
      {"TextRound", Mutation{Mutation::Patch{"no-such-id", Json::object()}}, false, false},
      {"Text Round", put_of({Json{{"id", "x"}}}), false, false},
  };
  p.settle();
  // The baseline moves on after each case, so the comparison sees that case's events alone. The
  // first case also opens the writer, which must add no health event of its own.
  std::size_t health_before = p.events(kHealthEvent).size();
  for (const Case& c : cases) {
    const std::size_t raised_before = raised.size();
    auto outcome = change(p.app(), c.entity, c.mutation, false, std::nullopt);
    EXPECT_EQ(outcome.has_value(), c.succeeds) << c.entity << ": " << error_of(outcome);
    EXPECT_EQ(raised.size() - raised_before, c.raises ? 1u : 0u) << c.entity;
    if (c.raises) {
      // The callback gets the trimmed name: " PlayerInputResponse " arrives as
      // "PlayerInputResponse".
      EXPECT_EQ(raised.back(), validate_entity(c.entity).value());
    }
    // Health follows every mutation the writer ran, failed or not; a bad name never reaches it.
    const bool reached_writer = validate_entity(c.entity).has_value();
    p.settle();
    const std::size_t health_now = p.events(kHealthEvent).size();
    EXPECT_EQ(health_now - health_before, reached_writer ? 1u : 0u) << c.entity;
    health_before = health_now;
  }
  EXPECT_EQ(error_of(change(p.app(), "a.b", put_of({}), false, std::nullopt)), "Invalid local entity name.");
  // Without a callback installed nothing is raised and nothing fails.
  p.state().set_phone_change({});
  EXPECT_TRUE(change(p.app(), "TextRound", put_of({Json{{"id", "r2"}}}), false, std::nullopt));
}

// A shell whose change events check, from another thread, that the writer's lock is free.
class LockProbingShell : public shell::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  // Joins before the members go, because destroying a std::thread that is still joinable ends the
  // program.
  ~LockProbingShell() override { join_probes(); }
  // Empty until the test has opened the store; emit leaves out the probe until then.
  std::function<std::shared_ptr<Store>()> writer;
  // Atomic, because several changing threads may be emitting at once.
  std::atomic<int> under_lock{0};

  Status emit(std::string_view event, const Json& payload) override {
    if (event == kChangeEvent && writer) {
      // Were the lock held here, the probe would get it only once the emitting call lets go:
      // it is joined afterwards, not waited for now.
      std::shared_ptr<Store> w = writer();
      // Shared with the probe, because after a timeout emit returns while the probe is still
      // waiting, and the promise must outlive this frame.
      auto taken = std::make_shared<std::promise<void>>();
      auto free = taken->get_future();
      std::thread probe([w, taken] {
        (void)w->lock();
        taken->set_value();
      });
      // Ten seconds is far more than a free lock needs, so a timeout stands for a lock held by the
      // emitting call. It is counted here and checked at the end of the test.
      if (free.wait_for(10s) != std::future_status::ready) ++under_lock;
      std::lock_guard lock(probes_mutex_);
      probes_.push_back(std::move(probe));
    }
    return HeadlessShell::emit(event, payload);
  }
  // The probes do not take probes_mutex_, so joining under it cannot deadlock. Clearing the list
  // allows a second call, as when the destructor follows the explicit one.
  void join_probes() {
    std::lock_guard lock(probes_mutex_);
    for (std::thread& probe : probes_) probe.join();
    probes_.clear();
  }

 private:
  std::mutex probes_mutex_;
  std::vector<std::thread> probes_;
};

// Six threads make 15 changes each, 90 in all. The test checks three things about their notices:
// the order they were printed in, that each was out before its change returned, and that none was
// sent while the writer was locked.
TEST(Change, NoticesLeaveInRevisionOrderBeforeTheCallReturnsAndNeverUnderTheLock) {
  TempHome home;
  LockProbingShell* probe = nullptr;
  Process p(std::string(kTestIdentifier), [&](int out) {
    auto s = std::make_unique<LockProbingShell>(-1, out);
    // The process owns the shell; this pointer is good while p lives.
    probe = s.get();
    return s;
  });
  std::shared_ptr<Store> writer = store(p.app()).value();
  // Set before the threads start, since emit reads this function without a lock.
  probe->writer = [writer] { return writer; };

  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> missing_before_return{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Json record{{"id", "r" + std::to_string(t) + "-" + std::to_string(i)}};
        auto outcome = change(p.app(), "TextRound", put_of({record}), false, "thread");
        // A failed change is passed over here but does not go unnoticed: the exact count of 90
        // below would then fall short.
        if (!outcome) continue;
        // This call's notice was printed before it returned.
        p.settle();
        bool seen = false;
        for (const Json& e : p.events(kChangeEvent)) seen = seen || e["revision"] == outcome->revision;
        if (!seen) ++missing_before_return;
      }
    });
  }
  for (auto& t : threads) t.join();
  p.settle();
  const std::vector<Json> changes = p.events(kChangeEvent);
  // Asserted before the loop, which relies on the revisions being exactly 1 to 90.
  ASSERT_EQ(changes.size(), std::size_t{kThreads * kEach});
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The position must match the revision: the first notice carries 1 and the last 90. Two
    // notices that overtook each other would fail at both places.
    EXPECT_EQ(changes[i]["revision"], i + 1);
    EXPECT_EQ(changes[i]["entity"], "TextRound");
    EXPECT_EQ(changes[i]["source"], "thread");
  }
  EXPECT_EQ(probe->under_lock.load(), 0);
  EXPECT_EQ(missing_before_return.load(), 0);
  // Drops the shell's hold on the store, which would otherwise last as long as the shell.
  probe->writer = nullptr;
  probe->join_probes();
}

// Closing must not open a store merely to close it: without a writer there is no health event and
// no flush thread. With one, exactly one event follows, and later changes are refused.
TEST(Close, WithoutAWriterSucceedsSilentlyWithOneItClosesAndPublishes) {
  TempHome home;
  Process p;
  EXPECT_TRUE(close(p.app()));
  p.settle();
  EXPECT_TRUE(p.events(kHealthEvent).empty());
  EXPECT_EQ(p.state().flush_threads_started(), 0);

  ASSERT_TRUE(change(p.app(), "Team", put_of({Json{{"id", "t"}}}), false, std::nullopt));
  p.settle();
  const std::size_t before = p.events(kHealthEvent).size();
  EXPECT_TRUE(close(p.app()));
  p.settle();
  EXPECT_EQ(p.events(kHealthEvent).size(), before + 1);
  EXPECT_EQ(error_of(change(p.app(), "Team", put_of({Json{{"id", "u"}}}), false, std::nullopt)),
            "Local store is closing; retry after reopening Producer.");
}

// Like close, reopen does nothing on a store that was never opened. After a close it publishes
// health once and accepts changes again, with no show open or live.
TEST(Close, ReopenClearsClosingAndForgetsTheOpenAndLiveShow) {
  TempHome home;
  Process p;
  EXPECT_TRUE(reopen(p.app())) << "never opened: nothing to do";
  p.settle();
  EXPECT_TRUE(p.events(kHealthEvent).empty());

  ASSERT_TRUE(p.invoke("native_local_store_open_show", {{"showId", "s1"}}));
  ASSERT_TRUE(p.invoke("native_local_store_set_live", {{"showId", "s1"}, {"live", true}}));
  ASSERT_TRUE(close(p.app()));
  p.settle();
  const std::size_t before = p.events(kHealthEvent).size();
  ASSERT_TRUE(reopen(p.app()));
  p.settle();
  const auto published = p.events(kHealthEvent);
  ASSERT_EQ(published.size(), before + 1);
  EXPECT_EQ(published.back()["liveShow"], nullptr);
  std::shared_ptr<Store> writer = store(p.app()).value();
  // Looks at the state under the writer's lock; the temporary guard lasts until the comparison is
  // done.
  EXPECT_EQ(writer->lock().value()->open_show, std::nullopt);
  EXPECT_TRUE(change(p.app(), "Team", put_of({Json{{"id", "t"}}}), false, std::nullopt));
}

TEST(Flush, TheBackgroundThreadPublishesHealthAndEndsWithTheState) {
  TempHome home;
  // Counted before the process exists, so that every thread it starts shows up in the comparisons.
  const std::size_t threads_before = thread_count();
  {
    Process p;
    // Must come before the store is opened, which starts the thread.
    p.state().set_flush_interval(20ms);
    ASSERT_TRUE(store(p.app()));
    p.settle();
    const std::size_t opened = p.events(kHealthEvent).size();
    // No command runs here, so the further events come from the background thread. Waiting for two
    // of them shows that it repeats.
    EXPECT_TRUE(p.wait_events(kHealthEvent, opened + 2));
    EXPECT_GT(thread_count(), threads_before);
  }
  // The state is gone, and so is its thread: joined, not left to touch what went with it.
  EXPECT_EQ(thread_count(), threads_before);
}

// A failed manifest install (a transient fault, then gone) leaves nothing unsaved: closing the
// store for an exit or the producer window succeeds at once and says nothing is wrong.
TEST(Close, AFailedCommitOnceTheDiskWorksAgainDoesNotFailTheClose) {
  TempHome home;
  Process p("com.corvanta.desktop");
  ASSERT_TRUE(change(p.app(), "GameSession", put_of({Json{{"id", "s1"}}}), false, std::nullopt));
  // Team is show-scoped, so its row names the session s1 stored just before.
  ASSERT_TRUE(change(p.app(), "Team", put_of({Json{{"id", "t1"}, {"game_session_id", "s1"}}}), false, std::nullopt));
  {
    fs::FaultFs faults;
    // Makes the first rename that matches this path fail with EIO. The fault applies inside this
    // block alone, so the close below works on a sound disk.
    faults.fail_nth(fs::Op::rename, 1, EIO, "/index/Team.json");
    fs::ScopedFs scoped(faults);
    EXPECT_FALSE(change(p.app(), "Team", put_of({Json{{"id", "t2"}}}), false, std::nullopt));
  }
  p.settle();
  // The error stays in the health after the fault has gone, which gives the close something to
  // clear.
  ASSERT_TRUE(p.events(kHealthEvent).back()["lastError"].is_string());
  auto closed = close(p.app());
  ASSERT_TRUE(closed) << closed.error();
  p.settle();
  const Json health = p.events(kHealthEvent).back();
  EXPECT_EQ(health["lastError"], nullptr) << health.dump();
  EXPECT_EQ(health["pendingEntities"], Json::array());
  // Reopened (a second launch), the entity reads again as the disk holds it.
  ASSERT_TRUE(reopen(p.app()));
  auto teams = store(p.app()).value()->read_snapshot("Team");
  ASSERT_TRUE(teams) << teams.error();
  // The one row is what the successful put stored; the failed put of t2 must not have added a
  // second.
  EXPECT_EQ(teams->rows.size(), 1u);
}

// Three conditions are checked one at a time. The flat layout is refused with the same text as an
// extra window, although no other window is open.
TEST(Maintenance, NeedsThePartitionedLayoutOnlyMainAndLocalWifiStopped) {
  TempHome home;
  const std::string windows = "Close all other Release Q windows before managing shows.";
  const std::string wifi = "Stop Local Wi-Fi before managing shows.";
  {
    Process flat;
    EXPECT_EQ(error_of(maintenance_store(flat.app())), windows);
  }
  Process p("com.corvanta.desktop");
  ASSERT_TRUE(p.shell().create_window(shell::WindowBuilder::from({.label = "main"})));
  EXPECT_TRUE(maintenance_store(p.app())) << "no Local Wi-Fi installed counts as stopped";

  struct Case {
    Json status;
    bool allowed;
  };
  // Local Wi-Fi counts as stopped when running is exactly the boolean false. Zero, null, a missing
  // member and a status that is no object all refuse.
  const std::vector<Case> cases{
      {Json{{"running", false}, {"port", nullptr}}, true},
      {Json{{"running", true}}, false},
      {Json::object(), false},  // no member: running
      {Json{{"running", 0}}, false},
      {Json{{"running", nullptr}}, false},
      {Json("stopped"), false},
  };
  for (const Case& c : cases) {
    // The callback refers to this turn's case and is replaced in the next turn, or after the loop,
    // before it could be called again.
    p.state().set_lan_status([&] { return c.status; });
    EXPECT_EQ(error_of(maintenance_store(p.app())), c.allowed ? "<success>" : wifi) << c.status.dump();
  }

  // Another window is refused before Local Wi-Fi is even asked.
  int asked = 0;
  p.state().set_lan_status([&] {
    ++asked;
    return Json{{"running", false}};
  });
  ASSERT_TRUE(p.shell().create_window(shell::WindowBuilder::from({.label = "viewer-1"})));
  EXPECT_EQ(error_of(maintenance_store(p.app())), windows);
  // A count of zero proves the order: the window check refuses before the status callback is
  // reached.
  EXPECT_EQ(asked, 0);
}

// Each test gets a new fixture, so runs starts at zero. home is declared before p and is therefore
// destroyed after it, which keeps the folders there while the process shuts down.
class UnmigratedSource : public ::testing::Test {
 protected:
  TempHome home;
  Process p{"com.corvanta.desktop"};
  int runs = 0;
  Status step() {
    ++runs;
    return ok();
  }
  // This form answers whether the step was run: true after a run, false when the partitioned store
  // is already installed, and an error when the guard refuses or the step fails.
  Result<bool> guarded() {
    return with_unmigrated_source(p.app(), p.data(), [this] { return step(); });
  }
};

// Running a step does not migrate anything, so the guard lets three steps run in a row on the same
// flat library.
TEST_F(UnmigratedSource, RunsTheStepOnARealFlatLibraryBeforeMigration) {
  auto ran = guarded();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(runs, 1);
  // A failing step's message comes back.
  auto failing = with_unmigrated_source(p.app(), p.data(), []() -> Status { return fail("step failed"); });
  EXPECT_EQ(error_of(failing), "step failed");
  // With a value.
  auto valued = with_unmigrated_source<int>(p.app(), p.data(), []() -> Result<int> { return 42; });
  ASSERT_TRUE(valued) << valued.error();
  // The form with a value wraps it in an optional, which is empty when the step was not run.
  EXPECT_EQ(*valued, std::optional<int>(42));
}

// An installed partitioned store is no error here: the answer is false, and the caller goes on
// with the regular writer.
TEST_F(UnmigratedSource, DoesNotRunOnceThePartitionedStoreIsInstalled) {
  ASSERT_TRUE(store(p.app()));
  auto ran = guarded();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(*ran);
  EXPECT_EQ(runs, 0);
}

TEST_F(UnmigratedSource, RefusesARedirectedLibraryAndPendingWork) {
  // The claim leaves the local-first folder in place, so there is a library to move away.
  ASSERT_TRUE(claim_instance(p.app()));
  const std::string flat = p.data() + "/local-first";
  const std::string moved = p.data() + "/elsewhere";
  ASSERT_TRUE(fs::rename(flat, moved));
  // The link leads to the intact library and is still refused: the folder itself must be the real
  // one.
  ASSERT_TRUE(fs::current().symlink(moved, flat));
  EXPECT_EQ(error_of(guarded()), "Missing or redirected legacy library.");
  ASSERT_TRUE(fs::unlink(flat));
  EXPECT_EQ(error_of(guarded()), "Missing or redirected legacy library.");
  // Puts the real library back, so the refusals below come from the pending files alone.
  ASSERT_TRUE(fs::rename(moved, flat));

  write_file(p.data() + "/local-first-archive-pending.json", "{}");
  EXPECT_EQ(error_of(guarded()), "Finish pending archive recovery first.");
  write_file(p.data() + "/local-first-exit-pending.json", "{}");
  // Both pending files exist by now, so this also shows that an unfinished rollback is reported
  // ahead of an archive recovery.
  EXPECT_EQ(error_of(guarded()), "Rollback incomplete. Keep both builds closed and resume recovery.");
  EXPECT_EQ(runs, 0);
}

// With the store and its ".installed" companion both gone, the guard still knows of the
// activation. It refuses rather than take the flat library for the current data again, which could
// be older.
TEST_F(UnmigratedSource, RefusesWhenTheActivatedStoreDisappeared) {
  auto root = active_storage_root(p.app());
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(fs::remove_all(*root));
  ASSERT_TRUE(fs::remove_all(*root + ".installed"));
  EXPECT_EQ(error_of(guarded()), "Active storage disappeared. Keep the original library intact for recovery.");
  EXPECT_EQ(runs, 0);
}

// Written through change and read back with no flush asked for in between.
TEST(ContentSessions, AreTheStoredGameSessionRows) {
  TempHome home;
  Process p;
  ASSERT_TRUE(change(p.app(), "GameSession", put_of({Json{{"id", "s1"}, {"title", "Quiz"}}}), false, std::nullopt));
  auto rows = read_content_sessions(p.app());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "s1");
}

}  // namespace
}  // namespace corvanta::local_store

#include "journal/replica_engine.hpp"

#include <sys/wait.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/journal_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "tests/support/corrupting_reads.hpp"
#include "tests/support/crash_points.hpp"

namespace corvanta::store_replica_journal::testing {
namespace {

// Ends a child running `work` at the nth call of each kind of file operation in turn, N = 1, 2, ...
// until the work runs to its end before reaching it, in power-loss mode (what was not yet flushed
// is dropped); restore() comes before every run and check() after every crash.
void crash_at_every_call(const std::function<void()>& restore, const std::function<void()>& work,
                         const std::function<void()>& check) {
  using fs::Op;
  for (Op op : {Op::open, Op::close, Op::write, Op::read, Op::pread, Op::read_all, Op::fsync, Op::truncate,
                Op::fstat, Op::flock, Op::rename, Op::rename_noreplace, Op::link, Op::unlink, Op::mkdir,
                Op::rmdir, Op::chmod, Op::symlink, Op::readlink, Op::stat, Op::lstat, Op::list_dir}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(fs::op_name(op)) + " #" + std::to_string(n));
      restore();
      const auto run = corvanta::testing::run_under_faults(
          [&](fs::FaultFs& faults) {
            faults.set_power_loss(true);
            faults.crash_at(op, n);
          },
          work);
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      if (WEXITSTATUS(run.status) == 0) break;  // done before the nth call of this kind
      ASSERT_EQ(WEXITSTATUS(run.status), failpoint::kDefaultExitCode);
      check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

Request commit(std::uint64_t expected, Json queue, std::optional<Json> map = std::nullopt) {
  return Request{CommitRequest{expected, std::move(queue), std::move(map)}};
}

Request ack(std::uint64_t expected, Json sent, std::optional<std::string> created = std::nullopt,
            std::optional<Json> follow = std::nullopt) {
  return Request{AcknowledgeRequest{expected, std::move(sent), std::move(created), std::move(follow)}};
}

class Engine : public StoreRoot {
 public:
  Status handle_open(const Legacy& legacy = {}) { return handle(root, Request{OpenRequest{legacy}}, cache); }
  Status run(const Request& request) { return handle(root, request, cache); }

  std::optional<Cache> cache;
};

TEST(LegacySeed, Table) {
  struct Case {
    std::optional<std::string> queue, map;
    std::string want;  // the error, or "" when seeded
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"[]", "{}", ""},
      {" [ ] ", "[1]", ""},  // the map's shape is the journal's business
      {"not json", std::nullopt, "Unreadable legacy cloud retry queue."},
      {"{}", std::nullopt, "Unreadable legacy cloud retry queue."},
      {"[] []", std::nullopt, "Unreadable legacy cloud retry queue."},
      {"[1]", std::nullopt, "Malformed legacy cloud retry item."},
      {"[]", "{", "Unreadable legacy cloud ID map."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue.value_or("<none>") + " / " + c.map.value_or("<none>"));
    auto got = legacy_seed(Legacy{c.queue, c.map});
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  auto seed = legacy_seed(Legacy{R"([{"op":"create","x":1},{"mutationId":7,"revision":"r"}])", R"({"T":{"a":"b"}})"});
  ASSERT_TRUE(seed);
  const Json& first = seed->queue[0];
  ASSERT_TRUE(first["mutationId"].is_string());
  const std::string id = first["mutationId"];
  EXPECT_EQ(uuid::parse(id)->str(), id);
  EXPECT_EQ(first["revision"], 0);
  EXPECT_EQ(first["x"], 1);
  // Members that exist are kept whatever their value.
  EXPECT_EQ(seed->queue[1]["mutationId"], 7);
  EXPECT_EQ(seed->queue[1]["revision"], "r");
  EXPECT_TRUE(json::equal(seed->id_map, parse(R"({"T":{"a":"b"}})")));
}

TEST_F(Engine, FirstOpenMigratesOnceAndKeepsTheLegacyCopy) {
  auto image = open();
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(*image == (ReplicaImage{.revision = 1}));
  EXPECT_EQ(slurp(legacy_path(root)), R"({"queue":null,"map":null})");
  EXPECT_TRUE(store_split_stage::installed_directory(journal_dir(root)).value());
  EXPECT_TRUE(present(root + "/replica-v1.installed"));
  EXPECT_TRUE(named("replica-staging-").empty());
  // Later opens with the same texts read it; nothing is migrated again.
  const std::string bytes = slurp(journal);
  EXPECT_EQ(open().value().revision, 1u);
  EXPECT_EQ(slurp(journal), bytes);
}

TEST_F(Engine, LaterOpensRefuseOtherLegacyTexts) {
  const Legacy legacy{.queue = R"([{"mutationId":"m","revision":1,"op":"update","entity":"T","id":"x"}])",
                      .map = R"({"T":{"a":"c1"}})"};
  auto first = open(legacy);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->queue.size(), 1u);
  for (const Legacy& other : {Legacy{}, Legacy{legacy.queue, std::string(R"({"T": {"a":"c1"}})")},
                              Legacy{*legacy.queue + " ", legacy.map}}) {
    EXPECT_EQ(error_of(open(other)), std::string(kLegacyChanged));
  }
  EXPECT_TRUE(open(legacy));
}

TEST_F(Engine, ABadSeedWritesNothingOrLeavesOnlyItsStagingFolder) {
  EXPECT_EQ(error_of(open(Legacy{.queue = "nope"})), "Unreadable legacy cloud retry queue.");
  EXPECT_TRUE(named("replica-").size() == 0);
  EXPECT_EQ(error_of(open(Legacy{.queue = "[1]"})), "Malformed legacy cloud retry item.");
  EXPECT_TRUE(named("replica-").empty());

  const Legacy bad_op{.queue = R"([{"op":"Create","entity":"T","localId":"l"}])"};
  EXPECT_EQ(error_of(open(bad_op)), "Retry mutation is malformed.");
  const auto staging = named("replica-staging-");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(slurp(root + "/" + staging[0] + "/legacy.json"), encode(bad_op));
  EXPECT_FALSE(present(journal_dir(root)));
  // The next open starts again in a new staging folder.
  EXPECT_TRUE(open());
  EXPECT_EQ(named("replica-staging-"), staging);
}

TEST_F(Engine, RequestsOtherThanOpenNeedAnIntactJournal) {
  EXPECT_EQ(error_of(execute(root, Request{SnapshotRequest{}})), std::string(kOpenFirst));
  EXPECT_EQ(error_of(execute(tmp / "elsewhere", Request{SnapshotRequest{}})), std::string(kMissingRoot));
  ASSERT_TRUE(open());
  EXPECT_EQ(execute(root, Request{SnapshotRequest{}}).value().revision, 1u);
  const std::string kept = slurp(legacy_path(root));
  ASSERT_TRUE(fs::unlink(legacy_path(root)));
  ASSERT_TRUE(fs::current().symlink(tmp / "elsewhere", legacy_path(root)));
  EXPECT_EQ(error_of(execute(root, Request{SnapshotRequest{}})), std::string(kRedirectedReopen));
  EXPECT_EQ(error_of(open()), std::string(kRedirected));
  ASSERT_TRUE(fs::unlink(legacy_path(root)));
  EXPECT_EQ(error_of(open()), legacy_path(root) + ": No such file or directory");
}

TEST_F(Engine, FileFormCommitAndAcknowledge) {
  ASSERT_TRUE(open());
  const Json c = create("m1", 1, "l1");
  EXPECT_EQ(error_of(execute(root, commit(0, Json::array({c})))), std::string(kConflict));
  EXPECT_EQ(execute(root, commit(1, Json::array({c}))).value().revision, 2u);
  // Map checks of the file form.
  struct Case {
    const char* map;
    std::string want;
  };
  ASSERT_TRUE(execute(root, commit(2, Json::array({c}), parse(R"({"T":{"a":"c1"}})"))));
  const Case cases[] = {
      {R"({})", std::string(kIdChanged)},
      {R"({"T":{"a":"c2"}})", std::string(kIdChanged)},
      {R"({"T":{"a":"c1"},"U":[]})", "Invalid ID bucket."},
      {R"({"T":{"a":"c1","b":5}})", "Invalid remote ID."},
      {R"({"T":{"a":"c1","b":"local:b"}})", std::string(kUnconfirmed)},
      {R"({"T":{"a":"c1"},"U":{"b":"c1"}})", std::string(kAmbiguous)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.map);
    EXPECT_EQ(error_of(execute(root, commit(3, Json::array({c}), parse(k.map)))), k.want);
  }
  auto same_map = execute(root, commit(3, Json::array({c}), parse(R"({"T":{"a":"c1"}})")));
  ASSERT_TRUE(same_map);
  EXPECT_EQ(same_map->revision, 4u);
  // Acknowledge the create: removed and linked.
  auto acked = execute(root, ack(4, c, std::string("cloud-1")));
  ASSERT_TRUE(acked) << acked.error();
  EXPECT_EQ(acked->revision, 5u);
  EXPECT_TRUE(acked->queue.empty());
  EXPECT_TRUE(json::equal(acked->id_map, parse(R"({"T":{"a":"c1"},"Team":{"l1":"cloud-1"}})")));
  EXPECT_TRUE(snapshot(journal).value() == *acked);
}

TEST_F(Engine, CachedOpenReportsTheCanonicalLength) {
  ASSERT_TRUE(open());
  const ReplicaImage image{.revision = 1};
  const std::string canonical = encode_cached(image, "{}").value();
  const std::string pretty = json::pretty(parse(canonical));
  ASSERT_TRUE(fs::atomic_replace(journal, pretty));
  ASSERT_TRUE(handle_open());
  EXPECT_EQ(cache->file_bytes, canonical.size());
  EXPECT_EQ(cache->id_map_revision, 1u);
  EXPECT_NE(pretty.size(), canonical.size());
  // The next write replaces the file with the canonical bytes.
  ASSERT_TRUE(run(commit(1, Json::array())));
  EXPECT_EQ(cache->file_bytes, slurp(journal).size());
}

TEST_F(Engine, OpenRefusesAMapWithAnUnconfirmedIdentifier) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(persist(journal, ReplicaImage{.revision = 1, .id_map = parse(R"({"T":{"a":"lan:1"}})")}));
  EXPECT_EQ(error_of(handle_open()), std::string(kUnconfirmed));
  EXPECT_FALSE(cache);
  EXPECT_EQ(error_of(run(Request{SnapshotRequest{}})), std::string(kOpenFirst));
}

TEST_F(Engine, CachedCommitsKeepTheCacheOnlyOnAConflict) {
  ASSERT_TRUE(handle_open());
  EXPECT_EQ(error_of(run(commit(0, Json::array()))), std::string(kConflict));
  ASSERT_TRUE(cache);
  EXPECT_TRUE(run(Request{SnapshotRequest{}}));
  EXPECT_EQ(error_of(run(commit(1, parse(R"([{"mutationId":"m","revision":1,"op":"create","entity":"T"}])")))),
            std::string(kMalformedMutation));
  EXPECT_FALSE(cache);
  EXPECT_EQ(error_of(run(Request{SnapshotRequest{}})), std::string(kOpenFirst));
}

TEST_F(Engine, CachedMapRules) {
  ASSERT_TRUE(handle_open());
  ASSERT_TRUE(run(commit(1, Json::array(), parse(R"({"T":{"a":"c1"}})"))));
  EXPECT_EQ(cache->id_map_revision, 2u);
  // An equal map raises the revision, not the map's.
  ASSERT_TRUE(run(commit(2, Json::array(), parse(R"({"T":{"a":"c1"}})"))));
  EXPECT_EQ(cache->image.revision, 3u);
  EXPECT_EQ(cache->id_map_revision, 2u);
  EXPECT_FALSE(reply(*cache, 2).contains("id_map"));
  EXPECT_TRUE(reply(*cache, 3).contains("id_map"));
  EXPECT_TRUE(reply(*cache, std::nullopt).contains("id_map"));

  struct Case {
    const char* map;
    std::string want;
  };
  const Case cases[] = {
      {R"({"T":{}})", std::string(kIdChanged)},
      {R"({"T":{"a":"c2"}})", std::string(kIdChanged)},
      {R"({"T":{"a":"c1","b":"local:b"}})", std::string(kUnconfirmed)},
      {R"({"T":{"a":"c1","b":" c"}})", std::string(kUnconfirmed)},
      {R"({"T":{"a":"c1"},"U":{"b":"c1"}})", std::string(kAmbiguous)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.map);
    ASSERT_TRUE(handle_open());
    EXPECT_EQ(error_of(run(commit(3, Json::array(), parse(k.map)))), k.want);
    EXPECT_FALSE(cache);
    EXPECT_EQ(snapshot(journal).value().revision, 3u);
  }
}

TEST_F(Engine, CachedAcknowledgements) {
  ASSERT_TRUE(handle_open());
  const Json u = update("mu", 1, "r1");
  const Json c = create("mc", 3, "l1");
  ASSERT_TRUE(run(commit(1, Json::array({u, c}))));
  // An update that changed since it was sent: nothing written.
  Json newer = u;
  newer["revision"] = 2;
  ASSERT_TRUE(run(commit(2, Json::array({newer, c}))));
  const std::string before = slurp(journal);
  ASSERT_TRUE(run(ack(3, u)));
  EXPECT_EQ(cache->image.revision, 3u);
  EXPECT_EQ(slurp(journal), before);
  // Unchanged: removed.
  ASSERT_TRUE(run(ack(3, newer)));
  EXPECT_EQ(cache->image.revision, 4u);
  EXPECT_EQ(cache->image.queue.size(), 1u);
  EXPECT_EQ(cache->id_map_revision, 1u);
  // A create confirmed: removed and linked, the map's revision moves.
  ASSERT_TRUE(run(ack(4, c, std::string("cloud-1"))));
  EXPECT_EQ(cache->image.revision, 5u);
  EXPECT_EQ(cache->id_map_revision, 5u);
  EXPECT_TRUE(json::equal(cache->image.id_map, parse(R"({"Team":{"l1":"cloud-1"}})")));
  EXPECT_EQ(cache->file_bytes, slurp(journal).size());
  EXPECT_TRUE(snapshot(journal).value() == cache->image);
  // The index knows the link: another local identifier may not take the same cloud one.
  const Json c2 = create("mc2", 1, "l2");
  ASSERT_TRUE(run(commit(5, Json::array({c2}))));
  EXPECT_EQ(error_of(run(ack(6, c2, std::string("cloud-1")))), std::string(kAmbiguous));
  EXPECT_FALSE(cache);
  // A changed create with a follow-up: rewritten, linked.
  ASSERT_TRUE(handle_open());
  Json changed = c2;
  changed["revision"] = 2;
  ASSERT_TRUE(run(commit(6, Json::array({changed}))));
  ASSERT_TRUE(run(ack(7, c2, std::string("cloud-2"), Json{{"name", "N"}})));
  EXPECT_EQ(cache->image.queue[0]["op"], "update");
  EXPECT_EQ(cache->id_map_revision, 8u);
}

// A journal write builds the next state beside the cache and hands it over only once the file is
// installed: a failed install leaves the cache exactly as the file is.
TEST_F(Engine, AFailedWriteLeavesNoUnwrittenRevisionInTheCache) {
  ASSERT_TRUE(handle_open());
  ASSERT_TRUE(run(commit(1, Json::array({create("m1", 1, "l1")}))));
  const Cache before = *cache;
  for (const auto& [queue, map, link] :
       {std::tuple{Json::array(), std::optional<Json>(), std::optional<Link>()},
        std::tuple{Json::array(), std::optional<Json>(parse(R"({"T":{"a":"c"}})")), std::optional<Link>()},
        std::tuple{Json::array(), std::optional<Json>(), std::optional<Link>(Link{"Team", "l1", "c1"})}}) {
    fs::FaultFs faults;
    faults.fail_nth(fs::Op::rename, 1, EIO);
    fs::ScopedFs scoped(faults);
    EXPECT_FALSE(cache->commit(journal, queue, map, link));
    EXPECT_TRUE(cache->image == before.image);
    EXPECT_EQ(cache->id_map_bytes, before.id_map_bytes);
    EXPECT_EQ(cache->file_bytes, before.file_bytes);
    EXPECT_EQ(cache->id_map_revision, before.id_map_revision);
    EXPECT_EQ(cache->aliases.size(), before.aliases.size());
  }
  EXPECT_TRUE(snapshot(journal).value() == cache->image);
}

// A map of `entries` confirmed identifiers in a few buckets and the one {"T":{"a":"c1"}}, in byte
// order.
Json map_of(int entries) {
  std::string text = "{";
  for (int bucket = 0; bucket < 4; ++bucket) {
    text += (bucket ? ",\"B" : "\"B") + std::to_string(bucket) + "\":{";
    for (int k = bucket; k < entries; k += 4)
      text += (k > bucket ? ",\"local-" : "\"local-") + std::to_string(100000 + k) + "\":\"cloud-" + std::to_string(k) + "\"";
    text += "}";
  }
  return parse(text + R"(,"T":{"a":"c1"}})");
}

// A commit that keeps the map is staged while its digest is worked out: the file it leaves is the
// one the file form writes for the same revision, byte for byte, whether the cached map is sent
// back or left out, for a small map and for one whose file is hashed beside its assembly.
TEST_F(Engine, ACommitKeepingTheMapWritesWhatTheFileFormWrites) {
  for (const Json& map : {parse(R"({"T":{"a":"c1"}})"), map_of(12000)}) {
    ASSERT_TRUE(handle_open());
    ASSERT_TRUE(run(commit(cache->image.revision, Json::array(), map)));
    const std::uint64_t map_revision = cache->id_map_revision;
    const Json queue = Json::array({create("m1", 1, "l1"), update("m2", 2, "r2")});
    for (const bool send_map : {true, false}) {
      SCOPED_TRACE(std::to_string(map.dump().size()) + (send_map ? " sent" : " left out"));
      const std::uint64_t at = cache->image.revision;
      ASSERT_TRUE(run(commit(at, queue, send_map ? std::optional<Json>(map) : std::nullopt)));
      const ReplicaImage want{.revision = at + 1, .queue = json::canonical(queue), .id_map = map};
      EXPECT_EQ(slurp(journal), encode_cached(want, canonical_bytes(map)).value());
      EXPECT_EQ(cache->file_bytes, slurp(journal).size());
      EXPECT_TRUE(cache->image == want);
      EXPECT_EQ(cache->id_map_revision, map_revision);
      EXPECT_TRUE(snapshot(journal).value() == want);
    }
  }
}

// The digest of the file that would keep the map is worked out while the checks run; a request
// that fails them gets the error it always got, the queue's before the map's, and nothing is
// written or staged.
TEST_F(Engine, ACommitThatFailsItsChecksWhileTheDigestRanWritesNothing) {
  const Json map = parse(R"({"T":{"a":"c1","b":"c2"}})");
  const Json good = Json::array({create("m1", 1, "l1")});
  const Json bad = parse(R"([{"revision":1,"op":"create","entity":"T","localId":"l"}])");
  struct Case {
    const char* name;
    std::uint64_t expected;
    Json queue;
    std::optional<Json> map;
    std::string want;
  };
  const Case cases[] = {
      {"bad queue, cached map", 2, bad, map, std::string(kNoIdentity)},
      {"bad queue, no map", 2, bad, std::nullopt, std::string(kNoIdentity)},
      {"bad queue, one entry changed", 2, bad, parse(R"({"T":{"a":"c1","b":"c3"}})"), std::string(kNoIdentity)},
      {"one entry changed", 2, good, parse(R"({"T":{"a":"c1","b":"c3"}})"), std::string(kIdChanged)},
      {"one entry dropped", 2, good, parse(R"({"T":{"a":"c1"}})"), std::string(kIdChanged)},
      {"one unconfirmed entry added", 2, good, parse(R"({"T":{"a":"c1","b":"c2","c":"local:c"}})"),
       std::string(kUnconfirmed)},
      {"stale revision", 1, good, map, std::string(kConflict)},
  };
  ASSERT_TRUE(handle_open());
  ASSERT_TRUE(run(commit(1, Json::array(), map)));
  const std::string before = slurp(journal);
  const auto names = fs::list_dir(journal_dir(root)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(handle_open());
    fs::FaultFs recorder;
    {
      fs::ScopedFs scoped(recorder);
      EXPECT_EQ(error_of(run(commit(c.expected, c.queue, c.map))), c.want);
    }
    EXPECT_TRUE(recorder.calls_of({fs::Op::open, fs::Op::write, fs::Op::rename, fs::Op::unlink}).empty());
    EXPECT_EQ(cache.has_value(), c.want == kConflict);
    EXPECT_EQ(slurp(journal), before);
    EXPECT_EQ(fs::list_dir(journal_dir(root)).value(), names);
  }
}

// A failed step of the staged write of a commit that keeps the map leaves the journal as it was
// (or as written, once it is renamed into place), no staged copy, and an empty cache; the next
// open reads what the file holds.
TEST_F(Engine, AFailedStagedCommitLeavesTheJournalAndNoStagedCopy) {
  struct Case {
    const char* name;
    std::function<void(fs::FaultFs&)> arm;
    std::string want;  // the end of the error
    bool renamed = false;
  };
  const Case cases[] = {
      {"create", [](fs::FaultFs& f) { f.fail_nth(fs::Op::open, 1, EACCES); }, "Permission denied"},
      {"write", [](fs::FaultFs& f) { f.fail_nth(fs::Op::write, 1, EIO); }, "Input/output error"},
      {"disk full", [](fs::FaultFs& f) { f.set_disk_full(true); }, "No space left on device"},
      // The payload is written in five pieces: the head up to the queue, the queue, the map's name,
      // the map and the payload's end.
      {"write of the digest", [](fs::FaultFs& f) { f.fail_nth(fs::Op::write, 6, EIO); }, "Input/output error"},
      {"file flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 1, EIO); }, "Input/output error"},
      {"close", [](fs::FaultFs& f) { f.fail_nth(fs::Op::close, 1, EIO); }, "Input/output error"},
      {"read-back", [](fs::FaultFs& f) { f.fail_nth(fs::Op::read_all, 1, EIO); }, "Input/output error"},
      {"read back differently", nullptr, "Staged entity file failed verification."},
      {"rename", [](fs::FaultFs& f) { f.fail_nth(fs::Op::rename, 1, EXDEV); }, "Invalid cross-device link"},
      {"folder flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 2, EIO); }, "Input/output error", true},
  };
  const Json map = parse(R"({"T":{"a":"c1"}})");
  ASSERT_TRUE(handle_open());
  ASSERT_TRUE(run(commit(1, Json::array(), map)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(handle_open());
    const std::uint64_t at = cache->image.revision;
    const std::string before = slurp(journal);
    const auto names = fs::list_dir(journal_dir(root)).value();
    const Json queue = Json::array({create("m" + std::to_string(at), 1, "l1")});
    Status st;
    {
      corvanta::testing::CorruptingReads corrupting(".tmp", 0x20);  // each read of a staged copy
      fs::FaultFs plain;
      fs::FaultFs& f = c.arm ? plain : corrupting;
      if (c.arm) c.arm(f);
      fs::ScopedFs scoped(f);
      st = run(commit(at, queue, map));
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), ::testing::EndsWith(c.want));
    EXPECT_FALSE(cache);
    EXPECT_EQ(fs::list_dir(journal_dir(root)).value(), names);
    ASSERT_TRUE(handle_open());
    EXPECT_EQ(cache->image.revision, c.renamed ? at + 1 : at);
    if (!c.renamed) EXPECT_EQ(slurp(journal), before);
  }
}

TEST_F(Engine, ACrashedFirstOpenIsFinishedByTheNextOpen) {
  auto restore = [&] {
    ASSERT_TRUE(fs::remove_all(root));
    ASSERT_TRUE(fs::remove_all(root + ".installed"));
    ASSERT_TRUE(fs::make_dirs(root));
    ASSERT_TRUE(store_split_stage::record_installation(root));
  };
  const Legacy legacy{.queue = R"([{"mutationId":"m","revision":1,"op":"update","entity":"T","id":"x"}])",
                      .map = R"({"T":{"a":"c1"}})"};
  crash_at_every_call(restore, [&] { (void)open(legacy); }, [&] {
    const bool moved = present(journal_dir(root));
    const auto staged = named("replica-staging-");
    auto image = open(legacy);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->revision, 1u);
    EXPECT_EQ(image->queue.size(), 1u);
    EXPECT_TRUE(store_split_stage::installed_directory(journal_dir(root)).value());
    EXPECT_TRUE(present(root + "/replica-v1.installed"));
    // A stopped first open is never resumed in its staging folder: the next one uses a new folder.
    if (!moved) {
      EXPECT_EQ(named("replica-staging-"), staged);
    }
    EXPECT_EQ(slurp(legacy_path(root)), encode(legacy));
  });
}

TEST_F(Engine, ACrashedCommitLeavesTheOldOrTheNewRevision) {
  ASSERT_TRUE(open());
  const std::string saved = tmp / "saved";
  ASSERT_TRUE(fs::make_dirs(saved));
  const std::string original = slurp(journal);
  auto restore = [&] { ASSERT_TRUE(fs::atomic_replace(journal, original)); };
  auto work = [&] {
    std::optional<Cache> cache;
    if (!handle(root, Request{OpenRequest{}}, cache)) return;
    (void)handle(root, commit(1, Json::array({create("m1", 1, "l1")}), parse(R"({"T":{"a":"c1"}})")), cache);
    (void)handle(root, ack(2, create("m1", 1, "l1"), std::string("cloud-1")), cache);
  };
  crash_at_every_call(restore, work, [&] {
    std::optional<Cache> cache;
    Status opened = handle(root, Request{OpenRequest{}}, cache);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_GE(cache->image.revision, 1u);
    EXPECT_LE(cache->image.revision, 3u);
    EXPECT_EQ(cache->file_bytes, slurp(journal).size());
  });
}

}  // namespace
}  // namespace corvanta::store_replica_journal::testing

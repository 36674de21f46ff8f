// The writer over held rows: the id index through every kind of change, loading a file that was
// edited by hand, and the close that rotates only the backups that would change.

#include <gtest/gtest.h>

#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }

class HeldRowsTest : public WriterTest {
 protected:
  // Every id of the cached rows is found at its first and last position, and no other id is.
  void expect_index_right(Store& store, const std::string& entity) {
    with_entry(store, entity, [&](Entry& entry) {
      if (entry.index_stale) return;  // rebuilt before its next use
      std::map<std::string, Entry::Slots> want;
      for (std::size_t k = 0; k < entry.rows.size(); ++k)
        if (auto rid = entry.rows[k]->id()) {
          auto [it, fresh] = want.try_emplace(std::string(*rid), Entry::Slots{k, k});
          if (!fresh) it->second.last = k;
        }
      for (const auto& [rid, slots] : want) {
        auto got = entry.index.find(entry.rows, rid);
        ASSERT_TRUE(got) << rid;
        EXPECT_EQ(got->first, slots.first) << rid;
        EXPECT_EQ(got->last, slots.last) << rid;
      }
      for (std::string_view absent : {"gone", "never", "n9"}) {
        if (!want.contains(std::string(absent))) {
          EXPECT_FALSE(entry.index.find(entry.rows, absent));
        }
      }
    });
  }
};

// After each change, a put of a known id replaces its record and a patch reaches it; what was
// removed or rolled back is not found.
TEST_F(HeldRowsTest, TheIdIndexFollowsEveryChange) {
  write_text(flat_file("Team"), R"([{"id":"d","v":0},{"id":"a","v":0},{"id":"d","v":1}])");
  auto store = flat();
  // A hand-edited file may hold an id twice: a patch reaches the first, a put the last.
  must(*store, "Team", patch("d", Json{{"p", 1}}));
  must(*store, "Team", put({parse(R"({"id":"d","v":2})")}));
  EXPECT_EQ(rows(*store, "Team"),
            parse(R"([{"id":"d","p":1,"v":0},{"id":"a","v":0},{"id":"d","v":2}])"));
  expect_index_right(*store, "Team");

  for (int k = 0; k < 40; ++k) must(*store, "Team", put({Json{{"id", "n" + std::to_string(k)}}}));
  expect_index_right(*store, "Team");
  must(*store, "Team", del({"a", "n3", "gone"}));
  must(*store, "Team", put({parse(R"({"id":"n4","v":4})"), parse(R"({"id":"fresh"})")}));
  expect_index_right(*store, "Team");
  EXPECT_EQ(rows(*store, "Team").size(), 42u);
  EXPECT_EQ(error_of(store->mutate("Team", patch("a", Json{{"v", 1}}), false, std::nullopt, {})),
            "Record unavailable");

  // A failed immediate write takes its appended records back out of the index too.
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    fault.fail_from(fs::Op::rename, 1, EIO);
    auto failed = store->mutate("Team", put({parse(R"({"id":"lost"})"), parse(R"({"id":"n5","v":5})")}),
                                false, std::nullopt, {});
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(error_of(store->mutate("Team", patch("lost", Json{{"v", 1}}), false, std::nullopt, {})),
            "Record unavailable");
  must(*store, "Team", put({parse(R"({"id":"lost","v":1})")}));
  expect_index_right(*store, "Team");
  Json after = rows(*store, "Team");
  ASSERT_EQ(after.size(), 43u);
  EXPECT_EQ(after.back(), parse(R"({"id":"lost","v":1})"));

  must(*store, "Team", clear());
  EXPECT_EQ(error_of(store->mutate("Team", patch("d", Json{{"v", 1}}), false, std::nullopt, {})),
            "Record unavailable");
  must(*store, "Team", put({parse(R"({"id":"d"})"), parse(R"({"id":"d","v":1})")}));
  EXPECT_EQ(rows(*store, "Team"), parse(R"([{"id":"d","v":1}])"));
  expect_index_right(*store, "Team");
  // What reached the disk is what memory holds.
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"d","v":1}])");
}

TEST_F(HeldRowsTest, AHandEditedFileLoadsAsCanonicalRowsAndIsWrittenCanonical) {
  write_text(flat_file("Team"),
             "[\n  {\"name\": \"A\", \"id\": \"t1\", \"n\": 1.50},\n"
             "  {\"id\":\"\\u0074\\u0032\",\"b\":{\"z\":[{\"y\":1,\"x\":2}],\"a\":null},\"b\":{\"k\":1}},\n"
             "  \"loose\", 3, {}\n]\n\n");
  auto store = flat();
  auto snapshot = store->read_snapshot("Team");
  ASSERT_TRUE(snapshot) << error_of(snapshot);
  ASSERT_EQ(snapshot->rows.size(), 5u);
  EXPECT_EQ(snapshot->rows[0]->bytes(), R"({"id":"t1","n":1.5,"name":"A"})");
  EXPECT_EQ(snapshot->rows[1]->bytes(), R"({"b":{"k":1},"id":"t2"})");
  EXPECT_EQ(snapshot->rows[1]->id(), "t2");
  // Its first write puts it in the form every writer writes.
  must(*store, "Team", put({parse(R"({"id":"t1","name":"A","n":1.5})")}));
  EXPECT_EQ(read_text(flat_file("Team")),
            R"([{"id":"t1","n":1.5,"name":"A"},{"b":{"k":1},"id":"t2"},"loose",3,{}])");
  must(*store, "Team", patch("t2", Json{{"c", true}}));
  EXPECT_EQ(read_text(flat_file("Team")),
            R"([{"id":"t1","n":1.5,"name":"A"},{"b":{"k":1},"c":true,"id":"t2"},"loose",3,{}])");
}

// Equal bytes and equal values that are written differently are both no change.
TEST_F(HeldRowsTest, APutOfAnEqualRecordChangesNothingWhateverItsSpelling) {
  write_text(flat_file("Team"), R"([{"id":"t1","n":1.0,"o":{"a":2,"b":1}}])");
  auto store = flat();
  const std::string before = read_text(flat_file("Team"));
  for (std::string_view same : {R"({"id":"t1","n":1.0,"o":{"a":2,"b":1}})",
                                R"({"o":{"b":1,"a":2},"n":1.00,"id":"t1"})"}) {
    notices.seen.clear();
    must(*store, "Team", put({parse(same)}));
    ASSERT_EQ(notices.seen.size(), 1u);
    EXPECT_EQ(notices.seen[0].records, Json::array()) << same;
  }
  EXPECT_EQ(read_text(flat_file("Team")), before);
  must(*store, "Team", put({parse(R"({"id":"t1","n":2,"o":{"a":2,"b":1}})")}));
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"t1","n":2,"o":{"a":2,"b":1}}])");
}

TEST_F(HeldRowsTest, ComparePatchMatchesOnValuesNotSpelling) {
  auto store = flat();
  must(*store, "Team", put({parse(R"({"id":"a","n":1.0,"o":{"x":1,"y":2}})"),
                            parse(R"({"id":"b","n":2,"o":{"x":1}})"), parse(R"({"id":"c"})")}));
  // 1 is not 1.0; {"y":2,"x":1} is {"x":1,"y":2}.
  EXPECT_EQ(must(*store, "Team", compare_patch(parse(R"({"n":1})"), Json{{"hit", 0}})).value,
            parse(R"({"updated":0})"));
  WriteOutcome out = must(*store, "Team", compare_patch(parse(R"({"o":{"y":2,"x":1},"n":1.0})"),
                                                        Json{{"hit", true}}));
  EXPECT_EQ(out.value, parse(R"({"updated":1})"));
  EXPECT_EQ(rows(*store, "Team")[0], parse(R"({"hit":true,"id":"a","n":1.0,"o":{"x":1,"y":2}})"));
  out = must(*store, "Team", compare_patch(parse(R"({"missing":null})"), Json{{"hit", 2}}));
  EXPECT_EQ(out.value, parse(R"({"updated":0})"));
}

// Candidates are read from the rows' bytes: strings compared as decoded, values of another type
// kept for the caller to judge.
TEST_F(HeldRowsTest, CandidatesOfACachedEntityAreReadFromTheirBytes) {
  write_text(flat_file("Team"), R"([{"id":"a","game_session_id":"\u0073\u0031"},)"
                                R"({"id":"b","game_session_id":"s1"},{"id":"c","game_session_id":"s2"},)"
                                R"({"id":"d","game_session_id":5},{"id":"e","game_session_id":null},)"
                                R"({"id":"f"},{"id":7},"loose"])");
  auto store = flat();
  ASSERT_TRUE(store->read_snapshot("Team"));
  auto ids = [&](std::string_view field, std::string_view value) {
    auto snapshot = store->read_candidates_snapshot("Team", field, value);
    EXPECT_TRUE(snapshot) << error_of(snapshot);
    std::vector<std::string> out;
    if (snapshot)
      for (const Row& row : snapshot->rows) out.push_back(std::string(row->bytes()));
    return out;
  };
  EXPECT_EQ(ids("game_session_id", "s1"),
            (std::vector<std::string>{R"({"game_session_id":"s1","id":"a"})",
                                      R"({"game_session_id":"s1","id":"b"})",
                                      R"({"game_session_id":5,"id":"d"})"}));
  EXPECT_EQ(ids("id", "c"), (std::vector<std::string>{R"({"game_session_id":"s2","id":"c"})",
                                                      R"({"id":7})", R"("loose")"}));
}

// Once the file has moved on, the writer no longer holds the backup's bytes: the next rotation
// reads them back from `.json.bak`, and copies them to `.json.bak.1` only while they are exactly
// what the writer put there.
TEST_F(HeldRowsTest, ARotationAfterAWriteTakesTheBackupFromDiskOnlyWhenItIsIntact) {
  write_text(flat_file("Team"), R"([{"id":"t","v":0}])");
  auto store = flat();
  auto put_v = [&](int v) { must(*store, "Team", put({Json{{"id", "t"}, {"v", v}}})); };
  put_v(1);
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"t","v":0}])");
  with_entry(*store, "Team", [](Entry& entry) {
    const auto& file = std::get<CachedFile>(entry.backing);
    EXPECT_FALSE(file.checkpoint_bytes);
    EXPECT_TRUE(file.checkpoint_on_disk);
  });
  clock->advance(61s);
  put_v(2);
  EXPECT_EQ(read_text(flat_file("Team") + ".bak.1"), R"([{"id":"t","v":0}])");
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"t","v":1}])");
  // Changed behind the writer's back: not copied on.
  write_text(flat_file("Team") + ".bak", R"([{"id":"t","v":9}])");
  clock->advance(61s);
  put_v(3);
  EXPECT_EQ(read_text(flat_file("Team") + ".bak.1"), R"([{"id":"t","v":0}])");
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"t","v":2}])");
  clock->advance(61s);
  put_v(4);
  EXPECT_EQ(read_text(flat_file("Team") + ".bak.1"), R"([{"id":"t","v":2}])");
  EXPECT_EQ(read_text(flat_file("Team") + ".bak"), R"([{"id":"t","v":3}])");
  EXPECT_EQ(read_text(flat_file("Team")), R"([{"id":"t","v":4}])");
}

// A close rotates the backups of what changed since its last checkpoint, and leaves alone an
// entity whose backup already holds its file's bytes, cached or not.
TEST_F(HeldRowsTest, TheCloseRotatesOnlyBackupsThatWouldChange) {
  const std::string same = R"([{"id":"s"}])";
  const std::string older = R"([{"id":"s","v":0}])";
  for (const char* entity : {"Team", "AppSettings"}) {
    write_text(flat_file(entity), same);
    write_text(flat_file(entity) + ".bak", same);
    write_text(flat_file(entity) + ".bak.1", older);
  }
  write_text(flat_file("Player"), R"([{"id":"p","v":2}])");
  write_text(flat_file("Player") + ".bak", R"([{"id":"p","v":1}])");
  write_text(flat_file("Player") + ".bak.1", R"([{"id":"p","v":0}])");
  // Unreadable and never loaded: passed over, its backups kept as they are.
  write_text(flat_file("Broken"), "[{");
  write_text(flat_file("Broken") + ".bak", older);
  write_text(flat_file("Broken") + ".bak.1", same);
  auto store = flat();
  ASSERT_TRUE(store->read_snapshot("Team"));  // cached; AppSettings is not
  must(*store, "Round", put({parse(R"({"id":"r"})")}));
  {
    fs::FaultFs fault;
    fs::ScopedFs scoped(fault);
    auto closed = store->close();
    ASSERT_TRUE(closed) << error_of(closed);
    for (const fs::Call& call : fault.calls_of({fs::Op::rename}))
      for (const char* untouched : {"/Team.json.bak", "/AppSettings.json.bak"})
        EXPECT_FALSE(call.path2.ends_with(std::string(untouched)) ||
                     call.path2.ends_with(std::string(untouched) + ".1"))
            << call.path2;
  }
  for (const char* entity : {"Team", "AppSettings"}) {
    SCOPED_TRACE(entity);
    EXPECT_EQ(read_text(flat_file(entity)), same);
    EXPECT_EQ(read_text(flat_file(entity) + ".bak"), same);
    EXPECT_EQ(read_text(flat_file(entity) + ".bak.1"), older);
  }
  EXPECT_EQ(read_text(flat_file("Player") + ".bak"), R"([{"id":"p","v":2}])");
  EXPECT_EQ(read_text(flat_file("Player") + ".bak.1"), R"([{"id":"p","v":1}])");
  EXPECT_EQ(read_text(flat_file("Round") + ".bak"), R"([{"id":"r"}])");
  EXPECT_EQ(read_text(flat_file("Broken") + ".bak"), older);
  EXPECT_EQ(read_text(flat_file("Broken") + ".bak.1"), same);
}

// The partitioned layout's global files follow the same rule without being loaded.
TEST_F(HeldRowsTest, TheCloseRotatesOnlyChangedGlobalFilesOfThePartitionedLayout) {
  auto store = partitioned();
  const std::string global = split_root + "/global/";
  write_text(global + "AppSettings.json", R"([{"id":"s"}])");
  write_text(global + "AppSettings.json.bak", R"([{"id":"s"}])");
  write_text(global + "AppSettings.json.bak.1", "[]");
  write_text(global + "AppUserProfile.json", R"([{"id":"u","v":2}])");
  write_text(global + "AppUserProfile.json.bak", R"([{"id":"u","v":1}])");
  auto closed = store->close();
  ASSERT_TRUE(closed) << error_of(closed);
  EXPECT_EQ(read_text(global + "AppSettings.json.bak"), R"([{"id":"s"}])");
  EXPECT_EQ(read_text(global + "AppSettings.json.bak.1"), "[]");
  EXPECT_EQ(read_text(global + "AppUserProfile.json.bak"), R"([{"id":"u","v":2}])");
  EXPECT_EQ(read_text(global + "AppUserProfile.json.bak.1"), R"([{"id":"u","v":1}])");
}

}  // namespace
}  // namespace corvanta::store_writer::testing

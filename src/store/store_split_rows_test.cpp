// The partitioned layout as the writer drives it: rows held as stored rows, commits of touched
// ids, files assembled from bytes already held.

#include <gtest/gtest.h>

#include <map>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

using store_row::Row;
using store_row::Rows;
using store_row::StoredRow;

class SplitRowsTest : public SplitRoot {
 protected:
  void SetUp() override {
    SplitRoot::SetUp();
    set_shows({"s1", "s2"});
  }

  Disk load_rows() {
    auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(loaded->disk) : Disk{};
  }

  // The generation file of a part the Disk holds, relative to the root.
  std::string file_of(const Disk& d, const Partition& key) const {
    for (const Part& p : d.manifest.parts)
      if (part_key(kEntity, p) == key) return file(root, kEntity, p)->substr(root.size() + 1);
    return "<none>";
  }

  // What lies on disk is what the serialiser would write for it, and what the Disk holds.
  void expect_files_as_serialised(const Disk& d, const Json& state) {
    const std::string text = read_text(manifest_path());
    auto on_disk = read_manifest(manifest_path(), kEntity);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(text, manifest_bytes(*on_disk));
    EXPECT_EQ(d.manifest_cache.current_bytes, text);
    auto full = d.full_manifest();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, *on_disk);
    for (const Part& p : on_disk->parts) {
      const std::string bytes = read_text(*file(root, kEntity, p));
      EXPECT_EQ(bytes, json::compact(json::canonical(*json::parse(bytes))));
    }
    EXPECT_EQ(generation_files(), named_files());
    EXPECT_EQ(load().rows, state);
  }
};

TEST(SplitManifestBytesTest, AssembledPiecesAreTheSerialisersBytes) {
  Manifest m = empty_manifest(kEntity);
  m.parts = {Part{std::nullopt, uuid::new_v4(), std::string(64, 'b'), {"g1", "a\"b", " "}},
             Part{"venue:s1", uuid::new_v4(), std::string(64, 'c'), {"\xc3\xa9t\xc3\xa9", "x\\y"}},
             Part{"s2", uuid::new_v4(), std::string(64, 'd'), {"\n", "\x7f", "/", "\x01"}}};
  m.order = {"\x01", "g1", "a\"b", "/", " ", "\xc3\xa9t\xc3\xa9", "x\\y", "\n", "\x7f"};
  std::string assembled = manifest_head(m);
  for (std::size_t k = 0; k < m.parts.size(); ++k) {
    if (k) assembled += ',';
    assembled += share_bytes(m.parts[k]);
  }
  assembled += kManifestOrderHead;
  for (std::size_t k = 0; k < m.order.size(); ++k) {
    if (k) assembled += ',';
    append_json_string(assembled, m.order[k]);
  }
  assembled += kManifestTail;
  EXPECT_EQ(assembled, manifest_bytes(m));

  Manifest empty = empty_manifest(kEntity);
  EXPECT_EQ(manifest_head(empty) + std::string(kManifestOrderHead) + std::string(kManifestTail),
            manifest_bytes(empty));
}

// Each id is put, changed, moved to another show, joined by another record and removed, one
// touched commit at a time; after each the files are exactly what the serialiser writes.
TEST_F(SplitRowsTest, TouchedCommitsWriteTheSerialisersBytesForAnyId) {
  const std::vector<std::string> ids = {"plain", "a\"quote", "back\\slash", " ", "\t\n",
                                        "\xc3\xa9t\xc3\xa9", "del\x7f", "ctl\x01", "a/b"};
  const std::set<std::string> known = {"s1", "s2"};
  const std::string base = temp;
  int n = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(json::compact(Json(id)));
    root = base + "/layout-" + std::to_string(n++);  // a fresh layout for each id
    ASSERT_TRUE(fs::make_dirs(root + "/global"));
    set_shows({"s1", "s2"});
    commit_fresh(rows({row("g1", ""), row("a1", "s1", 1)}));
    Disk d = load_rows();
    Writer writer;
    struct Step {
      const char* name;
      Json state;
      std::set<std::string> touched;
    };
    const std::vector<Step> steps = {
        {"put", rows({row("g1", ""), row("a1", "s1", 1), row(id, "s1", 1)}), {id}},
        {"change", rows({row("g1", ""), row("a1", "s1", 1), row(id, "s1", 2)}), {id}},
        {"move", rows({row("g1", ""), row("a1", "s1", 1), row(id, "s2", 2)}), {id}},
        {"join", rows({row("g1", ""), row(id + "+", ""), row("a1", "s1", 1), row(id, "s2", 2)}),
         {id + "+"}},
        {"remove", rows({row("g1", ""), row(id + "+", ""), row("a1", "s1", 1)}), {id}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Status st = d.commit_touched(writer.rows_of(step.state), step.touched, known);
      ASSERT_TRUE(st) << st.error();
      expect_files_as_serialised(d, step.state);
    }
    EXPECT_FALSE(d.id_index->contains(id));
    EXPECT_EQ(d.id_index->at(id + "+"), Partition::global(kEntity));
  }
}

// A commit recognises the rows it was not told about by identity first; rows that moved, rows
// made again with the same bytes, rows touched but unchanged and many touched ids at once come
// out the same as any other commit.
TEST_F(SplitRowsTest, RowsNotRecognisedByIdentityCommitTheSame) {
  Json state = rows({row("g1", ""), row("a1", "s1", 1), row("a2", "s1", 2), row("b1", "s2", 3)});
  commit_fresh(state);
  Disk d = load_rows();
  const std::set<std::string> known = {"s1", "s2"};
  Writer writer;
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, known));

  // Reordered, nothing touched: the order changes, no part does.
  const auto files = generation_files();
  state = rows({state[3], state[2], state[1], state[0]});
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, known));
  EXPECT_EQ(generation_files(), files);
  expect_files_as_serialised(d, state);

  // Every row made again with the same bytes: nothing is written.
  const std::string manifest = read_text(manifest_path());
  ASSERT_TRUE(d.commit_touched(store_row::to_rows(state), {}, known));
  EXPECT_EQ(generation_files(), files);
  EXPECT_EQ(read_text(manifest_path()), manifest);

  // Touched but handed back unchanged, beside a real change.
  Rows same = writer.rows_of(state);
  state[0] = row("b1", "s2", 30);
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {"a2", "b1"}, known));
  expect_files_as_serialised(d, state);
  EXPECT_EQ(d.id_index->at("a2"), Partition::show("s1", kEntity));

  // More touched ids than are compared one by one, some of them gone.
  std::set<std::string> many;
  for (int k = 0; k < 12; ++k) {
    state.push_back(row("m" + std::to_string(k), k % 2 ? "s1" : "s2", k));
    many.insert("m" + std::to_string(k));
  }
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), many, known));
  expect_files_as_serialised(d, state);
  Json fewer = Json::array();
  for (const Json& r : state)
    if (r["id"] != "m3" && r["id"] != "m8") fewer.push_back(r);
  fewer[1]["v"] = 99;
  many.insert("a2");
  ASSERT_TRUE(d.commit_touched(writer.rows_of(fewer), many, known));
  expect_files_as_serialised(d, fewer);
  EXPECT_FALSE(d.id_index->contains("m3"));
  EXPECT_EQ(d.id_index->size(), fewer.size());
}

TEST_F(SplitRowsTest, TheDiskHoldsTheWritersRowsAndRewritesOnlyTheChangedPart) {
  commit_fresh(rows({row("g1", ""), row("a1", "s1", 1), row("a2", "s1", 2), row("b1", "s2", 3)}));
  auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  Disk& d = loaded->disk;
  auto holds = [&](const Row& r) {
    for (const auto& [key, part] : d.parts)
      for (const Row& held : part->rows())
        if (held == r) return true;
    return false;
  };
  for (const Row& r : loaded->rows) EXPECT_TRUE(holds(r));
  // The manifest does not hold the ids a second and third time.
  EXPECT_TRUE(d.manifest.order.empty());
  for (const Part& p : d.manifest.parts) EXPECT_TRUE(p.ids.empty());

  const std::set<std::string> known = {"s1", "s2"};
  Rows next = loaded->rows;
  ASSERT_TRUE(d.commit_touched(next, {}, known));  // first commit after a load: nothing changed
  const auto files = generation_files();
  next[2] = StoredRow::of(row("a2", "s1", 20));
  ASSERT_TRUE(d.commit_touched(next, {"a2"}, known));
  const auto after = generation_files();
  std::vector<std::string> gone, added;
  std::set_difference(files.begin(), files.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), files.begin(), files.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_TRUE(added[0].starts_with("shows/" + *store_split_scopes::show_folder("s1") + "/"));
  const Rows& s1 = d.parts.at(Partition::show("s1", kEntity))->rows();
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0], next[1]);  // the same objects, not copies
  EXPECT_EQ(s1[1], next[2]);
  EXPECT_EQ(read_text(path(added[0])), store_row::serialise(s1));
  for (const Row& r : next) EXPECT_TRUE(holds(r));
}

TEST_F(SplitRowsTest, APartInAnotherFormLoadsCanonicalAndStaysUntilItsRowsChange) {
  // Written by hand: white space and members out of order.
  const std::string s1_text = R"([ {"v":1, "id":"a1", "game_session_id":"s1"} ])";
  Part s1{"s1", uuid::new_v4(), hash::sha256_hex(s1_text), {"a1"}};
  write_text(*file(root, kEntity, s1), s1_text);
  const std::string g_text = R"([{"id":"g1","v":0}])";
  Part g{std::nullopt, uuid::new_v4(), hash::sha256_hex(g_text), {"g1"}};
  write_text(*file(root, kEntity, g), g_text);
  Manifest m = empty_manifest(kEntity);
  m.parts = {g, s1};
  m.order = {"a1", "g1"};
  write_text(manifest_path(), manifest_bytes(m));

  auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->rows.size(), 2u);
  EXPECT_EQ(loaded->rows[0]->bytes(), R"({"game_session_id":"s1","id":"a1","v":1})");
  Disk& d = loaded->disk;
  const std::set<std::string> known = {"s1", "s2"};
  Rows next = loaded->rows;
  ASSERT_TRUE(d.commit_touched(next, {}, known));
  next[1] = StoredRow::of(row("g1", "", 5));
  ASSERT_TRUE(d.commit_touched(next, {"g1"}, known));
  EXPECT_EQ(read_text(*file(root, kEntity, s1)), s1_text);  // its rows did not change
  next[0] = StoredRow::of(row("a1", "s1", 2));
  ASSERT_TRUE(d.commit_touched(next, {"a1"}, known));
  EXPECT_FALSE(fs::lstat(*file(root, kEntity, s1))->exists);
  expect_files_as_serialised(d, rows({row("a1", "s1", 2), row("g1", "", 5)}));
}

// The writer promises that every id it changed or removed is touched. Rows that break that
// promise would commit a state that no longer loads: they are refused and nothing is written.
TEST_F(SplitRowsTest, RowsThatBreakTheTouchedPromiseAreRefused) {
  commit_fresh(rows({row("g1", ""), row("a1", "s1", 1), row("b1", "s2", 2)}));
  Disk d = load_rows();
  const std::set<std::string> known = {"s1", "s2"};
  Writer writer;
  ASSERT_TRUE(d.commit_touched(writer.rows_of(rows({row("g1", ""), row("a1", "s1", 1),
                                                    row("b1", "s2", 2)})),
                               {}, known));
  const auto files = generation_files();
  const std::string manifest = read_text(manifest_path());
  struct Case {
    const char* name;
    Json state;
    std::set<std::string> touched;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an untouched id twice", rows({row("g1", ""), row("a1", "s1", 1), row("b1", "s2", 2),
                                      row("a1", "s1", 1)}),
       {}, "Duplicate ID across partitions."},
      {"an untouched id twice beside a touched change",
       rows({row("g1", "", 3), row("a1", "s1", 1), row("b1", "s2", 2), row("b1", "s2", 2)}),
       {"g1"}, "Duplicate ID across partitions."},
      {"a record gone without being touched", rows({row("g1", ""), row("a1", "s1", 1)}), {},
       "Missing partition membership."},
      {"a touched id twice", rows({row("g1", ""), row("a1", "s1", 1), row("b1", "s2", 2),
                                   row("c1", "s1"), row("c1", "s2")}),
       {"c1"}, "Duplicate ID across partitions."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = d.commit_touched(writer.rows_of(c.state), c.touched, known);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.expected);
    EXPECT_EQ(generation_files(), files);
    EXPECT_EQ(read_text(manifest_path()), manifest);
  }
}

// One global row, then 10,000 rows of which every tenth is in s2 and the others in s1: s1 is a
// part large enough to be joined by several threads and to have its side work done on a second
// thread while its file is written.
Json many_rows() {
  Json out = rows({row("g1", "")});
  for (int k = 0; k < 10'000; ++k) out.push_back(row("r" + std::to_string(k), k % 10 ? "s1" : "s2", k));
  return out;
}

const Partition kS1 = Partition::show("s1", kEntity);
const Partition kS2 = Partition::show("s2", kEntity);

// A large part in each form the writer hands it over: the rows of a loaded file with one changed
// (written from where their bytes lie), every row made anew (joined by several threads), then
// the rows the last commit took replaced again (let go of on a second thread). Each commit writes
// the serialiser's bytes, rewrites only the part that changed and holds the writer's very rows.
TEST_F(SplitRowsTest, LargePartsWriteTheSerialisersBytesInEveryForm) {
  Json state = many_rows();
  commit_fresh(state);
  auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  Disk& d = loaded->disk;
  const std::set<std::string> known = {"s1", "s2"};
  Writer writer;
  struct Step {
    const char* name;
    int changed;  // the position of the row that changes
    bool made_anew;
  };
  for (const Step& step : {Step{"loaded rows", 5, false}, Step{"rows made anew", 7, true},
                           Step{"rows of the last commit", 9, true}}) {
    SCOPED_TRACE(step.name);
    const std::string s1_before = file_of(d, kS1), s2_before = file_of(d, kS2);
    state[step.changed]["v"] = -step.changed;
    Rows next = loaded->rows;
    if (step.made_anew) next = writer.rows_of(state);
    else next[step.changed] = StoredRow::of(state[step.changed]);
    ASSERT_TRUE(d.commit_touched(next, {state[step.changed]["id"].get<std::string>()}, known));
    EXPECT_NE(file_of(d, kS1), s1_before);
    EXPECT_EQ(file_of(d, kS2), s2_before);
    const Rows& s1 = d.parts.at(kS1)->rows();
    ASSERT_EQ(s1.size(), 9'000u);
    std::size_t at = 0;
    for (const Row& r : next)
      if (r->bytes().find("\"s1\"") != std::string_view::npos) EXPECT_EQ(s1[at++], r);
    EXPECT_EQ(read_text(path(file_of(d, kS1))), store_row::serialise(s1));
    EXPECT_EQ(d.id_index->at(state[step.changed]["id"].get<std::string>()), kS1);
    expect_files_as_serialised(d, state);
  }
}

// A large commit makes its new parts' rows while their files are written. When a file then
// fails, the Disk holds what it held before (parts, index, placements, manifest) and the next
// commit writes the new state as if nothing had happened.
TEST_F(SplitRowsTest, AFailedLargeCommitLeavesTheDiskAsItWas) {
  Json state = many_rows();
  commit_fresh(state);
  auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  Disk& d = loaded->disk;
  const std::set<std::string> known = {"s1", "s2"};
  Rows next = loaded->rows;
  ASSERT_TRUE(d.commit_touched(next, {}, known));
  struct Case {
    const char* name;
    fs::Op op;
    int nth;
  };
  int v = 0;
  for (const Case& c : {Case{"the part's write", fs::Op::write, 1},
                        Case{"the part's flush", fs::Op::fsync, 1},
                        Case{"its folder's flush", fs::Op::fsync, 2}}) {
    SCOPED_TRACE(c.name);
    const LoadedParts parts = d.parts;
    const auto index = d.id_index;
    const std::vector<RowPlacement> placements = d.placements;
    const Manifest manifest = d.manifest;
    const std::string manifest_text = read_text(manifest_path());
    const auto named = named_files();

    Json changed = state;
    changed[5]["v"] = --v;
    Rows attempt = next;
    attempt[5] = StoredRow::of(changed[5]);
    fs::FaultFs faults;
    faults.fail_nth(c.op, c.nth, EIO, "/shows/");
    Status st;
    {
      fs::ScopedFs scoped(faults);
      st = d.commit_touched(attempt, {"r4"}, known);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().ends_with(": Input/output error")) << st.error();
    EXPECT_FALSE(d.unconfirmed);
    EXPECT_EQ(d.parts, parts);
    EXPECT_EQ(d.id_index, index);
    EXPECT_EQ(d.id_index->row(d.id_index->position("r4")), next[5]);
    ASSERT_EQ(d.placements.size(), placements.size());
    for (std::size_t k = 0; k < placements.size(); ++k) {
      EXPECT_EQ(d.placements[k].row, placements[k].row);
      EXPECT_EQ(d.placements[k].part, placements[k].part);
      EXPECT_EQ(d.placements[k].id_hash, placements[k].id_hash);
    }
    EXPECT_EQ(d.manifest, manifest);
    EXPECT_EQ(read_text(manifest_path()), manifest_text);
    EXPECT_EQ(d.manifest_cache.current_bytes, manifest_text);
    // What the failed write left is a generation file nothing names.
    for (const std::string& f : generation_files())
      if (!named.contains(f)) ASSERT_TRUE(fs::unlink(path(f)));
  }
  state[5]["v"] = -100;
  next[5] = StoredRow::of(state[5]);
  ASSERT_TRUE(d.commit_touched(next, {"r4"}, known));
  expect_files_as_serialised(d, state);
}

TEST_F(SplitRowsTest, TheScopedQueryGivesTheStoredRowsOfTheTreeForm) {
  commit_fresh(rows({row("g1", ""), row("a1", "s1", 1), row("b1", "s2", 2), row("a2", "s1", 3)}));
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"game_session_id", "s1"}, {"game_session_id", "s2"}, {"id", "a2"},
      {"id", "nope"},            {"session_id", "s1"},
  };
  for (const auto& [field, value] : queries) {
    SCOPED_TRACE(field + "=" + value);
    auto stored = Disk::read_candidate_rows(root, kEntity, Scope::ByGameSession, field, value);
    auto trees = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, field, value);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(trees) << trees.error();
    EXPECT_EQ(store_row::to_array(*stored), *trees);
  }
  EXPECT_EQ(error_of(Disk::read_candidate_rows(root, kEntity, Scope::ByGameSession, "v", "1")),
            "Invalid local scoped query.");
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing

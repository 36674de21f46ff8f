// What a Disk keeps from one writer's commit to the next (each part's manifest entry, where each
// part's rows lie among the writer's rows, the shows it was given) always describes what it
// committed, and a commit that fails leaves all of it as it was.

#include <gtest/gtest.h>

#include <map>

#include "platform/fs_fault.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

using store_row::Row;
using store_row::Rows;
using store_row::StoredRow;

class SplitHeldStateTest : public SplitRoot {
 protected:
  void SetUp() override {
    SplitRoot::SetUp();
    set_shows({"s1", "s2", "s3"});
  }

  Disk load_rows() {
    auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(loaded->disk) : Disk{};
  }

  // The entries are the serialiser's, one per part in the manifest's order, lying in the cached
  // bytes; the placements are the writer's rows in the parts the index names, and each part's
  // positions are exactly those of its rows.
  static void expect_held_state(const Disk& d, const Rows& rows) {
    auto full = d.full_manifest();
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(d.manifest.parts.size(), full->parts.size());
    ASSERT_EQ(d.shares.size(), full->parts.size());
    for (std::size_t k = 0; k < full->parts.size(); ++k) {
      const Part& part = full->parts[k];
      EXPECT_EQ(d.manifest.parts[k].show_id, part.show_id);
      EXPECT_EQ(d.manifest.parts[k].generation, part.generation);
      EXPECT_EQ(d.manifest.parts[k].sha256, part.sha256);
      EXPECT_EQ(d.shares[k].first, part_key(kEntity, part));
      EXPECT_TRUE(d.shares[k].second.bytes.shares(d.manifest_cache.current_bytes));
      EXPECT_EQ(d.shares[k].second.view(), share_bytes(part));
    }
    ASSERT_EQ(d.placements.size(), rows.size());
    std::vector<std::vector<std::uint32_t>> by_part(d.id_index->parts());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::string_view id = *rows[k]->id();
      EXPECT_EQ(d.placements[k].row, rows[k].get());
      EXPECT_EQ(d.placements[k].part, d.id_index->find(id));
      EXPECT_EQ(d.placements[k].id_hash, id_hash(id));
      if (d.placements[k].part < by_part.size())
        by_part[d.placements[k].part].push_back(static_cast<std::uint32_t>(k));
    }
    EXPECT_EQ(positions_of(d), by_part);
  }

  // Each part's list of positions, none for a part without rows.
  static std::vector<std::vector<std::uint32_t>> positions_of(const Disk& d) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const Disk::Positions& p : d.part_positions) out.push_back(p ? *p : std::vector<std::uint32_t>{});
    return out;
  }

  void expect_files_hold(const Json& state) {
    const std::string text = read_text(manifest_path());
    auto on_disk = read_manifest(manifest_path(), kEntity);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(text, manifest_bytes(*on_disk));
    EXPECT_EQ(generation_files(), named_files());
    EXPECT_EQ(load().rows, state);
  }
};

// Commits that keep every row in its place, bring a part or take one away, hand a row over made
// again, reorder, remove and add rows, each followed by more commits that build on what it kept.
TEST_F(SplitHeldStateTest, WhatADiskKeepsDescribesEveryCommit) {
  Json state = rows({row("g1", ""), row("a1", "s1", 1), row("a2", "s1", 2), row("b1", "s2", 3),
                     row("b2", "s2", 4)});
  commit_fresh(state);
  Disk d = load_rows();
  const std::set<std::string> known = {"s1", "s2", "s3"};
  Writer writer;
  struct Step {
    const char* name;
    std::vector<std::pair<std::size_t, Json>> set;  // rows replaced in place
    std::set<std::string> touched;
    bool made_again = false;  // the rows handed over are new objects with the same bytes
  };
  const std::vector<Step> steps = {
      {"a row changes in its show (placing every row)", {{2, row("a2", "s1", 20)}}, {"a2"}},
      {"another row changes in its show", {{1, row("a1", "s1", 10)}}, {"a1"}},
      {"a row moves to another show", {{1, row("a1", "s2", 1)}}, {"a1"}},
      {"a show gets its first row", {{4, row("b2", "s3", 4)}}, {"b2"}},
      {"a show's only row moves away", {{4, row("b2", "", 4)}}, {"b2"}},
      {"a global row moves to a show", {{0, row("g1", "s3")}}, {"g1"}},
      {"every row made again, one of them changed", {{3, row("b1", "s2", 30)}}, {"b1"}, true},
      {"two rows change at once", {{0, row("g1", "s3", 5)}, {2, row("a2", "s2", 5)}},
       {"a2", "g1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [at, value] : step.set) state[at] = value;
    Rows next = step.made_again ? writer.made_again(state) : writer.rows_of(state);
    ASSERT_TRUE(d.commit_touched(next, step.touched, known));
    expect_held_state(d, next);
    expect_files_hold(state);
  }

  // Lists that do not keep the rows in their places, each followed by one that does.
  struct Reshape {
    const char* name;
    Json (*reshaped)(const Json&);
    std::set<std::string> touched;
  };
  const std::vector<Reshape> reshapes = {
      {"reordered", [](const Json& s) { return rows({s[4], s[3], s[2], s[1], s[0]}); }, {}},
      {"a row removed", [](const Json& s) { return rows({s[0], s[1], s[3], s[4]}); }, {"a2"}},
      {"a row added in front",
       [](const Json& s) { return rows({row("c1", "s1", 7), s[0], s[1], s[2], s[3]}); }, {"c1"}},
  };
  int v = 100;
  for (const Reshape& r : reshapes) {
    SCOPED_TRACE(r.name);
    state = r.reshaped(state);
    Rows next = writer.rows_of(state);
    ASSERT_TRUE(d.commit_touched(next, r.touched, known));
    expect_held_state(d, next);
    expect_files_hold(state);
    Json then = state;
    then[1]["v"] = ++v;
    next = writer.rows_of(then);
    ASSERT_TRUE(d.commit_touched(next, {then[1]["id"].get<std::string>()}, known));
    expect_held_state(d, next);
    expect_files_hold(then);
    state = then;
  }
}

// A commit refused by a file leaves each part's entry, the placements and positions, the shows
// and the manifest as they were; the next commit then writes the new state.
TEST_F(SplitHeldStateTest, AFailedCommitLeavesWhatTheDiskKeptAsItWas) {
  Json state = rows({row("g1", ""), row("a1", "s1", 1), row("a2", "s1", 2), row("b1", "s2", 3)});
  commit_fresh(state);
  Disk d = load_rows();
  auto known = std::make_shared<const std::set<std::string>>(std::set<std::string>{"s1", "s2", "s3"});
  Writer writer;
  Rows next = writer.rows_of(state);
  ASSERT_TRUE(d.commit_touched(next, {}, known));
  struct Case {
    const char* name;
    std::size_t at;
    Json value;
    fs::Op op;
  };
  const std::vector<Case> cases = {
      {"a row changes in its show", 2, row("a2", "s1", 20), fs::Op::write},
      {"a show gets its first row", 3, row("b1", "s3", 3), fs::Op::fsync},
      {"a show loses its only row", 3, row("b1", "s1", 3), fs::Op::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Partition, std::string>> entries;
    for (const auto& [key, share] : d.shares) entries.emplace_back(key, std::string(share.view()));
    const auto positions = positions_of(d);
    const std::vector<RowPlacement> placements = d.placements;
    const Manifest manifest = d.manifest;
    const std::string manifest_text = read_text(manifest_path());

    Json changed = state;
    changed[c.at] = c.value;
    fs::FaultFs faults;
    faults.fail_nth(c.op, 1, EIO, "/shows/");
    Status st;
    {
      fs::ScopedFs scoped(faults);
      st = d.commit_touched(writer.rows_of(changed), {c.value["id"].get<std::string>()}, known);
    }
    ASSERT_FALSE(st);
    EXPECT_FALSE(d.unconfirmed);
    std::vector<std::pair<Partition, std::string>> entries_after;
    for (const auto& [key, share] : d.shares)
      entries_after.emplace_back(key, std::string(share.view()));
    EXPECT_EQ(entries_after, entries);
    EXPECT_EQ(positions_of(d), positions);
    ASSERT_EQ(d.placements.size(), placements.size());
    for (std::size_t k = 0; k < placements.size(); ++k) {
      EXPECT_EQ(d.placements[k].row, placements[k].row);
      EXPECT_EQ(d.placements[k].part, placements[k].part);
    }
    EXPECT_EQ(d.known_shows.shared(), known);
    EXPECT_EQ(d.manifest, manifest);
    EXPECT_EQ(read_text(manifest_path()), manifest_text);

    // The writer still holds the rows of the last commit beside the refused ones.
    next = writer.rows_of(changed);
    ASSERT_TRUE(d.commit_touched(next, {c.value["id"].get<std::string>()}, known));
    expect_held_state(d, next);
    state = changed;
    for (const std::string& f : generation_files())
      if (!named_files().contains(f)) ASSERT_TRUE(fs::unlink(path(f)));
    expect_files_hold(state);
  }
}

// The writer's set of shows is held as it is shared; a set with other shows places every row
// anew, one with the same shows is taken as the same.
TEST_F(SplitHeldStateTest, TheWritersShowsAreHeldAsShared) {
  Json state = rows({row("g1", ""), row("a1", "s1", 1), row("c1", "s3", 2)});
  commit_fresh(state);
  Disk d = load_rows();
  Writer writer;
  auto all = std::make_shared<const std::set<std::string>>(std::set<std::string>{"s1", "s2", "s3"});
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, all));
  EXPECT_EQ(d.known_shows.shared(), all);

  // s3 is gone: its row stays global until the show is known again.
  auto fewer = std::make_shared<const std::set<std::string>>(std::set<std::string>{"s1", "s2"});
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, fewer));
  EXPECT_EQ(d.known_shows.shared(), fewer);
  EXPECT_EQ(d.id_index->at("c1"), Partition::global(kEntity));
  const auto files = generation_files();

  auto same = std::make_shared<const std::set<std::string>>(*fewer);
  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, same));
  EXPECT_EQ(d.known_shows.shared(), same);
  EXPECT_EQ(generation_files(), files);

  ASSERT_TRUE(d.commit_touched(writer.rows_of(state), {}, all));
  EXPECT_EQ(d.id_index->at("c1"), Partition::show("s3", kEntity));
  expect_files_hold(state);
}

// Expired parts are deleted unless the manifest or a backup names their generation, whether a
// commit expires a few or a checkpoint many.
TEST_F(SplitHeldStateTest, PruningKeepsEveryGenerationStillNamed) {
  Json state = Json::array();
  for (int k = 0; k < 3; ++k) state.push_back(row("r" + std::to_string(k), "s" + std::to_string(k + 1)));
  commit_fresh(state);
  for (std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{20}}) {
    SCOPED_TRACE(count);
    Disk d = load_rows();
    ASSERT_EQ(d.manifest.parts.size(), 3u);
    std::vector<Part> expired;
    std::vector<std::string> kept, gone;
    for (std::size_t k = 0; k < count; ++k) {
      Part p{"s" + std::to_string(k % 3 + 1), uuid::new_v4(), std::string(64, '0'), {}};
      write_text(*file(root, kEntity, p), "[]");
      if (k % 4 == 1) d.protected_generations.insert(p.generation);
      (k % 4 == 1 ? kept : gone).push_back(*file(root, kEntity, p));
      expired.push_back(p);
    }
    for (const Part& p : d.manifest.parts) {
      expired.insert(expired.begin() + static_cast<std::ptrdiff_t>(expired.size() / 2), p);
      kept.push_back(*file(root, kEntity, p));
    }
    ASSERT_TRUE(d.prune_expired(expired));
    for (const std::string& f : kept) EXPECT_TRUE(fs::lstat(f)->exists) << f;
    for (const std::string& f : gone) EXPECT_FALSE(fs::lstat(f)->exists) << f;
    for (const std::string& f : kept)
      if (!named_files().contains(f.substr(root.size() + 1))) ASSERT_TRUE(fs::unlink(f));
    expect_files_hold(state);
  }
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing

// What a loaded partitioned entity holds beside its rows: the id index over the parts' rows, the
// manifest read in place, and the parts' entries as spans of the cached manifest.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/json.hpp"
#include "store/store_files.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

using store_row::Rows;
using store_row::StoredRow;

SharedRows part_rows(const std::vector<std::string>& ids) {
  Rows rows;
  for (const std::string& id : ids) rows.push_back(StoredRow::of(Json{{"id", id}}));
  return std::make_shared<const PartRows>(std::move(rows));
}

// The index beside a plain model of it: id -> the part that was last given a row of that id.
class IndexModel {
 public:
  explicit IndexModel(std::uint64_t positions) : index_(positions) {
    for (const char* show : {"", "s1", "s2", "s3"})
      keys_.push_back(*show ? Partition::show(show, kEntity) : Partition::global(kEntity));
  }

  // Part p holds `ids` from now on; whether the index said every id was new.
  // `same_ids`: the new rows are said to keep the part's ids, in order.
  bool assign(std::size_t p, const std::vector<std::string>& ids, bool same_ids = false) {
    const IdIndex::Number n = index_.number(keys_[p]);
    held_[p] = ids;
    SharedRows before = rows_[p];
    rows_[p] = ids.empty() ? nullptr : part_rows(ids);
    return index_.assign(n, rows_[p], same_ids ? before.get() : nullptr);
  }

  void expect_agrees(const std::string& step) const {
    std::map<std::string, std::size_t> want;
    for (const auto& [p, ids] : held_)
      for (const std::string& id : ids) want[id] = p;
    EXPECT_EQ(index_.size(), want.size()) << step;
    for (const auto& [id, p] : want) {
      ASSERT_TRUE(index_.contains(id)) << step << ": " << id;
      EXPECT_EQ(index_.at(id), keys_[p]) << step << ": " << id;
    }
    for (const std::string id : {"absent", "", "x-1"}) EXPECT_FALSE(index_.contains(id)) << step;
  }

 private:
  IdIndex index_;
  std::vector<Partition> keys_;
  std::map<std::size_t, std::vector<std::string>> held_;
  std::map<std::size_t, SharedRows> rows_;
};

std::vector<std::string> ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k < to; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

TEST(SplitIdIndex, FollowsEveryAssignmentOfItsParts) {
  // The full position space, and one so small that runs start again at almost every assignment.
  for (std::uint64_t positions : {IdIndex::kPositions, std::uint64_t{700}}) {
    SCOPED_TRACE(positions);
    IndexModel m(positions);
    EXPECT_TRUE(m.assign(0, ids("g", 0, 40)));
    EXPECT_TRUE(m.assign(1, ids("a", 0, 200)));
    EXPECT_TRUE(m.assign(2, {"b1", " ", "b2"}));  // white space only is still an id here
    m.expect_agrees("loaded");
    // a5 moves from s1 to s2, before and after s1 lets it go.
    EXPECT_FALSE(m.assign(2, {"b1", " ", "b2", "a5"}));
    m.expect_agrees("taken over");
    std::vector<std::string> s1 = ids("a", 0, 200);
    s1.erase(s1.begin() + 5);
    EXPECT_TRUE(m.assign(1, s1));
    m.expect_agrees("let go");
    EXPECT_TRUE(m.assign(1, ids("a", 0, 5)));
    EXPECT_TRUE(m.assign(3, ids("a", 150, 160)));  // s1 let them go
    EXPECT_FALSE(m.assign(3, ids("a", 3, 8)));      // a3 and a4 are s1's
    m.expect_agrees("shrunk and moved on");
    EXPECT_TRUE(m.assign(2, {}));
    EXPECT_TRUE(m.assign(0, {}));
    m.expect_agrees("removed");
    EXPECT_FALSE(m.assign(0, {"twice", "once", "twice"}));
    m.expect_agrees("repeated in one part");
    EXPECT_TRUE(m.assign(0, ids("g", 0, 300)));
    m.expect_agrees("grown");
    // New rows with the same ids take the old rows' places; the old rows may then go.
    EXPECT_TRUE(m.assign(0, ids("g", 0, 300), true));
    m.expect_agrees("same ids");
    EXPECT_TRUE(m.assign(0, ids("g", 100, 350)));
    m.expect_agrees("after the same ids");
  }
}

TEST(SplitIdIndex, AgreesWithItsModelThroughManyReassignments) {
  // Ids shuffled between parts again and again, so that removals meet long runs of neighbours;
  // a handful of ids fill a small table, whose runs wrap around its end.
  struct Shape {
    std::uint64_t positions;
    std::size_t ids;
    int steps;
  };
  for (Shape shape : {Shape{IdIndex::kPositions, 1200, 30}, Shape{3000, 1200, 30},
                      Shape{IdIndex::kPositions, 13, 300}}) {
    SCOPED_TRACE(shape.ids);
    IndexModel m(shape.positions);
    std::mt19937 random(7);
    std::vector<std::size_t> part_of(shape.ids);
    for (std::size_t id = 0; id < part_of.size(); ++id) part_of[id] = id % 4;
    for (int step = 0; step < shape.steps; ++step) {
      for (std::size_t moves = 0; moves < 1 + shape.ids / 20; ++moves)
        part_of[random() % part_of.size()] = random() % 4;
      std::map<std::size_t, std::vector<std::string>> next;
      for (std::size_t id = 0; id < part_of.size(); ++id)
        next[part_of[id]].push_back("r" + std::to_string(id));
      // Parts given their rows in a changing order, some not at all when nothing left them.
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t p = (k + static_cast<std::size_t>(step)) % 4;
        (void)m.assign(p, next[p]);
      }
      m.expect_agrees("step " + std::to_string(step));
    }
  }
}

// ---- the manifest read in place ----

struct Outcome {
  std::optional<Manifest> manifest;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << (o.manifest ? manifest_bytes(*o.manifest) : "error: " + o.error);
}

Outcome as_tree(const std::string& text) {
  auto rows = store_files::parse(text, "m.json");
  if (!rows) return {std::nullopt, rows.error()};
  auto m = parse_manifest(*rows, kEntity);
  if (!m) return {std::nullopt, m.error()};
  return {std::move(*m), ""};
}

Outcome in_place(const std::string& text, bool& tree_read) {
  auto read = read_manifest_ids(text, "m.json", kEntity);
  if (!read) return {std::nullopt, read.error()};
  tree_read = read->tree_read.has_value();
  Manifest m = read->manifest;
  EXPECT_EQ(read->part_ids.size(), m.parts.size());
  for (std::size_t k = 0; k < m.parts.size(); ++k) {
    (void)read->part_ids[k].each([&](std::string_view id) {
      m.parts[k].ids.emplace_back(id);
      return true;
    });
    EXPECT_EQ(read->part_ids[k].size(), m.parts[k].ids.size());
    if (!tree_read) {
      EXPECT_EQ(text.substr(read->share_spans[k].first, read->share_spans[k].second),
                share_bytes(m.parts[k]));
    }
  }
  (void)read->order.each([&](std::string_view id) {
    m.order.emplace_back(id);
    return true;
  });
  EXPECT_EQ(read->order.size(), m.order.size());
  return {std::move(m), ""};
}

TEST(SplitManifestInPlace, ReadsEveryManifestAsTheTreeReaderDoes) {
  const std::string g = "11111111-1111-4111-8111-111111111111";
  const std::string h(64, 'a');
  Manifest two = empty_manifest(kEntity);
  two.parts = {Part{std::nullopt, g, h, {"g1"}}, Part{"s1", g, h, {"a1", "a2"}}};
  two.order = {"a2", "g1", "a1"};
  const std::string written = manifest_bytes(two);
  const std::string head = R"([{"id":"manifest","version":2,"entity":"Team","parts":[)";
  const std::string part = R"({"show_id":"s1","generation":")" + g + R"(","sha256":")" + h + R"(",)";
  struct Case {
    std::string name;
    std::string text;
    bool in_place;  // read without a tree
  };
  const std::vector<Case> cases = {
      {"as written", written, true},
      {"no parts", head + R"(],"order":[]}])", true},
      {"a part without ids", head + part + R"("ids":[]}],"order":[]}])", true},
      {"members in another order",
       R"([{"version":2,"id":"manifest","entity":"Team","order":["a1"],"parts":[)" + part +
           R"("ids":["a1"]}]}])",
       false},
      {"white space", "[ " + written.substr(1), false},
      {"an escaped id", head + part + R"("ids":["a\"1"]}],"order":["a\"1"]}])", false},
      {"a unicode escape", head + part + R"("ids":["\u0041"]}],"order":["A"]}])", false},
      {"a non-ASCII id", head + part + "\"ids\":[\"\xc3\xa9\"]}],\"order\":[\"\xc3\xa9\"]}]", false},
      {"an unknown member", head + R"(],"order":[],"note":1}])", false},
      {"a missing show id",
       head + R"({"generation":")" + g + R"(","sha256":")" + h + R"(","ids":["g1"]}],"order":["g1"]}])",
       false},
      {"version 3", R"([{"id":"manifest","version":3,"entity":"Team","parts":[],"order":[]}])", false},
      {"version 2.0", R"([{"id":"manifest","version":2.0,"entity":"Team","parts":[],"order":[]}])", false},
      {"another entity", R"([{"id":"manifest","version":2,"entity":"Player","parts":[],"order":[]}])",
       false},
      {"another identity", R"([{"id":"other","version":2,"entity":"Team","parts":[],"order":[]}])", false},
      {"an id that is a number", head + part + R"("ids":[7]}],"order":[]}])", false},
      {"order twice", head + R"(],"order":[],"order":[]}])", false},
      {"two records", "[" + written.substr(1, written.size() - 2) + "," + written.substr(1), false},
      {"cut short", written.substr(0, written.size() - 3), false},
      {"bytes after it", written + "x", false},
      {"a control character", head + part + "\"ids\":[\"a\x01\"]}],\"order\":[]}]", false},
      {"an object", R"({"id":"manifest"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool tree_read = false;
    const Outcome got = in_place(c.text, tree_read);
    EXPECT_EQ(got, as_tree(c.text));
    if (got.manifest) {
      EXPECT_EQ(tree_read, !c.in_place);
    }
  }
}

// ---- what a loaded Disk holds ----

class SplitHeldTest : public SplitRoot {
 protected:
  void SetUp() override {
    SplitRoot::SetUp();
    set_shows({"s1", "s2"});
  }

  // Every part's entry lies in the cached manifest bytes: no copy of its ids is held.
  static void expect_shares_in_manifest(const Disk& d) {
    EXPECT_EQ(d.shares.size(), d.manifest.parts.size());
    for (const auto& [key, share] : d.shares) {
      EXPECT_TRUE(share.bytes.shares(d.manifest_cache.current_bytes)) << key.entity;
      Manifest full = *d.full_manifest();
      const Part* part = nullptr;
      for (const Part& p : full.parts)
        if (part_key(kEntity, p) == key) part = &p;
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(share.view(), share_bytes(*part));
    }
  }
};

TEST_F(SplitHeldTest, PartEntriesAreSpansOfTheCachedManifest) {
  const Json state = rows({row("g1", ""), row("a1", "s1"), row("b1", "s2"), row("a2", "s1")});
  commit_fresh(state);
  auto loaded = Disk::load_rows(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  Disk& d = loaded->disk;
  expect_shares_in_manifest(d);

  Rows next = loaded->rows;
  next.push_back(StoredRow::of(row("b2", "s2")));
  ASSERT_TRUE(d.commit_touched(next, {"b2"}, {"s1", "s2"}));
  expect_shares_in_manifest(d);
  EXPECT_EQ(d.manifest_cache.current_bytes, read_text(manifest_path()));
  EXPECT_EQ(d.id_index->at("b2"), Partition::show("s2", kEntity));
  EXPECT_EQ(d.id_index->size(), 5u);

  ASSERT_TRUE(d.commit(rows({row("g1", ""), row("a1", "s1")})));
  expect_shares_in_manifest(d);
  EXPECT_FALSE(d.id_index->contains("b1"));
  EXPECT_EQ(d.id_index->size(), 2u);
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing

// The commit's plan, checked without a disk: which parts it writes and in what order, which it
// leaves out, what the next manifest lists, and what it refuses before anything is written.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::store_split_disk {
namespace {

// Builds a Disk in memory, asks it for a commit plan, and compares the result with what each case
// expects. Accepted plans are reduced to a Shape by shape_of, which replaces fresh generations
// with "new" so that the expected values can be written by hand. Refused input goes through both
// plan_commit and commit_parts, which must give the same error. Where a FaultFs recorder is
// installed, its empty call list proves that no file was touched. The table cases start from
// held() and kRows, so a change to either shifts their expected values.
constexpr const char* kRoot = "/nonexistent-corvanta-root/local-first-v2";
constexpr const char* kEntity = "Team";
// The three generations differ in their first character, which is all that shape_of prints of an
// old one: "global:1", "s1:2", "s2:3".
constexpr const char* kG = "11111111-1111-4111-8111-111111111111";
constexpr const char* kS1 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kS2 = "33333333-3333-4333-8333-333333333333";

// An empty show leaves the field out instead of storing an empty string, as for g1, which belongs
// to the global part.
Json row(const std::string& id, const std::string& show = "") {
  Json r = Json::object();
  r["id"] = id;
  if (!show.empty()) r["game_session_id"] = show;
  return json::canonical(std::move(r));
}

// Takes the rows exactly as given, without checking or canonicalizing them, so malformed rows
// reach the plan unchanged.
Json rows(std::initializer_list<Json> list) {
  Json out = Json::array();
  for (const Json& r : list) out.push_back(r);
  return out;
}

// The digest has the length of a SHA-256 in hex but is not computed from the ids. A part that a
// commit leaves alone must carry it over as it is.
Part part(std::optional<std::string> show, std::string generation, std::vector<std::string> ids) {
  return Part{std::move(show), std::move(generation), std::string(64, 'a'), std::move(ids)};
}

Partition global() { return Partition::global(kEntity); }
Partition show(const std::string& id) { return Partition::show(id, kEntity); }

// A Disk as a load leaves it, built in memory: global {g1}, s1 {a1, a2}, s2 {b1}.
Disk held() {
  Disk d;
  d.root = kRoot;
  d.entity = kEntity;
  d.manifest = empty_manifest(kEntity);
  d.manifest.parts = {part(std::nullopt, kG, {"g1"}), part("s1", kS1, {"a1", "a2"}),
                      part("s2", kS2, {"b1"})};
  // The global row sits between the two rows of s1, so this order cannot be rebuilt by joining the
  // parts one after another.
  d.manifest.order = {"a1", "g1", "a2", "b1"};
  // Already installed and checkpointed: a commit goes straight to the manifest's lock.
  d.manifest_cache.current_bytes = manifest_bytes(d.manifest);
  d.last_checkpoint_time = Clock::now();
  return d;
}

// Same ids in the same order as the manifest in held(): planned with no changed or removed parts,
// these rows must give back an equal manifest.
const Json kRows = rows({row("a1", "s1"), row("g1"), row("a2", "s1"), row("b1", "s2")});

std::string label(const std::optional<std::string>& show) { return show ? *show : "global"; }

// What a plan amounts to, with the fresh generations left out: "<part>=<ids>" per written part,
// and the parts and generations of the next manifest ("new" for a generation written now).
struct Shape {
  std::vector<std::string> written;
  // A set, so the order of removals is not compared; the vectors around it do pin their order.
  std::set<std::string> removed;
  // Old parts that the next manifest no longer lists, whether rewritten or removed. Rewriting s1
  // puts it here with nothing in removed; removing s9, which was never listed, puts it in removed
  // but not here.
  std::vector<std::string> superseded;
  std::vector<std::string> next;
  std::vector<std::string> order;

  friend bool operator==(const Shape&, const Shape&) = default;
};

std::string ids_text(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// Collects the generations of the written parts first, then looks up each part of the next
// manifest among them. With only s1 rewritten, the s1 entry becomes "s1:new", while s2 keeps its
// generation and becomes "s2:3".
Shape shape_of(const CommitPlan& plan) {
  Shape s;
  std::set<std::string> fresh;
  for (const CommitPlan::NewPart& np : plan.written) {
    s.written.push_back(label(np.part.show_id) + "=" + ids_text(np.part.ids));
    fresh.insert(np.part.generation);
  }
  for (const Partition& key : plan.removed) s.removed.insert(label(key.show_id));
  for (const Part& p : plan.superseded) s.superseded.push_back(label(p.show_id));
  for (const Part& p : plan.next.parts)
    s.next.push_back(label(p.show_id) +
                     (fresh.contains(p.generation) ? ":new" : ":" + p.generation.substr(0, 1)));
  s.order = plan.next.order;
  return s;
}

// One call of plan_commit: rows is the whole entity in its new order, while changed holds the
// complete new rows of each part to rewrite, not only the rows that differ.
struct PlanCase {
  const char* name;
  Json rows;
  ChangedParts changed;
  std::set<Partition> removed;
  Shape expected;
};

TEST(CommitPlanTest, PlansWhatIsWrittenAndWhatIsLeftOut) {
  const std::vector<PlanCase> cases = {
      {"nothing changed",
       kRows,
       {},
       {},
       {{}, {}, {}, {"global:1", "s1:2", "s2:3"}, {"a1", "g1", "a2", "b1"}}},
      {"a new order alone rewrites only the manifest",
       rows({row("b1", "s2"), row("a1", "s1"), row("g1"), row("a2", "s1")}),
       {},
       {},
       {{}, {}, {}, {"global:1", "s1:2", "s2:3"}, {"b1", "a1", "g1", "a2"}}},
      {"one changed part",
       kRows,
       {{show("s1"), rows({row("a1", "s1"), row("a2", "s1")})}},
       {},
       {{"s1=a1,a2"}, {}, {"s1"}, {"global:1", "s1:new", "s2:3"}, {"a1", "g1", "a2", "b1"}}},
      {"parts are written in partition order: global first, then shows by id",
       rows({row("a1", "s1"), row("g1"), row("g2"), row("b1", "s2"), row("c1", "s3")}),
       {{show("s3"), rows({row("c1", "s3")})},
        {global(), rows({row("g1"), row("g2")})},
        {show("s2"), rows({row("b1", "s2")})}},
       {},
       {{"global=g1,g2", "s2=b1", "s3=c1"},
        {},
        {"global", "s2"},
        {"global:new", "s1:2", "s2:new", "s3:new"},
        {"a1", "g1", "g2", "b1", "c1"}}},
      {"a changed part without rows is left out",
       rows({row("a1", "s1"), row("g1"), row("a2", "s1")}),
       {{show("s2"), Json::array()}},
       {},
       {{}, {"s2"}, {"s2"}, {"global:1", "s1:2"}, {"a1", "g1", "a2"}}},
      {"a removed part is left out; one the manifest never listed supersedes nothing",
       rows({row("g1"), row("b1", "s2")}),
       {},
       {show("s1"), show("s9")},
       {{}, {"s1", "s9"}, {"s1"}, {"global:1", "s2:3"}, {"g1", "b1"}}},
      {"a row moving between shows rewrites both parts",
       rows({row("a1", "s2"), row("g1"), row("a2", "s1"), row("b1", "s2")}),
       {{show("s1"), rows({row("a2", "s1")})},
        {show("s2"), rows({row("a1", "s2"), row("b1", "s2")})}},
       {},
       {{"s1=a2", "s2=a1,b1"},
        {},
        {"s1", "s2"},
        {"global:1", "s1:new", "s2:new"},
        {"a1", "g1", "a2", "b1"}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Disk d = held();
    fs::FaultFs recorder;
    // The lambda ends the ScopedFs as soon as the plan is returned, so the recorder sees the
    // planning call and nothing of the checks below.
    Result<CommitPlan> plan = [&] {
      fs::ScopedFs scoped(recorder);
      return d.plan_commit(c.rows, c.changed, c.removed);
    }();
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(shape_of(*plan), c.expected);
    // Shape shows neither digests nor full generations, so the whole manifests are compared too.
    // They must be equal exactly when nothing is written or removed and the order is unchanged:
    // the case that only moves b1 to the front writes no part, yet its manifest must differ.
    EXPECT_EQ(plan->next == d.manifest, c.expected.written.empty() && c.expected.removed.empty() &&
                                            c.expected.order == d.manifest.order);
  }
}

TEST(CommitPlanTest, ANewPartIsItsCanonicalBytesUnderAFreshGeneration) {
  const Disk d = held();
  // Members out of order and a nested object: the part holds the canonical compact form.
  Json a1 = Json::object();
  a1["v"] = Json{{"z", 1}, {"b", 2}};
  a1["id"] = "a1";
  a1["game_session_id"] = "s1";
  const Json part_rows = rows({a1, row("a2", "s1")});
  const Json g_rows = rows({row("g1")});
  // s1 is passed first, but the global part is planned first, hence written[1] for s1 below.
  Result<CommitPlan> plan = d.plan_commit(kRows, {{show("s1"), part_rows}, {global(), g_rows}}, {});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->written.size(), 2u);

  const CommitPlan::NewPart& s1 = plan->written[1];
  EXPECT_EQ(s1.key, show("s1"));
  EXPECT_EQ(
      s1.bytes,
      R"([{"game_session_id":"s1","id":"a1","v":{"b":2,"z":1}},{"game_session_id":"s1","id":"a2"}])");
  // The digest covers the exact bytes to be written, not the rows as they were passed in.
  EXPECT_EQ(s1.part.sha256, hash::sha256_hex(s1.bytes));
  EXPECT_EQ(s1.part.show_id, "s1");
  EXPECT_EQ(s1.part.ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(*s1.rows, part_rows);
  EXPECT_EQ(s1.path, *file(kRoot, kEntity, s1.part));
  // The folder name carries the show id as hex bytes: "s" is 73 and "1" is 31.
  EXPECT_TRUE(s1.path.starts_with(std::string(kRoot) + "/shows/s-7331/Team.")) << s1.path;

  const CommitPlan::NewPart& g = plan->written[0];
  EXPECT_EQ(g.path, std::string(kRoot) + "/global/Team." + g.part.generation + ".json");
  EXPECT_EQ(g.part.show_id, std::nullopt);
  for (const CommitPlan::NewPart* np : {&g, &s1}) {
    // Parsing and printing must give the same text, so the generation is already in the form that
    // uuid itself prints.
    auto parsed = uuid::parse(np->part.generation);
    ASSERT_TRUE(parsed) << np->part.generation;
    EXPECT_EQ(parsed->str(), np->part.generation);
  }
  EXPECT_NE(g.part.generation, s1.part.generation);
  // A rewritten part gets a new file name, so writing it does not overwrite the file that the
  // current manifest lists.
  EXPECT_NE(s1.part.generation, kS1);
  // The next manifest lists the written parts as planned.
  EXPECT_EQ(plan->next.parts[0], g.part);
  EXPECT_EQ(plan->next.parts[1], s1.part);
  // The untouched s2 entry is compared whole, including its generation and digest.
  EXPECT_EQ(plan->next.parts[2], d.manifest.parts[2]);
}

struct RefusalCase {
  const char* name;
  Json rows;
  ChangedParts changed;
  std::string error;
};

// Every refusal the commit makes, made by the plan, before a file is touched: the commit itself
// returns it without a single file call.
TEST(CommitPlanTest, RefusalsComeBeforeAnyFileIsTouched) {
  Json bad_id = Json::object();
  bad_id["id"] = 7;
  // An empty changed list shows that the entity's rows are checked even when no part is rewritten.
  // The cases that pass kRows have valid entity rows, so there the error can only come from the
  // changed part.
  const std::vector<RefusalCase> cases = {
      {"rows are not an array", Json::object(), {}, "Invalid partition row id."},
      {"a row without an id",
       rows({row("a1", "s1"), Json{{"name", "x"}}}),
       {},
       "Invalid partition row id."},
      {"a row whose id is not a string", rows({bad_id}), {}, "Invalid partition row id."},
      {"a row whose id is empty", rows({row("")}), {}, "Invalid partition row id."},
      {"a row that is not an object", rows({Json("a1")}), {}, "Invalid partition row id."},
      {"one id in two rows",
       rows({row("a1", "s1"), row("g1"), row("a1", "s2")}),
       {},
       "Duplicate ID across partitions."},
      {"one id in two rows of one part",
       rows({row("a1", "s1"), row("a1", "s1")}),
       {{show("s1"), rows({row("a1", "s1"), row("a1", "s1")})}},
       "Duplicate ID across partitions."},
      {"a part row without an id",
       kRows,
       {{show("s1"), rows({row("a1", "s1"), Json::object()})}},
       "Invalid partition row id."},
      {"a part of a show id no folder can hold",
       kRows,
       {{show("bad/show"), rows({row("a1")})}},
       "Invalid partition manifest path."},
      {"a part of an empty show id",
       kRows,
       {{show(""), rows({row("a1")})}},
       "Invalid partition manifest path."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d = held();
    // The copy is compared after both calls, since commit_parts, unlike the plan, may alter the
    // Disk.
    const Disk before = d;
    fs::FaultFs recorder;
    {
      fs::ScopedFs scoped(recorder);
      Result<CommitPlan> plan = d.plan_commit(c.rows, c.changed, {});
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      Status committed = d.commit_parts(c.rows, c.changed, {});
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), c.error);
    }
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(d.manifest, before.manifest);
    EXPECT_EQ(d.parts, before.parts);
    // A refusal leaves the Disk usable. The flag is for a commit whose outcome is in doubt, such
    // as a manifest rename that failed.
    EXPECT_FALSE(d.unconfirmed);
  }
}

// The Disk, its manifest and the partition key all use the same entity name, so the refusal comes
// from the name itself and not from a mismatch between them.
TEST(CommitPlanTest, AnUnportableEntityIsRefusedForItsParts) {
  Disk d = held();
  d.entity = "Team.json";
  d.manifest.entity = d.entity;
  Result<CommitPlan> plan =
      d.plan_commit(kRows, {{Partition::global(d.entity), rows({row("g1")})}}, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "Invalid partition manifest path.");
}

// The rows and the part are valid, so the flag alone stops the commit, before it even asks for a
// lock.
TEST(CommitPlanTest, AnUnconfirmedDiskCommitsNothing) {
  Disk d = held();
  d.unconfirmed = true;
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    Status committed = d.commit_parts(kRows, {{show("s1"), rows({row("a1", "s1")})}}, {});
    ASSERT_FALSE(committed);
    EXPECT_EQ(
        committed.error(),
        "Partition commit could not be confirmed; close and reopen before using this entity.");
  }
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace corvanta::store_split_disk

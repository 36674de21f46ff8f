/*
 * Exercises plan and verify_readback on small table sets built in memory, comparing the resulting
 * parts, their order and their rows, or the exact message of a refusal. Known shows come from the
 * GameSession rows of the same table set, so a test that wants a show part either lists that show
 * there or leaves GameSession out of the scope table. The readback test starts from a correct plan
 * and alters one thing in each bad copy, so a refusal can be traced to that change.
 */
#include "store/store_split_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvanta::store_split_plan {
namespace {

using store_split_scopes::Partition;

Json parse(std::string_view text) { return json::parse(text).value(); }

// A record with nothing but an id. It serves as a GameSession row and also as a row of another
// entity that names no show and therefore stays global.
Json show(std::string id) { return Json{{"id", std::move(id)}}; }

// The show field is taken as Json, not as a string, so that tests can pass null or a number as
// well as a show id.
Json row(std::string id, Json game_session_id) {
  Json r{{"id", std::move(id)}};
  r["game_session_id"] = std::move(game_session_id);
  return r;
}

// Keeps stored order, so comparing the result checks the sequence of the rows as well as which
// rows are there.
std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("id").get<std::string>());
  return out;
}

// Only s1 and s2 are known shows here. Team rows with an empty, null or absent game_session_id
// stay global, while k2 shows that an empty game_session_id falls through to session_id and lands
// in s2.
TEST(SplitPlan, SplitsRowsIntoGlobalAndShowParts) {
  TableSet tables{
      {"GameSession", Json::array({show("s2"), show("s1")})},
      {"Team", Json::array({row("t1", "s1"), row("t2", "s2"), row("t3", ""), row("t4", nullptr),
                            Json{{"id", "t5"}}, row("t6", "s3"), row("t7", "s1")})},
      {"User", Json::array()},          // global and empty: still a part
      {"SamplerPad", Json::array()},    // show-scoped and empty: no part
      {"StackRiskSession",
       Json::array({Json{{"id", "k1"}, {"session_id", "s1"}},
                    Json{{"id", "k2"}, {"game_session_id", ""}, {"session_id", "s2"}}})},
  };
  auto p = plan(tables, store_split_scopes::scopes());
  ASSERT_TRUE(p) << p.error();

  std::vector<Partition> keys;
  // The plan is a map, so the keys come out in Partition order: global parts first, then by show,
  // then by entity. StackRiskSession has no global part because both of its rows name a known
  // show.
  for (const auto& [part, rows] : *p) keys.push_back(part);
  const std::vector<Partition> want = {
      Partition::global("GameSession"), Partition::global("Team"), Partition::global("User"),
      Partition::show("s1", "StackRiskSession"), Partition::show("s1", "Team"),
      Partition::show("s2", "StackRiskSession"), Partition::show("s2", "Team"),
  };
  EXPECT_EQ(keys, want);
  EXPECT_EQ(ids(p->at(Partition::global("GameSession"))), (std::vector<std::string>{"s2", "s1"}));
  // s3 is no known show: its row stays in the global part, in stored order.
  EXPECT_EQ(ids(p->at(Partition::global("Team"))),
            (std::vector<std::string>{"t3", "t4", "t5", "t6"}));
  EXPECT_EQ(ids(p->at(Partition::show("s1", "Team"))), (std::vector<std::string>{"t1", "t7"}));
  EXPECT_EQ(p->at(Partition::global("User")), Json::array());
  EXPECT_EQ(ids(p->at(Partition::show("s2", "StackRiskSession"))),
            (std::vector<std::string>{"k2"}));
  // Rows are copied whole.
  EXPECT_EQ(p->at(Partition::show("s2", "Team"))[0], row("t2", "s2"));

  // The same tables always give the same plan.
  EXPECT_EQ(plan(tables, store_split_scopes::scopes()).value(), *p);
}

// The scope table knows GameSession, so shows are checked against its rows. With that table absent
// or empty no show is known, and s1 and s2 both fall back to the global part.
TEST(SplitPlan, WithoutShowsEveryRowIsGlobal) {
  const Json team = Json::array({row("t1", "s1"), row("t2", "s2")});
  for (const TableSet& tables : {TableSet{{"Team", team}},
                                 TableSet{{"GameSession", Json::array()}, {"Team", team}}}) {
    auto p = plan(tables, store_split_scopes::scopes());
    ASSERT_TRUE(p) << p.error();
    for (const auto& [part, rows] : *p) EXPECT_TRUE(part.is_global());
    EXPECT_EQ(p->at(Partition::global("Team")), team);
  }
}

// With GameSession missing from the scope table the known-show check is off, so s9 gets its own
// part though no record declares it.
TEST(SplitPlan, WithoutGameSessionInTheScopeTableShowsNeedNoRecord) {
  const ScopeTable scope_table{{"Team", Scope::ByGameSession}};
  auto p = plan(TableSet{{"Team", Json::array({row("t1", "s9")})}}, scope_table);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->contains(Partition::show("s9", "Team")));
}

// Each case expects the first message met, so the order of the checks matters. The repeated show
// id s1 must pass the case-collision check, which comes first, to be reported as a duplicate. The
// unknown show1 is refused because its id is registered before the fallback to the global part.
TEST(SplitPlan, RefusesWhatCannotBecomeFiles) {
  const ScopeTable catalogue = store_split_scopes::scopes();
  ScopeTable session_scoped_show = catalogue;
  session_scoped_show["GameSession"] = Scope::BySession;
  struct Case {
    const char* name;
    TableSet tables;
    ScopeTable scope_table;
    std::string message;
  };
  const Case cases[] = {
      {"show ids differing in case",
       {{"GameSession", Json::array({show("Show1"), show("show1")})}},
       catalogue,
       "Case-insensitive path collision; no migration planned."},
      {"repeated show id",
       {{"GameSession", Json::array({show("s1"), show("s1")})}},
       catalogue,
       "Duplicate GameSession ID."},
      {"invalid show id",
       {{"GameSession", Json::array({show("a/b")})}},
       catalogue,
       "Invalid logical show identifier."},
      {"show without id",
       {{"GameSession", Json::array({Json{{"name", "x"}}})}},
       catalogue,
       "Missing or invalid record id; no migration planned."},
      {"unknown show id colliding by case with a known one",
       {{"GameSession", Json::array({show("Show1")})},
        {"Team", Json::array({row("t1", "show1")})}},
       catalogue,
       "Case-insensitive path collision; no migration planned."},
      {"entities differing in case",
       {{"Team", Json::array()}, {"team", Json::array()}},
       ScopeTable{{"Team", Scope::Global}, {"team", Scope::Global}},
       "Case-insensitive path collision; no migration planned."},
      {"entity name with an extension",
       {{"Team.json", Json::array()}},
       ScopeTable{{"Team.json", Scope::Global}},
       "Invalid entity path component."},
      {"reserved entity name",
       {{"AUX", Json::array()}},
       ScopeTable{{"AUX", Scope::Global}},
       "Invalid entity path component."},
      {"unclassified entity", {{"Mystery", Json::array()}}, catalogue,
       "Unclassified entity: Mystery."},
      {"GameSession split by show",
       {{"GameSession", Json::array({show("s1")})}},
       session_scoped_show,
       "GameSession must stay a single global file."},
      {"repeated id across shows",
       {{"GameSession", Json::array({show("s1"), show("s2")})},
        {"Team", Json::array({row("t1", "s1"), row("t1", "s2")})}},
       catalogue,
       "Duplicate record id in Team."},
      {"row with a numeric show field",
       {{"Team", Json::array({row("t1", 7)})}},
       catalogue,
       "Invalid show identifier in game_session_id."},
      {"invalid game_session_id with a valid session_id",
       {{"GameSession", Json::array({show("s1")})},
        {"StackRiskSession",
         Json::array({Json{{"id", "k"}, {"game_session_id", 7}, {"session_id", "s1"}}})}},
       catalogue,
       "Invalid show identifier in game_session_id."},
      {"row without id", {{"Team", Json::array({Json{{"game_session_id", "s1"}}})}}, catalogue,
       "Missing or invalid record id; no migration planned."},
      {"rows not a list", {{"Team", Json::object()}}, catalogue,
       "Missing or invalid record id; no migration planned."},
  };
  for (const auto& c : cases) {
    auto p = plan(c.tables, c.scope_table);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.message) << c.name;
  }
}

// Ids are collected afresh for each entity, so x may occur once in Team and once in User.
TEST(SplitPlan, SameIdInTwoEntitiesIsFine) {
  TableSet tables{{"Team", Json::array({show("x")})}, {"User", Json::array({show("x")})}};
  EXPECT_TRUE(plan(tables, store_split_scopes::scopes()));
}

TEST(SplitPlan, VerifyReadback) {
  const ScopeTable catalogue = store_split_scopes::scopes();
  const TableSet tables{
      {"GameSession", Json::array({show("s1")})},
      {"Team", parse(R"([{"id":"t1","game_session_id":"s1","n":1,"m":{"a":1,"b":2}},
                         {"id":"t2","game_session_id":"s1"},
                         {"id":"t3"}])")},
  };
  // Three parts: global GameSession with s1, global Team with t3, and Team of s1 with t1 and t2.
  const Plan exact = plan(tables, catalogue).value();
  EXPECT_TRUE(verify_readback(tables, catalogue, exact));

  // Member order is not content.
  Plan reordered_members = exact;
  reordered_members[Partition::show("s1", "Team")][0] =
      parse(R"({"n":1,"m":{"b":2,"a":1},"game_session_id":"s1","id":"t1"})");
  EXPECT_TRUE(verify_readback(tables, catalogue, reordered_members));

  const std::string mismatch =
      "Staged split does not exactly match the original rows and partitions.";
  Plan extra_part = exact;
  // Even an empty part counts: four parts against the planned three.
  extra_part[Partition::show("s1", "User")] = Json::array();
  Plan reordered_rows = exact;
  auto& s1 = reordered_rows[Partition::show("s1", "Team")];
  std::swap(s1[0], s1[1]);
  Plan float_for_int = exact;
  float_for_int[Partition::show("s1", "Team")][0]["n"] = 1.0;
  Plan missing_part = exact;
  missing_part.erase(Partition::global("Team"));
  Plan moved_part = exact;
  // The part count stays at three, so this copy gets past the size comparison and is refused on
  // its key, s2 where s1 is expected.
  moved_part[Partition::show("s2", "Team")] = moved_part.at(Partition::show("s1", "Team"));
  moved_part.erase(Partition::show("s1", "Team"));
  Plan dropped_row = exact;
  // The key is kept and only the rows go, which leaves the row count, zero against one, to reveal
  // the loss.
  dropped_row[Partition::global("Team")] = Json::array();
  Plan not_a_list = exact;
  // An object with one member has size 1, the same as the one expected row, so the count alone
  // would not tell them apart; the array check does.
  not_a_list[Partition::global("GameSession")] = show("s1");
  for (const Plan* staged :
       {&extra_part, &reordered_rows, &float_for_int, &missing_part, &moved_part, &dropped_row,
        &not_a_list}) {
    auto r = verify_readback(tables, catalogue, *staged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), mismatch);
  }

  // The plan's own message passes through.
  TableSet broken = tables;
  // Nope is not in the scope table, so planning fails before the staged copy is compared at all.
  broken["Nope"] = Json::array();
  EXPECT_EQ(verify_readback(broken, catalogue, exact).error(), "Unclassified entity: Nope.");
}

}  // namespace
}  // namespace corvanta::store_split_plan

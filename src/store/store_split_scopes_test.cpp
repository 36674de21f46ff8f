/*
 * Pins the catalogue, the naming rules, the reading of ids and show fields, the placement of rows
 * and the order of partition keys. Most tests walk a table of inputs and compare the exact value
 * or the full error text, so a changed message fails here as surely as a changed rule. Rows are
 * given as parsed Json, and the tests share no state and touch no files.
 */
#include "store/store_split_scopes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/json.hpp"
#include <string>

namespace corvanta::store_split_scopes {
namespace {

// Moving an entity from one list to another keeps the total at 120 but changes two of the counts,
// so both are checked.
TEST(Scopes, CatalogueHasTheFixedEntitiesAndKinds) {
  ScopeTable table = scopes();
  EXPECT_EQ(table.size(), 120u);
  std::map<Scope, int> counts;
  for (const auto& [name, scope] : table) ++counts[scope];
  EXPECT_EQ(counts[Scope::ByGameSession], 66);
  EXPECT_EQ(counts[Scope::ByGameSessionElseSession], 1);
  EXPECT_EQ(counts[Scope::Global], 53);
  // count() looks a key up without adding it, whereas operator[] would insert a zero entry.
  EXPECT_EQ(counts.count(Scope::BySession), 0u);
  EXPECT_EQ(counts.count(Scope::ByBoth), 0u);

  EXPECT_EQ(table.at("GameSession"), Scope::Global);
  EXPECT_EQ(table.at("SamplerPad"), Scope::ByGameSession);
  EXPECT_EQ(table.at("StackRiskSession"), Scope::ByGameSessionElseSession);
  // The hyphenated names are entities of their own, beside the camel-case ones.
  EXPECT_EQ(table.at("quick-pick-game"), Scope::ByGameSession);
  EXPECT_EQ(table.at("QuickpickGame"), Scope::ByGameSession);
  // Lookup is by exact bytes, so another casing of "GameSession" is not found.
  EXPECT_FALSE(table.contains("gamesession"));
  // Byte order: every upper-case initial before every lower-case one.
  EXPECT_EQ(table.begin()->first, "AimRushState");
  EXPECT_EQ(table.rbegin()->first, "word-relay-game");
  // Entity names become file names, so a new entry must also meet the portable rule.
  for (const auto& [name, scope] : table) EXPECT_TRUE(portable_component(name)) << name;
}

// Renumbering the enumerators would still compile, but a stored byte would then stand for another
// scope.
TEST(Scopes, ScopeValuesAreTheStoredBytes) {
  EXPECT_EQ(static_cast<int>(Scope::Global), 0);
  EXPECT_EQ(static_cast<int>(Scope::ByGameSession), 1);
  EXPECT_EQ(static_cast<int>(Scope::BySession), 2);
  EXPECT_EQ(static_cast<int>(Scope::ByBoth), 3);
  EXPECT_EQ(static_cast<int>(Scope::ByGameSessionElseSession), 4);
  static_assert(sizeof(Scope) == 1);
}

TEST(Scopes, PortableComponent) {
  struct Case {
    std::string name;
    bool portable;
  };
  // Limits are tried from both sides: 96 and 97 bytes, COM1 and COM9 against COM0 and COM10.
  // Device names match only as a whole, so "CONSOLE" and "NULL" pass, and the accented letter
  // fails because its two UTF-8 bytes lie outside the alphabet.
  const Case cases[] = {
      {"Team", true},          {"quick-pick-game", true}, {"a_b-9", true},
      {std::string(96, 'x'), true}, {std::string(97, 'x'), false}, {"", false},
      {"Team.json", false},    {"a b", false},            {"a/b", false},
      {"a:b", false},          {"caf\xc3\xa9", false},    {"CON", false},
      {"con", false},          {"Prn", false},            {"aux", false},
      {"NUL", false},          {"COM1", false},           {"com9", false},
      {"LPT1", false},         {"Lpt9", false},           {"COM0", true},
      {"LPT0", true},          {"CON1", true},            {"CONSOLE", true},
      {"COM10", true},         {"NULL", true},
  };
  for (const auto& c : cases) EXPECT_EQ(portable_component(c.name), c.portable) << c.name;
}

TEST(Scopes, ShowFolder) {
  // The bytes of "abc" are 0x61, 0x62 and 0x63, two digits each after the prefix.
  EXPECT_EQ(show_folder("abc").value(), "s-616263");
  EXPECT_EQ(show_folder("A:b").value(), "s-413a62");
  // Ids that differ only in case never share a folder.
  EXPECT_NE(show_folder("Show1").value(), show_folder("show1").value());
  auto longest = show_folder(std::string(96, 'z'));
  ASSERT_TRUE(longest);
  // 2 bytes of prefix plus 2 * 96 hex digits.
  EXPECT_EQ(longest->size(), 194u);

  // "nul:x" and "con:1" pass because of the colon, while the bare "nul" and "con" are refused
  // below; "COM0" and "CON1" are not device names.
  const std::string accepted[] = {"COM0", "CON1", "nul:x", "con:1", "a_b-c", "0"};
  for (const auto& id : accepted) EXPECT_TRUE(show_folder(id)) << id;
  // The last entry gives its length explicitly to keep the zero byte inside; built from the
  // literal alone it would end at "a", which is a valid id.
  const std::string refused[] = {std::string(97, 'z'), "", " ", "a b", "a/b", "a.b", "nul",
                                 "COM9", "con", "Lpt7", "caf\xc3\xa9", std::string("a\0b", 3)};
  for (const auto& id : refused) {
    auto r = show_folder(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Invalid logical show identifier.");
  }
}

TEST(Scopes, RowId) {
  EXPECT_EQ(row_id(Json{{"id", "r1"}}).value(), "r1");
  // Used as stored, untrimmed.
  EXPECT_EQ(row_id(Json{{"id", " r1 "}}).value(), " r1 ");
  // In order: two values that are not objects, an object without the member, then a number, an
  // empty string and a null as id. The last one shows that the member name is case-sensitive. All
  // of them give the same message.
  const Json bad[] = {Json::array({"id", "r1"}), Json("r1"), Json::object(), Json{{"id", 7}},
                      Json{{"id", ""}}, Json{{"id", nullptr}}, Json{{"ID", "r1"}}};
  for (const auto& row : bad) {
    auto r = row_id(row);
    ASSERT_FALSE(r) << row.dump();
    EXPECT_EQ(r.error(), "Missing or invalid record id; no migration planned.");
  }
}

TEST(Scopes, ShowField) {
  struct Case {
    Json row;
    std::optional<std::string> show;  // when ok
    // Needed beside `show`, because "no show" and "invalid" both leave that field at nullopt.
    bool ok;
  };
  // Empty, null and absent fields, and rows that are not objects, succeed without a show. Any
  // other value that is not a usable id is an error, so a damaged field is not quietly filed as
  // global.
  const Case cases[] = {
      {Json{{"game_session_id", "s1"}}, "s1", true},
      {Json{{"game_session_id", "a:B"}}, "a:B", true},
      {Json{{"game_session_id", ""}}, std::nullopt, true},
      {Json{{"game_session_id", nullptr}}, std::nullopt, true},
      {Json{{"other", "s1"}}, std::nullopt, true},
      {Json::array({"s1"}), std::nullopt, true},
      {Json("s1"), std::nullopt, true},
      {Json{{"game_session_id", 7}}, std::nullopt, false},
      {Json{{"game_session_id", true}}, std::nullopt, false},
      {Json{{"game_session_id", Json::array()}}, std::nullopt, false},
      {Json{{"game_session_id", Json::object()}}, std::nullopt, false},
      {Json{{"game_session_id", "a b"}}, std::nullopt, false},
      {Json{{"game_session_id", "con"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = show_field(c.row, "game_session_id");
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not called
      // on a good result.
      ASSERT_TRUE(r) << c.row.dump() << ": " << r.error();
      EXPECT_EQ(*r, c.show) << c.row.dump();
    } else {
      ASSERT_FALSE(r) << c.row.dump();
      EXPECT_EQ(r.error(), "Invalid show identifier in game_session_id.");
    }
  }
  // The message names the field that was asked for, not a fixed one.
  EXPECT_EQ(show_field(Json{{"session_id", 1.5}}, "session_id").error(),
            "Invalid show identifier in session_id.");
}

TEST(Scopes, PartitionOfOneRow) {
  struct Case {
    Scope scope;
    Json row;
    std::string expect;  // "global", a show id, or the message
  };
  const std::string conflict = "Conflicting show identifiers; no migration planned.";
  const std::string bad_game = "Invalid show identifier in game_session_id.";
  const std::string bad_session = "Invalid show identifier in session_id.";
  // The two ids differ, so the outcome tells which field a scope used: "g", "s", or a conflict
  // under ByBoth.
  const Json both{{"game_session_id", "g"}, {"session_id", "s"}};
  // The scope is passed in directly, so BySession and ByBoth are exercised although the catalogue
  // assigns them to no entity.
  const Case cases[] = {
      {Scope::Global, both, "global"},
      {Scope::Global, Json{{"game_session_id", 7}}, "global"},
      {Scope::ByGameSession, both, "g"},
      {Scope::ByGameSession, Json{{"session_id", "s"}}, "global"},
      {Scope::ByGameSession, Json{{"game_session_id", 7}}, bad_game},
      {Scope::BySession, both, "s"},
      {Scope::BySession, Json{{"game_session_id", "g"}}, "global"},
      {Scope::BySession, Json{{"session_id", false}}, bad_session},
      {Scope::ByBoth, both, conflict},
      {Scope::ByBoth, Json{{"game_session_id", "g"}, {"session_id", "g"}}, "g"},
      {Scope::ByBoth, Json{{"game_session_id", ""}, {"session_id", "s"}}, "s"},
      {Scope::ByBoth, Json{{"game_session_id", "g"}}, "g"},
      {Scope::ByBoth, Json{{"game_session_id", 1}, {"session_id", 2}}, bad_game},
      {Scope::ByBoth, Json{{"game_session_id", "g"}, {"session_id", 2}}, bad_session},
      {Scope::ByBoth, Json::object(), "global"},
      {Scope::ByGameSessionElseSession, both, "g"},
      {Scope::ByGameSessionElseSession, Json{{"session_id", "s"}}, "s"},
      {Scope::ByGameSessionElseSession, Json{{"game_session_id", nullptr}, {"session_id", "s"}},
       "s"},
      // No fallback past an invalid game_session_id.
      {Scope::ByGameSessionElseSession, Json{{"game_session_id", 7}, {"session_id", "s"}},
       bad_game},
      {Scope::ByGameSessionElseSession, Json{{"session_id", "a/b"}}, bad_session},
      {Scope::ByGameSessionElseSession, Json::object(), "global"},
  };
  for (const auto& c : cases) {
    // Adds the scope number and the row to any failure reported in this pass of the loop.
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.scope) << " " << c.row.dump());
    // "E" is not in the catalogue; partition does not look the name up, it only copies it into the
    // key.
    auto r = partition("E", c.scope, c.row);
    // The kinds of expectation are told apart by the word "global" and then by length. A show id
    // in the table must therefore be exactly one character, since a longer one would be taken for
    // an error message.
    if (c.expect == "global") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Partition::global("E"));
    } else if (c.expect.size() == 1) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Partition::show(c.expect, "E"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expect);
    }
  }
}

TEST(Scopes, PartitionOrder) {
  // Inserted out of order; the map must walk globals first, then shows by id, then entity.
  std::map<Partition, int> parts;
  // The values are the expected ranks in the walk: global Z, Za and b, then show "a" with entities
  // B and Z, then shows "ab" and "b".
  parts[Partition::show("b", "A")] = 5;
  parts[Partition::show("a", "Z")] = 4;
  parts[Partition::global("b")] = 2;
  parts[Partition::show("a", "B")] = 3;
  parts[Partition::global("Z")] = 0;
  parts[Partition::global("Za")] = 1;
  parts[Partition::show("ab", "A")] = 5;
  int last = -1;
  for (const auto& [part, rank] : parts) {
    // Less-or-equal, because shows "ab" and "b" both carry rank 5; the check on the last key below
    // settles which of them comes at the end.
    EXPECT_LE(last, rank);
    last = rank;
  }
  EXPECT_EQ(parts.begin()->first, Partition::global("Z"));  // 'Z' < 'b' by byte
  EXPECT_EQ(parts.rbegin()->first, Partition::show("b", "A"));
  // A proper prefix sorts first.
  EXPECT_LT(Partition::show("a", "B"), Partition::show("ab", "A"));
  // Having a show id at all outweighs its content: even an empty one sorts after a global part,
  // and the entities "zzz" and "A" are never compared.
  EXPECT_LT(Partition::global("zzz"), Partition::show("", "A"));
}

TEST(Scopes, RegisterComponent) {
  Registry registry;
  EXPECT_TRUE(register_component(registry, "Team"));
  EXPECT_TRUE(register_component(registry, "Team"));  // the same name again is a no-op
  // Folds to "teams", a key of its own, so a shared prefix is no collision.
  EXPECT_TRUE(register_component(registry, "Teams"));
  for (const char* other : {"team", "TEAM", "tEaM"}) {
    auto r = register_component(registry, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "Case-insensitive path collision; no migration planned.");
  }
  // The three refused spellings neither replaced the first name nor added entries; the keys left
  // are "team" and "teams".
  EXPECT_EQ(registry.at("team"), "Team");
  EXPECT_EQ(registry.size(), 2u);
}

// A row read from a file may repeat a key; its id and show fields are read as the canonical form
// that the store writes back keeps them: the last one.
TEST(RowFields, ARepeatedKeyIsReadByItsLastMember) {
  // Both keys appear twice with different values, so a reader that took the first member would
  // give "first" and "s1".
  auto row = json::parse(R"({"id":"first","game_session_id":"s1","id":"last","game_session_id":"s2"})");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row_id(*row), "last");
  EXPECT_EQ(*show_field(*row, "game_session_id"), std::optional<std::string>("s2"));
  // Canonicalising must not change which member counts: the id is "last" before and after.
  EXPECT_EQ(*row_id(json::canonical(*row)), "last");
}

}  // namespace
}  // namespace corvanta::store_split_scopes

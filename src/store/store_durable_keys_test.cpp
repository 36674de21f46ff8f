// The decision rule of a live show: which changed member of which entity must be written at once.

#include "store/store_durable_keys.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace corvanta::store_writer {
namespace {

// The texts passed in must be valid JSON, since value() is taken without looking at the parse
// result first.
Json parse(std::string_view text) { return json::parse(text).value(); }

// Calls durable_key directly, so the show and new-record checks of durable_change play no part.
// Several rows are near misses that pin exact matching: viewer_route waits while viewer_routes
// does not, and roundstate is not the live-state entity RoundState.
TEST(StoreDurableKeys, KeyRuleTable) {
  struct Case {
    const char* entity;
    const char* key;
    bool durable;
  } cases[] = {
      // Bookkeeping never counts, whatever the entity.
      {"Notes", "updated_date", false},
      {"Notes", "state_rev", false},
      {"FeudGameState", "created_date", false},
      {"GameSession", "id", false},
      // FeudGameState's own rules come before the substrings and the live-state rule.
      {"FeudGameState", "sound_cue", true},
      {"FeudGameState", "game_title", true},
      {"FeudGameState", "left_team_name", true},
      {"FeudGameState", "revealed_answers", false},  // though it contains "answers"
      {"FeudGameState", "strikes", false},
      {"FeudGameState", "round_points", true},
      // Substrings make a key durable in every entity.
      {"RoundState", "team_score", true},
      {"RoundState", "awarded", true},
      {"HopperState", "trophy_level", true},
      {"SpinnerGameState", "content_id", true},
      {"TilePeekGameState", "question_text", true},
      {"RoundState", "answers", true},
      {"GameSession", "viewer_settings", true},
      {"GameModuleAV", "sound_config", true},
      {"RoundState", "Score", false},  // case-sensitive
      // GameSession: routing and viewer bindings wait, anything else does not.
      {"GameSession", "viewer_route", false},
      {"GameSession", "cuepath_state", false},
      {"GameSession", "viewer_binding_left", false},
      {"GameSession", "viewer_overlay_", false},
      {"GameSession", "viewer_routes", true},
      {"GameSession", "title", true},
      {"GameSession", "sound_owner", true},
      // GameModuleAV: sound and video keys wait.
      {"GameModuleAV", "sfx_volume", false},
      {"GameModuleAV", "intro_command_id", false},
      {"GameModuleAV", "sound_error", false},
      {"GameModuleAV", "label", true},
      // Live-state entities wait; everything else is written at once.
      {"RoundState", "phase", false},
      {"ViewerConnectionState", "last_seen", false},
      {"Notes", "phase", true},
      {"roundstate", "phase", true},
  };
  // Empty records are enough here because the key rule reads the two objects only for
  // GameModuleAV's intro_source, which has its own test.
  const Json empty = Json::object();
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed entity and key tell which row
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(durable_key(c.entity, c.key, empty, empty), c.durable) << c.entity << "." << c.key;
}

// The command id decides, not the source, which differs in every row of the table. No id in the
// new record, or c1 on both sides, makes the change durable; c1 to c2, or no id to c2, is a new
// cue and waits. The last row shows that 1 and 1.0 count as different ids.
TEST(StoreDurableKeys, IntroSourceDependsOnItsCommand) {
  struct Case {
    const char* stored;
    const char* next;
    bool durable;
  } cases[] = {
      {R"({"intro_source":"a"})", R"({"intro_source":"b"})", true},
      {R"({"intro_source":"a","intro_command_id":"c1"})", R"({"intro_source":"b","intro_command_id":"c1"})", true},
      {R"({"intro_source":"a","intro_command_id":"c1"})", R"({"intro_source":"b","intro_command_id":"c2"})", false},
      {R"({"intro_source":"a"})", R"({"intro_source":"b","intro_command_id":"c2"})", false},
      {R"({"intro_source":"a","intro_command_id":1})", R"({"intro_source":"b","intro_command_id":1.0})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(durable_key("GameModuleAV", "intro_source", parse(c.stored), parse(c.next)), c.durable)
        << c.stored << " -> " << c.next;
  // Elsewhere intro_source is an ordinary key.
  EXPECT_FALSE(durable_key("RoundState", "intro_source", parse("{}"), parse("{}")));
}

// The live show is "L" throughout. Many rows change only `phase` of a RoundState, which the key
// rule lets wait, so a durable result there must come from an earlier check; "own show" is the
// counterpart that passes those checks and waits. The later rows reach the key comparison: in
// "added member differs" phase alone would wait, but points makes the whole change durable.
TEST(StoreDurableKeys, ChangesOutsideTheLiveShowsOwnRecordsAreDurable) {
  struct Case {
    const char* name;
    const char* entity;
    const char* stored;  // null: a new record
    // Parsed for every row, so unlike `stored` it may not be null.
    const char* next;
    bool durable;
  } cases[] = {
      {"always durable", "Team", R"({"game_session_id":"L","phase":1})", R"({"game_session_id":"L","phase":2})", true},
      {"new record", "RoundState", nullptr, R"({"game_session_id":"L"})", true},
      {"stored not an object", "RoundState", R"("x")", R"({"game_session_id":"L"})", true},
      {"another show", "RoundState", R"({"game_session_id":"O","phase":1})", R"({"game_session_id":"O","phase":2})", true},
      {"no show", "RoundState", R"({"phase":1})", R"({"phase":2})", true},
      {"own show", "RoundState", R"({"game_session_id":"L","phase":1})", R"({"game_session_id":"L","phase":2})", false},
      {"session_id when no game_session_id", "RoundState", R"({"session_id":"L","phase":1})", R"({"session_id":"L","phase":2})", false},
      {"null game_session_id is no fallback", "RoundState", R"({"game_session_id":null,"session_id":"L","phase":1})",
       R"({"game_session_id":null,"session_id":"L","phase":2})", true},
      {"show id as a number", "RoundState", R"({"game_session_id":7,"phase":1})", R"({"game_session_id":7,"phase":2})", true},
      {"next not an object", "RoundState", R"({"game_session_id":"L"})", "[]", true},
      {"GameSession keyed by id", "GameSession", R"({"id":"L","viewer_route":"a"})", R"({"id":"L","viewer_route":"b"})", false},
      {"removed member differs", "RoundState", R"({"game_session_id":"L","score":1})", R"({"game_session_id":"L"})", true},
      {"added member differs", "RoundState", R"({"game_session_id":"L"})", R"({"game_session_id":"L","phase":1,"points":2})", true},
      {"number kinds differ", "RoundState", R"({"game_session_id":"L","score":1})", R"({"game_session_id":"L","score":1.0})", true},
      {"nothing differs", "RoundState", R"({"game_session_id":"L","score":1})", R"({"score":1,"game_session_id":"L"})", false},
  };
  for (const Case& c : cases) {
    // Holds the parsed record for as long as durable_change uses the pointer. A new record has to
    // be passed as a null pointer, since a parsed JSON null would take the "not an object" check
    // instead and leave the new-record check untested.
    std::optional<Json> stored;
    if (c.stored) stored = parse(c.stored);
    EXPECT_EQ(durable_change("L", c.entity, stored ? &*stored : nullptr, parse(c.next)), c.durable)
        << c.name;
  }
}

// Traces both passes: a differs because 1 is not 1.0, b is equal and left out, c is missing from
// the new value, and d exists only there. d comes last although the new text names it first.
TEST(StoreDurableKeys, ChangedKeysListStoredKeysFirst) {
  // Both objects need names that outlive `keys`, whose views point into them; passing the parse
  // results directly would leave the views dangling by the time they are compared.
  Json s = parse(R"({"a":1,"b":2,"c":3})");
  Json n = parse(R"({"d":4,"b":2,"a":1.0})");
  auto keys = changed_keys(s, n);
  // The views are copied into strings for a vector comparison that also checks order, so listing d
  // before a or c would fail.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()),
            (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace corvanta::store_writer

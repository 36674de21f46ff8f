// The bytes each games record is written as, and its reader's refusals, pinned as literals: a
// registration file another version of this program must read, and the app-control layer's
// records, whose member names and order the layer on the other side expects.
#include <gtest/gtest.h>

#include "games/local_games.hpp"
#include "games/native_bridge.hpp"
#include "games/running_game_records.hpp"
#include "platform/json.hpp"

namespace corvanta {
namespace {

// Quotes, a backslash, control characters and text beyond ASCII: the writer escapes only what
// JSON requires and keeps UTF-8 raw.
constexpr std::string_view kAwkward = "Caf\xC3\xA9 \"Quiz\" \\ \n\t\x01 \xE2\x98\x95";
constexpr std::string_view kAwkwardJson = R"(Café \"Quiz\" \\ \n\t\u0001 ☕)";

// Lets an expected text stay readable: {"title":"~"} expands to the same object with the escaped
// sample between the quotes. A pattern without '~' comes back unchanged, and no expected record
// can contain a literal '~' of its own.
std::string with_awkward(std::string_view pattern) {
  std::string out(pattern);
  // The search resumes behind the inserted text, so what was just put in is never scanned again.
  for (auto at = out.find('~'); at != std::string::npos; at = out.find('~', at + kAwkwardJson.size()))
    out.replace(at, 1, kAwkwardJson);
  return out;
}

// One written form. The value is already the output of a record's to_json, so the same table can
// serve the write check and, through its bytes alone, the read check.
struct BytesCase {
  const char* name;
  Json value;
  std::string bytes;  // '~' stands for kAwkwardJson
};

// Compares serialized text and not parsed values, so member order, spacing and escapes all count.
// EXPECT lets the remaining cases run after a mismatch.
void expect_bytes(const std::vector<BytesCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.value), with_awkward(c.bytes)) << c.name;
}

// One refusal: the text has to be well-formed JSON, and the error has to match the reader's
// message exactly.
struct RefusedCase {
  const char* text;
  const char* error;
};

// Takes any callable that maps a Json to a result with an error, so each record's static read can
// be passed as it is.
template <class Read>
void expect_refused(const std::vector<RefusedCase>& cases, Read read) {
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    // A text that fails to parse would prove nothing about the record's reader. The
    // duplicate-member cases rely on this too: the parser has to let a repeated name through for
    // the reader to refuse it.
    ASSERT_TRUE(value) << c.text;
    auto r = read(*value);
    // Asking for the error makes sense only after a refusal, hence ASSERT. It leaves this helper
    // alone; the calling test goes on with its next step.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Each written form reads back to a record that writes the same bytes.
template <class T>
void expect_round_trip(const std::vector<BytesCase>& cases) {
  for (const auto& c : cases) {
    // Starts from the expected bytes and ignores the case's value, so a reader that swaps or drops
    // a member shows up as different bytes when the record is written again.
    auto back = T::read(*json::parse(with_awkward(c.bytes)));
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(json::compact(back->to_json()), with_awkward(c.bytes)) << c.name;
  }
}

// The id and descriptor are fixed so that the expected texts can spell them out; the two optional
// members and the title are what the cases vary.
local_games::Registration registration(std::optional<std::uint16_t> port, std::optional<std::string> key,
                                       std::string title = "Quiz") {
  local_games::Registration r;
  r.id = "6f1c2b9e-0d4a-4f55-9a77-0b1c2d3e4f50";
  r.title = std::move(title);
  r.descriptor = "/home/p/Games/quiz/game.json";
  r.port = port;
  r.public_key = std::move(key);
  return r;
}

// Covers each optional member alone and both together. An absent one is written as null and not
// left out, while port 0 is written as 0, so a writer that took zero for absent would fail the
// last case.
std::vector<BytesCase> registration_cases() {
  return {
      {"folder game", registration(40123, std::nullopt).to_json(),
       R"({"id":"6f1c2b9e-0d4a-4f55-9a77-0b1c2d3e4f50","title":"Quiz","descriptor":"/home/p/Games/quiz/game.json",)"
       R"("port":40123,"public_key":null})"},
      {"installed game", registration(std::nullopt, "ed25519:AAEC").to_json(),
       R"({"id":"6f1c2b9e-0d4a-4f55-9a77-0b1c2d3e4f50","title":"Quiz","descriptor":"/home/p/Games/quiz/game.json",)"
       R"("port":null,"public_key":"ed25519:AAEC"})"},
      {"both and awkward", registration(0, std::string(kAwkward), std::string(kAwkward)).to_json(),
       R"({"id":"6f1c2b9e-0d4a-4f55-9a77-0b1c2d3e4f50","title":"~","descriptor":"/home/p/Games/quiz/game.json",)"
       R"("port":0,"public_key":"~"})"},
  };
}

TEST(GamesRecordBytes, Registration) {
  expect_bytes(registration_cases());
  expect_round_trip<local_games::Registration>(registration_cases());
  // The summary is checked in the writing direction only.
  expect_bytes({
      {"summary", local_games::GameSummary{"g-1", "Quiz"}.to_json(), R"({"id":"g-1","title":"Quiz"})"},
      {"summary awkward", local_games::GameSummary{"g-1", std::string(kAwkward)}.to_json(),
       R"({"id":"g-1","title":"~"})"},
  });
}

TEST(GamesRecordBytes, RegistrationReading) {
  // Absent and null optional members read alike, and a member the record does not know is let be.
  auto sparse = local_games::Registration::read(
      *json::parse(R"({"extra":[1],"descriptor":"/d","title":"T","id":"i","public_key":null})"));
  ASSERT_TRUE(sparse) << sparse.error();
  // The input had its members in another order, an unknown "extra" and no port. Written again, the
  // members are in the record's own order, "extra" is gone and the missing port has become null.
  EXPECT_EQ(json::compact(sparse->to_json()),
            R"({"id":"i","title":"T","descriptor":"/d","port":null,"public_key":null})");
  // Wrong kinds and wrong ranges get different messages: "80" is an invalid type, while 65536 and
  // -1, just outside the u16 range of 0 to 65535, are invalid values. The array holds five
  // acceptable values and is refused all the same, because this record has no positional form.
  expect_refused(
      {
          {R"({"title":"T","descriptor":"/d"})", "missing field `id`"},
          {R"({"id":"i","descriptor":"/d"})", "missing field `title`"},
          {R"({"id":"i","title":"T"})", "missing field `descriptor`"},
          {R"({"id":7,"title":"T","descriptor":"/d"})", "invalid type: integer `7`, expected a string"},
          {R"({"id":"i","title":"T","descriptor":"/d","port":"80"})",
           R"(invalid type: string "80", expected u16)"},
          {R"({"id":"i","title":"T","descriptor":"/d","port":65536})",
           "invalid value: integer `65536`, expected u16"},
          {R"({"id":"i","title":"T","descriptor":"/d","port":-1})", "invalid value: integer `-1`, expected u16"},
          {R"({"id":"i","title":"T","descriptor":"/d","public_key":false})",
           "invalid type: boolean `false`, expected a string"},
          {R"({"id":"i","id":"j","title":"T","descriptor":"/d"})", "duplicate field `id`"},
          {R"(["i","T","/d",null,null])", "invalid type: sequence, expected struct Registration"},
          {R"("i")", R"(invalid type: string "i", expected struct Registration)"},
      },
      local_games::Registration::read);
}

using mac_local_games::AppChoice;
using mac_local_games::Permissions;
using mac_local_games::WindowChoice;

// An empty bundleId is written as an empty string, neither dropped nor turned into null.
std::vector<BytesCase> app_choice_cases() {
  return {
      {"plain", AppChoice{"Quiz", "com.example.quiz", "/Applications/Quiz.app"}.to_json(),
       R"({"appName":"Quiz","bundleId":"com.example.quiz","appPath":"/Applications/Quiz.app"})"},
      {"awkward", AppChoice{std::string(kAwkward), "", std::string(kAwkward)}.to_json(),
       R"({"appName":"~","bundleId":"","appPath":"~"})"},
  };
}

// The second case sits on the limits: the lowest signed 32-bit pid and the highest unsigned 32-bit
// windowId. The pid is spelled -2147483647 - 1 because 2147483648 does not fit an int, so negating
// that literal would give a wider type.
std::vector<BytesCase> window_choice_cases() {
  return {
      {"plain", WindowChoice{"w1", "Quiz", 4242, 77, "Quiz", "com.example.quiz", "/A/Quiz.app"}.to_json(),
       R"({"id":"w1","title":"Quiz","pid":4242,"windowId":77,"appName":"Quiz","bundleId":"com.example.quiz",)"
       R"("appPath":"/A/Quiz.app"})"},
      {"limits and awkward",
       WindowChoice{"w2", std::string(kAwkward), -2147483647 - 1, 4294967295u, "", "", ""}.to_json(),
       R"({"id":"w2","title":"~","pid":-2147483648,"windowId":4294967295,"appName":"","bundleId":"","appPath":""})"},
  };
}

// The case with a single true flag is the one that catches the two members being swapped; the
// other two look the same either way round. The empty initializer also pins that both flags start
// as false.
std::vector<BytesCase> permission_cases() {
  return {
      {"both", Permissions{true, true}.to_json(), R"({"screenRecording":true,"accessibility":true})"},
      {"neither", Permissions{}.to_json(), R"({"screenRecording":false,"accessibility":false})"},
      {"one", Permissions{false, true}.to_json(), R"({"screenRecording":false,"accessibility":true})"},
  };
}

// Each table runs twice, first as to_json output and then as reader input, so writer and reader
// are held to the same literals.
TEST(GamesRecordBytes, AppControlRecords) {
  expect_bytes(app_choice_cases());
  expect_round_trip<AppChoice>(app_choice_cases());
  expect_bytes(window_choice_cases());
  expect_round_trip<WindowChoice>(window_choice_cases());
  expect_bytes(permission_cases());
  expect_round_trip<Permissions>(permission_cases());
}

TEST(GamesRecordBytes, AppControlReading) {
  expect_refused(
      {
          {R"({"appName":"A","bundleId":"b"})", "missing field `appPath`"},
          {R"({"appName":"A","bundleId":1,"appPath":"p"})", "invalid type: integer `1`, expected a string"},
          {R"({"appName":"A","appName":"B","bundleId":"b","appPath":"p"})", "duplicate field `appName`"},
          {R"(["A","b","p"])", "invalid type: sequence, expected struct AppChoice"},
          {R"(null)", "invalid type: null, expected struct AppChoice"},
      },
      AppChoice::read);
  // 2147483648 is one past the highest i32, so it is an invalid value, whereas 1.5 is refused for
  // its type: a fraction is not rounded to a pid.
  expect_refused(
      {
          {R"({"id":"w","title":"t","windowId":1,"appName":"a","bundleId":"b","appPath":"p"})",
           "missing field `pid`"},
          {R"({"id":"w","title":"t","pid":2147483648,"windowId":1,"appName":"a","bundleId":"b","appPath":"p"})",
           "invalid value: integer `2147483648`, expected i32"},
          {R"({"id":"w","title":"t","pid":1,"windowId":-1,"appName":"a","bundleId":"b","appPath":"p"})",
           "invalid value: integer `-1`, expected u32"},
          {R"({"id":"w","title":"t","pid":1.5,"windowId":1,"appName":"a","bundleId":"b","appPath":"p"})",
           "invalid type: floating point `1.5`, expected i32"},
          {R"([])", "invalid type: sequence, expected struct WindowChoice"},
      },
      WindowChoice::read);
  // Flags have to be JSON booleans; neither 1 nor "yes" is taken as true.
  expect_refused(
      {
          {R"({"screenRecording":true})", "missing field `accessibility`"},
          {R"({"screenRecording":1,"accessibility":true})", "invalid type: integer `1`, expected a boolean"},
          {R"({"screenRecording":true,"accessibility":"yes"})",
           R"(invalid type: string "yes", expected a boolean)"},
          {R"(true)", "invalid type: boolean `true`, expected struct Permissions"},
      },
      Permissions::read);
  // Members the layer adds later are let be.
  auto extra = Permissions::read(*json::parse(R"({"accessibility":true,"camera":true,"screenRecording":false})"));
  ASSERT_TRUE(extra) << extra.error();
  // The input gave accessibility first; the output has the record's order and no "camera".
  EXPECT_EQ(json::compact(extra->to_json()), R"({"screenRecording":false,"accessibility":true})");
}

// Dimensions are written as given, so -1 stays -1 and is not clamped to zero.
TEST(GamesRecordBytes, RunningGameRecords) {
  expect_bytes({
      {"dimensions", running_game_windows::Dimensions{1920, 1080}.to_json(), R"({"width":1920,"height":1080})"},
      {"negative dimensions", running_game_windows::Dimensions{-1, 0}.to_json(), R"({"width":-1,"height":0})"},
      {"audience", running_game_windows::AudienceOutput{"g", std::string(kAwkward)}.to_json(),
       R"({"gameId":"g","sessionId":"~"})"},
  });
}

// A placement a page measured: read only, from an object or an array of five to eight values.
TEST(GamesRecordBytes, RunningGamePlacementReading) {
  using running_game_windows::Rect;
  // The second case holds most of the leniency: members in any order, 1e2 read as 100, null flags
  // and viewport read as absent, and the unknown "z" ignored. In the array form the places after
  // the fifth may be missing or null, with the same defaults.
  const struct {
    const char* text;
    Rect want;
  } accepted[] = {
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2})", Rect{1, 2, 3, 4, 2, false, false, std::nullopt}},
      {R"({"scale":0.5,"height":4.5,"width":3,"y":-2,"x":1e2,"pinned":null,"fill":null,"viewport":null,"z":1})",
       Rect{100, -2, 3, 4.5, 0.5, false, false, std::nullopt}},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2,"pinned":true,"viewport":[1280,720.5]})",
       Rect{1, 2, 3, 4, 2, true, false, std::pair(1280.0, 720.5)}},
      {R"([1,2,3,4,2,false,true])", Rect{1, 2, 3, 4, 2, false, true, std::nullopt}},
      {R"([1,2,3,4,2,null,null,[10,20]])", Rect{1, 2, 3, 4, 2, false, false, std::pair(10.0, 20.0)}},
  };
  for (const auto& c : accepted) {
    auto r = Rect::read(*json::parse(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    // Exact comparison works for these numbers because values such as 0.5, 4.5 and 720.5 have
    // exact binary forms. Going member by member makes a failure name the one that differs.
    EXPECT_EQ(r->x, c.want.x) << c.text;
    EXPECT_EQ(r->y, c.want.y) << c.text;
    EXPECT_EQ(r->width, c.want.width) << c.text;
    EXPECT_EQ(r->height, c.want.height) << c.text;
    EXPECT_EQ(r->scale, c.want.scale) << c.text;
    EXPECT_EQ(r->pinned, c.want.pinned) << c.text;
    EXPECT_EQ(r->fill, c.want.fill) << c.text;
    EXPECT_EQ(r->viewport, c.want.viewport) << c.text;
  }
  // Null passes for the optional members but not for height, which is required. Array lengths are
  // bounded on both sides: four values lack the scale and nine are one too many, and both messages
  // name the full eight. A viewport needs exactly two numbers.
  expect_refused(
      {
          {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `scale`"},
          {R"({"y":2,"width":3,"height":4,"scale":1})", "missing field `x`"},
          {R"({"x":"1","y":2,"width":3,"height":4,"scale":1})", R"(invalid type: string "1", expected f64)"},
          {R"({"x":1,"y":2,"width":3,"height":null,"scale":1})", "invalid type: null, expected f64"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"pinned":1})",
           "invalid type: integer `1`, expected a boolean"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"fill":"yes"})",
           R"(invalid type: string "yes", expected a boolean)"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"viewport":{}})",
           "invalid type: map, expected a sequence"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"viewport":[1,"2"]})",
           R"(invalid type: string "2", expected f64)"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"viewport":[1]})",
           "invalid length 1, expected a tuple of size 2"},
          {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"viewport":[]})",
           "invalid length 0, expected a tuple of size 2"},
          {R"({"x":1,"x":2,"y":2,"width":3,"height":4,"scale":1})", "duplicate field `x`"},
          {R"([1,2,3,4])", "invalid length 4, expected struct Rect with 8 elements"},
          {R"([1,2,3,4,5,false,false,null,9])", "invalid length 9, expected struct Rect with 8 elements"},
          {R"([1,2,3,4,5,0])", "invalid type: integer `0`, expected a boolean"},
          {R"("1,2,3,4")", R"(invalid type: string "1,2,3,4", expected struct Rect)"},
      },
      Rect::read);
}

}  // namespace
}  // namespace corvanta

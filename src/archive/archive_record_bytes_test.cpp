// The bytes of the show-transaction records and the two review views, and the messages their
// readers give, pinned as literals. An Intent's compact bytes are hashed into receipts, so they
// and their hashes must never change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_catalogue.hpp"
#include "archive/archive_library.hpp"
#include "archive/archive_records.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta::archive_transaction {
namespace {

using corvanta::testing::kEscapes;
using corvanta::testing::kEscapesJson;
using corvanta::testing::kNonAscii;
using corvanta::testing::must_parse;
using corvanta::testing::error_text;

// One input for a reader with the whole message it must give. Messages are compared in full, so a
// change of wording or of the listed field order fails the test.
struct ReadCase {
  std::string text;
  std::string error;  // empty: reads
};

// Each Intent is checked three ways: its compact bytes, its hash against the SHA-256 of those
// literal bytes, and its reading back to an equal value.
TEST(ArchiveRecordBytes, IntentsAreWrittenAndHashedAsBefore) {
  struct Case {
    const char* what;
    Intent intent;
    std::string bytes;
  };
  // The cases separate an absent `recovery` from an empty one. The version 1 Intent never sets it
  // and the key is left out, while the restore case sets it to an empty string and writes
  // `"recovery":""`. `restore_from` is likewise written only where it is set, and 4294967295 is
  // the largest value a u32 holds.
  const Case cases[] = {
      {"archive", Intent{.version = 2, .id = "i", .rollback = "r", .recovery = "c", .layout = "l", .before = "b",
                         .after = "a", .archive = "h"},
       R"({"version":2,"id":"i","rollback":"r","recovery":"c","layout":"l","restoring":false,"before":"b",)"
       R"("after":"a","archive":"h"})"},
      {"restore", Intent{.version = 2, .id = kNonAscii, .rollback = kEscapes, .recovery = "", .layout = "l",
                         .restoring = true, .restore_from = kNonAscii, .before = "", .after = "", .archive = ""},
       R"({"version":2,"id":"Café € 🎵","rollback":)" + kEscapesJson +
           R"(,"recovery":"","layout":"l","restoring":true,"restore_from":"Café € 🎵","before":"","after":"",)"
           R"("archive":""})"},
      {"before the retry journal", Intent{.version = 1, .id = "i"},
       R"({"version":1,"id":"i","rollback":"","layout":"","restoring":false,"before":"","after":"","archive":""})"},
      {"the largest version", Intent{.version = 4294967295u, .recovery = "c"},
       R"({"version":4294967295,"id":"","rollback":"","recovery":"c","layout":"","restoring":false,"before":"",)"
       R"("after":"","archive":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::compact(to_json(c.intent)), c.bytes);
    // The hash covers exactly the written bytes in field order, so reordering the fields would
    // change the hash even with the same values.
    EXPECT_EQ(hash(c.intent), hash::sha256_hex(c.bytes));
    EXPECT_EQ(read_intent(must_parse(c.bytes)), c.intent);
  }
  // The receipt hash of one fixed Intent, as literal as its bytes.
  EXPECT_EQ(hash(cases[0].intent), "840896df7639670bbf663b08cd9428b71f431c657ef2f1010be755b006274afe");
}

TEST(ArchiveRecordBytes, GroupIntentsAreWrittenAsBefore) {
  // `bulk` is not set here, yet the bytes start with `"bulk":1`, so the member's default is part
  // of the written form.
  const GroupIntent group{.id = "g",
                          .rollback = "r",
                          .recovery = kNonAscii,
                          .layout = "l",
                          .before = "b",
                          .after = kEscapes,
                          .archives = {GroupShow{"1", "s1", "h1"}, GroupShow{}}};
  const std::string bytes = R"({"bulk":1,"id":"g","rollback":"r","recovery":"Café € 🎵","layout":"l","before":"b",)"
                            R"("after":)" + kEscapesJson +
                            R"(,"archives":[{"id":"1","show_id":"s1","archive":"h1"},{"id":"","show_id":"","archive":""}]})";
  EXPECT_EQ(json::compact(to_json(group)), bytes);
  EXPECT_EQ(read_group_intent(must_parse(bytes)), group);
  // A group's `recovery` is written even when empty, unlike an Intent's absent one, and an empty
  // list of archives is still written as `[]`.
  EXPECT_EQ(json::compact(to_json(GroupIntent{})),
            R"({"bulk":1,"id":"","rollback":"","recovery":"","layout":"","before":"","after":"","archives":[]})");
  EXPECT_EQ(json::compact(to_json(GroupShow{"a", kNonAscii, ""})), R"({"id":"a","show_id":"Café € 🎵","archive":""})");
}

// Pins what the Intent and GroupIntent readers accept and the exact words of each refusal,
// including which fault is named when an input has several.
TEST(ArchiveRecordBytes, TransactionReadersKeepTheirMessages) {
  // The shared end starts at `layout`, so each case spells out only the fields before it. Cases
  // that need a broken or shortened end write their own.
  const std::string tail = R"("layout":"l","restoring":false,"before":"b","after":"a","archive":"h"})";
  // Null is accepted for `recovery` and `restore_from`, just as if they were missing. A wrong
  // type, such as the text "2", is told apart from a number out of range: 4294967296 is one more
  // than a u32 holds. The case with `restoring` 0 also lacks later fields, and the repeated
  // `version` case lacks `rollback`; both report the fault met while reading, ahead of the missing
  // field. An array is refused here, though the review records accept one.
  const ReadCase intents[] = {
      {R"({"version":2,"id":"i","rollback":"r","recovery":"c",)" + tail, ""},
      {R"({"version":1,"id":"i","rollback":"r","recovery":null,"restore_from":null,)" + tail, ""},
      {R"({"id":"i","rollback":"r",)" + tail, "missing field `version`"},
      {R"({"version":2,"rollback":"r",)" + tail, "missing field `id`"},
      {R"({"version":2,"id":"i","rollback":"r"})", "missing field `layout`"},
      {R"({"version":"2","id":"i","rollback":"r",)" + tail, "invalid type: string \"2\", expected u32"},
      {R"({"version":4294967296,"id":"i","rollback":"r",)" + tail,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":2,"id":"i","rollback":"r","recovery":5,)" + tail, "invalid type: integer `5`, expected a string"},
      {R"({"version":2,"id":"i","rollback":"r","restore_from":[],)" + tail,
       "invalid type: sequence, expected a string"},
      {R"({"version":2,"id":"i","rollback":"r","restoring":0,"layout":"l"})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"version":2,"id":"i","rollback":"r","more":1,)" + tail,
       "unknown field `more`, expected one of `version`, `id`, `rollback`, `recovery`, `layout`, `restoring`, "
       "`restore_from`, `before`, `after`, `archive`"},
      {R"({"version":2,"version":2,"id":"i",)" + tail, "duplicate field `version`"},
      {R"([2,"i","r","c","l",false,null,"b","a","h"])", "invalid type: sequence, expected struct Intent"},
  };
  for (const ReadCase& c : intents) EXPECT_EQ(error_text(read_intent(must_parse(c.text))), c.error) << c.text;

  const std::string group_head = R"({"bulk":1,"id":"g","rollback":"r","recovery":"c","layout":"l","before":"b","after":"a",)";
  // Faults inside `archives` give the GroupShow reader's own message, with no index or path added.
  // A null `recovery` is refused because a group requires a string there. The case without
  // `archives` cuts the trailing comma off the head and closes the object.
  const ReadCase groups[] = {
      {group_head + R"("archives":[{"id":"1","show_id":"s","archive":"h"}]})", ""},
      {group_head + R"("archives":{}})", "invalid type: map, expected a sequence"},
      {group_head + R"("archives":[{"id":"1","archive":"h"}]})", "missing field `show_id`"},
      {group_head + R"("archives":[{"id":"1","show_id":"s","archive":"h","x":0}]})",
       "unknown field `x`, expected one of `id`, `show_id`, `archive`"},
      {group_head + R"("archives":[3]})", "invalid type: integer `3`, expected struct GroupShow"},
      {group_head.substr(0, group_head.size() - 1) + "}", "missing field `archives`"},
      {R"({"bulk":true,"id":"g"})", "invalid type: boolean `true`, expected u32"},
      {R"({"bulk":1,"id":"g","rollback":"r","recovery":null})", "invalid type: null, expected a string"},
  };
  for (const ReadCase& c : groups) EXPECT_EQ(error_text(read_group_intent(must_parse(c.text))), c.error) << c.text;
}

// Pins the bytes of the two review views. They travel to the caller and are echoed back, so key
// order, escapes and nulls all count.
TEST(ArchiveRecordBytes, ReviewViewsAreWrittenAsBefore) {
  // The members are filled by position, so this line also relies on the order in which LibraryShow
  // declares them.
  const LibraryShow show{"s", kNonAscii, "completed", "2024-01-02", kEscapes};
  const std::string show_bytes = R"({"show_id":"s","title":"Café € 🎵","status":"completed","updated":"2024-01-02",)"
                                 R"("fingerprint":)" + kEscapesJson + "}";
  EXPECT_EQ(json::compact(to_json(show)), show_bytes);
  EXPECT_EQ(read_library_show(must_parse(show_bytes)), show);
  // 18446744073709551615 is the largest unsigned 64-bit value. It must come out digit for digit,
  // which a signed integer or a double could not do.
  EXPECT_EQ(json::compact(to_json(LibraryReview{.shows = {show, LibraryShow{}}, .staying = 18446744073709551615ull})),
            R"({"shows":[)" + show_bytes +
                R"(,{"show_id":"","title":"","status":"","updated":"","fingerprint":""}],"staying":18446744073709551615})");
  EXPECT_EQ(json::compact(to_json(LibraryReview{})), R"({"shows":[],"staying":0})");

  const Choice kept{"s", kEscapes, "a", "f"};
  // A live show has no archive id. Its `archive_id` is written as null below, where an Intent
  // would leave an absent field out.
  const Choice live{"t", kNonAscii, std::nullopt, ""};
  EXPECT_EQ(json::compact(to_json(kept)),
            R"({"show_id":"s","title":)" + kEscapesJson + R"(,"archive_id":"a","fingerprint":"f"})");
  EXPECT_EQ(json::compact(to_json(live)), R"({"show_id":"t","title":"Café € 🎵","archive_id":null,"fingerprint":""})");
  // The list is exactly its elements' own bytes joined by a comma, with no wrapper object around
  // them.
  EXPECT_EQ(json::compact(to_json(std::vector<Choice>{kept, live})),
            "[" + json::compact(to_json(kept)) + "," + json::compact(to_json(live)) + "]");
  EXPECT_EQ(json::compact(to_json(std::vector<Choice>{})), "[]");
  // Null reads back as no archive id, not as an empty string, or the comparison would fail.
  EXPECT_EQ(read_choice(to_json(live)), live);
}

TEST(ArchiveRecordBytes, ReviewReadersKeepTheirMessages) {
  // The array form needs exactly five elements, so four and six are both refused by length. The
  // object form names the missing field instead, and a plain string is neither form.
  const ReadCase shows[] = {
      {R"(["s","t","u","d","f"])", ""},
      {R"(["s","t","u","d"])", "invalid length 4, expected struct LibraryShow with 5 elements"},
      {R"(["s","t","u","d","f","g"])", "invalid length 6, expected struct LibraryShow with 5 elements"},
      {R"({"show_id":"s","title":"t","status":"u","updated":"d"})", "missing field `fingerprint`"},
      {R"({"show_id":"s","title":"t","status":"u","updated":1,"fingerprint":"f"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"show_id":"s","title":"t","status":"u","updated":"d","fingerprint":"f","x":1})",
       "unknown field `x`, expected one of `show_id`, `title`, `status`, `updated`, `fingerprint`"},
      {R"("s")", "invalid type: string \"s\", expected struct LibraryShow"},
  };
  for (const ReadCase& c : shows) EXPECT_EQ(error_text(read_library_show(must_parse(c.text))), c.error) << c.text;
  // An object may leave `archive_id` out, but an array must still hold its place: four elements
  // with null in the third read, and two are refused. A number there is refused too, so optional
  // does not mean any type. The repeated `show_id` is reported although `title` and `fingerprint`
  // are also missing.
  const ReadCase choices[] = {
      {R"(["s","t",null,"f"])", ""},
      {R"(["s","t","a","f"])", ""},
      {R"({"show_id":"s","title":"t","fingerprint":"f"})", ""},
      {R"(["s","t"])", "invalid length 2, expected struct Choice with 4 elements"},
      {R"({"show_id":"s","title":"t","archive_id":7,"fingerprint":"f"})", "invalid type: integer `7`, expected a string"},
      {R"({"show_id":"s","title":"t","archive_id":"a"})", "missing field `fingerprint`"},
      {R"({"show_id":"s","show_id":"s"})", "duplicate field `show_id`"},
      {R"({"show_id":"s","title":"t","fingerprint":"f","owner":"o"})",
       "unknown field `owner`, expected one of `show_id`, `title`, `archive_id`, `fingerprint`"},
  };
  for (const ReadCase& c : choices) EXPECT_EQ(error_text(read_choice(must_parse(c.text))), c.error) << c.text;
}

// Table names come out sorted whatever order they were given in: Round, GameSession, Empty is
// written as Empty, GameSession, Round. The ids inside a table keep their order, so r2 stays ahead
// of r1.
TEST(ArchiveRecordBytes, TheCatalogueIsWrittenAsBefore) {
  Catalogue catalogue;
  catalogue.entries.push_back(ArchivedShow{.archive_id = "a1",
                                           .show_id = "s1",
                                           .title = kNonAscii,
                                           .deleted = true,
                                           .ids = {{"Round", {"r2", "r1"}}, {"GameSession", {"s1"}}, {"Empty", {}}}});
  // An entry with no title writes null, and its unset `deleted` and `ids` are written as false and
  // `{}`, so every key is present.
  catalogue.entries.push_back(ArchivedShow{.archive_id = "a2", .show_id = kEscapes});
  catalogue.fields = {{"Round", {"game_session_id"}}, {"Answer", {"game_session_id", "session_id"}}};
  EXPECT_EQ(json::compact(to_json(catalogue)),
            R"({"entries":[{"archive_id":"a1","show_id":"s1","title":"Café € 🎵","deleted":true,)"
            R"("ids":{"Empty":[],"GameSession":["s1"],"Round":["r2","r1"]}},)"
            R"({"archive_id":"a2","show_id":)" + kEscapesJson + R"(,"title":null,"deleted":false,"ids":{}}],)"
            R"("fields":{"Answer":["game_session_id","session_id"],"Round":["game_session_id"]}})");
  EXPECT_EQ(json::compact(to_json(Catalogue{})), R"({"entries":[],"fields":{}})");
}

}  // namespace
}  // namespace corvanta::archive_transaction

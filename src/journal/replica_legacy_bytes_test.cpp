// The bytes of the legacy pair (`legacy.json`, compared byte for byte at every later open) and
// the messages of its reader, pinned as literals.

#include <gtest/gtest.h>

#include <string>

#include "journal/replica_legacy.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal {
namespace {

// Each case runs both ways: encode and the compact form of to_json must give the same literal, and
// parsing that literal must give back the value. An absent text is written as null and an empty
// one as "", so the two stay distinct.
TEST(LegacyBytes, ThePairIsEncodedAsBefore) {
  struct Case {
    const char* what;
    Legacy legacy;
    std::string bytes;
  };
  const Case cases[] = {
      {"both absent", Legacy{}, R"({"queue":null,"map":null})"},
      {"texts kept as they are", Legacy{R"([{"op":"put","row":{"title":"Café € 🎵"}}])", "{}"},
       R"({"queue":"[{\"op\":\"put\",\"row\":{\"title\":\"Café € 🎵\"}}]","map":"{}"})"},
      {"escapes", Legacy{std::nullopt, std::string("a\\b\n\t\x01\x7f ")},
       R"({"queue":null,"map":"a\\b\n\t\u0001)" "\x7f" R"( "})"},
      {"empty texts", Legacy{"", ""}, R"({"queue":"","map":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.legacy), c.bytes);
    EXPECT_EQ(json::compact(to_json(c.legacy)), c.bytes);
    EXPECT_EQ(Legacy::parse(c.bytes), c.legacy);
  }
}

TEST(LegacyBytes, TheReaderKeepsItsMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown and missing members are accepted, a repeated known one is not. In the last case the
  // object fills columns 1 to 14 and a space column 15, so the stray x is reported at column 16.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"queue":"[]","other":1})", ""},
      {R"({"queue":null,"map":null})", ""},
      {R"([null,null])", "invalid type: sequence, expected struct Legacy"},
      {R"("x")", "invalid type: string \"x\", expected struct Legacy"},
      {R"({"queue":1})", "invalid type: integer `1`, expected a string"},
      {R"({"queue":"[]","map":{}})", "invalid type: map, expected a string"},
      {R"({"map":"{}","map":"{}"})", "duplicate field `map`"},
      {R"({"queue":"[]"} x)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    auto r = Legacy::parse(c.text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvanta::store_replica_journal

// Bounded, seeded mutation runs over the readers of outside input (a descriptor file, an installed
// game's reply): whatever the bytes, the answer is a game or one of the user's sentences, and
// under the sanitizers nothing reads or writes out of bounds.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "games/installed_game.hpp"
#include "games/installed_game_test_fixture.hpp"
#include "games/local_games.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::local_games {
namespace {

// Applies one to four random edits: erase up to three bytes, insert a token, overwrite one byte,
// or cut the tail. A cut at 0 empties the text, and later edits can still insert into it.
std::string mutate(std::string text, std::mt19937& random) {
  // Pieces that upset a JSON reader: structure characters, an escaped NUL (six characters, not a
  // raw zero byte), lone bytes that are not valid UTF-8, a number too large for a double, and the
  // words that steer the kind check.
  const std::string inserts[] = {"{", "}", "[", "]", "\"", ",", ":", "\\", "\\u0000", "\xC3", "\xFF", " ", "0",
                                "-1", "1e999", "null", "true", "\"kind\"", "\"installed\"", "\"folder\"", "/", ".."};
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < edits; ++k) {
    // The position may equal the length. With "abc" and 3, an insert appends, while erase,
    // overwrite and cut change nothing.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 4) {
      case 0:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + random() % 3);
        break;
      case 1:
        text.insert(at, inserts[random() % std::size(inserts)]);
        break;
      case 2:
        if (at < text.size()) text[at] = static_cast<char>(random() % 256);
        break;
      default:
        text = text.substr(0, at);
    }
  }
  return text;
}

TEST(DescriptorFuzz, EveryMutatedDescriptorGivesAGameOrASentence) {
  testing::TempDir dir{"fuzz"};
  std::ofstream(dir / "producer.html") << "<p>";
  std::ofstream(dir / "viewer.html") << "<p>";
  // A real key, so that the unmutated installed seed has a well-formed identity and edits can
  // reach the later checks.
  const std::string key = testing::TestKey().public_base64();
  const std::vector<std::string> seeds{
      R"({"title":"Quiz","producer":"producer.html","viewer":"viewer.html"})",
      R"(["Quiz","producer.html","viewer.html"])",
      R"({"kind":"installed","version":1,"title":"Quiz","port":2048,"publicKey":")" + key + "\"}",
  };
  // The sentences for a moved file, a wrong name or an oversized file are left out on purpose: the
  // path is fixed and exists, and four inserts of at most 11 bytes add no more than 44.
  const std::set<std::string> sentences{
      "The local game descriptor contains invalid JSON.",
      "This local game format is not supported.",
      "The game needs a title, producer page and viewer page.",
      "The game needs a short title.",
      "Choose complete game pages ending in .html or .htm.",
      "Choose a file inside the selected game folder.",
      "The file must be inside the selected game folder.",
      "Invalid game connection format.",
      "Choose a version 1 installed game connection.",
      "The installed game title or local port is invalid.",
      "Invalid installed game identity.",
  };
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261227);
  const std::string path = dir / "corva-game.json";
  for (int run = 0; run < 3000; ++run) {
    const std::string text = mutate(seeds[run % seeds.size()], random);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before endpoints() opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto r = endpoints(path);
    if (r) continue;
    // This sentence contains the page's name, which the edits may have changed, so just its
    // beginning and end are compared.
    EXPECT_TRUE(sentences.contains(r.error()) ||
                (r.error().starts_with("The game file ") && r.error().ends_with(" is missing.")))
        << r.error() << " for " << text;
  }
}

TEST(HandshakeFuzz, EveryMutatedReplyIsRefusedWithASentence) {
  // Declared before the game, whose callback refers to it, so that it is destroyed after the game.
  std::mt19937 random(1227);
  testing::FakeGame game([&](const testing::FakeGame& g, const std::string& challenge) {
    // The body is signed first and edited afterwards, so an edit inside the signed values should
    // fail at the signature or an earlier check.
    return testing::GameAnswer{200, {}, mutate(g.signed_body(challenge), random)};
  });
  const std::set<std::string> sentences{
      "Invalid game connection format.",
      "The game must supply separate local Producer and Viewer pages.",
      "The game supplied an invalid connection signature.",
      "The running game does not match the selected game connection.",
  };
  for (int run = 0; run < 300; ++run) {
    auto r = installed_game::resolve(game.connection());
    // A mutation may leave the reply as it was (white space added or a cut after the value).
    if (!r) {
      EXPECT_TRUE(sentences.contains(r.error())) << r.error();
    }
  }
}

}  // namespace
}  // namespace corvanta::local_games

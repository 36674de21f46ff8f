/*
 * Pins down the registry's behaviour from path comparison and file reading to writes cut short,
 * along with the page addresses and open requests of local_game_open.hpp. The first tests are
 * tables of inputs with the exact answer or sentence expected. The later ones run write() while
 * file operations fail or power is lost, then look at what is left in a temporary folder through
 * all(), stat or a plain listing.
 */
#include "games/local_games.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "games/local_game_open.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::local_games {
namespace {

// The slashes between parts stay, and "%" becomes "%25", so a page name is taken as plain text and
// not as already encoded. Bytes outside ASCII are encoded one by one: the two bytes of é give
// %C3%A9. As the last case shows, "." and ".." parts are dropped without stepping up a folder.
TEST(PageUrl, EachPartIsOnePercentEncodedPathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"game/My Page.html", "http://127.0.0.1:50123/game/My%20Page.html"},
      {"index.html", "http://127.0.0.1:50123/index.html"},
      {"caf\xC3\xA9/p.html", "http://127.0.0.1:50123/caf%C3%A9/p.html"},
      {"100%.html", "http://127.0.0.1:50123/100%25.html"},
      {"q?x#y.html", "http://127.0.0.1:50123/q%3Fx%23y.html"},
      {"a\"<>`{}.html", "http://127.0.0.1:50123/a%22%3C%3E%60%7B%7D.html"},
      {"keep-._~!$&'()*+,;=:@.html", "http://127.0.0.1:50123/keep-._~!$&'()*+,;=:@.html"},
      {"./a/../b.html", "http://127.0.0.1:50123/a/b.html"},
  };
  for (const auto& [page, url] : cases) {
    auto r = page_url(50123, page);
    ASSERT_TRUE(r) << page;
    EXPECT_EQ(*r, url) << page;
  }
}

// The hyphen makes a viewer window: "viewer-" counts even with nothing after it, while "viewer"
// does not. Accepted id spellings come back in the lower-case hyphenated form, the one used in
// registration file names; a leading space is refused.
TEST(OpenRequest, WindowsAndIdSpellings) {
  const std::string id = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
  EXPECT_FALSE(open_request("main", id)->viewer);
  EXPECT_TRUE(open_request("viewer-", id)->viewer);
  EXPECT_TRUE(open_request("viewer-2", id)->viewer);
  for (const char* window : {"producer-tools", "viewer", "Main", "main ", ""})
    EXPECT_EQ(open_request(window, id).error(), "Open a local game from Producer or its Viewer.") << window;
  for (const char* spelling : {"3F2A1B4C5D6E4F708A9B0C1D2E3F4A5B", "{3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b}",
                               "urn:uuid:3F2A1B4C-5D6E-4F70-8A9B-0C1D2E3F4A5B"})
    EXPECT_EQ(open_request("main", spelling)->id, id) << spelling;
  for (const char* bad : {"", "3f2a1b4c", " 3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "game-1"})
    EXPECT_EQ(open_request("main", bad).error(), "Select a registered local game.") << bad;
}

TEST(SameComponents, DoubledAndTrailingSlashesAndDotPartsAside) {
  EXPECT_TRUE(same_components("/a/b/corva-game.json", "/a//b/./corva-game.json"));
  EXPECT_TRUE(same_components("/a/b", "/a/b/"));
  // Both name the same folder when c is a plain folder, but ".." is compared as a part and not
  // resolved, so the lists a, b and a, c, .., b differ.
  EXPECT_FALSE(same_components("/a/b", "/a/c/../b"));
  EXPECT_FALSE(same_components("/a/b", "a/b"));
  EXPECT_FALSE(same_components("/a/b", "/a/B"));
}

class RegistrationFile : public ::testing::Test {
 protected:
  // Inside the fixture's tests this name hides the registry's own write(). Each call replaces the
  // same file, so the cases in a table do not affect one another.
  std::string write(const std::string& text) {
    const std::string path = dir_ / "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testing::TempDir dir_{"registry"};
};

TEST_F(RegistrationFile, ReadingTable) {
  const std::string kInvalid = "The local game descriptor contains invalid JSON.";
  // The id need not match the file's name here, because read_json() does not compare them; all()
  // would refuse this file.
  const std::string base = R"("id":"x","title":"T","descriptor":"/d/corva-game.json")";
  std::string exact = "{" + base + "}";
  // White space after the value is legal JSON, so padding reaches exactly the limit without
  // changing the record. One more space tips it over, which shows that size is judged before the
  // text is parsed.
  exact.append(16384 - exact.size(), ' ');
  std::string over = exact + " ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases{
      {"no-port-or-key", "{" + base + "}", ""},
      {"nulls", "{" + base + R"(,"port":null,"public_key":null})", ""},
      {"other-members", "{" + base + R"(,"notes":[1,2]})", ""},
      {"16384-bytes", exact, ""},
      {"16385-bytes", over, "The local game descriptor is too large."},
      {"port-65536", "{" + base + R"(,"port":65536})", kInvalid},
      {"port-negative", "{" + base + R"(,"port":-1})", kInvalid},
      {"key-number", "{" + base + R"(,"public_key":7})", kInvalid},
      {"missing-descriptor", R"({"id":"x","title":"T"})", kInvalid},
      {"title-number", R"({"id":"x","title":1,"descriptor":"/d"})", kInvalid},
      {"trailing-text", "{" + base + "} x", kInvalid},
      {"not-json", "id=x", kInvalid},
      {"empty", "", kInvalid},
  };
  for (const auto& c : cases) {
    auto r = read_json(write(c.text));
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("read") : r.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_json(dir_ / "absent.json").error(), "The local game file is missing. Locate it on this computer.");
}

// endpoints() resolves the path before it opens the file, so an absent descriptor fails at that
// step and does not reach the "missing" sentence. The relative path gets the same answer.
TEST(Endpoints, AMissingDescriptorHasMovedRatherThanGoneMissing) {
  testing::TempDir dir{"descriptor"};
  EXPECT_EQ(endpoints(dir / "corva-game.json").error(), "The game file moved. Choose it again on this computer.");
  EXPECT_EQ(endpoints("corva-game.json").error(), "The game file moved. Choose it again on this computer.");
}

}  // namespace
}  // namespace corvanta::local_games

namespace corvanta::local_games {
namespace {

// A folder game: it has a port and no key. The descriptor path need not exist, since neither
// write() nor all() opens it.
Registration sample() {
  return {"3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "Quiz", "/games/quiz/corva-game.json", 50123, std::nullopt};
}

// A registration comes into being whole or not at all: a power cut at any step leaves either no
// registration or this one, and the listing never fails on what is left.
TEST(RegistrationWrite, APowerCutAtAnyStepLeavesAWholeRegistrationOrNone) {
  testing::TempDir dir{"registry"};
  const std::string registry = dir.path();
  const Registration r = sample();
  // The first callback clears both names so that a run starts without leftovers; a .tmp file from
  // an earlier one would make the exclusive open fail.
  testing::crash_at_every_change(
      [&] { (void)fs::remove_all(registry + "/" + r.id + ".json"), (void)fs::remove_all(registry + "/" + r.id + ".tmp"); },
      [&] {
        // Leaves at once with a code of its own, without running destructors, so a failed write
        // can be told from a crash.
        if (!write(registry, r)) std::_Exit(3);
      },
      [&](int) {
        auto listed = all(registry);
        // A leftover .tmp file must not disturb the listing, and a partial .json would make it
        // fail here.
        ASSERT_TRUE(listed) << listed.error();
        if (!listed->empty()) {
          ASSERT_EQ(listed->size(), 1u);
          EXPECT_EQ((*listed)[0].to_json(), r.to_json());
        }
      });
  ASSERT_TRUE(write(registry, r));
  auto listed = all(registry);
  ASSERT_TRUE(listed && listed->size() == 1u);
}

// Registrations are user data: owner-only, and kept once the write has answered.
TEST(RegistrationWrite, AWrittenRegistrationIsOwnerOnlyAndOutlivesAPowerCut) {
  testing::TempDir dir{"registry"};
  const std::string registry = dir.path();
  // Set by the first callback and used by the second, so that the test itself picks the moment of
  // the power cut.
  fs::FaultFs* armed = nullptr;
  const testing::ChildRun run = testing::run_under_faults(
      [&](fs::FaultFs& faults) {
        faults.set_power_loss(true);
        armed = &faults;
      },
      [&] {
        if (!write(registry, sample())) std::_Exit(3);
        armed->crash();  // the power cut comes right after the answer
      });
  ASSERT_TRUE(WIFEXITED(run.status));
  // 3 would mean that write() failed before the cut, and then the checks below would say nothing
  // about a registration that was answered as made.
  EXPECT_NE(WEXITSTATUS(run.status), 3);
  struct stat st{};
  ASSERT_EQ(::stat((dir / (sample().id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fails the first write, fsync and rename in turn. All three come after the .tmp file was created,
// so an empty folder afterwards proves the cleanup.
TEST(RegistrationWrite, AFailedStepRemovesTheTemporaryFile) {
  for (const fs::Op op : {fs::Op::write, fs::Op::fsync, fs::Op::rename}) {
    testing::TempDir dir{"registry"};
    fs::FaultFs faults;
    faults.fail_nth(op, 1, EIO);
    {
      // The faults apply within this block; the listing below runs on the ordinary file system
      // again.
      fs::ScopedFs scoped(faults);
      EXPECT_FALSE(write(dir.path(), sample()));
    }
    EXPECT_TRUE(fs::list_dir(dir.path())->empty()) << static_cast<int>(op);
  }
  // An existing temporary name is never written through.
  testing::TempDir dir{"registry"};
  const std::string temporary = dir / (sample().id + ".tmp");
  std::ofstream(temporary) << "someone else's";
  EXPECT_FALSE(write(dir.path(), sample()));
  // The exclusive open must fail without truncating the file, and the cleanup must not delete what
  // this call did not create.
  EXPECT_EQ(*fs::read_file(temporary), "someone else's");
  EXPECT_EQ(*fs::list_dir(dir.path()), std::vector<std::string>{sample().id + ".tmp"});
}

}  // namespace
}  // namespace corvanta::local_games

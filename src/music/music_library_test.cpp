// The records, their strict reader and compact writer, and the replacement of libraries.json,
// crash safety shown by crashing a child at every disk change of a write.

#include "music/music_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "platform/fs.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::music_library {
namespace {

using testing::put;
using testing::read_all;
namespace fsys = std::filesystem;

// The size is 2^64 - 1, the largest value the field holds, so a round trip through a double would
// show up as a changed number.
Track sample_track(std::string lib, std::string path) {
  Track t;
  t.id = lib + ":" + path;
  t.title = "song";
  t.source = "local_folder";
  t.file_name = "song.mp3";
  t.library_id = lib;
  t.relative_path = path;
  t.file_size = 18446744073709551615ull;
  t.modified_ms = 1700000000123;
  t.fingerprint = std::string(64, 'a');
  t.local_path = "/music/" + path;
  t.availability = "ready";
  return t;
}

// The quote in the name, the é and the backslash in the paths make the round trips below pass
// through escaping and multi-byte text.
Library sample_library() {
  Library l;
  l.id = "lib-1";
  l.name = "Music \"Box\"";
  l.root = "/music";
  l.forgotten = {"old/a.mp3"};
  l.tracks = {sample_track("lib-1", "a/é.mp3"), sample_track("lib-1", "b\\c.mp3")};
  l.online = true;
  return l;
}

// Pins the text of default records as literals, then checks that a filled list survives writing
// and reading.
TEST(MusicRecords, CompactFormHasEveryKeyInOrderAndReadsBack) {
  Library empty;
  EXPECT_EQ(to_json_text(empty),
            R"({"id":"","name":"","root":"","forgotten":[],"tracks":[],"online":false})");
  EXPECT_EQ(to_json_text(std::vector<Library>{}), "[]");
  Track t;
  t.title = "a\"b\\c\n\x01é";
  std::string out;
  append_json(out, t);
  EXPECT_EQ(out, "{\"id\":\"\",\"title\":\"a\\\"b\\\\c\\n\\u0001é\",\"source\":\"\",\"file_name\":\"\","
                 "\"library_id\":\"\",\"relative_path\":\"\",\"file_size\":0,\"modified_ms\":0,"
                 "\"fingerprint\":\"\",\"local_path\":\"\",\"availability\":\"\"}");

  const std::vector<Library> list{sample_library(), empty};
  const std::string text = to_json_text(list);
  auto back = parse_libraries(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
  // The writer's form is the JSON layer's compact form of the same value.
  EXPECT_EQ(json::compact(*json::parse(text)), text);
}

// Unknown keys are skipped rather than refused. The key `size` is not `file_size`, so its 5 is
// dropped and the expected track keeps a file size of 0.
TEST(MusicRecords, TrackReadsFromAnyObjectAndDropsUnknownKeys) {
  auto t = Track::read(*json::parse(R"({"library_id":"L","relative_path":"x.mp3","url":"http://x","size":5})"));
  ASSERT_TRUE(t) << t.error();
  Track want;
  want.library_id = "L";
  want.relative_path = "x.mp3";
  EXPECT_EQ(*t, want);
  // Two layers are checked: the result is a success, and the optional inside it is empty.
  auto none = read_optional_track(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto lib = Library::read(*json::parse(R"({"id":"a","name":"n","root":"/r","tracks":[],"online":true,"x":1})"));
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(lib->forgotten.empty());
  EXPECT_EQ(to_json_text(*lib), R"({"id":"a","name":"n","root":"/r","forgotten":[],"tracks":[],"online":true})");
}

// Each malformed file: the message names the key or the position.
TEST(MusicRecords, MalformedListsAreRefusedWithTheKeyOrThePosition) {
  // An empty message marks a syntax error, for which the loop checks the position in the text
  // instead of the exact wording.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Left open after `root`, so each case adds its own remaining keys and closing brace; a case
  // that adds `name` thereby makes a duplicate.
  const std::string lib_head = R"({"id":"a","name":"n","root":"/r",)";
  // The outer index comes first, then the track's index, then the key. In the too large case the
  // number is 2^64, one above the u64 maximum; the parser takes it as floating point, so the
  // message complains of the type and shows a rounded value.
  const std::vector<Case> cases{
      {"missing online", "[" + lib_head + R"("tracks":[]}])", "library 0: missing field `online`"},
      {"missing id", R"([{"name":"n","root":"/r","tracks":[],"online":true}])", "library 0: missing field `id`"},
      {"missing tracks", "[" + lib_head + R"("online":true}])", "library 0: missing field `tracks`"},
      {"null text", "[" + lib_head + R"("tracks":[{"title":null}],"online":true}])",
       "library 0: track 0: key `title`: invalid type: null, expected a string"},
      {"null forgotten", "[" + lib_head + R"("forgotten":null,"tracks":[],"online":true}])",
       "library 0: key `forgotten`: invalid type: null, expected a sequence"},
      {"negative size", "[" + lib_head + R"("tracks":[{"file_size":-1}],"online":true}])",
       "library 0: track 0: key `file_size`: invalid value: integer `-1`, expected u64"},
      {"fractional time", "[" + lib_head + R"("tracks":[{"modified_ms":1.5}],"online":true}])",
       "library 0: track 0: key `modified_ms`: invalid type: floating point `1.5`, expected u64"},
      {"too large", "[" + lib_head + R"("tracks":[{"file_size":18446744073709551616}],"online":true}])",
       "library 0: track 0: key `file_size`: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"duplicate track key", "[" + lib_head + R"("tracks":[{"id":"x","id":"y"}],"online":true}])",
       "library 0: track 0: duplicate field `id`"},
      {"duplicate library key", "[" + lib_head + R"("name":"m","tracks":[],"online":true}])",
       "library 0: duplicate field `name`"},
      {"online as text", "[" + lib_head + R"("tracks":[],"online":"yes"}])",
       "library 0: key `online`: invalid type: string \"yes\", expected a boolean"},
      {"not a list", R"({"id":"a"})", "invalid type: map, expected a sequence"},
      {"cut off", "[" + lib_head + R"("tracks":[{"id":"x")", ""},
      {"trailing bytes", "[] x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_libraries(c.text);
    ASSERT_FALSE(r);
    if (!c.message.empty()) EXPECT_EQ(r.error(), c.message);
    else EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

// The streamed reader is a fast path only: on random damage to a valid list it must never accept
// what the parser and the record readers refuse, nor read anything differently.
TEST(MusicRecords, TheStreamedReaderAgreesWithTheTreeReaderOnDamagedLists) {
  Library l = sample_library();
  l.tracks[0].title = "caf\u00e9 \"x\" \\ \t";
  const std::string valid =
      R"([{"id":"a","extra":{"k":[1,2.5,null,"s"]},"name":"n","root":"/r","forgotten":["x"],)"
      R"("tracks":[{"id":"t","file_size":12,"modified_ms":0,"x":-1,"title":"é\u0041"},{}],"online":true},)" +
      to_json_text(l) + "]";
  // The same two steps that parse_libraries falls back to, called directly so the streamed path
  // cannot influence the reference answer.
  auto tree = [](std::string_view text) -> Result<std::vector<Library>> {
    const Json v = TRY(json::parse(text));
    return read_libraries(v);
  };
  // The undamaged text must read first, or the rounds below would compare little more than
  // refusals.
  ASSERT_TRUE(tree(valid)) << tree(valid).error();
  EXPECT_EQ(*parse_libraries(valid), *tree(valid));
  // A fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 gen(99);
  // Mostly JSON punctuation, digits and letters of the literals, so that many edits stay close to
  // valid. The bytes 80, C3 and A9 can break or form UTF-8 sequences, and 01 is a control
  // character not allowed bare in a string.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.-eEtruefalsn\x80\xC3\xA9\x01u";
  for (int round = 0; round < 4000; ++round) {
    std::string text = valid;
    // One to three edits a round, each replacing a byte, removing up to four or inserting one.
    for (int edits = 1 + static_cast<int>(gen() % 3); edits > 0; --edits) {
      const std::size_t at = gen() % text.size();
      switch (gen() % 3) {
        case 0: text[at] = alphabet[gen() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + gen() % 4); break;
        default: text.insert(at, 1, alphabet[gen() % alphabet.size()]);
      }
      // The position is drawn modulo the length, which must therefore not be zero.
      if (text.empty()) text = "[";
    }
    auto fast = parse_libraries(text);
    auto slow = tree(text);
    // Acceptance is compared before either result is opened: the lines below then take the value
    // from both or the error from both.
    ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
    if (fast) ASSERT_EQ(*fast, *slow) << text;
    else ASSERT_EQ(fast.error(), slow.error()) << text;
  }
}

// Each test gets its own directory. The three names must match those the library writes beside the
// list, since the tests plant and inspect these files directly.
class MusicFile : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/libraries.json"; }
  std::string bak() const { return dir_.path() + "/libraries.bak"; }
  std::string tmp() const { return dir_.path() + "/libraries.tmp"; }
  testing::TempDir dir_{"music-file"};
};

// Follows the backup through three writes: none after the first, as there was no file to link,
// then "[]", then the list with one library. It trails the current file by one write.
TEST_F(MusicFile, NoFileIsAnEmptyListAndTheBackupHoldsThePreviousBytes) {
  auto none = read_file(file());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(write_file(file(), {}));
  EXPECT_EQ(read_all(file()), "[]");
  EXPECT_FALSE(fsys::exists(bak())) << "the first write makes no backup";

  const std::vector<Library> one{sample_library()};
  ASSERT_TRUE(write_file(file(), one));
  EXPECT_EQ(read_all(bak()), "[]");
  EXPECT_EQ(read_all(file()), to_json_text(one));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The list is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_file(file(), {}));
  EXPECT_EQ(read_all(bak()), to_json_text(one));
  EXPECT_EQ(*read_file(file()), std::vector<Library>{});
}

// The records have no place for unknown keys, so reading and writing back loses them, both in a
// track and in a library.
TEST_F(MusicFile, UnknownKeysDisappearAtTheNextWrite) {
  put(file(), R"([{"id":"a","name":"n","root":"/r","tracks":[{"id":"t","extra":[1]}],"online":true,"more":{}}])");
  auto list = read_file(file());
  ASSERT_TRUE(list) << list.error();
  ASSERT_TRUE(write_file(file(), *list));
  EXPECT_EQ(read_all(file()).find("extra"), std::string::npos);
  EXPECT_EQ(read_all(file()).find("more"), std::string::npos);
}

// Were this taken for absence, the list would read as empty and a later write could replace
// whatever stands there.
TEST_F(MusicFile, AFailureOtherThanAbsenceIsTheSystemsText) {
  fsys::create_directory(file());  // something that is not a file stands at the name
  auto r = read_file(file());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(file()), std::string::npos) << r.error();
}

// The older list carries a different id, so the comparison tells which of the two files was used.
TEST_F(MusicFile, AMissingFileIsRecoveredFromAnInterruptedOlderWrite) {
  const std::vector<Library> newer{sample_library()};
  Library older = sample_library();
  older.id = "older";
  put(bak(), to_json_text(std::vector<Library>{older}));
  put(tmp(), to_json_text(newer));
  EXPECT_EQ(*read_file(file()), newer) << "the staged new list when it parses";
  // Text cut off inside an object does not parse, so the leftover is passed over although it
  // exists.
  put(tmp(), "[{\"id\":");
  EXPECT_EQ(*read_file(file()), std::vector<Library>{older}) << "else the backup";
  EXPECT_FALSE(fsys::exists(file())) << "reading writes nothing";
}

TEST_F(MusicFile, TheSharedReadIsDroppedByOurWrites) {
  const std::vector<Library> one{sample_library()};
  ASSERT_TRUE(write_file(file(), one));
  auto first = read_shared_file(file());
  ASSERT_TRUE(first);
  auto again = read_shared_file(file());
  ASSERT_TRUE(again);
  // Comparing the addresses, not the contents, is what shows that the second call did not parse
  // again.
  EXPECT_EQ(first->get(), again->get()) << "an unchanged file is parsed once";
  ASSERT_TRUE(write_file(file(), {}));
  auto after = read_shared_file(file());
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)->empty());
}

// A power cut at every disk change of a write leaves the old or the new list, never an empty one.
TEST_F(MusicFile, ACrashAtAnyStepOfAWriteLeavesTheOldOrTheNewList) {
  Library older = sample_library();
  older.id = "older";
  const std::vector<Library> old_list{older}, new_list{sample_library()};
  const std::string old_bytes = to_json_text(old_list);
  // Removes the whole directory, so no backup or staged file of an earlier run is left to rescue
  // the next. With the old list as the first write there is no backup yet, and one found later
  // must come from the write under test. A failed assertion here leaves just the lambda, not the
  // test.
  auto restore = [&] {
    fsys::remove_all(dir_.path());
    fsys::create_directories(dir_.path());
    ASSERT_TRUE(write_file(file(), old_list));
  };
  testing::crash_at_every_change(
      restore, [&] { (void)write_file(file(), new_list); },
      [&](int) {
        auto seen = read_file(file());
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_TRUE(*seen == old_list || *seen == new_list) << to_json_text(*seen);
        // A crash before the link is made leaves no backup, which is allowed; one that exists must
        // be the old list in full.
        if (fsys::exists(bak())) {
          EXPECT_EQ(read_all(bak()), old_bytes);
        }
      });

  // The same table with the process killed (nothing lost that was written).
  restore();
  // Counts the changes of an undisturbed write, which sets the upper end of the loop. That write
  // really replaces the list, hence the restore at the start of each round.
  const int changes = testing::count_changes([&] { (void)write_file(file(), new_list); });
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("killed before change " + std::to_string(n));
    restore();
    auto run = testing::run_under_faults([n](fs::FaultFs& f) { f.crash_at_change(n); },
                                         [&] { (void)write_file(file(), new_list); });
    // Confirms that the child ended at the planned crash; without it, a write that simply finished
    // would pass the checks below.
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == failpoint::kDefaultExitCode);
    auto seen = read_file(file());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(*seen == old_list || *seen == new_list) << to_json_text(*seen);
  }

  // A write that returned survives a power cut right after it.
  restore();
  auto run = testing::run_under_faults([](fs::FaultFs& f) { f.set_power_loss(true); },
                                       [&] {
                                         // The child runs on the fault-injecting file system; the
                                         // reference cast throws if some other one is current.
                                         fs::FaultFs& faults = dynamic_cast<fs::FaultFs&>(fs::current());
                                         // Crashes just when the write reported success, so a
                                         // failed write misses the expected exit code instead of
                                         // passing as survival.
                                         if (write_file(file(), new_list)) faults.crash();
                                       });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == failpoint::kDefaultExitCode) << run.status;
  EXPECT_EQ(*read_file(file()), new_list);
  EXPECT_EQ(read_all(bak()), old_bytes);
}

}  // namespace
}  // namespace corvanta::music_library

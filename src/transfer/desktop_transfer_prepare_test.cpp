// Preparing a desktop transfer over a temporary home: which route finds each item, the check and
// hash of every file, the statuses, a page-named path outside the media folder never taken, the
// identifiers refused before any folder exists, the walk's de-duplication, and the staging
// folders removed once nothing can serve them.

#include "transfer/desktop_transfer_prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "media/media_files.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "transfer/backup_source.hpp"
#include "tests/support/child.hpp"

namespace corvanta::desktop_transfer {
namespace {

namespace fsys = std::filesystem;
using media::testing::put;

// A parse failure is recorded without stopping the test, and a null value is returned in its
// place.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : Json();
}

// The request goes through Prepare::read, so the tests meet the same strict reading as a real
// request. That reading does not judge ids, which is why bad ones still reach prepare. The scope
// is fixed, and the expected manifest texts below rely on it.
Prepare request_of(const Json& items, bool scan = false, Json games = Json::array()) {
  Json r = Json::object();
  r["scope"] = "show-1";
  r["items"] = items;
  r["scanManaged"] = scan;
  r["games"] = std::move(games);
  auto p = Prepare::read(r);
  EXPECT_TRUE(p) << p.error();
  return p ? *p : Prepare{};
}

// The pointer leads into the given manifest and is good only while that manifest lives; nullptr
// means no item has the id. The walk test uses it so as not to depend on the order in which files
// are found.
const Json* item_by_id(const Json& manifest, std::string_view id) {
  for (const Json& item : manifest.at("items"))
    if (item.at("id") == id) return &item;
  return nullptr;
}

// The prepared slot, the replacement table and the library resolvers are shared by the whole
// process. They are therefore reset both before and after each test, so that no test sees what
// another left there.
class Preparation : public media::testing::MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    *PREPARED.lock_anyway() = std::nullopt;
    media::REPLACEMENTS.lock_anyway()->clear();
    media::LibraryResolvers r;
    // Three answers a music lookup can give: an error, whose text becomes the item's reason; an
    // empty optional, which resolve_item turns into the drive-offline sentence; and otherwise a
    // path under the temporary Music folder.
    r.music = [this](AppHandle&, music_library::Track t) -> Result<std::optional<std::string>> {
      if (t.library_id == "broken") return fail("music lookup broke");
      if (t.library_id == "gone") return std::optional<std::string>{};
      return std::optional<std::string>(root_ + "/Music/" + t.relative_path);
    };
    media::install_library_resolvers(std::move(r));
    // Each path asked for is noted, so a test can also check which paths were not looked up. The
    // HTML page is there to be found and still passed over because of its MIME type.
    assets_ = [this](std::string_view path) -> std::optional<shell::Asset> {
      looked_up_.emplace_back(path);
      if (path == "/img/logo.png") return shell::Asset{"PNGDATA", "image/png"};
      if (path == "/index.html") return shell::Asset{"<html>", "text/html"};
      return std::nullopt;
    };
  }
  void TearDown() override {
    // The music resolver holds a pointer to this fixture, so it has to be taken out before the
    // fixture is destroyed.
    media::install_library_resolvers({});
    media::REPLACEMENTS.lock_anyway()->clear();
    *PREPARED.lock_anyway() = std::nullopt;
    MediaFixture::TearDown();
  }

  std::string staging_parent() const { return root_ + "/data/com.corvanta.desktop/desktop-transfer"; }
  // An absent parent counts as no folders. Directory order is unspecified, so the tests take the
  // first element only after asserting that there is exactly one.
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    if (fsys::exists(staging_parent()))
      for (const auto& e : fsys::directory_iterator(staging_parent())) out.push_back(e.path().string());
    return out;
  }

  // Calls prepare directly on the test's thread, without the playback gate or the blocking pool of
  // native_transfer_prepare.
  Result<Json> run(const Json& items, bool scan = false, Json games = Json::array()) {
    return prepare(app(), request_of(items, scan, std::move(games)), assets_);
  }

  BuiltinAssets assets_;
  std::vector<std::string> looked_up_;
};

struct RouteCase {
  std::string id;
  std::string status;   // in the manifest
  std::string reason;   // in the manifest
  std::string content;  // the bytes of the approved file; empty: no file entry
};

// The items and the expected table below are two lists in the same order, compared index by index.
// A new case needs an entry at the same position in both.
TEST_F(Preparation, EachItemTakesTheFirstRouteThatAppliesAndIsCheckedAndHashed) {
  put(in_media("Clips/intro.mp4"), "intro-bytes");
  put(in_media("Clips/empty.mp4"), "");
  put(root_ + "/Music/song.mp3", "song-bytes");
  // The file really exists, so the items naming it are refused because of where it lies and not
  // because nothing is found.
  put(root_ + "/.ssh/id_ed25519", "PRIVATE KEY");
  put(root_ + "/Desktop/picked.mov", "picked-bytes");
  put(root_ + "/Desktop/not-picked.mov", "other-bytes");
  fsys::create_directories(in_media("Folder"));
  // The link lies inside the media folder but its target does not. Routes 3 and 5 both compare the
  // canonical path, so neither may accept it.
  fsys::create_symlink(root_ + "/.ssh/id_ed25519", in_media("Clips/key-link.mp4"));
  // Only the path matters here: picked_by_operator compares canonical paths and reads neither the
  // ticket nor the other two values.
  media::REPLACEMENTS.lock_anyway()->insert_or_assign("corva-replacement:t", media::SelectedFile{root_ + "/Desktop/picked.mov", 12, 0});
  {
    // A sparse file one byte over the limit: refused before any byte is hashed.
    std::ofstream(in_media("Clips/huge.mp4")).close();
    // 10 GB is counted as 10 x 1024^3 = 10,737,418,240 bytes, and this is one more. check_file
    // refuses it on the first stat, before opening it.
    fsys::resize_file(in_media("Clips/huge.mp4"), 10'737'418'241ull);
  }
  // All eleven keys are present because read_strict_track refuses a track that lacks one, which
  // would fail the whole request instead of one item.
  const std::string track = R"({"id":"t1","title":"","source":"","file_name":"song.mp3","library_id":"lib","relative_path":"song.mp3","file_size":10,"modified_ms":0,"fingerprint":"","local_path":"","availability":"ready"})";
  auto with_library = [&](std::string lib) {
    std::string t = track;
    // Searching with both quotes finds the value "lib" and not the key "library_id", which goes on
    // after the same letters. The 5 is the length of the value with its quotes.
    t.replace(t.find("\"lib\""), 5, "\"" + lib + "\"");
    return t;
  };
  // Several items carry more than one clue, to show which wins. "inline" has content and a path,
  // and content is tried first; "null-content" has a null there, which counts as absent, so its
  // path is used. The unknown status "anything" comes out as "ready", while "review" is kept.
  // "reference" has a URL but is listed without any lookup.
  const Json items = parse(R"([
    {"id":"inline","content":{"b":1,"a":2},"path":")" + in_media("Clips/intro.mp4") + R"("},
    {"id":"null-content","content":null,"path":")" + in_media("Clips/intro.mp4") + R"(","status":"review","reason":"check"},
    {"id":"track","libraryTrack":)" + track + R"(},
    {"id":"track-gone","libraryTrack":)" + with_library("gone") + R"(},
    {"id":"track-broken","libraryTrack":)" + with_library("broken") + R"(},
    {"id":"in-media","path":")" + in_media("Clips/intro.mp4") + R"(","status":"anything"},
    {"id":"outside-key","path":")" + root_ + R"(/.ssh/id_ed25519"},
    {"id":"link-out-of-media","path":")" + in_media("Clips/key-link.mp4") + R"("},
    {"id":"picked","path":")" + root_ + R"(/Desktop/picked.mov"},
    {"id":"not-picked","path":")" + root_ + R"(/Desktop/not-picked.mov"},
    {"id":"asset","path":"/img/logo.png"},
    {"id":"html-asset","path":"/index.html"},
    {"id":"dotdot-asset","path":"/img/../img/logo.png"},
    {"id":"by-name","subfolder":"Clips","filename":"intro.mp4"},
    {"id":"by-name-escape","subfolder":"../.ssh","filename":"id_ed25519"},
    {"id":"by-name-link","subfolder":"Clips","filename":"key-link.mp4"},
    {"id":"folder","path":")" + in_media("Folder") + R"("},
    {"id":"empty","path":")" + in_media("Clips/empty.mp4") + R"("},
    {"id":"huge","path":")" + in_media("Clips/huge.mp4") + R"("},
    {"id":"reference","status":"reference","reason":"own reason","url":"https://content.test/x.mp4"},
    {"id":"marked-missing","status":"missing","reason":"not yet"},
    {"id":"plain-http","url":"http://example.com/clip.mp4"}
  ])");
  auto manifest = run(items);
  ASSERT_TRUE(manifest) << manifest.error();

  const std::string kMissing(kFileMissing);
  // Items with the general missing sentence fell through the local routes and had no URL left to
  // try. "empty" and "huge" were found, and then refused by check_file. "track-gone" and
  // "track-broken" end at the music route, which does not pass on to later ones.
  const std::vector<RouteCase> table{
      {"inline", "ready", "", R"({"a":2,"b":1})"},
      {"null-content", "review", "check", "intro-bytes"},
      {"track", "ready", "", "song-bytes"},
      {"track-gone", "missing", "Drive Offline / Missing", ""},
      {"track-broken", "missing", "music lookup broke", ""},
      {"in-media", "ready", "", "intro-bytes"},
      {"outside-key", "missing", kMissing, ""},
      {"link-out-of-media", "missing", kMissing, ""},
      {"picked", "ready", "", "picked-bytes"},
      {"not-picked", "missing", kMissing, ""},
      {"asset", "ready", "", "PNGDATA"},
      {"html-asset", "missing", kMissing, ""},
      {"dotdot-asset", "missing", kMissing, ""},
      {"by-name", "ready", "", "intro-bytes"},
      {"by-name-escape", "missing", kMissing, ""},
      {"by-name-link", "missing", kMissing, ""},
      {"folder", "missing", kMissing, ""},
      {"empty", "missing", "File is empty or unreadable", ""},
      {"huge", "missing", "File exceeds 10 GB", ""},
      {"reference", "reference", "own reason", ""},
      {"marked-missing", "missing", "not yet", ""},
      {"plain-http", "missing", "Media is not an accessible HTTPS file", ""},
  };
  // The lock is held to the end of the test, because `prepared` refers to the value inside the
  // slot.
  auto slot = PREPARED.lock_anyway();
  ASSERT_TRUE(*slot);
  const Prepared& prepared = **slot;
  EXPECT_EQ(json::compact(prepared.manifest), json::compact(*manifest));
  // Asserted rather than expected, so that the loop cannot index past the end of the items.
  ASSERT_EQ(manifest->at("items").size(), table.size());
  for (std::size_t k = 0; k < table.size(); ++k) {
    const RouteCase& c = table[k];
    SCOPED_TRACE(c.id);
    const Json& item = manifest->at("items")[k];
    EXPECT_EQ(item.at("id"), c.id);  // the request's order
    EXPECT_EQ(item.at("status"), c.status);
    EXPECT_EQ(item.at("reason"), c.reason);
    const auto entry = prepared.files.find(c.id);
    if (c.content.empty()) {
      // An item that is not approved must leave nothing in the files table, since that table is
      // what the bridge serves from.
      EXPECT_EQ(entry, prepared.files.end());
      EXPECT_EQ(item.at("size"), 0u);
      EXPECT_EQ(item.at("sha256"), "");
      continue;
    }
    ASSERT_NE(entry, prepared.files.end());
    EXPECT_EQ(media::testing::slurp(entry->second.path), c.content);
    EXPECT_EQ(entry->second.size, c.content.size());
    EXPECT_EQ(item.at("size"), c.content.size());
    EXPECT_EQ(item.at("sha256"), hash::sha256_hex(c.content));
  }
  // The staging files, and a found file under its canonical path.
  EXPECT_EQ(prepared.files.at("inline").path, prepared.staging + "/inline.json");
  EXPECT_EQ(prepared.files.at("asset").path, prepared.staging + "/asset.media");
  // If the temporary home is itself reached through a link, the plain path would differ from the
  // recorded one, so the expected path is made canonical too.
  EXPECT_EQ(prepared.files.at("in-media").path, fsys::canonical(in_media("Clips/intro.mp4")).string());
  // A path holding ".." is never looked up among the assets.
  for (const std::string& p : looked_up_) EXPECT_EQ(p.find(".."), std::string::npos) << p;
  // The manifest's keys, in ascending byte order at both levels.
  EXPECT_EQ(json::compact(manifest->at("items")[0]).substr(0, 40), R"({"folder":"","game":"","id":"inline","ki)");
  const std::string text = json::compact(*manifest);
  EXPECT_TRUE(text.starts_with(R"({"build":241,"format":"corvanta-desktop-transfer","items":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"scope":"show-1","version":1})")) << text;
}

// check_ids runs first in prepare, ahead of the staging folder. The list covers an empty id, an
// absent one (read as empty), 101 characters, a space, a dot, a non-ASCII letter and a duplicate.
TEST_F(Preparation, InvalidIdentifiersRefuseEverythingBeforeAnyFolderExists) {
  const std::vector<std::string> bad{
      R"([{"id":""}])",
      R"([{}])",
      R"([{"id":")" + std::string(101, 'a') + R"("}])",
      R"([{"id":"has space"}])",
      R"([{"id":"has.dot"}])",
      R"([{"id":"caf\u00e9"}])",
      R"([{"id":"same"},{"id":"same"}])",
  };
  for (const std::string& items : bad) {
    SCOPED_TRACE(items);
    auto r = run(parse(items));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidIds);
    EXPECT_FALSE(fsys::exists(staging_parent()));
    EXPECT_FALSE(*PREPARED.lock_anyway());
  }
  // 100 characters is the longest id accepted. The status "reference" lets the item through
  // without a file.
  auto longest = run(parse(R"([{"id":")" + std::string(100, 'a') + R"(","status":"reference"}])"));
  ASSERT_TRUE(longest) << longest.error();
}

// With no items and no scan the loop ends at once, yet the staging folder has already been made
// and stays with the prepared transfer.
TEST_F(Preparation, AnEmptyRequestStillAnswersAManifestAndReplacesThePreparedTransfer) {
  auto m = run(Json::array());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(json::compact(*m), R"({"build":241,"format":"corvanta-desktop-transfer","items":[],"scope":"show-1","version":1})");
  EXPECT_EQ(staging_folders().size(), 1u);
}

TEST_F(Preparation, TheWalkAddsOnlyFilesNoGivenItemSends) {
  put(in_media("Tile Peek/Intro Music.mp3"), "intro");
  put(in_media("Questions/quiz1.csv"), "q");
  put(in_media("Clips/empty.mp4"), "");
  // The given item is resolved before the walk starts, so its canonical path is already in
  // `included` and the walk leaves that file out. Three items remain: the given one, the quiz and
  // the empty file.
  auto m = run(parse(R"([{"id":"given","path":")" + in_media("Tile Peek/Intro Music.mp3") + R"("}])"), true);
  ASSERT_TRUE(m) << m.error();
  const Json& items = m->at("items");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("id"), "given");
  // A walked file's id is "local-" and the SHA-256 of its path relative to the media folder, so it
  // can be worked out here.
  const Json* quiz = item_by_id(*m, "local-" + hash::sha256_hex("Questions/quiz1.csv"));
  ASSERT_NE(quiz, nullptr);
  EXPECT_EQ(quiz->at("status"), "review");
  EXPECT_EQ(quiz->at("reason"), "Review the destination for this local file.");
  EXPECT_EQ(quiz->at("kind"), "source-document");
  EXPECT_EQ(quiz->at("sha256"), hash::sha256_hex("q"));
  const Json* empty = item_by_id(*m, "local-" + hash::sha256_hex("Clips/empty.mp4"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->at("status"), "missing");
  EXPECT_EQ(empty->at("reason"), "File is empty or unreadable");

  // Nothing is given this time, so the music file is no longer left out, and the game filter drops
  // the other two.
  auto only_tile = run(Json::array(), true, parse(R"(["tile-peek"])"));
  ASSERT_TRUE(only_tile);
  ASSERT_EQ(only_tile->at("items").size(), 1u);
  EXPECT_EQ(only_tile->at("items")[0].at("game"), "tile-peek");
}

// The walk's error leaves prepare_in before the slot is touched. prepare then discards only the
// new staging folder, and the earlier transfer keeps its own.
TEST_F(Preparation, AFailingWalkFailsThePreparationAndKeepsTheEarlierTransfer) {
  ASSERT_TRUE(run(Json::array()));
  std::string deep = media();
  // It is the nesting that makes the walk fail: these 33 folders hold no files.
  for (int level = 0; level < 33; ++level) deep += "/d";
  fsys::create_directories(deep);
  auto r = run(Json::array(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Too many files for one transfer. Select games or saved playlists to narrow the scope.");
  EXPECT_TRUE(*PREPARED.lock_anyway());
  EXPECT_EQ(staging_folders().size(), 1u);  // the failed one's folder went with it
}

// The sweep runs once per staging root in a process, so this test needs a root that no earlier
// preparation has used.
TEST_F(Preparation, StagingFoldersGoOnceNothingCanServeThem) {
  // Left by an earlier process: the first preparation here removes it.
  fsys::create_directories(staging_parent() + "/old-process-folder");
  put(staging_parent() + "/old-process-folder/x.media", "old");
  ASSERT_TRUE(run(parse(R"([{"id":"a","content":[1]}])")));
  auto first = staging_folders();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(fsys::exists(first[0] + "/a.json"));
  // Replaced before anyone connected: its folder goes.
  ASSERT_TRUE(run(parse(R"([{"id":"b","content":[2]}])")));
  auto second = staging_folders();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(fsys::exists(second[0] + "/b.json"));
}

// Poisoning lasts for the life of the process and would spoil later tests, so it happens in a
// child. Only the exit code comes back: 0 when prepare answered with the busy sentence.
TEST_F(Preparation, APoisonedSlotAnswersTransferIsBusy) {
  const int status = corvanta::testing::run_in_child([&] {
    PREPARED.poison();
    auto r = run(parse(R"([{"id":"a","content":{}}])"));
    return !r && r.error() == "Transfer is busy" ? 0 : 1;
  });
  EXPECT_EQ(corvanta::testing::exit_code(status), 0);
}

}  // namespace
}  // namespace corvanta::desktop_transfer

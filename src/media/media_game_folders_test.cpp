/*
 * Drives the folder scan, the description of single files and adoption against real files, and
 * compares whole replies or exact error texts. The two fixtures form a chain: one turns a scan
 * into a list or an error string, and the other builds on it to adopt files and read the index
 * back from disk. Tests put their files in place before the call they check, because scan and
 * adoption look at the disk as it is then. Where reads matter, a scoped file system takes over for
 * one call, either to count the reads or to change a file in mid-read.
 */
#include "media/media_game_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "media/media_import.hpp"
#include "media/media_names.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"

namespace corvanta::media {
namespace {

using testing::put;
using testing::slurp;
namespace fsys = std::filesystem;

// The last two lists have the same type, so swapping them at a call still compiles: the accepted
// base names come first, then the folders exempt from that filter.
GameMediaSlot slot(std::string name, std::string kind, std::vector<std::string> folders,
                   std::vector<std::string> filenames = {}, std::vector<std::string> unfiltered = {}) {
  // Positional initialisation follows the field order of GameMediaSlot. Reordering fields of the
  // same type there would change what these slots mean without a compile error.
  return GameMediaSlot{"quiz", std::move(name), std::move(kind), std::move(folders), std::move(filenames),
                       std::move(unfiltered)};
}

// Reduces a scan's Result to plain values, so that a table of cases needs one comparison per row.
class GameFolders : public testing::MediaFixture {
 protected:
  Result<Json> scan(std::vector<GameMediaSlot> slots) {
    return native_media_scan_game_folders(app(), GameMediaScanRequest{std::move(slots)});
  }
  // "<slot> <relativePath>" for each file of a successful scan, in reply order.
  std::vector<std::string> listed(std::vector<GameMediaSlot> slots) {
    auto r = scan(std::move(slots));
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The check below
    // then returns early, so the value of a failed scan is not touched.
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (!r) return out;
    for (const Json& f : (*r)["files"])
      out.push_back(f["slot"].get<std::string>() + " " + f["relativePath"].get<std::string>());
    return out;
  }
  // A scan that succeeds yields "<ok>", so a case that expected an error fails with readable text
  // and the limit test can ask for success in the same way.
  std::string scan_error(std::vector<GameMediaSlot> slots) {
    auto r = scan(std::move(slots));
    return r ? std::string("<ok>") : r.error();
  }
};

TEST_F(GameFolders, ListsTheFilesThatFitEachSlot) {
  put(in_media("Game/Intro/intro.MP4"), "v1");
  put(in_media("Game/Intro/intro2.mp4"), "v2");
  // This entry and the four that follow each break one rule for a video slot: hidden name, wrong
  // extension, file in a subfolder, image instead of video, and link.
  put(in_media("Game/Intro/.hidden.mp4"), "h");
  put(in_media("Game/Intro/notes.txt"), "t");
  put(in_media("Game/Intro/deeper/inner.mp4"), "d");
  put(in_media("Game/Intro/cover.png"), "p");
  // The link leads to a fitting file in the same folder, so its absence from the lists shows that
  // links are passed over as such, not because of where they point.
  fsys::create_symlink(in_media("Game/Intro/intro.MP4"), in_media("Game/Intro/linked.mp4"));
  put(in_media("Game/Music/a.mp3"), "a");
  put(in_media("Game/Music/b.FLAC"), "b");
  struct Case {
    std::string name;
    std::vector<GameMediaSlot> slots;
    std::vector<std::string> expected;
  };
  // Base names match in any case ("Intro" takes intro.MP4). "Game//Intro" counts as "Game/Intro"
  // and its file is listed once, yet "Game/Intro/" does not match as an unfiltered folder, so the
  // filter still applies there. The last case pins the order: by path first, then by slot order in
  // the request, which is why "round" precedes "end" for a.mp3.
  const std::vector<Case> cases{
      {"kind-only", {slot("intro_video", "video", {"Game/Intro"})},
       {"intro_video Game/Intro/intro.MP4", "intro_video Game/Intro/intro2.mp4"}},
      {"names-filter", {slot("intro_video", "video", {"Game/Intro"}, {"Intro"})},
       {"intro_video Game/Intro/intro.MP4"}},
      {"unfiltered-folder", {slot("intro_video", "video", {"Game/Intro"}, {"Intro"}, {"Game/Intro"})},
       {"intro_video Game/Intro/intro.MP4", "intro_video Game/Intro/intro2.mp4"}},
      {"unfiltered-spelled-differently", {slot("intro_video", "video", {"Game/Intro"}, {"Intro"}, {"Game/Intro/"})},
       {"intro_video Game/Intro/intro.MP4"}},
      {"folder-twice", {slot("video_1", "video", {"Game/Intro", "Game//Intro"}, {"intro2"})},
       {"video_1 Game/Intro/intro2.mp4"}},
      {"image", {slot("theme", "image", {"Game/Intro"})}, {"theme Game/Intro/cover.png"}},
      {"audio-any-kind", {slot("track:opening", "music", {"Game/Music"})},
       {"track:opening Game/Music/a.mp3", "track:opening Game/Music/b.FLAC"}},
      {"missing-folder", {slot("end", "video", {"Game/None"})}, {}},
      {"two-slots-sorted",
       {slot("round", "audio", {"Game/Music"}), slot("winner", "video", {"Game/Intro"}, {"intro2"}),
        slot("end", "audio", {"Game/Music"}, {"a"})},
       {"winner Game/Intro/intro2.mp4", "round Game/Music/a.mp3", "end Game/Music/a.mp3",
        "round Game/Music/b.FLAC"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.slots), c.expected) << c.name;
}

TEST_F(GameFolders, EachFileCarriesItsDigestAndAUrlOfPlaceAndContent) {
  put(in_media("Game/Intro/intro.mp4"), "video bytes");
  put(in_media("Copy/intro.mp4"), "video bytes");
  // "Copy" is asked for last but is expected first in the reply, since files are ordered by path
  // and not by requested folder.
  auto r = scan({slot("intro_video", "video", {"Game/Intro", "Copy"})});
  ASSERT_TRUE(r) << r.error();
  const std::string digest = hash::sha256_hex("video bytes");
  // The key is built by hand here, so the second URL is checked against the formula itself and not
  // only against folder_media_url.
  const std::string key = hash::sha256_hex("Game/Intro/intro.mp4:" + digest);
  const Json expected = Json::parse(R"({"files":[)"
                                    R"({"bytes":11,"fileName":"intro.mp4","module":"quiz",)"
                                    R"("relativePath":"Copy/intro.mp4","sha256":")" +
                                    digest + R"(","slot":"intro_video","url":")" +
                                    folder_media_url("Copy/intro.mp4", digest, "intro.mp4") +
                                    R"("},{"bytes":11,"fileName":"intro.mp4","module":"quiz",)"
                                    R"("relativePath":"Game/Intro/intro.mp4","sha256":")" +
                                    digest + R"(","slot":"intro_video","url":"corva-local://folder/)" + key +
                                    R"(/intro.mp4"}],"ok":true})");
  // Comparing the whole reply also catches an added or missing member. The 11 bytes are the length
  // of "video bytes".
  EXPECT_EQ(json::compact(*r), json::compact(expected));
  EXPECT_NE((*r)["files"][0]["url"], (*r)["files"][1]["url"]);  // two places, two URLs
}

TEST_F(GameFolders, RefusesTheWholeScanForBadSlotsFoldersAndNames) {
  const std::string outside = root_ + "/outside";
  // A fitting video waits behind the link, so the refusal cannot be mistaken for an empty folder.
  put(outside + "/secret.mp4", "secret");
  fsys::create_directories(media());
  fsys::create_symlink(outside, in_media("Linked"));
  fsys::create_directories(in_media("Real"));
  fsys::create_symlink(in_media("Real"), in_media("Inner"));
  put(in_media("Real/ok.mp4"), "ok");
  put(in_media("Odd/a  b.mp4"), "x");
  put(in_media("Odd2/a:b.mp4"), "x");
  struct Case {
    std::string name;
    std::vector<GameMediaSlot> slots;
    std::string error;
  };
  // Two cases pair a good slot or folder with a bad one, to show that one bad entry fails the
  // whole scan instead of being left out. A bare "track" is refused although "track:opening" is
  // accepted, and a badly named file is reported with its relative path after the message.
  const std::vector<Case> cases{
      {"bare-track", {slot("track", "audio", {"Real"})}, std::string(kUnknownSlot)},
      {"unknown-slot", {slot("intro_video", "video", {"Real"}), slot("outro", "video", {"Real"})},
       std::string(kUnknownSlot)},
      {"link-outside", {slot("intro_video", "video", {"Real", "Linked"})}, std::string(kFolderOutside)},
      {"dot-dot", {slot("intro_video", "video", {"../outside"})}, std::string(kInvalidSubfolder)},
      {"absolute", {slot("intro_video", "video", {outside})}, std::string(kInvalidSubfolder)},
      {"double-space", {slot("intro_video", "video", {"Odd"})}, std::string(kRenameFile) + "Odd/a  b.mp4"},
      {"colon", {slot("intro_video", "video", {"Odd2"})}, std::string(kRenameFile) + "Odd2/a:b.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_error(c.slots), c.error) << c.name;
  // A link to a folder inside the media folder is an ordinary folder.
  EXPECT_EQ(listed({slot("intro_video", "video", {"Inner"})}), std::vector<std::string>{"intro_video Inner/ok.mp4"});
}

TEST_F(GameFolders, HoldsTheSlotAndFileLimitsAtTheirBoundaries) {
  // The names run from f0 to f999, exactly the permitted number.
  for (int i = 0; i < 1000; ++i) put(in_media("Many/f" + std::to_string(i) + ".mp3"), "x");
  auto exactly = scan({slot("round", "audio", {"Many"})});
  ASSERT_TRUE(exactly) << exactly.error();
  EXPECT_EQ((*exactly)["files"].size(), 1000u);
  // The same thousand counted once more for a second slot is one too many.
  EXPECT_EQ(scan_error({slot("round", "audio", {"Many"}), slot("end", "audio", {"Many"}, {"f7"})}),
            kTooManyFiles);
  // With f1000 the folder holds 1001 files, so a single slot now exceeds the limit by itself.
  put(in_media("Many/f1000.mp3"), "x");
  EXPECT_EQ(scan_error({slot("round", "audio", {"Many"})}), kTooManyFiles);

  // The folder does not exist, so these slots add no files and only the slot limit can decide:
  // 5000 pass and the next one is refused.
  std::vector<GameMediaSlot> slots(5000, slot("end", "audio", {"None"}));
  EXPECT_EQ(scan_error(slots), "<ok>");
  slots.push_back(slot("end", "audio", {"None"}));
  EXPECT_EQ(scan_error(slots), kTooManySlots);
}

// Grows the file it watches while it is being hashed, as a copy still in progress does.
class GrowingFs : public fs::FaultFs {
 public:
  // End of the path to act on. It is emptied after the first hit, so the file grows once and later
  // reads go through untouched.
  std::string watched;
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    if (!watched.empty() && file.path().ends_with(watched)) {
      // The temporary stream closes at the end of this statement, so the extra bytes are on the
      // file before the real read below. It writes past the fs layer, as another program would.
      std::ofstream(file.path(), std::ios::app) << "more";
      watched.clear();
    }
    return FaultFs::read(file, buffer);
  }
};

TEST_F(GameFolders, DescribesOnlyStableRegularFilesInside) {
  put(in_media("G/empty.mp4"), "");
  put(in_media("G/clip.mp4"), "clip");
  put(root_ + "/outside/x.mp4", "x");
  // Unlike a linked folder, a linked file is refused even when its target lies inside the media
  // folder.
  fsys::create_symlink(in_media("G/clip.mp4"), in_media("G/link.mp4"));
  fsys::create_symlink(root_ + "/outside", in_media("Out"));
  // A plain blocking open of a pipe without a writer would hang, so this case also shows that
  // describing such an entry returns at all.
  ASSERT_EQ(::mkfifo(in_media("G/pipe.mp4").c_str(), 0600), 0);
  struct Case {
    std::string relative, error;
  };
  // Entries that are empty or not regular files, a folder included, share the "still being copied"
  // message. Links and paths that leave the media folder get the "not inside" one.
  const std::vector<Case> cases{
      {"G/empty.mp4", std::string(kStillCopying)},
      {"G/pipe.mp4", std::string(kStillCopying)},
      {"G/link.mp4", std::string(kNotInside)},
      {"Out/x.mp4", std::string(kNotInside)},
      {"G", std::string(kStillCopying)},
  };
  for (const Case& c : cases) {
    auto r = folder_media_file(media(), c.relative);
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.error) << c.relative;
  }
  auto missing = folder_media_file(media(), "G/none.mp4");
  ASSERT_FALSE(missing);
  // A missing file keeps the system's own error text instead of one of the fixed messages.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  GrowingFs growing;
  growing.watched = "G/clip.mp4";
  {
    // The replacement lasts only for this block, so the description that follows runs on the usual
    // file system.
    fs::ScopedFs scoped(growing);
    auto r = folder_media_file(media(), "G/clip.mp4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kChangedWhileScanning);
  }
  // The failed attempt must leave no digest behind. The file now holds "clipmore", 8 bytes, and
  // both digest and length have to describe that.
  auto now = folder_media_file(media(), "G/clip.mp4");
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->sha256, hash::sha256_hex("clipmore"));
  EXPECT_EQ(now->bytes, 8u);
  EXPECT_EQ(now->path, in_media("G/clip.mp4"));
}

// A producer scans again and again while setting up; an unchanged file is not read again, and
// a changed one (new bytes of the same length, a replacement renamed over it) is.
TEST_F(GameFolders, ARescanReadsOnlyTheFilesThatChanged) {
  // All contents are four bytes long, here and after the changes below, so length alone can never
  // reveal a change.
  put(in_media("Round/a.mp3"), "aaaa");
  put(in_media("Round/b.mp3"), "bbbb");
  put(in_media("Round/c.mp3"), "cccc");
  const std::vector<GameMediaSlot> slots{slot("round", "audio", {"Round"})};
  // Scans once under the given counting file system, adds the names of the files whose content was
  // read to `read`, and returns the digest reported for each path.
  auto digests = [&](fs::FaultFs& counting, std::set<std::string>& read) {
    // The inner lambda ends the scope of the replaced file system as soon as the scan returns.
    Result<Json> r = [&] {
      fs::ScopedFs scoped(counting);
      return scan(slots);
    }();
    std::map<std::string, std::string> out;
    EXPECT_TRUE(r) << r.error();
    if (!r) return out;
    for (const Json& f : (*r)["files"]) out[f["relativePath"].get<std::string>()] = f["sha256"].get<std::string>();
    // All three ways of reading are counted, so a file fetched by another call than before still
    // shows up.
    for (const auto& call : counting.calls_of({fs::Op::read, fs::Op::pread, fs::Op::read_all}))
      read.insert(fsys::path(call.path).filename().string());
    return out;
  };
  {
    fs::FaultFs counting;
    std::set<std::string> read;
    digests(counting, read);
    EXPECT_EQ(read, (std::set<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
  }
  {
    fs::FaultFs counting;
    std::set<std::string> read;
    auto found = digests(counting, read);
    // Nothing was read, yet the reply must still carry the digest, which can then only come from
    // the earlier scan.
    EXPECT_EQ(read, std::set<std::string>{});
    EXPECT_EQ(found["Round/a.mp3"], hash::sha256_hex("aaaa"));
  }
  // Rewritten in place: same inode and length, a later modification time.
  const auto written = fsys::last_write_time(in_media("Round/a.mp3"));
  std::ofstream(in_media("Round/a.mp3"), std::ios::binary | std::ios::trunc) << "AAAA";
  // A rewrite can fall within the same clock step as the first write, so the time is moved on
  // explicitly to make the change visible.
  fsys::last_write_time(in_media("Round/a.mp3"), written + std::chrono::seconds(1));
  // Renaming a new file over b.mp3 gives that name another inode, the second way in which a file
  // can change.
  put(in_media("Round/b.new"), "BBBB");
  fsys::rename(in_media("Round/b.new"), in_media("Round/b.mp3"));
  {
    fs::FaultFs counting;
    std::set<std::string> read;
    auto found = digests(counting, read);
    // c.mp3 is missing from the set, so a change to its neighbours does not make an untouched file
    // be read again.
    EXPECT_EQ(read, (std::set<std::string>{"a.mp3", "b.mp3"}));
    EXPECT_EQ(found["Round/a.mp3"], hash::sha256_hex("AAAA"));
    EXPECT_EQ(found["Round/b.mp3"], hash::sha256_hex("BBBB"));
    EXPECT_EQ(found["Round/c.mp3"], hash::sha256_hex("cccc"));
  }
}

TEST_F(GameFolders, LocalUrlNamesAreCleanAndNeverEmpty) {
  const std::string d(64, 'a');
  EXPECT_EQ(folder_media_url("A/x.mp4", d, "x.mp4"),
            "corva-local://folder/" + hash::sha256_hex("A/x.mp4:" + d) + "/x.mp4");
  // A name that is not valid UTF-8 gives way to "media.bin", so the last part of the URL is never
  // empty.
  EXPECT_TRUE(folder_media_url("A/\xff.mp4", d, "\xff.mp4").ends_with("/media.bin"));
  // Names whose text is the same (each invalid byte one U+FFFD) are other files, with URLs of their own.
  EXPECT_NE(folder_media_url("A/\xff.mp4", d, "\xff.mp4"), folder_media_url("A/\xfe.mp4", d, "\xfe.mp4"));
  // Each character unfit for a clean name becomes a space, and the extension stays.
  EXPECT_TRUE(folder_media_url("A/b", d, "a:b|c.mp4").ends_with("/a b c.mp4"));
}

class Adopt : public GameFolders {
 protected:
  // Leaving out `original` stands for a file without a reference from a show, for which the local
  // URL is recorded.
  Result<Json> adopt(std::string relative, std::string sha, std::optional<std::string> original = std::nullopt) {
    return native_media_adopt_game_file(app(), GameMediaAdoptRequest{std::move(relative), std::move(sha),
                                                                     std::move(original)});
  }
};

TEST_F(Adopt, RecordsTheFileSoTheShowsReferenceResolvesToIt) {
  put(in_media("Game/Intro/intro.mp4"), "intro bytes");
  const std::string digest = hash::sha256_hex("intro bytes");
  int repaired = 0;
  // The hook must run exactly once per adoption and receive the full path, not the relative one.
  install_startup_hooks({.verdict = {}, .media_repaired = [&](AppHandle&, const std::string& path) {
                           EXPECT_EQ(path, in_media("Game/Intro/intro.mp4"));
                           ++repaired;
                         }});
  // The blanks, the http scheme and the query are deliberate. The reply returns the reference
  // unchanged, while the index holds it as https without blanks or query.
  auto r = adopt("Game/Intro/intro.mp4", digest, " http://cdn.example/show/intro.mp4?x=1 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::compact(*r), R"({"bytes":11,"ok":true,"url":" http://cdn.example/show/intro.mp4?x=1 "})");
  EXPECT_EQ(repaired, 1);
  const IndexMap index = index_on_disk();
  EXPECT_EQ(index.at("url::https://cdn.example/show/intro.mp4"), "Game/Intro/intro.mp4");
  EXPECT_EQ(index.at("verified-source::Game/Intro/intro.mp4"), "https://cdn.example/show/intro.mp4");
  EXPECT_TRUE(index.contains("verified-file::Game/Intro/intro.mp4"));

  // The hook refers to the local counter, so it is removed before the lookup and before that
  // counter goes out of scope.
  install_startup_hooks({});
  MediaPathRequest request;
  request.url = "https://cdn.example/show/intro.mp4";
  // The lookup asks with the canonical address, not the text passed to adoption, and still arrives
  // at the adopted file.
  auto found = reconcile_path(app(), media(), request);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, in_media("Game/Intro/intro.mp4"));
}

TEST_F(Adopt, WithoutAReferenceTheLocalUrlIsRecorded) {
  put(in_media("Game/a.mp3"), "a");
  const std::string digest = hash::sha256_hex("a");
  // A blank reference counts the same as none. The second round adopts the file again over the
  // entries of the first and must end in the same state.
  for (std::optional<std::string> original : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto r = adopt("Game/a.mp3", digest, original);
    ASSERT_TRUE(r) << r.error();
    const std::string url = folder_media_url("Game/a.mp3", digest, "a.mp3");
    EXPECT_EQ((*r)["url"], url);
    EXPECT_EQ(index_on_disk().at(url_alias(url)), "Game/a.mp3");
  }
}

TEST_F(Adopt, RefusesAChangedMissingOrOutsideFileAndWritesNothing) {
  put(in_media("Game/a.mp3"), "a");
  put(root_ + "/outside/b.mp3", "b");
  fsys::create_symlink(root_ + "/outside", in_media("Out"));
  const std::string digest = hash::sha256_hex("a");
  std::string upper = digest;
  // The cast matters because std::toupper is undefined for negative values other than EOF, which a
  // signed char could hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string relative, sha, error;
  };
  // Digests are compared exactly, so the right one in capitals is refused too. The two files
  // outside come with their correct digest, which leaves their place as the only reason for
  // refusal.
  const std::vector<Case> cases{
      {"Game/a.mp3", upper, std::string(kChangedAfterScan)},
      {"Game/a.mp3", hash::sha256_hex("b"), std::string(kChangedAfterScan)},
      {"Out/b.mp3", hash::sha256_hex("b"), std::string(kNotInside)},
      {"../outside/b.mp3", hash::sha256_hex("b"), std::string(kInvalidSubfolder)},
  };
  for (const Case& c : cases) {
    auto r = adopt(c.relative, c.sha, "https://x/y.mp3");
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.error) << c.relative;
  }
  // The index file was never created, so a refusal leaves no trace, not even an empty index.
  EXPECT_FALSE(fsys::exists(index_path()));
}

TEST_F(Adopt, ABrokenIndexLockIsReportedAsBusy) {
  put(in_media("Game/a.mp3"), "a");
  // The lock is shared by the whole process, so it is poisoned in a child to keep the damage away
  // from the other tests.
  int code = testing::in_child([&] {
    MEDIA_MAP_LOCK.poison();
    auto r = adopt("Game/a.mp3", hash::sha256_hex("a"));
    // 7 is used for success so that a child ending with an ordinary 0 or 1 does not pass. The
    // check also requires that no index was written.
    return !r && r.error() == kIndexBusy && !fsys::exists(index_path()) ? 7 : 1;
  });
  EXPECT_EQ(code, 7);
}

TEST_F(GameFolders, RequestsReadTheirFieldsAndRefuseMissingOnes) {
  // A null `filenames` and an absent list of unfiltered folders are both accepted.
  auto scan_request = GameMediaScanRequest::read(Json::parse(
      R"({"slots":[{"module":"m","slot":"theme","kind":"image","folders":["A"],"filenames":null}]})"));
  ASSERT_TRUE(scan_request) << scan_request.error();
  ASSERT_EQ(scan_request->slots.size(), 1u);
  EXPECT_TRUE(scan_request->slots[0].filenames.empty());
  // In turn: no slots, slots that are not an array, a slot without folders, and folders given as a
  // string instead of a list.
  for (const char* bad : {R"({})", R"({"slots":{}})", R"({"slots":[{"module":"m","slot":"theme","kind":"x"}]})",
                          R"({"slots":[{"module":"m","slot":"theme","kind":"x","folders":"A"}]})"})
    EXPECT_FALSE(GameMediaScanRequest::read(Json::parse(bad))) << bad;
  // Without an original URL the field stays unset, which is what makes adoption fall back to the
  // local URL. A missing digest is an error.
  auto adopt_request = GameMediaAdoptRequest::read(Json::parse(R"({"relativePath":"a","sha256":"b"})"));
  ASSERT_TRUE(adopt_request) << adopt_request.error();
  EXPECT_FALSE(adopt_request->original_url);
  EXPECT_FALSE(GameMediaAdoptRequest::read(Json::parse(R"({"relativePath":"a"})")));
}

}  // namespace
}  // namespace corvanta::media

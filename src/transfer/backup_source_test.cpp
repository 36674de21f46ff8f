// Show media source resolution over temporary folders, with the music and VirtualDJ lookups
// standing in at their installed seam: which rule decides, the exact ticket prefix, the
// replacement re-check, the lax Track reading and the media-folder defaults of nativeTrack.

#include "transfer/backup_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "media/media_files.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvanta::media {
namespace {

using testing::put;

// What the two lookups were asked, in call order. Entries pile up across resolutions within one
// test, so a test interested in a single resolution resets seen_ first.
struct Seen {
  std::vector<music_library::Track> tracks;
  std::vector<std::string> vdj_ids;
};

class BackupSource : public testing::MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    REPLACEMENTS.lock_anyway()->clear();
    LibraryResolvers r;
    r.music = [this](AppHandle&, music_library::Track t) -> Result<std::optional<std::string>> {
      seen_.tracks.push_back(t);
      if (t.library_id == "fail") return fail("music lookup broke");
      if (t.library_id == "none") return std::optional<std::string>{};
      return std::optional<std::string>("/music/" + t.library_id);
    };
    r.vdj = [this](AppHandle&, std::string id) -> Result<std::optional<std::string>> {
      seen_.vdj_ids.push_back(id);
      if (id == "fail") return fail("Reconnect and refresh the VirtualDJ library on this computer.");
      if (id == "none") return std::optional<std::string>{};
      return std::optional<std::string>("/vdj/" + id);
    };
    install_library_resolvers(std::move(r));
  }
  void TearDown() override {
    // The installed lambdas hold this fixture's address. Left in place after the test, a later
    // lookup would write into a destroyed seen_.
    install_library_resolvers({});
    REPLACEMENTS.lock_anyway()->clear();
    MediaFixture::TearDown();
  }

  Result<std::string> resolve(const Json& item) {
    auto request = MediaBackupSourceRequest::read(item);
    if (!request) return fail("read: " + request.error());
    // Directly: pool threads still alive at exit would show the crypto library's per-thread
    // state as leaked. The pool wrapper is used where it is the subject.
    return backup_source_path(app(), *request);
  }

  // Leaves a table entry with the file's size and modification time as they are now. Calling it
  // again with the same ticket overwrites the entry, which is how the tests accept a changed file
  // before moving to the next step.
  std::string pick(const std::string& path, const std::string& ticket = "corva-replacement:t1") {
    auto st = fs::stat(path);
    EXPECT_TRUE(st && st->exists);
    REPLACEMENTS.lock_anyway()->insert_or_assign(ticket, SelectedFile{path, st->size, st->mtime_ns});
    return ticket;
  }

  Seen seen_;
};

TEST_F(BackupSource, TheFirstRuleWhoseConditionHoldsDecidesAlone) {
  put(in_media("Music Videos/song.mp4"), "video");
  const std::string picked = root_ + "/picked.mp4";
  put(picked, "picked");
  const std::string ticket = pick(picked);
  const Json both{{"virtualdj_id", "v1"}, {"library_id", "lib"}};
  // The empty virtualdj_id counts as not set, so this track passes the VirtualDJ rule by and
  // reaches the music lookup.
  const Json lib{{"library_id", "lib"}, {"virtualdj_id", ""}};
  struct Case {
    std::string name;
    Json item;
    std::string want;  // a path, or "!" + the error
  } cases[] = {
      {"ticket wins over a library track", {{"url", ticket}, {"nativeTrack", lib}}, picked},
      {"released ticket fails even with a resolvable track",
       {{"url", "corva-replacement:gone"}, {"nativeTrack", lib}},
       "!Choose the replacement file again."},
      {"the prefix alone is a ticket URL", {{"url", "corva-replacement:"}}, "!Choose the replacement file again."},
      {"another letter case is no ticket", {{"url", "Corva-Replacement:t1"}, {"nativeTrack", lib}}, "/music/lib"},
      {"17 bytes of the prefix are no ticket", {{"url", "corva-replacement"}, {"nativeTrack", lib}}, "/music/lib"},
      {"VirtualDJ before the music library", {{"nativeTrack", both}}, "/vdj/v1"},
      {"VirtualDJ error passed on unchanged",
       {{"nativeTrack", {{"virtualdj_id", "fail"}, {"library_id", "lib"}}}},
       "!Reconnect and refresh the VirtualDJ library on this computer."},
      {"VirtualDJ without a file", {{"nativeTrack", {{"virtualdj_id", "none"}}}}, "!VirtualDJ source is missing"},
      {"music library", {{"nativeTrack", lib}}, "/music/lib"},
      {"music error passed on unchanged", {{"nativeTrack", {{"library_id", "fail"}}}}, "!music lookup broke"},
      {"music without a file", {{"nativeTrack", {{"library_id", "none"}}}}, "!Registered music source is missing"},
      {"a failed library rule tries nothing later",
       {{"url", "https://cdn.example/song.mp4"}, {"nativeTrack", {{"library_id", "none"}, {"file_name", "song.mp4"}}}},
       "!Registered music source is missing"},
      {"empty ids take the media folder with the track's name",
       {{"url", "/media/x.mp4"},
        {"nativeTrack", {{"virtualdj_id", ""}, {"library_id", ""}, {"file_name", "song.mp4"}}}},
       in_media("Music Videos/song.mp4")},
      {"no URL and nothing usable",
       {{"nativeTrack", {{"library_id", ""}}}},
       "!Assigned local file is missing or changed. Scan it before backup."},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.item);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // Neither lookup is asked when a ticket decides.
  seen_ = {};
  // Both ids are set, so either lookup would have had reason to run if the ticket had not been
  // looked at first. The cases above filled seen_, hence the reset before this call.
  ASSERT_TRUE(resolve(Json{{"url", ticket}, {"nativeTrack", both}}));
  EXPECT_TRUE(seen_.tracks.empty());
  EXPECT_TRUE(seen_.vdj_ids.empty());
}

// Walks one ticket through the ways its file can stop matching. The later stages pick the file
// again first, so that the refusal that follows comes from the change made in that stage and not
// from an earlier one.
TEST_F(BackupSource, AReplacementIsRecheckedBySizeAndModificationTime) {
  const std::string picked = root_ + "/picked.mp4";
  put(picked, "picked");
  const std::string ticket = pick(picked);
  const Json item{{"url", ticket}};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(resolve(item).value_or("?"), picked) << "untouched, again and again";
  auto request = MediaBackupSourceRequest::read(item);
  ASSERT_TRUE(request);
  EXPECT_EQ(resolve_backup(app(), *request).value_or("?"), picked) << "the same through the blocking pool";

  // Saved again with the same length: only the time tells.
  put(picked, "PICKED");
  // The rewrite alone might land on the old timestamp where the clock is coarse, so the
  // modification time is set outright, to second 1,700,000,000 plus 5 ns. UTIME_OMIT leaves the
  // access time as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, picked.c_str(), times, 0), 0);
  EXPECT_EQ(resolve(item).error(), "The selected replacement changed. Choose the file again.");

  // Repicked, then grown: the size tells.
  pick(picked, ticket);
  ASSERT_TRUE(resolve(item));
  auto st = fs::stat(picked);
  put(picked, "PICKED and more");
  // Puts the old time back so that the length alone differs, 6 bytes before and 15 now. The
  // nanosecond count is split for timespec: 1,700,000,000,000,000,005 becomes 1,700,000,000
  // seconds and 5 ns.
  times[1] = {st->mtime_ns / 1'000'000'000, st->mtime_ns % 1'000'000'000};
  ASSERT_EQ(::utimensat(AT_FDCWD, picked.c_str(), times, 0), 0);
  EXPECT_EQ(resolve(item).error(), "The selected replacement changed. Choose the file again.");

  // A folder now stands at the path.
  pick(picked, ticket);
  std::filesystem::remove(picked);
  // With nothing at the path the check cannot read the file's state, and the system's message is
  // passed on. The folder created next can be looked at, so it counts as a change and not as a
  // failure to open.
  EXPECT_EQ(resolve(item).error(), "Could not open the selected replacement: " + fs::errno_message(picked, ENOENT));
  std::filesystem::create_directory(picked);
  EXPECT_EQ(resolve(item).error(), "The selected replacement changed. Choose the file again.");
  EXPECT_TRUE(REPLACEMENTS.lock_anyway()->contains(ticket)) << "resolution never removes a ticket";

  // A released ticket no longer resolves.
  std::filesystem::remove(picked);
  put(picked, "picked");
  pick(picked, ticket);
  ASSERT_TRUE(resolve(item));
  // The file is intact and freshly picked, so the refusal after this call comes from the missing
  // table entry. The text is the one an unknown ticket gets.
  ASSERT_TRUE(native_release_replacement_media(ticket));
  EXPECT_EQ(resolve(item).error(), "Choose the replacement file again.");
}

TEST_F(BackupSource, APoisonedTableRefusesEveryTicket) {
  // In a child: a poisoned table stays poisoned for the rest of the process.
  const int status = corvanta::testing::run_in_child([&] {
    REPLACEMENTS.poison();
    // This ticket was never picked, so a healthy table would answer with the choose-again text.
    // The different message shows that the poisoned state takes precedence over an unknown ticket.
    // The child reports back through its exit status, where 0 stands for the expected refusal.
    auto r = resolve(Json{{"url", "corva-replacement:x"}});
    return !r && r.error() == "File selection unavailable" ? 0 : 1;
  });
  EXPECT_EQ(corvanta::testing::exit_code(status), 0);
}

TEST_F(BackupSource, TheMusicTrackIsBuiltLaxly) {
  ASSERT_TRUE(resolve(Json{{"nativeTrack", {{"library_id", "only"}}}}));
  ASSERT_EQ(seen_.tracks.size(), 1u);
  music_library::Track want;
  want.library_id = "only";
  EXPECT_EQ(seen_.tracks[0], want) << "other texts empty, numbers 0";

  const Json full{{"id", "t"},          {"title", "T"},          {"source", "local_folder"}, {"file_name", "a.mp3"},
                  {"library_id", "L"},  {"relative_path", "x/a.mp3"}, {"file_size", 12},      {"modified_ms", 34},
                  {"fingerprint", "f"}, {"local_path", "/p"},      {"availability", "ready"},  {"unknown", {1, 2}}};
  seen_ = {};
  ASSERT_TRUE(resolve(Json{{"nativeTrack", full}}));
  ASSERT_EQ(seen_.tracks.size(), 1u);
  const auto& t = seen_.tracks[0];
  EXPECT_EQ(t.id, "t");
  EXPECT_EQ(t.relative_path, "x/a.mp3");
  EXPECT_EQ(t.file_size, 12u);
  EXPECT_EQ(t.modified_ms, 34u);
  EXPECT_EQ(t.availability, "ready");

  // A valid library_id in each item gets it as far as the music rule, so the refusal comes from
  // the second key: a text for a number, null for a text, a negative number, a fraction.
  for (const Json& bad : {Json{{"library_id", "L"}, {"file_size", "12"}}, Json{{"library_id", "L"}, {"title", nullptr}},
                          Json{{"library_id", "L"}, {"file_size", -1}}, Json{{"library_id", "L"}, {"modified_ms", 1.5}}}) {
    seen_ = {};
    EXPECT_EQ(resolve(Json{{"nativeTrack", bad}}).error(), "Invalid registered music track") << bad.dump();
    // An empty list proves the track was refused while being built, before the lookup could see
    // it.
    EXPECT_TRUE(seen_.tracks.empty());
  }
}

TEST_F(BackupSource, NativeTrackSetsTheMediaFolderDefaults) {
  MediaBackupSourceRequest r;
  // Values unlike the ones in the cases below, so that a leftover from the request can be told
  // apart from a value taken from nativeTrack.
  r.media.subfolder = "Own";
  r.media.url = "https://cdn.example/a.mp4";
  r.media.filename = "own.mp4";
  r.media.asset_key = "own-key";
  r.media.file_size_bytes = 5;
  r.media.checksum_sha256 = std::string(64, 'a');
  r.media.legacy_paths = std::vector<std::string>{"old/a.mp4"};
  EXPECT_EQ(media_request_for(r), r.media) << "no nativeTrack: the seven fields unchanged";

  // The three fields nativeTrack takes over. Nullopt means the request's own value is dropped, not
  // kept: with an empty object own.mp4 becomes no file name at all. Empty texts are treated
  // unevenly: an empty offline_subfolder falls back to Music Videos, while an empty file_name or
  // id is passed on as empty. A value of the wrong type counts as missing here, unlike in the
  // music Track, where it refuses the item.
  struct Case {
    Json track;
    std::optional<std::string> subfolder, filename, asset_key;
  } cases[] = {
      {Json::object(), "Music Videos", std::nullopt, std::nullopt},
      {"a text", "Music Videos", std::nullopt, std::nullopt},
      {42, "Music Videos", std::nullopt, std::nullopt},
      {{{"offline_subfolder", ""}, {"file_name", ""}, {"id", ""}}, "Music Videos", "", ""},
      {{{"offline_subfolder", "Clips"}, {"file_name", "b.mp4"}, {"id", "k"}}, "Clips", "b.mp4", "k"},
      {{{"offline_subfolder", 3}, {"file_name", 4}, {"id", false}}, "Music Videos", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MediaBackupSourceRequest with = r;
    with.native_track = c.track;
    const MediaPathRequest got = media_request_for(with);
    EXPECT_EQ(got.subfolder, c.subfolder) << c.track.dump();
    EXPECT_EQ(got.filename, c.filename) << c.track.dump();
    EXPECT_EQ(got.asset_key, c.asset_key) << c.track.dump();
    EXPECT_EQ(got.url, r.media.url);
    EXPECT_EQ(got.file_size_bytes, r.media.file_size_bytes);
    EXPECT_EQ(got.checksum_sha256, r.media.checksum_sha256);
    EXPECT_EQ(got.legacy_paths, r.media.legacy_paths);
  }

  // Through the whole resolution: a null nativeTrack is none, so the request's own fields name
  // Game Media; an empty one looks in "Music Videos".
  put(in_media("Music Videos/clip.mp4"), "clip");
  // The clip lies in Music Videos alone, so finding nothing here and the file on the next call
  // separates an absent nativeTrack from an empty one.
  EXPECT_FALSE(resolve(Json{{"url", "/media/clip.mp4"}, {"nativeTrack", nullptr}}));
  EXPECT_EQ(resolve(Json{{"url", "/media/clip.mp4"}, {"nativeTrack", Json::object()}}).value_or("?"),
            in_media("Music Videos/clip.mp4"));
}

TEST_F(BackupSource, TheRequestReader) {
  auto r = MediaBackupSourceRequest::read(Json{{"requestId", "r"}, {"cancelId", nullptr}, {"nativeTrack", nullptr},
                                               {"url", "u"}, {"extra", {{"any", 1}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->request_id, "r");
  EXPECT_FALSE(r->cancel_id);
  EXPECT_FALSE(r->native_track) << "null is absent";
  EXPECT_EQ(r->media.url, "u");

  // An empty error text means that the item has to be refused but the wording is left open.
  struct Bad {
    Json value;
    std::string error;
  } cases[] = {
      {Json::array(), "invalid type: sequence, expected struct MediaBackupSourceRequest"},
      {"text", "invalid type: string \"text\", expected struct MediaBackupSourceRequest"},
      {Json{{"requestId", 7}}, "invalid type: integer `7`, expected a string"},
      {Json{{"fileSizeBytes", -1}}, ""},
      {Json{{"legacyPaths", "a"}}, ""},
  };
  for (const auto& c : cases) {
    auto got = MediaBackupSourceRequest::read(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvanta::media

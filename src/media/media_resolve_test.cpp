/*
 * Runs the lookup and its command against real files in the fixture's media folder. Tests lay out
 * files and index entries, call `reconcile_path`, or `media_lookup::resolve` with one service
 * replaced, and then check the answer, the index and the file system calls made. Index,
 * verification cache and hooks are state of the whole process, so tables of cases reset it between
 * rows, and tests that poison a lock do so in a child process.
 */
#include "media/media_resolve.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media_names.hpp"
#include "media/media_provenance.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"

namespace corvanta::media {
namespace {

using testing::put;
using testing::reset_process_state;
using testing::in_child;
namespace fsys = std::filesystem;

// 21 bytes long; the size cases below count on this length.
const std::string kClipBytes = "clip-bytes-0123456789";

std::string upper(std::string s) {
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

MediaPathRequest with_url(std::string url) {
  MediaPathRequest r;
  r.url = std::move(url);
  return r;
}

class Resolve : public testing::MediaFixture {
 public:
  // Records that the file at `relative` was verified for `url` (as a download would).
  void record_provenance(const std::string& relative, const std::string& url) {
    // The file must already be in place, as its stamp is taken from disk at this moment. A test
    // that wants a stale record changes the file afterwards.
    IndexMap index = read_map(app(), media());
    media_provenance::record(index, relative, canonical_url(url), in_media(relative));
    ASSERT_TRUE(write_map(app(), index));
  }
  void map_url(const std::string& url, const std::string& relative) {
    IndexMap index = read_map(app(), media());
    // Adds only the URL's aliases, which lead to the file but do not vouch for it.
    add_aliases(index, url, std::nullopt, relative);
    ASSERT_TRUE(write_map(app(), index));
  }
  // Clears the media folder, the index's folder and the state held in memory. All three have to
  // go, or a cached index or checksum could answer for a file of an earlier case.
  void start_over() {
    fsys::remove_all(media());
    fsys::remove_all(fsys::path(index_path()).parent_path());
    reset_process_state();
  }
  Result<std::optional<std::string>> reconcile(const MediaPathRequest& request) {
    return reconcile_path(app(), media(), request);
  }
  std::size_t reads_of(const fs::FaultFs& faults, const std::string& path) {
    std::size_t n = 0;
    // Counts reads of exactly this path. Zero after a successful lookup means the answer came
    // without reading the content.
    for (const auto& call : faults.calls_of({fs::Op::read}))
      if (call.path == path) ++n;
    return n;
  }
};

// Calls `candidates` alone, so no file need exist. The order matters, since an earlier place is
// tried before a later one.
TEST_F(Resolve, CandidateOrder) {
  const std::string url = "https://cdn.example/v/clip.mp4?sig=1";
  // The content address is the digest of the URL without its query, so `?sig=1` plays no part, and
  // its first two digits name the folder.
  const std::string own = hash::sha256_hex("https://cdn.example/v/clip.mp4");
  IndexMap first{{"url::https://cdn.example/v/clip.mp4", "Mapped/clip.mp4"}};
  MediaPathRequest full = with_url(url);
  full.asset_key = "clips/clip.mp4";
  full.subfolder = "Videos";
  full.filename = "Clip";
  // `old//./clip.mp4` is tidied to `old/clip.mp4`, and `Videos/Clip.mp4` is dropped as a repeat.
  // The climbing, rooted and empty paths are refused, and so is `./x`: a dot inside a path is
  // skipped, but a leading one is not accepted.
  full.legacy_paths = {{"old//./clip.mp4", "Videos/Clip.mp4", "../evil.mp4", "/abs.mp4", "", "./x"}};
  // The index answer comes first, then the content address, the asset key, the named place and the
  // legacy paths. A filename without an extension is tried with the URL's extension first and then
  // as given.
  EXPECT_EQ(media_lookup::candidates(first, full),
            (std::vector<std::string>{"Mapped/clip.mp4", "Cloud Media/" + own.substr(0, 2) + "/" + own + ".mp4",
                                      "clips/clip.mp4", "Videos/Clip.mp4", "Videos/Clip", "old/clip.mp4"}));

  // With nothing but a path URL, its last segment in `Game Media` is the one place to look.
  EXPECT_EQ(media_lookup::candidates({}, with_url("/sounds/buzz.mp3")),
            (std::vector<std::string>{"Game Media/buzz.mp3"}));

  MediaPathRequest blank = with_url("/s/x.mp3");
  // A subfolder of spaces only gives a second place, `Media`, after `Game Media`.
  blank.subfolder = "  ";
  blank.filename = "x.mp3";
  EXPECT_EQ(media_lookup::candidates({}, blank), (std::vector<std::string>{"Game Media/x.mp3", "Media/x.mp3"}));

  MediaPathRequest refused = with_url("/s/a.mp3");
  // The climbing subfolder yields no place of its own, and the colon in the filename becomes a
  // space, which leaves one candidate.
  refused.subfolder = "../up";
  refused.filename = "a:b.mp3";
  refused.asset_key = "/rooted/a.mp3";  // not a relative path: never a candidate
  EXPECT_EQ(media_lookup::candidates({}, refused), (std::vector<std::string>{"Game Media/a b.mp3"}));

  // A text holding U+0000 names no file: the system calls would stop reading it at the NUL.
  const std::string nul("\0", 1);
  // The asset key, the first legacy path and the stored index value all hold a NUL and are dropped
  // whole, not cut at it. Cutting would turn `Game Media/a.mp3` plus NUL plus `x` into a file that
  // may exist.
  MediaPathRequest holding = with_url("/s/a.mp3");
  holding.asset_key = "Game Media/a.mp3" + nul + "x";
  holding.legacy_paths = {{"Game Media/a.mp3" + nul, "old/a.mp3"}};
  IndexMap stored{{"url::/s/a.mp3", "Game Media/a.mp3" + nul + ".txt"}};
  EXPECT_EQ(media_lookup::candidates(stored, holding), (std::vector<std::string>{"Game Media/a.mp3", "old/a.mp3"}));
  // A NUL in the filename or the subfolder leaves no candidate at all; the lookup does not fall
  // back to `b.mp3` from the URL.
  MediaPathRequest named = with_url("/s/b.mp3");
  named.filename = "a.mp3" + nul + "x";
  EXPECT_EQ(media_lookup::candidates({}, named), std::vector<std::string>{});
  named.filename = "a.mp3";
  named.subfolder = "Game Media" + nul + "x";
  EXPECT_EQ(media_lookup::candidates({}, named), std::vector<std::string>{});
}

// Each row lays out files, asks once and expects a path or none. A file that fails a rule is
// reported as not found and never as an error, so the loop requires success in every row.
TEST_F(Resolve, ContentAndTrustRules) {
  const std::string digest = hash::sha256_hex(kClipBytes);
  // The URL names the digest of the content itself, so the request gets its checksum from the URL
  // and the file needs no provenance record.
  const std::string named_url = "https://cdn.example/sha256/" + digest.substr(0, 2) + "/" + digest + ".mp4";
  const std::string cloud_place = "Cloud Media/" + digest.substr(0, 2) + "/" + digest + ".mp4";
  const std::string plain_url = "https://cdn.example/v/clip.mp4";
  struct Case {
    std::string name;
    // Called after the folder was cleared, so it must create everything that its row needs.
    std::function<void(Resolve&)> lay_out;
    MediaPathRequest request;
    std::optional<std::string> found;  // relative to the media folder
  };
  // The inner function captures copies, because it runs long after this call and its arguments are
  // gone.
  auto file = [](std::string relative, std::string bytes = kClipBytes) {
    return [relative, bytes](Resolve& t) { put(t.in_media(relative), bytes); };
  };
  auto sized = [](MediaPathRequest r, std::uint64_t size) {
    r.file_size_bytes = size;
    return r;
  };
  auto checked = [](MediaPathRequest r, std::string checksum) {
    r.checksum_sha256 = std::move(checksum);
    return r;
  };
  auto in_folder = [](MediaPathRequest r, std::string subfolder) {
    r.subfolder = std::move(subfolder);
    return r;
  };
  // A path URL such as `/sounds/buzz.mp3` is accepted on place and size, unless its file lies in a
  // sensitive folder such as `Videos`. A remote URL needs a digest or a provenance record. A
  // checksum that is given must be well formed and match, even where the place alone would do.
  const std::vector<Case> cases{
      {"built-in asset at its default place", file("Game Media/buzz.mp3"),
       sized(with_url("/sounds/buzz.mp3"), kClipBytes.size()), "Game Media/buzz.mp3"},
      {"size differs", file("Game Media/buzz.mp3"), sized(with_url("/sounds/buzz.mp3"), 3), std::nullopt},
      {"size 0 is no expectation", file("Game Media/buzz.mp3"), sized(with_url("/sounds/buzz.mp3"), 0),
       "Game Media/buzz.mp3"},
      {"an empty file is never accepted", file("Game Media/buzz.mp3", ""), with_url("/sounds/buzz.mp3"),
       std::nullopt},
      {"a folder is not a file", [](Resolve& t) { fsys::create_directories(t.in_media("Game Media/buzz.mp3")); },
       with_url("/sounds/buzz.mp3"), std::nullopt},
      {"remote without digest or provenance", file("Game Media/clip.mp4"), with_url(plain_url), std::nullopt},
      {"remote with a matching provenance record",
       [&](Resolve& t) {
         put(t.in_media("Game Media/clip.mp4"), kClipBytes);
         // Recorded with `http` and a fragment but requested with `https` and none: both have the
         // same canonical source, so the record matches.
         t.record_provenance("Game Media/clip.mp4", "http://cdn.example/v/clip.mp4#t=3");
       },
       with_url(plain_url), "Game Media/clip.mp4"},
      {"remote whose file changed since its record",
       [&](Resolve& t) {
         put(t.in_media("Game Media/clip.mp4"), kClipBytes);
         t.record_provenance("Game Media/clip.mp4", plain_url);
         // The file grows from 21 to 22 bytes, so its stamp differs from the recorded one even if
         // the modification time happens to be the same.
         put(t.in_media("Game Media/clip.mp4"), kClipBytes + "!");
       },
       with_url(plain_url), std::nullopt},
      {"remote recorded for another source",
       [&](Resolve& t) {
         put(t.in_media("Game Media/clip.mp4"), kClipBytes);
         // The stamp still fits here; only the source differs, and that alone is enough to refuse
         // the file.
         t.record_provenance("Game Media/clip.mp4", "https://cdn.example/other.mp4");
       },
       with_url(plain_url), std::nullopt},
      {"content address named by the URL", file(cloud_place), with_url(named_url), cloud_place},
      {"content address with one byte changed", file(cloud_place, kClipBytes.substr(1) + "x"), with_url(named_url),
       std::nullopt},
      {"asset path in a Videos folder without provenance", file("Videos/clip.mp4"),
       in_folder(with_url("/video/clip.mp4"), "Videos"), std::nullopt},
      {"sensitive folder names ignore ASCII case", file("VIDEOS/clip.mp4"),
       in_folder(with_url("/video/clip.mp4"), "VIDEOS"), std::nullopt},
      {"asset path in a Videos folder with provenance",
       [&](Resolve& t) {
         put(t.in_media("Videos/clip.mp4"), kClipBytes);
         // The same file and request as in the row without provenance; the record alone turns the
         // answer around.
         t.record_provenance("Videos/clip.mp4", "/video/clip.mp4");
       },
       in_folder(with_url("/video/clip.mp4"), "Videos"), "Videos/clip.mp4"},
      {"63-digit checksum", file("Game Media/buzz.mp3"), checked(with_url("/s/buzz.mp3"), digest.substr(1)),
       std::nullopt},
      {"non-hex checksum", file("Game Media/buzz.mp3"), checked(with_url("/s/buzz.mp3"), "z" + digest.substr(1)),
       std::nullopt},
      {"upper-case checksum", file("Game Media/buzz.mp3"), checked(with_url("/s/buzz.mp3"), upper(digest)),
       "Game Media/buzz.mp3"},
      {"checksum of other content", file("Game Media/buzz.mp3"),
       checked(with_url("/s/buzz.mp3"), hash::sha256_hex("other")), std::nullopt},
      {"game-folder reference without provenance",
       [&](Resolve& t) {
         put(t.in_media("Game Media/round1.png"), kClipBytes);
         // The index leads straight to the file, but an alias is no proof of origin, so this kind
         // of reference is still refused.
         t.map_url("corva-local://folder/k1/round1.png", "Game Media/round1.png");
       },
       with_url("corva-local://folder/k1/round1.png"), std::nullopt},
      {"game-folder reference with provenance",
       [&](Resolve& t) {
         put(t.in_media("Game Media/round1.png"), kClipBytes);
         t.map_url("corva-local://folder/k1/round1.png", "Game Media/round1.png");
         // Reads the index again before adding to it, so the alias written just above is kept.
         t.record_provenance("Game Media/round1.png", "corva-local://folder/k1/round1.png");
       },
       with_url("corva-local://folder/k1/round1.png"), "Game Media/round1.png"},
      {"uploaded file checked on size alone",
       [&](Resolve& t) {
         put(t.in_media("User Content/u1/take.webm"), kClipBytes);
         // The same kind of alias as for the game folder, but an uploaded file is accepted without
         // a record.
         t.map_url("corva-local://media/u1/take.webm", "User Content/u1/take.webm");
       },
       with_url("corva-local://media/u1/take.webm"), "User Content/u1/take.webm"},
      {"a link out of the media folder",
       [&](Resolve& t) {
         put(t.root_ + "/outside.mp3", kClipBytes);
         fsys::create_directories(t.in_media("Game Media"));
         // The path looks as if it were inside the media folder, but its target is not, so the
         // lookup must follow the link before it decides.
         fsys::create_symlink(t.root_ + "/outside.mp3", t.in_media("Game Media/buzz.mp3"));
       },
       with_url("/sounds/buzz.mp3"), std::nullopt},
      {"a link that stays inside",
       [&](Resolve& t) {
         put(t.in_media("Library/buzz.mp3"), kClipBytes);
         fsys::create_directories(t.in_media("Game Media"));
         // The target is inside, so the link is accepted, and the answer names the link's own path
         // and not `Library/buzz.mp3`.
         fsys::create_symlink("../Library/buzz.mp3", t.in_media("Game Media/buzz.mp3"));
       },
       with_url("/sounds/buzz.mp3"), "Game Media/buzz.mp3"},
      {"a legacy path", file("Old Media/buzz.mp3"),
       [] {
         auto r = with_url("/sounds/buzz.mp3");
         // The refused first entry must not end the search; the second one is still tried.
         r.legacy_paths = {{"../x", "Old Media/buzz.mp3"}};
         return r;
       }(),
       "Old Media/buzz.mp3"},
  };
  for (const Case& c : cases) {
    // Without this, a file or record of the row before could satisfy the next one.
    start_over();
    c.lay_out(*this);
    auto r = reconcile(c.request);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.found) {
      EXPECT_EQ(*r, in_media(*c.found)) << c.name;
    } else {
      EXPECT_EQ(*r, std::nullopt) << c.name;
    }
  }
}

// Finding a file by its place writes the request's aliases, so that later requests find it through
// the index even if they say less about where it is.
TEST_F(Resolve, AdoptionPointsTheRequestAtTheFile) {
  put(in_media("SFX/buzz.mp3"), kClipBytes);
  MediaPathRequest request = with_url("/sounds/buzz.mp3?v=2");
  request.subfolder = "SFX";
  // The alias below shows the key tidied: the leading space is gone and the backslash has become a
  // slash.
  request.asset_key = " sounds\\buzz.mp3";
  ASSERT_EQ(*reconcile(request), in_media("SFX/buzz.mp3"));
  // Three entries for one file: the URL as requested with its query, the URL without the query,
  // and the asset key.
  EXPECT_EQ(index_on_disk(), (IndexMap{{"/sounds/buzz.mp3?v=2", "SFX/buzz.mp3"},
                                       {"asset::sounds/buzz.mp3", "SFX/buzz.mp3"},
                                       {"url::/sounds/buzz.mp3", "SFX/buzz.mp3"}}));
  // Without a subfolder the default place would be Game Media; the index answers first now.
  EXPECT_EQ(*reconcile(with_url("/sounds/buzz.mp3")), in_media("SFX/buzz.mp3"));

  // Aliases already in place: the index is not written again.
  struct ::stat before{}, after{};
  ASSERT_EQ(::stat(index_path().c_str(), &before), 0);
  EXPECT_EQ(*reconcile(request), in_media("SFX/buzz.mp3"));
  ASSERT_EQ(::stat(index_path().c_str(), &after), 0);
  // A write puts a new index file in place by renaming it, so an unchanged inode shows that none
  // took place.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A blank URL touches nothing.
  start_over();
  EXPECT_EQ(*reconcile(with_url("  ")), std::nullopt);
  EXPECT_FALSE(fsys::exists(media()));
}

// All threads add an alias to the same index. If one wrote back a map read before another's
// change, that other alias would vanish.
TEST_F(Resolve, ConcurrentAdoptionsLoseNoAlias) {
  constexpr int kItems = 12;
  for (int i = 0; i < kItems; ++i) put(in_media("Game Media/item" + std::to_string(i) + ".mp3"), kClipBytes);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < kItems; ++i) {
    threads.emplace_back([&, i] {
      auto r = reconcile(with_url("/sfx/item" + std::to_string(i) + ".mp3"));
      // Threads only count their successes; the checks wait until all have been joined and the
      // index is at rest.
      if (r && *r) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, kItems);
  // Looking up a lost alias below inserts an empty text into this local copy, which then differs
  // from the expected path and fails.
  IndexMap index = index_on_disk();
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(index["url::/sfx/item" + std::to_string(i) + ".mp3"], "Game Media/item" + std::to_string(i) + ".mp3");
}

// The file itself passes every check, but its aliases cannot be saved. The lookup then gives the
// error rather than the path, and the media file stays where it is.
TEST_F(Resolve, AFailedIndexWriteStopsTheAdoption) {
  put(in_media("Game Media/buzz.mp3"), kClipBytes);
  fs::FaultFs faults;
  // Fails the first rename that involves the index file, the step that would put the new index in
  // place.
  faults.fail_nth(fs::Op::rename, 1, ENOSPC, ".corvanta-media-map.json");
  fs::ScopedFs scoped(faults);
  auto r = reconcile(with_url("/sounds/buzz.mp3"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("No space left on device"));
  EXPECT_TRUE(fsys::exists(in_media("Game Media/buzz.mp3")));
}

// Adoption writes the request's aliases into the index. A crash at any step of that leaves the
// media file as it was and the index without or with the aliases, never anything between, and
// the next lookup adopts the file again.
TEST_F(Resolve, ACrashWhileAdoptingLosesNothing) {
  const std::string file = in_media("Game Media/buzz.mp3");
  // Holds an alias of another item, so an index left empty or cut short by the crash cannot pass
  // for the old state.
  const IndexMap before{{"url::/sounds/other.mp3", "Game Media/other.mp3"}};
  IndexMap after = before;
  add_aliases(after, "/sounds/buzz.mp3", std::nullopt, "Game Media/buzz.mp3");
  testing::crash_at_every_change(
      [&] {
        // Runs before the lookup to restore the starting point: the file with its full content and
        // an index without the new aliases.
        reset_process_state();
        put(file, kClipBytes);
        ASSERT_TRUE(write_map(app(), before));
      },
      [&] { (void)reconcile(with_url("/sounds/buzz.mp3")); },
      [&](int) {
        EXPECT_EQ(testing::slurp(file), kClipBytes);
        IndexMap now = read_map(app(), media());
        EXPECT_TRUE(now == before || now == after) << serialize_index(now);
        // The lookup after the crash must succeed whether or not the aliases had been saved.
        auto again = reconcile(with_url("/sounds/buzz.mp3"));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, file);
        // Drops what is held in memory, so the last comparison sees the index as it was saved and
        // not a cached one.
        reset_process_state();
        EXPECT_EQ(read_map(app(), media()), after);
      });
}

// A request with a checksum needs the whole file hashed, which is costly for large media, so the
// outcome is remembered. The test counts reads to tell a remembered answer from a new hash.
TEST_F(Resolve, AVerifiedFileIsHashedOnce) {
  const std::string body(300000, 'q');
  const std::string digest = hash::sha256_hex(body);
  put(in_media("Game Media/a.mp4"), body);
  MediaPathRequest request = with_url("/v/a.mp4");
  request.checksum_sha256 = digest;
  fs::FaultFs faults;
  fs::ScopedFs scoped(faults);
  ASSERT_EQ(*reconcile(request), in_media("Game Media/a.mp4"));
  // Shows that the first lookup does read the file; without this, the zero further down would
  // prove nothing.
  EXPECT_GT(reads_of(faults, in_media("Game Media/a.mp4")), 0u);

  // Forgets the calls so far, so the count below covers just the two repeated lookups.
  faults.clear_calls();
  ASSERT_EQ(*reconcile(request), in_media("Game Media/a.mp4"));
  request.checksum_sha256 = upper(digest);  // the same cache entry
  ASSERT_EQ(*reconcile(request), in_media("Game Media/a.mp4"));
  EXPECT_EQ(reads_of(faults, in_media("Game Media/a.mp4")), 0u);
  // Both spellings of the digest share one entry, so the upper-case request added none.
  EXPECT_EQ(verified_checksum::VERIFIED.lock_anyway()->entries.size(), 1u);

  // A file replaced by another with the same bytes is hashed again.
  put(in_media("Game Media/a.mp4.new"), body);
  // Path, size and content are all as before, but it is a different file now, and the remembered
  // result must not carry over to it.
  fsys::rename(in_media("Game Media/a.mp4.new"), in_media("Game Media/a.mp4"));
  ASSERT_EQ(*reconcile(request), in_media("Game Media/a.mp4"));
  EXPECT_GT(reads_of(faults, in_media("Game Media/a.mp4")), 0u);
}

TEST_F(Resolve, TheVerificationCacheIsEmptiedWhenFull) {
  put(in_media("Game Media/a.mp4"), kClipBytes);
  MediaPathRequest request = with_url("/v/a.mp4");
  request.checksum_sha256 = hash::sha256_hex(kClipBytes);
  // Puts in exactly `n` made-up entries whose paths match no real file. The lock is released when
  // the function returns, before the lookup needs the cache.
  auto fill = [](std::size_t n) {
    auto cache = verified_checksum::VERIFIED.lock_anyway();
    cache->entries.clear();
    for (std::size_t i = 0; i < n; ++i) cache->entries[{"/x/" + std::to_string(i), "d"}] = {};
  };
  // There is room for one more: 511 entries plus the new one make 512, and nothing is dropped.
  fill(511);
  ASSERT_TRUE(*reconcile(request));
  EXPECT_EQ(verified_checksum::VERIFIED.lock_anyway()->entries.size(), 512u);
  // At 512 the cache is full, so it is cleared before the new result goes in, which leaves that
  // one entry.
  fill(512);
  ASSERT_TRUE(*reconcile(request));
  EXPECT_EQ(verified_checksum::VERIFIED.lock_anyway()->entries.size(), 1u);
}

// The lookup compares the state before and after its checks and starts again when they differ, at
// most three times. Both causes are tried here: index entries that move and a file that changes.
TEST_F(Resolve, GivesUpAfterThreeDisturbedAttempts) {
  put(in_media("Game Media/buzz.mp3"), kClipBytes);
  const MediaPathRequest request = request_copy(with_url("/sounds/buzz.mp3"));
  const auto aliases = request_aliases(request);
  // Real services, copied below so that one callback can be replaced while the others keep working
  // as in the application.
  const auto real = resolve_services(app(), media(), request);

  // The index entries that vouch for the file move between the snapshots every time.
  {
    auto services = real;
    int snapshots = 0;
    services.snapshot = [&] {
      // The recorded stamp becomes "1", "2", "3" and so on, so the two snapshots of an attempt
      // never agree.
      ++snapshots;
      return std::make_shared<const IndexMap>(
          IndexMap{{"verified-file::Game Media/buzz.mp3", std::to_string(snapshots)}});
    };
    auto r = media_lookup::resolve(media(), aliases, request, services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Media changed during verification. Wait for copying or setup to finish, then retry; existing files "
              "were kept.");
    EXPECT_EQ(snapshots, 6);  // three attempts, each with a first and a second snapshot
  }
  // The file changes while it is checked: the attempt is disturbed, then retried.
  for (int disturbances : {1, 2, 3}) {
    put(in_media("Videos/clip.mp4"), kClipBytes);
    MediaPathRequest videos = request_copy(with_url("/v/clip.mp4"));
    // A file in `Videos` needs provenance, which makes the lookup call the replaced service in
    // each attempt.
    videos.subfolder = "Videos";
    auto services = resolve_services(app(), media(), videos);
    int left = disturbances;
    services.provenance = [&](const IndexMap&, const std::string&, const std::string& path) {
      // Appending a byte changes the file in the middle of an attempt. The stream closes at the
      // end of the block, so the byte is on disk before the service answers.
      if (left-- > 0) {
        std::ofstream out(path, std::ios::app);
        out << "+";
      }
      // Always vouches for the file, so a failure can come only from the change and not from a
      // missing record.
      return true;
    };
    auto r = media_lookup::resolve(media(), request_aliases(videos), videos, services);
    if (disturbances < 3) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, in_media("Videos/clip.mp4"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), ::testing::StartsWith("Media changed during verification."));
    }
  }
  EXPECT_EQ(fsys::file_size(in_media("Game Media/buzz.mp3")), kClipBytes.size());  // nothing touched
}

// A file system on which one file grows while it is being read, as a copy still in progress does.
class GrowingFs : public fs::FaultFs {
 public:
  explicit GrowingFs(std::string path) : path_(std::move(path)) {}
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    // The real read comes first, so the buffer holds the content from before the growth.
    auto n = inner().read(file, buffer);
    // Only full reads grow it, so the reader still reaches the end.
    if (n && *n == buffer.size() && file.path() == path_) {
      // The temporary stream closes at the end of the statement, so the next read already sees the
      // longer file.
      std::ofstream(path_, std::ios::app | std::ios::binary) << 'g';
      ++grown;
    }
    return n;
  }
  int grown = 0;

 private:
  std::string path_;
};

TEST_F(Resolve, AFileGrowingWhileItIsHashedIsNotAccepted) {
  // A body of 1,048,576 bytes, large enough to fill the reader's buffer, because a file that fits
  // into one short read would never grow.
  const std::string body(1 << 20, 'g');
  const std::string path = in_media("Game Media/big.mp4");
  put(path, body);
  MediaPathRequest request = with_url("/v/big.mp4");
  request.checksum_sha256 = hash::sha256_hex(body);
  GrowingFs growing(path);
  {
    fs::ScopedFs scoped(growing);
    auto r = reconcile(request);
    // An error and not "not found": the file is there but will not hold still, and the caller
    // should learn that it can retry.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Media changed during verification."));
  }
  EXPECT_GE(growing.grown, 3);  // it was read, and grew, in every attempt
  // A digest computed over moving content must not be remembered, or a later lookup would trust it
  // without reading the file.
  EXPECT_TRUE(verified_checksum::VERIFIED.lock_anyway()->entries.empty());
}

TEST_F(Resolve, TheStartUpCheckDecidesWhatIsUsable) {
  put(in_media("Game Media/buzz.mp3"), kClipBytes);
  const std::string path = in_media("Game Media/buzz.mp3");
  // Each call starts from cleared process state and installs both hooks, so the result depends on
  // its two arguments alone.
  auto resolve_with = [&](StartupVerdict verdict, bool dataless) {
    reset_process_state();
    install_startup_hooks({[verdict](AppHandle&, const std::string&) { return verdict; }, {}});
    // Flags this one path, and only when asked to; any other path reads as present.
    set_dataless_probe([dataless, path](const std::string& p) { return dataless && p == path; });
    return *reconcile(with_url("/sounds/buzz.mp3"));
  };
  EXPECT_EQ(resolve_with(StartupVerdict::running, false), path);
  EXPECT_EQ(resolve_with(StartupVerdict::running, true), std::nullopt);  // content not downloaded yet
  // Once the check has finished with nothing against the file, the placeholder flag is no longer
  // asked for.
  EXPECT_EQ(resolve_with(StartupVerdict::ready, true), path);
  EXPECT_EQ(resolve_with(StartupVerdict::warned, false), std::nullopt);
  EXPECT_EQ(resolve_with(StartupVerdict::lock_failed, false), std::nullopt);

  std::string repaired;
  // Installs only the second hook; the verdict is left empty, which the code takes as still
  // running.
  install_startup_hooks({{}, [&](AppHandle&, const std::string& p) { repaired = p; }});
  media_repaired(app(), path);
  EXPECT_EQ(repaired, path);
}

// A FIFO among the media is no file to adopt, and opening it must not wait for a writer. Run in a
// child, so a lookup that hangs fails the test instead of stalling it.
TEST_F(Resolve, AFifoAmongTheMediaIsSkippedAtOnce) {
  fsys::create_directories(in_media("Game Media"));
  ASSERT_EQ(::mkfifo(in_media("Game Media/buzz.mp3").c_str(), 0600), 0);
  // A usable copy in another folder, which shows that the search goes on after the FIFO instead of
  // ending there.
  put(in_media("SFX/buzz.mp3"), kClipBytes);
  // The exit code tells which step failed: 1 if the FIFO was adopted or caused an error, 2 if the
  // legacy path was not found, and 0 if both steps passed.
  int code = in_child([&] {
    auto none = reconcile(with_url("/sounds/buzz.mp3"));
    if (!none || *none) return 1;
    MediaPathRequest legacy = with_url("/sounds/buzz.mp3");
    legacy.legacy_paths = {{"SFX/buzz.mp3"}};  // tried after the FIFO at the default place
    auto found = reconcile(legacy);
    return found && *found == in_media("SFX/buzz.mp3") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// The two kinds of lock differ. Losing the one around the index stops the lookup, since aliases
// could not be written in order, while a poisoned cache costs only what it remembered.
TEST_F(Resolve, APoisonedIndexLockIsReported) {
  put(in_media("Game Media/buzz.mp3"), kClipBytes);
  // A poisoned lock would spoil later tests in the same process, so it happens in a child. The
  // code 7 sets a passed check apart from a plain exit with 0.
  int code = in_child([&] {
    MEDIA_MAP_LOCK.poison();
    auto r = reconcile(with_url("/sounds/buzz.mp3"));
    return !r && r.error() == "Media index lock is unavailable." ? 7 : 1;
  });
  EXPECT_EQ(code, 7);
  code = in_child([&] {
    index_snapshot::INDEX.poison();  // only the cache is lost: lookups go on with an empty index
    verified_checksum::VERIFIED.poison();
    // Asks with a checksum so that the lookup has to go through the poisoned verification cache as
    // well.
    auto request = with_url("/sounds/buzz.mp3");
    request.checksum_sha256 = hash::sha256_hex(kClipBytes);
    auto r = reconcile(request);
    return r && *r == in_media("Game Media/buzz.mp3") ? 7 : 1;
  });
  EXPECT_EQ(code, 7);
}

class ResolveCommand : public testing::MediaFixture {};

TEST_F(ResolveCommand, AnswersWithTheCanonicalPathAndGrantsIt) {
  // Documents reached through a link: the answer names the real place.
  fsys::create_directories(root_ + "/real-docs/Corvanta/Game Media");
  fsys::create_symlink(root_ + "/real-docs", documents());
  put(root_ + "/real-docs/Corvanta/Game Media/buzz.mp3", kClipBytes);
  const std::string real = root_ + "/real-docs/Corvanta/Game Media/buzz.mp3";

  auto found = native_media_resolve(app(), with_url("/sounds/buzz.mp3"));
  ASSERT_TRUE(found) << found.error();
  // The path given back is the one with links resolved, and the same text is what the web view is
  // granted.
  EXPECT_EQ(*found, result_ok(real));
  EXPECT_EQ(found->bytes, kClipBytes.size());
  EXPECT_TRUE(headless().asset_path_allowed(real));
  // The grant covers the single file; a neighbour in the same folder stays closed.
  EXPECT_FALSE(headless().asset_path_allowed(root_ + "/real-docs/Corvanta/Game Media/other.mp3"));

  // A missing file and a missing URL are regular answers with a reason, not errors; spaces and
  // tabs count as no URL.
  EXPECT_EQ(*native_media_resolve(app(), with_url("/sounds/none.mp3")), result_err("missing"));
  EXPECT_EQ(*native_media_resolve(app(), with_url(" \t")), result_err("missing_url"));
  EXPECT_EQ(*native_media_resolve(app(), MediaPathRequest{}), result_err("missing_url"));

  // An application with another identity has no media root here, so the command fails with an
  // error before it looks at any file.
  AppHandle stranger(headless(), AppIdentity{"com.example.other", "Other", "0"});
  EXPECT_EQ(native_media_resolve(stranger, with_url("/sounds/buzz.mp3")).error(),
            "Desktop application identity does not match its media namespace.");
}

TEST_F(ResolveCommand, MissingUrlCreatesNoFolder) {
  EXPECT_EQ(*native_media_resolve(app(), with_url("")), result_err("missing_url"));
  // Working out where the root is must not create it; the folder is made only once there is a URL
  // to look up.
  EXPECT_FALSE(fsys::exists(media()));
}

}  // namespace
}  // namespace corvanta::media

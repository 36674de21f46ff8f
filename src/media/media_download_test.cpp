/*
 * Drives native_media_download and the start-up sweep end to end, with a scripted local HTTP
 * server on one side and a media folder on disk on the other. A body first goes into a uniquely
 * named partial file, is measured against the expected size and digest, and is then renamed to its
 * target. Most checks therefore look at three places afterwards: the answer, the partial files
 * left in the folder, and the index on disk. Disk failures come from a FaultFs that is in force
 * just for the download call, and built-in files come from a lookup function installed by the
 * fixture.
 */
#include "media/media_download.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "media/media_folder.hpp"
#include "media/media_names.hpp"
#include "media/media_provenance.hpp"
#include "media/playback_gate.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/http_fixture.hpp"

namespace corvanta::media {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::HttpFixture;
using corvanta::testing::Scripted;
using testing::MediaFixture;
using testing::put;
using testing::slurp;

// Letters advance by 7 modulo 26, so the text runs a, h, o, v, c and repeats after 26 bytes. The
// same length gives the same bytes, and a shorter pattern is a prefix of a longer one:
// pattern(1000) and pattern(2000) differ in length and digest but not in their first 1000 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Matches on the ".part" ending alone, which is looser than is_partial_name, so a leftover with a
// malformed id is still seen. A folder that does not exist yet counts as empty. The order is
// whatever the directory walk gives, so callers compare with an empty list or expect a single
// entry.
std::vector<std::string> partial_files(const std::string& folder) {
  std::vector<std::string> out;
  if (!fsys::exists(folder)) return out;
  for (const auto& entry : fsys::recursive_directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".part")) out.push_back(entry.path().string());
  return out;
}

TEST(PartialNames, KeepTheTargetsExtensionOrSayDownload) {
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    // `before` is everything in front of the id. A dot in a folder name (a.b) or at the start of
    // the file name (.hidden) does not count as an extension, so those targets get ".download" as
    // well.
    std::string target, before;
  } cases[] = {
      {"/m/Game Media/Clip.mp4", "/m/Game Media/Clip.mp4."},
      {"/m/Game Media/Clip", "/m/Game Media/Clip.download."},
      {"/m/a.b/Clip", "/m/a.b/Clip.download."},
      {"/m/.hidden", "/m/.hidden.download."},
  };
  for (const auto& c : cases) {
    const std::string partial = partial_path_for(c.target);
    ASSERT_TRUE(partial.starts_with(c.before)) << partial;
    ASSERT_TRUE(partial.ends_with(".part")) << partial;
    // The 5 is the length of ".part". For "/m/.hidden" the name has 61 characters, 20 of them in
    // `before`, which leaves the 36 of the id.
    const std::string id = partial.substr(c.before.size(), partial.size() - c.before.size() - 5);
    EXPECT_TRUE(std::regex_match(id, uuid)) << partial;
    EXPECT_TRUE(is_partial_name(fsys::path(partial).filename().string())) << partial;
  }
  // Two calls for one target give two names, so downloads running side by side do not write into
  // the same partial file.
  EXPECT_NE(partial_path_for("/m/Clip.mp4"), partial_path_for("/m/Clip.mp4"));

  // Names that must not be claimed as partial files, since the start-up sweep deletes by name: no
  // id, an id without dashes, an id in upper case, an id with no file name in front, and a wrong
  // ending.
  for (std::string_view name : {"Clip.part", "Clip.mp4.part", "Clip.mp4.0123456789abcdef0123456789abcdef.part",
                                "Clip.mp4.3F2504E0-4F89-41D3-9A0C-0305E82C3301.part",
                                "3f2504e0-4f89-41d3-9a0c-0305e82c3301.part",
                                "Clip.mp4.3f2504e0-4f89-41d3-9a0c-0305e82c3301.partx"})
    EXPECT_FALSE(is_partial_name(name)) << name;
  EXPECT_TRUE(is_partial_name("Clip.mp4.3f2504e0-4f89-41d3-9a0c-0305e82c3301.part"));
}

class Download : public MediaFixture {
 public:
  // A stall window left in the environment would change the time limits of a test that expects the
  // default, so the variable is cleared before and after.
  void SetUp() override {
    MediaFixture::SetUp();
    ::unsetenv("CORVANTA_TEST_MEDIA_STALL_SECONDS");
  }
  void TearDown() override {
    ::unsetenv("CORVANTA_TEST_MEDIA_STALL_SECONDS");
    // BuiltinDownload installs a lookup that captures the fixture object. It has to be replaced
    // before that object is destroyed, or a later download would call into a dead fixture.
    install_builtin_files({});
    MediaFixture::TearDown();
  }

  // The answer has two layers. A failed Result means the transfer or the disk broke; a Result that
  // holds a MediaResult with a reason means the download was refused or its body did not fit.
  // Tests check the outer layer first, because reading `reason` needs a value.
  Result<MediaResult> download(MediaDownloadRequest request) { return native_media_download(app(), request); }

  // Leaves subfolder and filename unset, so the target is derived from the address and digest
  // instead of being named. A size or digest that is left out is simply not part of the request.
  MediaDownloadRequest remote(std::string path, std::optional<std::uint64_t> size = std::nullopt,
                              std::optional<std::string> digest = std::nullopt) {
    return MediaDownloadRequest{.url = server.url(path), .file_size_bytes = size, .checksum_sha256 = digest};
  }

  // A new fixture object is made for every test, so routes set in one are unknown to the next.
  HttpFixture server;
};

// ---- the exchange ends as soon as it cannot give the expected file ----

TEST_F(Download, StopsAsSoonAsTheAnswerCannotHaveTheExpectedSize) {
  const std::string big = pattern(32u << 20);  // far more than socket buffers hold
  struct Case {
    // The first answer has no length, so the excess shows up only by counting bytes as they
    // arrive. The second announces 33,554,432 bytes against the expected 1000, which the headers
    // alone reveal.
    std::string name;
    Scripted answer;
  } cases[] = {
      {"body-without-length-grows-past-the-size", Scripted{.body = big, .omit_content_length = true}},
      {"announced-length-differs", Scripted{.body = big}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + c.name;
    server.route(path, c.answer);
    auto result = download(remote(path, 1000));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, "size_mismatch");
    // The server finishes with the connection in its own time, possibly after the download has
    // returned, so its record is waited for rather than read at once.
    auto served = server.wait_served(path, std::chrono::seconds(30));
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->complete) << "the whole body was read before giving up";
    // The server can push out all 32 MiB only if the client keeps reading, so a smaller count
    // shows that the client hung up early.
    EXPECT_LT(served->body_bytes_sent, big.size());
    EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
  }
}

TEST_F(Download, ABodyLongerThanItsAnnouncedLengthIsASizeMismatchWithNothingLeft) {
  const std::string body = pattern(2000);
  server.route("/long", Scripted{.body = body, .content_length = 1000});
  // With 1000 the announced length agrees with the request, and the surplus in the body is the
  // fault. Without a size the announced length is the one figure left to measure against, and the
  // reason has to be the same.
  for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>(1000), std::optional<std::uint64_t>()}) {
    auto result = download(remote("/long", size));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, "size_mismatch");
    EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
  }
  // A refused body must not leave an alias behind, or a later lookup of this address would lead to
  // a file that was not placed.
  EXPECT_EQ(index_on_disk().count(url_alias(server.url("/long"))), 0u);
}

TEST_F(Download, AStalledBodyEndsAtTheStallLimitAndKeepsWhatArrived) {
  // One second of the stall window stands for the product's sixty; the total time-out (300 s) is
  // far beyond the test's own limit, so only the stall limit can end this download in time.
  ::setenv("CORVANTA_TEST_MEDIA_STALL_SECONDS", "1", 1);
  // At 200 bytes a second the 200,000 bytes would need 1000 seconds. Bytes do keep trickling in,
  // but below the limit of 1024 a second, and that slow rate is what counts as a stall.
  server.route("/slow", Scripted{.body = pattern(200'000), .bytes_per_second = 200});
  auto result = download(remote("/slow"));
  // A stall is a broken transfer, so it comes back as an error and not as a result with a reason.
  ASSERT_FALSE(result);
  auto served = server.wait_served("/slow", std::chrono::seconds(30));
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->complete);
  auto left = partial_files(media());
  ASSERT_EQ(left.size(), 1u) << "an interrupted body stays on disk";
  EXPECT_LE(fsys::file_size(left[0]), 200'000u);
}

// The transfer library hands the body over in pieces of a few KiB; the partial file gets it in
// large writes, and whatever is still held when the body breaks off is written before the file is
// kept, so the kept file has every byte that arrived.
TEST_F(Download, TheBodyReachesThePartialFileInLargeWritesAndNothingThatArrivedIsLost) {
  const std::string body = pattern(8u << 20);
  // Changing the first byte from 'a' to 'x' gives the second body its own digest and so its own
  // target. The file placed by the first download cannot answer for it.
  const std::string other = "x" + body.substr(1);
  // The break comes after 3,158,073 bytes, deliberately not a round size, so some bytes are still
  // waiting in the write buffer when the connection ends.
  const std::size_t cut = (3u << 20) + 12345;
  server.route("/whole.bin", Scripted{.body = body});
  server.route("/cut.bin", Scripted{.body = other, .break_after = cut});

  // With no failure set, FaultFs just records the calls that pass through it. The lambda ends its
  // scope before the test itself reads files.
  fs::FaultFs counting;
  Result<MediaResult> whole = [&] {
    fs::ScopedFs scoped(counting);
    return download(remote("/whole.bin", body.size(), hash::sha256_hex(body)));
  }();
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->path);
  EXPECT_EQ(slurp(*whole->path), body);
  std::size_t writes = 0;
  for (const auto& call : counting.calls_of({fs::Op::write}))
    if (call.path.ends_with(".part")) ++writes;
  EXPECT_GE(writes, 1u);
  // Sixteen writes for 8 MiB means at least 512 KiB a write on average. One write for each piece
  // of a few KiB would make many hundreds.
  EXPECT_LE(writes, 16u) << "8 MiB written in small pieces";

  auto cut_off = download(remote("/cut.bin", other.size(), hash::sha256_hex(other)));
  ASSERT_FALSE(cut_off);
  auto left = partial_files(media());
  ASSERT_EQ(left.size(), 1u) << "an interrupted body stays on disk";
  // The kept file must be exactly the first `cut` bytes: a shorter one would mean that the
  // buffered tail was dropped when the connection broke.
  EXPECT_EQ(slurp(left[0]), other.substr(0, cut));
}

TEST_F(Download, TheStallWindowIsAMinuteUnlessATestBuildShortensIt) {
  // The two stall values work together: a transfer is given up when it stays under 1024 bytes a
  // second for the whole window.
  auto options = download_client_options();
  EXPECT_EQ(options.stall_bytes_per_second, 1024u);
  EXPECT_EQ(options.stall_window, std::chrono::seconds(60));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(300));
  EXPECT_EQ(options.max_redirects, 10);
  EXPECT_TRUE(options.headers.empty());
  ::setenv("CORVANTA_TEST_MEDIA_STALL_SECONDS", "3", 1);
  // The variable is read on each call, so a change takes effect without a restart. Text that is
  // not a number falls back to the 60 seconds.
  EXPECT_EQ(download_client_options().stall_window, std::chrono::seconds(3));
  ::setenv("CORVANTA_TEST_MEDIA_STALL_SECONDS", "x", 1);
  EXPECT_EQ(download_client_options().stall_window, std::chrono::seconds(60));
}

// ---- failure paths leave no partial file behind ----

TEST_F(Download, FailuresAfterThePartialFileExistsRemoveIt) {
  const std::string body = pattern(5000);
  server.route("/clip.bin", Scripted{.body = body});
  struct Case {
    std::string name;
    fs::Op op;
    std::string path_contains;
  } cases[] = {
      {"write-of-a-chunk", fs::Op::write, ".part"},
      {"flush", fs::Op::fsync, ".part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::FaultFs faults;
    // Fails the first call of this kind whose path contains ".part". The path filter keeps writes
    // and flushes of other files out of the count.
    faults.fail_nth(c.op, 1, EIO, c.path_contains);
    Result<MediaResult> result = [&] {
      fs::ScopedFs scoped(faults);
      return download(remote("/clip.bin", body.size(), hash::sha256_hex(body)));
    }();
    ASSERT_FALSE(result);
    // This is the system's text for EIO, so the cause of the failure has to reach the caller.
    EXPECT_NE(result.error().find("Input/output error"), std::string::npos) << result.error();
    // Unlike a body cut off by the network, one that the disk failed to take is not kept.
    EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
  }
}

// A checked file that cannot take its place is what the run received: it stays, under its
// partial name, beside a target that is left as it was.
TEST_F(Download, AFailedPlacingRenameKeepsTheCheckedPartialFile) {
  const std::string body = pattern(5000);
  server.route("/clip.bin", Scripted{.body = body});
  fs::FaultFs faults;
  // The partial file is complete, flushed and checked by the time it is renamed, so this failure
  // hits a file whose content is known to be right.
  faults.fail_nth(fs::Op::rename, 1, EIO, ".part");
  Result<MediaResult> result = [&] {
    fs::ScopedFs scoped(faults);
    return download(remote("/clip.bin", body.size(), hash::sha256_hex(body)));
  }();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Input/output error"), std::string::npos) << result.error();
  const auto partials = partial_files(media());
  ASSERT_EQ(partials.size(), 1u);
  // The whole body must be there, not merely a file with the right name.
  EXPECT_EQ(slurp(partials[0]), body);
}

TEST_F(Download, RefusedBodiesLeaveNothing) {
  const std::string body = pattern(3000);
  server.route("/clip.bin", Scripted{.body = body});
  server.route("/empty", Scripted{.body = ""});
  // A digest of 63 digits names no content-addressed place; a named target still downloads.
  auto named = [](MediaDownloadRequest r) {
    r.subfolder = "Game Media";
    r.filename = "clip.bin";
    return r;
  };
  // The third case passes size 0 for a body of 3000 bytes and still gets as far as the digest, so
  // a size of 0 is treated as not given. The digest of 64 letters 'a' is well formed but belongs
  // to other content, while the one with 63 digits can match nothing.
  struct Case {
    MediaDownloadRequest request;
    std::string reason;
  } cases[] = {
      {remote("/clip.bin", 2999), "size_mismatch"},
      {remote("/clip.bin", 3000, std::string(64, 'a')), "checksum_mismatch"},
      {named(remote("/clip.bin", 0, hash::sha256_hex(body).substr(1))), "checksum_mismatch"},
      {remote("/empty"), "empty_download"},
  };
  for (const auto& c : cases) {
    auto result = download(c.request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, c.reason);
    EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
  }
}

// ---- placement ----

TEST_F(Download, APlacedFileEndsItsStartUpWarningAndReleasesTheGate) {
  std::vector<std::string> repaired;
  // The hook records each path it is given, which lets the test tell a single call from none or
  // several.
  install_startup_hooks(StartupHooks{.verdict = {}, .media_repaired = [&](AppHandle&, const std::string& path) {
                                       repaired.push_back(path);
                                     }});
  const std::string body = pattern(2048);
  server.route("/r.bin", Scripted{.body = body});
  server.route("/gone", Scripted{.status = 404});
  auto result = download(remote("/r.bin", body.size(), hash::sha256_hex(body)));
  ASSERT_TRUE(result && result->ok);
  EXPECT_EQ(repaired, std::vector<std::string>{*result->path});
  // The gate's count must be back at zero after a success and again after a refusal; a path that
  // forgot to release it would leave the count raised.
  EXPECT_EQ(playback_gate::running(), 0u);
  auto refused = download(remote("/gone"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "HTTP 404");
  // Still the one entry from the first download: a 404 places nothing, so it must not report a
  // repair.
  EXPECT_EQ(repaired.size(), 1u);
  EXPECT_EQ(playback_gate::running(), 0u);
}

TEST_F(Download, ARemoteTargetHoldingTheSameFileKeepsItAndItsTime) {
  const std::string body = pattern(4096);
  const std::string digest = hash::sha256_hex(body);
  server.route("/a.bin", Scripted{.body = body});
  server.route("/b.bin", Scripted{.body = body});
  auto first = download(remote("/a.bin", body.size(), digest));
  ASSERT_TRUE(first && first->ok) << (first ? first->to_json().dump() : first.error());
  const std::string target = *first->path;
  // Renaming a fresh copy onto the target would bring that copy's own time with it, so an
  // unchanged time shows that the old file was left in place.
  const auto time = fsys::last_write_time(target);

  // Another address, same content, fetched again: same content-addressed target, kept as it is.
  MediaDownloadRequest again = remote("/b.bin", body.size(), digest);
  again.force_refresh = true;
  auto second = download(again);
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(*second->path, target);
  EXPECT_EQ(fsys::last_write_time(target), time);
  EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
  const IndexMap index = index_on_disk();
  // Index values are relative to the media folder; the extra 1 drops the slash after it.
  const std::string relative = target.substr(media().size() + 1);
  // Both addresses now lead to the one file: the new alias is added and the older one stays.
  EXPECT_EQ(index.at(url_alias(server.url("/b.bin"))), relative);
  EXPECT_EQ(index.at(url_alias(server.url("/a.bin"))), relative);
  // The provenance record is keyed by file and address together, so the second address gets its
  // own record although the file did not change.
  EXPECT_TRUE(index.contains(media_provenance::alias_key(relative, canonical_url(server.url("/b.bin")))));
}

TEST_F(Download, ADifferentFileAtARemoteTargetIsMovedAside) {
  const std::string body = pattern(4096);
  const std::string digest = hash::sha256_hex(body);
  server.route("/c.bin", Scripted{.body = body});
  // Asks for the same place the download will work out from this address and digest, so that
  // foreign bytes can be put there first.
  auto target = cloud_target(media(), server.url("/c.bin"), digest);
  ASSERT_TRUE(target);
  put(target->path, "someone else's bytes");
  auto result = download(remote("/c.bin", body.size(), digest));
  ASSERT_TRUE(result && result->ok);
  EXPECT_EQ(slurp(target->path), body);
  std::vector<std::string> aside;
  for (const auto& e : fsys::directory_iterator(fsys::path(target->path).parent_path()))
    if (e.path().filename().string().find(".unverified-") != std::string::npos) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "someone else's bytes");
  // A SHA-256 digest has 64 hex digits and ".unverified-" has 12 characters, so the first 76
  // characters are compared. What follows them is left open.
  EXPECT_EQ(fsys::path(aside[0]).filename().string().substr(0, digest.size() + 12), digest + ".unverified-");
}

TEST_F(Download, ANamedTargetHoldingAnotherFileGetsAnAlternateCopy) {
  const std::string one = pattern(1000), two = pattern(2000), three = pattern(3000);
  server.route("/one", Scripted{.body = one});
  server.route("/two", Scripted{.body = two});
  server.route("/three", Scripted{.body = three});
  server.route("/nodigest", Scripted{.body = one});
  // Every call aims at Round 1/Intro.mp3; just the address, the body and the presence of a digest
  // vary. The size is passed each time, so the last call differs from the first by its address and
  // its missing digest.
  auto named = [&](std::string path, const std::string& body, bool with_digest = true) {
    auto digest = with_digest ? std::optional(hash::sha256_hex(body)) : std::nullopt;
    MediaDownloadRequest r = remote(path, body.size(), digest);
    r.subfolder = "Game Media/Round 1";
    r.filename = "Intro.mp3";
    return download(r);
  };
  const std::string base = media() + "/Game Media/Round 1/Intro.mp3";
  auto a = named("/one", one);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(*a->path, base);
  auto b = named("/two", two);
  ASSERT_TRUE(b && b->ok);
  // The file at the plain path counts as the first copy, so numbering starts at 2. The number goes
  // into a folder and the file name stays as requested.
  EXPECT_EQ(*b->path, media() + "/Game Media/Round 1/Alternate Copies/2/Intro.mp3");
  auto c = named("/three", three);
  ASSERT_TRUE(c && c->ok);
  // Both the plain path and copy 2 hold other content by now, so the search moves on to 3.
  EXPECT_EQ(*c->path, media() + "/Game Media/Round 1/Alternate Copies/3/Intro.mp3");
  EXPECT_EQ(slurp(base), one);
  EXPECT_EQ(index_on_disk().at(url_alias(server.url("/three"))), "Game Media/Round 1/Alternate Copies/3/Intro.mp3");
  // Without a digest nothing at a candidate can be trusted to be this file.
  auto d = named("/nodigest", one, false);
  ASSERT_TRUE(d && d->ok);
  // The plain path holds these very bytes, yet without a digest they are not compared, and copies
  // 2 and 3 are taken. The next free number is 4.
  EXPECT_EQ(*d->path, media() + "/Game Media/Round 1/Alternate Copies/4/Intro.mp3");
}

// ---- built-in files ----

class BuiltinDownload : public Download {
 public:
  void SetUp() override {
    Download::SetUp();
    // The lookup receives the path without its query: "/sounds/buzz.wav?v=2" has to match the
    // plain path here, or it would fall through to the page at the end.
    install_builtin_files([this](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "/sounds/buzz.wav") return shell::Asset{wav, "audio/wav"};
      if (path == "/sounds/empty.wav") return shell::Asset{"", "audio/wav"};
      if (path == "/notes.txt") return shell::Asset{"text", "text/plain"};
      // An unknown path still yields an asset, so a missing sound cannot be recognised by an empty
      // answer, just by a type that is not media.
      return shell::Asset{"<html>", "text/html"};  // the entry page, as the shell answers
    });
  }
  MediaDownloadRequest builtin(std::string url, bool force = false) {
    // Subfolder and filename are fixed, so whatever the address, the file would land at target().
    // The size is that of `wav`, 504 bytes.
    return MediaDownloadRequest{.url = std::move(url), .force_refresh = force, .subfolder = "SharedSFX/SFX",
                                .filename = "Buzz.wav", .file_size_bytes = wav.size()};
  }
  std::string wav = "RIFF" + pattern(500);
  std::string target() const { return media() + "/SharedSFX/SFX/Buzz.wav"; }
};

TEST_F(BuiltinDownload, RefusalsCreateNoPartialFile) {
  struct Case {
    // "/", the missing sound and the text file come back with a type that is not media, and the
    // fourth is audio with no bytes. The last three are turned down for the form of the address: a
    // step upwards, a host without a scheme, and a scheme that is not supported.
    std::string url, reason;
  } cases[] = {
      {"/", "bundled_asset_missing"},
      {"/missing.wav", "bundled_asset_missing"},
      {"/notes.txt", "bundled_asset_missing"},
      {"/sounds/empty.wav", "bundled_asset_missing"},
      {"/../escape.wav", "unsupported_url"},
      {"//host/file.wav", "unsupported_url"},
      {"ftp://host/file.wav", "unsupported_url"},
  };
  for (const auto& c : cases) {
    auto result = download(builtin(c.url));
    ASSERT_TRUE(result) << c.url << ": " << result.error();
    EXPECT_EQ(result->reason, c.reason) << c.url;
    EXPECT_FALSE(fsys::exists(target())) << c.url;
    EXPECT_EQ(partial_files(media()), std::vector<std::string>{}) << c.url;
  }
}

TEST_F(BuiltinDownload, AChangedTargetIsRefusedAndAForcedOneReplacedInOneRename) {
  auto first = download(builtin("/sounds/buzz.wav?v=2"));
  ASSERT_TRUE(first && first->ok) << (first ? first->to_json().dump() : first.error());
  EXPECT_EQ(slurp(target()), wav);

  // Stands for an edit made by hand after the download, so the bytes no longer match what was
  // placed.
  put(target(), "the producer's own buzzer");
  auto refused = download(builtin("/sounds/buzz.wav?v=3"));
  ASSERT_TRUE(refused);
  // Without force the edited file wins: the new version is refused and the edit stays.
  EXPECT_EQ(refused->reason, std::string(reason::local_file_changed));
  EXPECT_EQ(slurp(target()), "the producer's own buzzer");

  fs::FaultFs faults;
  Result<MediaResult> forced = [&] {
    fs::ScopedFs scoped(faults);
    return download(builtin("/sounds/buzz.wav?v=3", true));
  }();
  ASSERT_TRUE(forced && forced->ok);
  EXPECT_EQ(slurp(target()), wav);
  // Never a moment without a file at the target: no removal of it, one rename onto it.
  for (const auto& call : faults.calls_of({fs::Op::unlink})) EXPECT_NE(call.path, target());
  // Both kinds of rename are counted, so a replacement made in two steps would show up as a count
  // other than 1.
  int renames_onto = 0;
  for (const auto& call : faults.calls_of({fs::Op::rename, fs::Op::rename_noreplace}))
    if (call.path2 == target()) {
      ++renames_onto;
      // The source must be a partial file, which means the new bytes were completely written
      // before they took the target's name.
      EXPECT_TRUE(is_partial_name(fsys::path(call.path).filename().string())) << call.path;
    }
  EXPECT_EQ(renames_onto, 1);
  EXPECT_EQ(partial_files(media()), std::vector<std::string>{});
}

// ---- initialisation sweeps old partial files ----

TEST_F(Download, InitialisationSweepsPartialFilesOlderThanADay) {
  // Taken once, so all ages are measured from the same moment.
  const auto now = fsys::file_time_type::clock::now();
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    std::string relative;
    std::chrono::hours age;
    // The ages of 25 and 23 hours lie on either side of the one-day limit. The last two are old
    // enough but lack a partial file's name, so age alone must not remove them.
    bool swept;
  } cases[] = {
      {"Cloud Media/ab/x.mp4." + id + ".part", std::chrono::hours(25), true},
      {"Game Media/deep/er/Clip.download." + id + ".part", std::chrono::hours(48), true},
      {"Cloud Media/ab/y.mp4." + id + ".part", std::chrono::hours(23), false},
      {"Cloud Media/ab/notes.part", std::chrono::hours(48), false},
      {"Cloud Media/ab/z.mp4", std::chrono::hours(48), false},
  };
  for (const auto& c : cases) {
    put(in_media(c.relative), "bytes");
    // Writing a file sets its time to now, so the age has to be set after the content.
    fsys::last_write_time(in_media(c.relative), now - c.age);
  }
  // A link with a partial file's name, pointing at an old partial file outside: neither goes.
  const std::string outside = root_ + "/outside/kept.mp4." + id + ".part";
  put(outside, "outside");
  fsys::last_write_time(outside, now - std::chrono::hours(48));
  fsys::create_symlink(outside, in_media("Cloud Media/link.mp4." + id + ".part"));

  auto result = native_media_initialize(app(), MediaInitRequest{});
  ASSERT_TRUE(result) << result.error();
  for (const auto& c : cases) EXPECT_EQ(fsys::exists(in_media(c.relative)), !c.swept) << c.relative;
  EXPECT_TRUE(fsys::exists(outside));
  // is_symlink looks at the link itself, while exists follows it; the two checks together show
  // that neither the link nor its target was removed.
  EXPECT_TRUE(fsys::is_symlink(in_media("Cloud Media/link.mp4." + id + ".part")));
}

}  // namespace
}  // namespace corvanta::media

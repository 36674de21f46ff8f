// Media downloads as a script driving the headless program sees them, against a loopback server
// the test starts: each answer the program can get (a file, nothing, an error status, a body that
// breaks off, trickles, overruns its length or has the wrong bytes, redirects) and what it leaves
// in the media folder and the index.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/http_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Builds a body whose bytes can be foretold at each offset. 11 and 26 share no factor, so the
// letters run A, L, W, H and on through all 26 before they repeat. A shorter pattern is the start
// of a longer one, which lets a cut-off body be checked by its length alone, and bodies of
// different lengths have different digests.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 11) % 26);
  return s;
}

// The exact text of a refused MediaResult. It is compared with a dump, so the order of the keys
// counts, and the reason is pasted in unescaped: one holding a quote or backslash would have to be
// escaped first.
std::string failed(std::string_view reason) {
  return R"({"ok":false,"reason":")" + std::string(reason) +
         R"(","path":null,"name":null,"count":null,"bytes":null,"exists":null})";
}

std::string placed(const std::string& path, std::size_t bytes) {
  return R"({"ok":true,"reason":null,"path":")" + path + R"(","name":")" + fsys::path(path).filename().string() +
         R"(","count":null,"bytes":)" + std::to_string(bytes) + R"(,"exists":true})";
}

// Each test gets its own home, server and program. Members are destroyed in reverse order, so the
// program goes before the server it downloads from and the home it runs in; keep program_ declared
// last.
class MediaDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stalled body gives up after one second here instead of the product's minute.
    home_.set("CORVANTA_TEST_MEDIA_STALL_SECONDS", "1");
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }

  std::string media() const { return home_.root() + "/Documents/Corvanta"; }
  std::string index_file() const { return home_.app_data() + "/media-state/.corvanta-media-map.json"; }
  // Reads the index from disk again on each call, so a test sees what the program has written by
  // then. Text that does not parse becomes an empty object, which lets the refusal tests ask
  // contains() without first checking that there is an index.
  Json index() const {
    auto parsed = json::parse(read_all(index_file()));
    return parsed ? *parsed : Json::object();
  }
  // Where a download sent without a file name lands: a digest beginning ab12 with the extension
  // mp4 goes into Cloud Media/ab, under the whole digest plus .mp4. The folder is the digest's
  // first two digits, and the file name still repeats them.
  std::string cloud_path(const std::string& digest, const std::string& ext) const {
    return media() + "/Cloud Media/" + digest.substr(0, 2) + "/" + digest + "." + ext;
  }
  std::vector<std::string> partial_files() const {
    std::vector<std::string> out;
    // The directory iterator throws on a missing path, and the media folder need not exist after a
    // refusal.
    if (!fsys::exists(media())) return out;
    for (const auto& entry : fsys::recursive_directory_iterator(media()))
      if (entry.path().filename().string().ends_with(".part")) out.push_back(entry.path().string());
    return out;
  }

  Json download(Json request) { return program_->invoke("native_media_download", Json{{"request", request}}); }
  // The reply's value as text, or the rejection's message prefixed with "error: ".
  std::string answer(Json request) {
    Json reply = download(std::move(request));
    // Two layers of ok meet here. The outer one says that the command answered; the MediaResult
    // inside may still be a refusal, which comes back as the text failed() builds. An outer false
    // becomes "error: ", so the tests can tell a refused download from a rejected call.
    if (reply.value("ok", false)) return reply["value"].dump();
    return "error: " + reply.value("error", std::string("<none>"));
  }

  TempHome home_;
  HttpFixture server_;
  std::unique_ptr<Program> program_;
};

TEST_F(MediaDownloads, AFileIsPlacedRecordedAndThenReusedWithoutAnotherRequest) {
  const std::string body = pattern(10'000);
  const std::string digest = hash::sha256_hex(body);
  server_.route("/clip.mp4", Scripted{.body = body});
  const std::string url = server_.url("/clip.mp4");
  const std::string target = cloud_path(digest, "mp4");
  const Json request{{"url", url}, {"fileSizeBytes", body.size()}, {"checksumSha256", digest}};

  EXPECT_EQ(answer(request), placed(target, body.size()));
  EXPECT_EQ(read_all(target), body);
  // Every file the media library places is user data: owner-only, whichever way it came.
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  const std::string relative = "Cloud Media/" + digest.substr(0, 2) + "/" + digest + ".mp4";
  // One download leaves several keys: the address as asked for, the canonical address under url::,
  // and two verified- keys built from the relative path, of which the source one leads back to the
  // canonical address. Paths in the index are relative to the media folder.
  const Json map = index();
  EXPECT_EQ(map.value(url, ""), relative);
  // http is recorded under its canonical https spelling.
  const std::string canonical = "https://" + url.substr(std::string("http://").size());
  EXPECT_EQ(map.value("url::" + canonical, ""), relative);
  EXPECT_EQ(map.value("verified-source::" + relative, ""), canonical);
  EXPECT_TRUE(map.contains("verified-file::" + relative));

  EXPECT_EQ(answer(request), placed(target, body.size()));
  EXPECT_EQ(server_.count("/clip.mp4"), 1u) << "a verified file is reused, not fetched";

  Json forced = request;
  forced["forceRefresh"] = true;
  EXPECT_EQ(answer(forced), placed(target, body.size()));
  EXPECT_EQ(server_.count("/clip.mp4"), 2u);
  EXPECT_EQ(partial_files(), std::vector<std::string>{}) << "the identical file is kept, the new copy dropped";
}

// `n` characters of a Japanese title, three bytes each.
std::string cjk(std::size_t n) {
  static const char* const kChars[] = {"\u756a", "\u7d44", "\u306e", "\u5c0e", "\u5165", "\u6620", "\u50cf"};
  std::string out;
  // The seven characters repeat in order, so cjk(83) is exactly the start of cjk(100), and the
  // shortened name can be built by asking for fewer characters.
  for (std::size_t i = 0; i < n; ++i) out += kChars[i % 7];
  return out;
}

TEST_F(MediaDownloads, ALongNameInAnotherScriptFitsTheDiskWithItsPartialFile) {
  // chars is what the request sends, kept what must reach the disk. With .mp4 taking 4 of the 255
  // bytes, 251 remain for three-byte characters: 83 of them make a name of 253 bytes, while 84
  // would make 256.
  struct Case {
    std::size_t chars;
    std::size_t kept;  // what fits 255 bytes with ".mp4"
  };
  // 70 characters fit as they are (214 bytes) but their partial file did not; 100 (304 bytes)
  // are cut at a character boundary with the extension kept.
  for (const Case c : {Case{70, 70}, Case{100, 83}}) {
    // 3070 and 3100 bytes give the two cases different digests, so neither can be answered with
    // the other's file.
    const std::string body = pattern(3000 + c.chars);
    const std::string digest = hash::sha256_hex(body);
    const std::string route = "/long-" + std::to_string(c.chars) + ".mp4";
    server_.route(route, Scripted{.body = body});
    const Json request{{"url", server_.url(route)},
                       {"subfolder", "Show Clips"},
                       {"filename", cjk(c.chars) + ".mp4"},
                       {"checksumSha256", digest}};
    const std::string relative = "Show Clips/" + cjk(c.kept) + ".mp4";
    EXPECT_EQ(answer(request), placed(media() + "/" + relative, body.size())) << c.chars;
    EXPECT_EQ(read_all(media() + "/" + relative), body) << c.chars;
    EXPECT_EQ(partial_files(), std::vector<std::string>{}) << c.chars;
    const std::string canonical = "https://" + server_.url(route).substr(std::string("http://").size());
    EXPECT_EQ(index().value("url::" + canonical, ""), relative) << c.chars;
  }
}

// Runs a table of requests through one program and checks the exact reply, the partial files and
// the index after each. The replies are all answered calls with ok false inside the MediaResult,
// not rejected ones.
TEST_F(MediaDownloads, EveryRefusalOfTheAnswerLeavesNoPartialFileAndNoIndexEntry) {
  const std::string body = pattern(4000);
  const std::string digest = hash::sha256_hex(body);
  server_.route("/no-content", Scripted{.status = 204});
  server_.route("/empty", Scripted{.body = ""});
  server_.route("/missing-file", Scripted{.status = 404, .body = "not here"});
  server_.route("/server-error", Scripted{.status = 503, .body = "busy"});
  // Announces 4000 bytes and sends 4011. The announced length agrees with the size one of the
  // requests expects, so comparing those two numbers would not reveal the surplus.
  server_.route("/longer", Scripted{.body = body + "extra bytes", .content_length = body.size()});
  server_.route("/clip.bin", Scripted{.body = body});
  // Also 4000 bytes long, with the last one '!' in place of 'X'. The size agrees, so the digest is
  // what must catch it.
  server_.route("/wrong", Scripted{.body = pattern(3999) + "!"});
  // Rows with the same reason get there differently. The announced-size-differs row expects 4001
  // bytes of a 4000-byte body. The 63-digit row gives a size of 0 and still ends in
  // checksum_mismatch, so the zero is not held against the body's length.
  struct Case {
    std::string name;
    Json request;
    std::string reply;
  } cases[] = {
      {"204", Json{{"url", server_.url("/no-content")}}, failed("empty_download")},
      {"empty-200", Json{{"url", server_.url("/empty")}}, failed("empty_download")},
      {"404", Json{{"url", server_.url("/missing-file")}}, failed("HTTP 404")},
      {"503", Json{{"url", server_.url("/server-error")}}, failed("HTTP 503")},
      {"longer-than-announced", Json{{"url", server_.url("/longer")}, {"fileSizeBytes", body.size()}},
       failed("size_mismatch")},
      {"longer-than-announced-size-unknown", Json{{"url", server_.url("/longer")}}, failed("size_mismatch")},
      {"announced-size-differs", Json{{"url", server_.url("/clip.bin")}, {"fileSizeBytes", body.size() + 1}},
       failed("size_mismatch")},
      {"wrong-bytes", Json{{"url", server_.url("/wrong")}, {"fileSizeBytes", body.size()}, {"checksumSha256", digest}},
       failed("checksum_mismatch")},
      {"digest-of-63-digits",
       Json{{"url", server_.url("/clip.bin")}, {"subfolder", "Game Media"}, {"filename", "clip.bin"},
            {"fileSizeBytes", 0}, {"checksumSha256", digest.substr(1)}},
       failed("checksum_mismatch")},
      {"other-scheme", Json{{"url", "ftp://127.0.0.1/clip.bin"}}, failed("unsupported_url")},
      {"scheme-relative", Json{{"url", "//127.0.0.1/clip.bin"}}, failed("unsupported_url")},
      {"upper-case-scheme", Json{{"url", "HTTPS://127.0.0.1/clip.bin"}}, failed("unsupported_url")},
      {"built-in-root-is-the-entry-page", Json{{"url", "/"}}, failed("bundled_asset_missing")},
      {"built-in-missing", Json{{"url", "/sounds/none.wav?x=1"}}, failed("bundled_asset_missing")},
      {"built-in-outside", Json{{"url", "/../secret.wav"}}, failed("unsupported_url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.request), c.reply);
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    const std::string url = c.request["url"].get<std::string>();
    EXPECT_FALSE(index().contains(url)) << index().dump();
  }
  EXPECT_FALSE(fsys::exists(media() + "/Game Media/clip.bin"));
  // The other fetch is that of the announced-size-differs row.
  EXPECT_EQ(server_.count("/clip.bin"), 2u);  // the digest of 63 digits fails only after the fetch
}

// An answer with two different Content-Length headers (10 and 20) has no size to trust: it is
// size_mismatch, with no partial file, nothing placed and nothing indexed, whatever size the
// request expects. The same length sent twice is one length, and that download is placed.
TEST_F(MediaDownloads, AnAnswerWithTwoDifferentLengthsPlacesNothing) {
  const std::string body = pattern(20);
  const std::string digest = hash::sha256_hex(body);
  // The body itself gives a length of 20, and the extra header adds a second one: 10 here, 20
  // again for /twice.bin.
  server_.route("/two.bin", Scripted{.headers = {{"Content-Length", "10"}}, .body = body});
  server_.route("/twice.bin", Scripted{.headers = {{"Content-Length", "20"}}, .body = body});
  // Sizes of 20 and 10 each agree with one of the two headers, and the digest matches the full
  // body, so an expectation that happens to fit must not let the answer through.
  const std::vector<Json> requests{
      Json{{"url", server_.url("/two.bin")}},
      Json{{"url", server_.url("/two.bin")}, {"fileSizeBytes", 20}},
      Json{{"url", server_.url("/two.bin")}, {"fileSizeBytes", 10}},
      Json{{"url", server_.url("/two.bin")}, {"checksumSha256", digest}},
      Json{{"url", server_.url("/two.bin")}, {"subfolder", "Game Media"}, {"filename", "two.bin"}},
  };
  for (const Json& request : requests) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(answer(request), failed("size_mismatch"));
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    EXPECT_FALSE(index().contains(server_.url("/two.bin"))) << index().dump();
  }
  // All five requests reached the server, so the refusals come from its answers and not from an
  // earlier check.
  EXPECT_EQ(server_.count("/two.bin"), requests.size());
  // Nothing at all was put in the media folder.
  if (fsys::exists(media())) {
    for (const auto& entry : fsys::recursive_directory_iterator(media()))
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }

  const Json twice = download(Json{{"url", server_.url("/twice.bin")}, {"checksumSha256", digest}});
  ASSERT_EQ(twice.value("ok", false), true) << twice.dump();
  EXPECT_EQ(twice["value"].dump(), placed(cloud_path(digest, "bin"), body.size()));
  EXPECT_EQ(read_all(cloud_path(digest, "bin")), body);
}

TEST_F(MediaDownloads, ABodyThatBreaksOffOrStallsRejectsAndKeepsWhatArrived) {
  const std::string body = pattern(50'000);
  server_.route("/cut.mp4", Scripted{.body = body, .break_after = 20'000});
  // At 100 bytes a second the 50,000 bytes would take 500 seconds, so the reply has to come from
  // the program giving up, with the stall limit that SetUp lowers to one second.
  server_.route("/slow.mp4", Scripted{.body = body, .bytes_per_second = 100});
  for (std::string path : {"/cut.mp4", "/slow.mp4"}) {
    SCOPED_TRACE(path);
    const std::string reply = answer(Json{{"url", server_.url(path)}, {"fileSizeBytes", body.size()}});
    EXPECT_TRUE(reply.starts_with("error: ")) << reply;
    auto left = partial_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LT(fsys::file_size(left[0]), body.size());
    // What was kept must be the unaltered start of the body, whatever its length; for /cut.mp4
    // that is at most the 20,000 bytes the server sends.
    EXPECT_EQ(read_all(left[0]), body.substr(0, fsys::file_size(left[0])));
    EXPECT_FALSE(index().contains(server_.url(path)));
    // Cleared away so that the next round counts its own partial file alone.
    fsys::remove(left[0]);
  }
  // The server may notice the end of the slow transfer later than the program replies, hence the
  // wait. complete is false because the program hung up before the whole body was sent.
  auto slow = server_.wait_served("/slow.mp4", std::chrono::seconds(30));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->complete);
}

TEST_F(MediaDownloads, RedirectsAreFollowedOnlyBetweenWebAddressesAndOnlyTenTimes) {
  const std::string body = pattern(6000);
  const std::string digest = hash::sha256_hex(body);
  server_.route("/final.bin", Scripted{.body = body});
  server_.route("/hop1", redirect_to(server_.url("/hop2"), 301));
  server_.route("/hop2", redirect_to("/hop3", 307));
  server_.route("/hop3", redirect_to(server_.url("/final.bin")));
  server_.route("/to-file", redirect_to("file:///etc/passwd"));
  server_.route("/to-ftp", redirect_to("ftp://127.0.0.1/final.bin"));
  // Eleven redirects, /loop0 to /loop10, lead to a good body at /loop11. Ten may be followed,
  // which reaches /loop10; its own redirect would be the eleventh, so /loop11 is not asked for and
  // its count stays 0.
  for (int i = 0; i < 11; ++i)
    server_.route("/loop" + std::to_string(i), redirect_to(server_.url("/loop" + std::to_string(i + 1))));
  server_.route("/loop11", Scripted{.body = body});

  const std::string url = server_.url("/hop1");
  EXPECT_EQ(answer(Json{{"url", url}, {"checksumSha256", digest}}), placed(cloud_path(digest, "bin"), body.size()));
  // The index knows the item by the address it was asked for.
  EXPECT_EQ(index().value(url, ""), "Cloud Media/" + digest.substr(0, 2) + "/" + digest + ".bin");

  for (std::string path : {"/to-file", "/to-ftp", "/loop0"}) {
    SCOPED_TRACE(path);
    const std::string reply = answer(Json{{"url", server_.url(path)}});
    EXPECT_TRUE(reply.starts_with("error: ")) << reply;
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
  }
  EXPECT_EQ(server_.count("/loop11"), 0u);
  // The one fetch belongs to the /hop1 chain; the ftp redirect to the same path did not turn into
  // an http request.
  EXPECT_EQ(server_.count("/final.bin"), 1u);
}

TEST_F(MediaDownloads, WhatIsAlreadyAtTheTargetIsKeptAsideOrBeside) {
  const std::string body = pattern(7000);
  const std::string digest = hash::sha256_hex(body);
  server_.route("/intro.mp3", Scripted{.body = body});
  const std::string other = pattern(7001);
  server_.route("/other.mp3", Scripted{.body = other});

  // A different file at the content-addressed place is moved aside, not overwritten.
  const std::string target = cloud_path(digest, "mp3");
  fsys::create_directories(fsys::path(target).parent_path());
  std::ofstream(target, std::ios::binary) << "older bytes";
  EXPECT_EQ(answer(Json{{"url", server_.url("/intro.mp3")}, {"checksumSha256", digest}}), placed(target, body.size()));
  // The moved file stays in the same folder, under a name that starts with the digest and
  // .unverified-. The test does not fix the rest of the name, so it searches by that prefix.
  std::vector<std::string> aside;
  for (const auto& e : fsys::directory_iterator(fsys::path(target).parent_path()))
    if (e.path().filename().string().starts_with(digest + ".unverified-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_all(aside[0]), "older bytes");

  // A named place holding another file: the download goes beside it.
  const std::string named = media() + "/Game Media/Round 1/Intro.mp3";
  fsys::create_directories(fsys::path(named).parent_path());
  std::ofstream(named, std::ios::binary) << "the producer's intro";
  const Json request{{"url", server_.url("/other.mp3")}, {"subfolder", "Game Media/Round 1"},
                     {"filename", "Intro.mp3"}, {"checksumSha256", hash::sha256_hex(other)}};
  // The file name Intro.mp3 is kept; the second copy gets a numbered folder, Alternate Copies/2,
  // beneath the subfolder asked for.
  EXPECT_EQ(answer(request), placed(media() + "/Game Media/Round 1/Alternate Copies/2/Intro.mp3", other.size()));
  EXPECT_EQ(read_all(named), "the producer's intro");
  EXPECT_EQ(index().value("url::" + std::string("https://") + server_.url("/other.mp3").substr(7), ""),
            "Game Media/Round 1/Alternate Copies/2/Intro.mp3");
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
}

TEST_F(MediaDownloads, TheLocalPlaybackTestHoldsRemoteDownloadsButNotBuiltInFiles) {
  Json on = program_->invoke("native_playback_set", Json{{"active", true}});
  ASSERT_TRUE(on.value("ok", false)) << on.dump();
  server_.route("/clip.bin", Scripted{.body = "bytes"});
  const std::string remote = answer(Json{{"url", server_.url("/clip.bin")}});
  EXPECT_TRUE(remote.starts_with("error: ")) << remote;
  // In the refusals test the same address answers unsupported_url inside a MediaResult. Here the
  // call itself must be rejected, which shows the order of the two checks.
  const std::string scheme_relative = answer(Json{{"url", "//127.0.0.1/clip.bin"}});
  EXPECT_TRUE(scheme_relative.starts_with("error: ")) << "the gate is asked before the address is looked at";
  EXPECT_EQ(server_.count("/clip.bin"), 0u);
  // A built-in path gets past the hold as far as the lookup, so the reply is an ordinary refusal
  // and not an error.
  EXPECT_EQ(answer(Json{{"url", "/sounds/none.wav"}}), failed("bundled_asset_missing"));

  Json off = program_->invoke("native_playback_set", Json{{"active", false}});
  ASSERT_TRUE(off.value("ok", false)) << off.dump();
  EXPECT_EQ(answer(Json{{"url", server_.url("/clip.bin")}}).substr(0, 10), R"({"ok":true)");
}

TEST_F(MediaDownloads, ABuiltInTargetTheIndexDoesNotVouchForIsLeftAlone) {
  const std::string target = media() + "/SharedSFX/SFX/Buzz.wav";
  fsys::create_directories(fsys::path(target).parent_path());
  std::ofstream(target, std::ios::binary) << "the producer's buzzer";
  Json request{{"url", "/sounds/buzz.wav"}, {"subfolder", "SharedSFX/SFX"}, {"filename", "Buzz.wav"},
               {"fileSizeBytes", 1000}};
  EXPECT_EQ(answer(request),
            failed("local_file_changed: Scan and review this local file before syncing a replacement."));
  // Forced, it gets as far as the lookup, which has no such file: still nothing is touched.
  request["forceRefresh"] = true;
  EXPECT_EQ(answer(request), failed("bundled_asset_missing"));
  EXPECT_EQ(read_all(target), "the producer's buzzer");
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
}

TEST_F(MediaDownloads, ARequestWithoutAnAddressIsAnArgumentFault) {
  for (const Json& request : {Json::object(), Json{{"url", 7}}, Json{{"url", "https://x"}, {"fileSizeBytes", -1}}}) {
    Json reply = download(request);
    // The default is true, so a reply without ok fails this check instead of passing as a refusal.
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
  }
}

}  // namespace
}  // namespace corvanta::testing

// Cloud uploads and source descriptions as a script driving the headless program sees them, with
// the TLS test site playing the storage service: the request that arrives (headers, exactly the
// file's bytes), the progress events, refusals that never connect, content that does not match,
// redirects, early answers, broken connections and a cancel mid-body; then descriptions hashed
// once, answered from memory, from the digest file after a restart, and hashed again when touched.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/content_site.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// Upload and hashing progress is expected at each whole multiple of this and once more at the end:
// 2,621,440 bytes give 1,048,576, then 2,097,152, then 2,621,440.
constexpr std::uint64_t kMiB = 1'048'576;

// Letters step by 11, which shares no factor with 26, so 26 neighbours differ, and the run shifts
// by one letter every 4093 bytes. Seed 'A' starts A, L, W, H. Seed 'B' gives the same length with
// every byte one higher, so only the digest tells the two apart.
std::string pattern(std::size_t n, char seed = 'A') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 11 + i / 4093) % 26);
  return s;
}

class CloudUpload : public ::testing::Test {
 protected:
  // The site must exist first, because its certificate file and address pin go into home_, and all
  // three settings must be there before start() builds the program from it.
  void SetUp() override {
    const std::string root = fsys::canonical(home_.root()).string();
    work_ = root + "/work";
    fsys::create_directories(work_ + "/site");
    site_ = std::make_unique<ContentSite>(work_ + "/site", [](const SiteRequest&) { return SiteReply{.status = 404}; });
    // plan_ is read under the lock for each upload request and handed back as a copy, so a test
    // can change the plan between uploads without rebuilding the site.
    site_->set_upload_script([this](const SiteRequest&) {
      std::lock_guard lock(plan_mutex_);
      return plan_;
    });
    home_.set("CORVANTA_TEST_CA_FILE", site_->ca_file());
    home_.set("CORVANTA_TEST_RESOLVE", site_->resolve_pin());
    // Uploads here go to content.test, which ends in this suffix. The host "test" lacks the
    // leading dot and is among the refused addresses.
    home_.set("CORVANTA_TEST_UPLOAD_SUFFIX", ".test");
    start();
  }
  // Runs before the members are destroyed, even when a test stopped early at an ASSERT, so a
  // connection the site still holds is let go first.
  void TearDown() override { site_->release_stalls(); }

  // Also used for a restart. The new Program is built before the assignment destroys the old one,
  // so the old process must have exited already. A failed ASSERT returns from this method only and
  // leaves media_ as it was.
  void start() {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    Json init = program_->invoke("native_media_initialize", Json{{"request", Json::object()}});
    ASSERT_TRUE(init.value("ok", false)) << init.dump();
    // Links are resolved here because a test compares this path, as text, with the canonical path
    // of an uploaded file.
    media_ = fsys::canonical(init["value"]["path"].get<std::string>()).string();
  }

  // Call it before the upload it is meant for; the plan then stays in force for later uploads
  // until it is replaced.
  void plan(UploadPlan p) {
    std::lock_guard lock(plan_mutex_);
    plan_ = std::move(p);
  }

  // The signature value is a marker as well: the first test searches the program's stderr for it
  // to show that the address was not logged.
  std::string upload_url(const std::string& path = "/bucket/clip.mp4") const {
    return "https://content.test:" + std::to_string(site_->port()) + path +
           "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0123abcd";
  }

  // A file picked as a replacement: resolved by its ticket, never hashed by the resolver.
  std::string ticket_for(const std::string& path) {
    // Sent ahead of the command, because the command opens a file chooser that takes this as its
    // answer.
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({path})}});
    Json picked = program_->invoke("native_pick_replacement_media", Json::object());
    EXPECT_TRUE(picked.value("ok", false)) << picked.dump();
    return picked["value"].value("url", "");
  }

  // Size and digest come from `content`, not from the file, so a caller can describe bytes the
  // file does not hold.
  Json request_for(const std::string& source_url, const std::string& content, Json extra = Json::object()) {
    Json r{{"sourceUrl", source_url},
           {"uploadUrl", upload_url()},
           {"sha256", hash::sha256_hex(content)},
           {"bytes", content.size()},
           {"contentType", "video/mp4"}};
    // Applied last, so an extra key replaces the truthful value: {"bytes", 4001} overrides a size
    // of 4000, while cancelId is simply added.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  // Blocks until the answer arrives, which is why the cancel test sends its request by hand
  // instead.
  Json upload(const Json& request) { return program_->invoke("native_media_upload_cloud", Json{{"request", request}}); }
  // An answer without `ok` counts as a success here and so fails the check; one without `error`
  // gives an empty text.
  std::string error_of(const Json& answer) {
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    return answer.value("error", "");
  }

  // `from` is an index into the lines seen so far. Taking the count of lines just before a call
  // leaves out the events of earlier calls.
  std::vector<Json> events_since(std::size_t from, std::string_view phase) const {
    std::vector<Json> out;
    const auto seen = program_->seen();
    for (std::size_t k = from; k < seen.size(); ++k)
      if (seen[k].value("event", "") == "corva-media-transfer-progress" && seen[k]["payload"].value("phase", "") == phase)
        out.push_back(seen[k]["payload"]);
    return out;
  }

  // An answer by id, whether or not another wait has already skipped past it.
  Json answer_by_id(int id) {
    for (const Json& line : program_->seen())
      if (line.is_object() && line.contains("id") && line["id"] == id) return line;
    auto found = program_->wait_for([id](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; });
    // A timeout becomes an object with no `error`, so the caller's comparison fails and prints it.
    return found ? *found : Json{{"timeout", true}};
  }

  // Declared first and therefore destroyed last: the home has to outlive the program that runs in
  // it.
  TempHome home_;
  std::string work_, media_;
  std::unique_ptr<ContentSite> site_;
  std::unique_ptr<Program> program_;
  // Guards plan_, which the test writes and the site's upload script reads.
  std::mutex plan_mutex_;
  UploadPlan plan_;
};

TEST_F(CloudUpload, AMediaFolderFileArrivesWithTheAnnouncedHeadersAndExactlyItsBytes) {
  struct Case {
    std::size_t size;
    std::optional<std::string> request_id;
    std::vector<std::uint64_t> progress;
  };
  // The sizes sit around the progress step: below it there is only the final event, exactly on it
  // there must be one event and not two, and two and a half steps give three.
  const std::vector<Case> cases = {
      {300'000, std::nullopt, {300'000}},
      {kMiB, "r-1", {kMiB}},
      {2'621'440, "r-2", {kMiB, 2 * kMiB, 2'621'440}},
  };
  for (const Case& c : cases) {
    const std::string name = "clip-" + std::to_string(c.size) + ".mp4";
    const std::string content = pattern(c.size);
    put(media_ + "/Clips/" + name, content);
    // Requests add up over the cases, so the list is emptied for the count of one below to mean
    // this upload alone.
    site_->clear_requests();
    const std::size_t mark = program_->seen().size();
    // The source URL does not mention the Clips folder; nativeTrack supplies the folder and the
    // file name.
    Json extra{{"nativeTrack", Json{{"offline_subfolder", "Clips"}, {"file_name", name}}}};
    if (c.request_id) extra["requestId"] = *c.request_id;
    const Json answer = upload(request_for("/media/v/" + name, content, extra));
    ASSERT_TRUE(answer.value("ok", false)) << c.size << ": " << answer.dump();
    const Json& v = answer["value"];
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["name"], name);
    EXPECT_EQ(v["bytes"], c.size);
    EXPECT_EQ(v["exists"], true);
    EXPECT_EQ(fsys::canonical(v["path"].get<std::string>()).string(), media_ + "/Clips/" + name);

    const auto requests = site_->requests();
    ASSERT_EQ(requests.size(), 1u) << c.size;
    const SiteRequest& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/bucket/clip.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0123abcd");
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.size));
    // With the length announced there is no need for chunked encoding, and an Expect header would
    // ask the service to approve the body before it is sent.
    EXPECT_FALSE(r.headers.contains("expect"));
    EXPECT_FALSE(r.headers.contains("accept"));
    EXPECT_FALSE(r.headers.contains("transfer-encoding"));
    // A plain boolean check keeps megabytes of body out of the failure message.
    EXPECT_TRUE(r.body == content) << c.size << ": the body is exactly the file";

    std::vector<std::uint64_t> loaded;
    for (const Json& e : events_since(mark, "uploading")) {
      loaded.push_back(e["loaded"]);
      EXPECT_EQ(e["total"], c.size);
      // An upload sent without a request id still reports progress, with null in its place.
      EXPECT_EQ(e["requestId"], c.request_id ? Json(*c.request_id) : Json(nullptr));
    }
    EXPECT_EQ(loaded, c.progress) << c.size;
  }
  // Nothing of the address or its signature reaches the program's output.
  EXPECT_EQ(program_->stderr_text().find("0123abcd"), std::string::npos);
}

TEST_F(CloudUpload, RefusalsComeBeforeAnyConnection) {
  const std::string content = pattern(4000);
  put(work_ + "/pick.mp4", content);
  const std::string ticket = ticket_for(work_ + "/pick.mp4");
  const std::string port = std::to_string(site_->port());
  struct Case {
    std::string name;
    Json changes;
    std::string error;
  };
  const std::string refused = "Only a signed R2 upload is supported";
  const std::string changed = "The media source changed. Select the file again.";
  const std::string interrupted = "Cloud upload interrupted or the source changed. Check the file and retry.";
  // Each row spoils one field of a good request: 4,001 bytes announced for a 4,000-byte file, or a
  // digest cut from 64 hex digits to 63. A line feed, with or without a carriage return, could
  // start a new header line, so both forms are tried. The cancel id is well formed but was never
  // prepared.
  const std::vector<Case> cases = {
      {"plain http", {{"uploadUrl", "http://content.test:" + port + "/k?X-Amz-Signature=1"}}, refused},
      {"bare suffix", {{"uploadUrl", "https://test:" + port + "/k?X-Amz-Signature=1"}}, refused},
      {"user name", {{"uploadUrl", "https://u@content.test:" + port + "/k?X-Amz-Signature=1"}}, refused},
      {"signature in lower case", {{"uploadUrl", "https://content.test:" + port + "/k?x-amz-signature=1"}}, refused},
      {"unsigned", {{"uploadUrl", "https://content.test:" + port + "/k"}}, refused},
      {"white space", {{"uploadUrl", "https://content.test:" + port + "/a b?X-Amz-Signature=1"}},
       "Invalid cloud upload address"},
      {"one byte more", {{"bytes", content.size() + 1}}, changed},
      {"digest of 63", {{"sha256", hash::sha256_hex(content).substr(1)}}, changed},
      {"header injection", {{"contentType", "video/mp4\r\nX-Injected: yes"}}, interrupted},
      {"line feed only", {{"contentType", "video/mp4\nX-Injected: yes"}}, interrupted},
      {"unknown cancel id", {{"cancelId", "3b1f6a52-8c2d-4e0f-9a7b-1c2d3e4f5a6b"}}, "Upload canceled."},
  };
  for (const Case& c : cases) {
    const Json answer = upload(request_for(ticket, content, c.changes));
    EXPECT_EQ(error_of(answer), c.error) << c.name;
  }
  // With the playback test on, the gate refuses before the address is even looked at.
  Json on = program_->invoke("native_playback_set", Json{{"active", true}});
  ASSERT_TRUE(on.value("ok", false)) << on.dump();
  EXPECT_EQ(error_of(upload(request_for(ticket, content, {{"uploadUrl", "not an address"}}))),
            "Cloud media transfers are paused for local playback testing");
  Json off = program_->invoke("native_playback_set", Json{{"active", false}});
  ASSERT_TRUE(off.value("ok", false)) << off.dump();
  // Covers every refusal above, the one made while playback was on included.
  EXPECT_TRUE(site_->requests().empty());
  // Every refusal gave its gate transfer back: the playback test can start.
  Json again = program_->invoke("native_playback_set", Json{{"active", true}});
  // An upload that still counted as running would make this call fail, as the cancel test shows
  // with a real one.
  EXPECT_TRUE(again.value("ok", false)) << again.dump();
  (void)program_->invoke("native_playback_set", Json{{"active", false}});
}

TEST_F(CloudUpload, ContentThatDoesNotMatchNeverSendsItsLastChunk) {
  const std::string content = pattern(600'000);
  put(work_ + "/pick.mp4", content);
  const std::string ticket = ticket_for(work_ + "/pick.mp4");
  // The other pattern has the same length, so the size check passes and only the digest, known
  // once the whole file has been read, can fail.
  const Json answer = upload(request_for(ticket, content, {{"sha256", hash::sha256_hex(pattern(600'000, 'B'))}}));
  EXPECT_EQ(error_of(answer), "Cloud upload interrupted or the source changed. Check the file and retry.");
  // The site may record the broken request a little after the program has answered.
  ASSERT_TRUE(site_->wait_requests(1));
  const std::string body = site_->requests()[0].body;
  // 600,000 bytes are two chunks of 262,144 plus 75,712. An upper bound is used because bytes
  // already on their way may be lost when the connection breaks.
  EXPECT_LE(body.size(), 2 * 262'144u) << "the last 75,712 bytes never left";
  EXPECT_EQ(content.substr(0, body.size()), body);
}

TEST_F(CloudUpload, WhatTheServiceAnswersDecides) {
  // Far larger than the 1 MiB mark at which the drop and the early answer happen, so both fall in
  // the middle of the body.
  const std::string content = pattern(16 * kMiB);
  put(work_ + "/pick.mp4", content);
  const std::string ticket = ticket_for(work_ + "/pick.mp4");
  struct Case {
    std::string name;
    UploadPlan plan;
    std::string error;
  };
  // Only a 200 that follows the whole body would be a success. The redirect names a usable signed
  // address, so following it would show up as a second request.
  const std::vector<Case> cases = {
      {"redirect", UploadPlan{.status = 307, .headers = {{"Location", upload_url("/elsewhere")}}},
       "Cloud upload returned HTTP 307"},
      {"server error", UploadPlan{.status = 500}, "Cloud upload returned HTTP 500"},
      {"dropped mid-body", UploadPlan{.drop_after = kMiB},
       "Cloud upload interrupted or the source changed. Check the file and retry."},
      // The site holds this connection open, reading no more, until the test ends.
      {"success before the whole body", UploadPlan{.status = 200, .answer_after = kMiB},
       "The media source changed. Select the file again."},
  };
  for (const Case& c : cases) {
    site_->clear_requests();
    plan(c.plan);
    EXPECT_EQ(error_of(upload(request_for(ticket, content))), c.error) << c.name;
    ASSERT_TRUE(site_->wait_requests(1)) << c.name;
    // Exactly one request means the program neither retried nor followed the redirect.
    EXPECT_EQ(site_->requests().size(), 1u) << c.name << ": nothing followed";
  }
}

TEST_F(CloudUpload, ACancelMidBodyAnswersAtOnceAndFreesTheGate) {
  const std::string content = pattern(16 * kMiB);
  put(work_ + "/pick.mp4", content);
  const std::string ticket = ticket_for(work_ + "/pick.mp4");
  // The site stops reading after 1 MiB of 16, which keeps the upload unfinished for as long as the
  // test needs.
  plan(UploadPlan{.stall_after = kMiB});
  Json id = program_->invoke("native_prepare_cloud_transfer", Json::object());
  ASSERT_TRUE(id.value("ok", false)) << id.dump();
  const std::string cancel_id = id["value"];

  // A fixed id lets the answer be picked out later, since this request is sent without waiting for
  // it.
  constexpr int kUploadId = 9000;
  const std::size_t mark = program_->seen().size();
  program_->send(Json{{"op", "invoke"},
                      {"id", kUploadId},
                      {"window", "main"},
                      {"cmd", "native_media_upload_cloud"},
                      {"args", Json{{"request", request_for(ticket, content, {{"cancelId", cancel_id}})}}}});
  // Without this wait the cancel could arrive before any of the body had been sent.
  ASSERT_TRUE(site_->wait_stalled());
  // While it runs, the playback test cannot start.
  EXPECT_FALSE(program_->invoke("native_playback_set", Json{{"active", true}}).value("ok", true));

  Json cancelled = program_->invoke("native_cancel_cloud_transfer", Json{{"id", cancel_id}});
  ASSERT_TRUE(cancelled.value("ok", false)) << cancelled.dump();
  EXPECT_EQ(cancelled["value"], nullptr);
  // The calls made in between read the same output and may already have passed the upload's
  // answer, so it is looked up by id.
  const Json answer = answer_by_id(kUploadId);
  EXPECT_EQ(answer.value("error", ""), "Upload canceled.") << answer.dump();
  // If the answer were not found this would stay 0, and the progress sent before the cancel would
  // then fail the last event check.
  std::size_t answered_at = 0;
  const auto seen = program_->seen();
  for (std::size_t k = 0; k < seen.size(); ++k)
    if (seen[k].is_object() && seen[k].contains("id") && seen[k]["id"] == kUploadId) answered_at = k;

  // The service reads on; nothing more is sent and no progress follows the answer.
  site_->release_stalls();
  ASSERT_TRUE(site_->wait_requests(1));
  EXPECT_LT(site_->requests()[0].body.size(), content.size());
  Json on = program_->invoke("native_playback_set", Json{{"active", true}});
  EXPECT_TRUE(on.value("ok", false)) << "the gate was given back: " << on.dump();
  (void)program_->invoke("native_playback_set", Json{{"active", false}});
  // Shows that progress was reported at all; otherwise the next check could pass with nothing to
  // look at.
  EXPECT_FALSE(events_since(mark, "uploading").empty());
  EXPECT_TRUE(events_since(answered_at, "uploading").empty());
  // The id is gone: using it again is a cancel too.
  EXPECT_EQ(error_of(upload(request_for(ticket, content, {{"cancelId", cancel_id}}))), "Upload canceled.");
}

TEST_F(CloudUpload, DescriptionsAreHashedOnceAndRememberedAcrossRuns) {
  // Two whole MiB and 902,848 bytes more, so a real hashing run reports three steps. A remembered
  // digest reports one event at full size, and that difference is how the test tells them apart.
  const std::string content = pattern(3'000'000);
  const std::string file = media_ + "/Clips/show.mov";
  put(file, content);
  const Json item{{"url", "/media/v/show.mov"}, {"subfolder", "Clips"}, {"filename", "show.mov"}, {"requestId", "d1"}};
  const std::string digests = home_.app_data() + "/media-state/digests-v1.jsonl";
  // Compared as dumped text, so an extra or missing field fails as well as a wrong value.
  const Json expected{{"url", "/media/v/show.mov"}, {"name", "show.mov"}, {"size", content.size()},
                      {"sha256", hash::sha256_hex(content)}};
  auto describe = [&](std::vector<std::uint64_t>* loaded) {
    const std::size_t mark = program_->seen().size();
    Json answer = program_->invoke("native_media_describe_source", Json{{"request", item}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    for (const Json& e : events_since(mark, "checking")) {
      loaded->push_back(e["loaded"]);
      EXPECT_EQ(e["requestId"], "d1");
      EXPECT_EQ(e["total"], content.size());
    }
    return answer.value("value", Json());
  };
  // Each newline is one stored digest, so the count must grow only when the file was really
  // hashed.
  auto lines = [&] {
    const std::string text = read_all(digests);
    return std::count(text.begin(), text.end(), '\n');
  };

  std::vector<std::uint64_t> first, second, third, fourth;
  EXPECT_EQ(describe(&first).dump(), expected.dump());
  EXPECT_EQ(first, (std::vector<std::uint64_t>{kMiB, 2 * kMiB, 3'000'000}));
  EXPECT_EQ(lines(), 1);
  struct stat st{};
  ASSERT_EQ(::stat(digests.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(describe(&second).dump(), expected.dump());
  EXPECT_EQ(second, (std::vector<std::uint64_t>{3'000'000})) << "answered from memory";
  EXPECT_EQ(lines(), 1);

  // Ending the input makes the program exit. Waiting for that empties its memory and keeps two
  // processes from sharing one home, so the next answer has to come from the digest file.
  program_->close_input();
  ASSERT_EQ(program_->wait_exit(), 0);
  start();
  EXPECT_EQ(describe(&third).dump(), expected.dump());
  EXPECT_EQ(third, (std::vector<std::uint64_t>{3'000'000})) << "answered from the file";
  EXPECT_EQ(lines(), 1);

  // The first entry leaves the access time alone and the second sets the modification time to now.
  // The bytes stay the same, so the description must be equal although the hash is computed again.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(describe(&fourth).dump(), expected.dump());
  EXPECT_EQ(fourth, (std::vector<std::uint64_t>{kMiB, 2 * kMiB, 3'000'000})) << "a touched file is hashed again";
  // The new hash adds a second line for the same file rather than replacing the first.
  EXPECT_EQ(lines(), 2);

  // An unknown cancel id stops a description before it resolves or hashes anything.
  Json item2 = item;
  item2["cancelId"] = "3b1f6a52-8c2d-4e0f-9a7b-1c2d3e4f5a6b";
  Json refused = program_->invoke("native_media_describe_source", Json{{"request", item2}});
  EXPECT_EQ(error_of(refused), "Upload canceled.");
  // A picked file is named by its own last path component.
  put(work_ + "/pick.mov", "picked bytes");
  Json by_ticket = program_->invoke("native_media_describe_source",
                                    Json{{"request", Json{{"url", ticket_for(work_ + "/pick.mov")}}}});
  // The request held only the ticket and no filename, so the name can only come from the picked
  // path.
  EXPECT_EQ(by_ticket["value"]["name"], "pick.mov");
}

}  // namespace
}  // namespace corvanta::testing

// Preparing and committing a content release as a script driving the headless program sees it:
// the program is pointed at a loopback HTTPS content service by the test settings (its own
// throwaway authority as the only trust anchor, the service's name pinned to 127.0.0.1), the
// release archive is a Studio package made by the system's zip program, and the reply, the
// progress events, the requests the service received and the records in the release folder are
// checked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "answers.hpp"
#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/content_site.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

const std::string kRelease = "0b7d7c4e-8a55-4a8e-9c1e-3f7b2a9d6e10";
// The two payloads differ, so their digests, which appear in URLs and stored names, tell them
// apart: this one is 5004 bytes, the extra below 3005.
const std::string kVideo = std::string(5000, 'v') + "clip";
const std::string kExtra = std::string(3000, 'm') + "intro";
const std::string kShow = R"({"title":"Quiz night"})";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An answer without an "ok" field defaults to true and so fails the expectation. A missing "error"
// comes back as an empty string, which matches none of the sentences the tests compare with.
std::string error_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  return answer.value("error", "");
}

// Each test gets its own home, content service and running program. The service answers from the
// fixture's own members, so a test changes what the program is told by editing descriptor_ or
// stall_archive_ between requests, holding mutex_ where the handler may be reading them.
class ContentRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = fsys::canonical(home_.root()).string();
    work_ = root + "/work";
    fsys::create_directories(work_ + "/site");
    // The handler captures this and reads members that are filled further down. That works because
    // no request can arrive until the program is started at the end of SetUp.
    site_ = std::make_unique<ContentSite>(work_ + "/site", [this](const SiteRequest& r) { return answer(r); });
    // These settings have to be in home_ before the Program is created from it.
    home_.set("CORVANTA_TEST_CONTENT_ORIGIN", site_->origin());
    home_.set("CORVANTA_TEST_CA_FILE", site_->ca_file());
    home_.set("CORVANTA_TEST_RESOLVE", site_->resolve_pin());

    // One manifest object goes both into the archive and into the descriptor, so the two agree.
    // The assignment "k" repeats the path and digest of the single files entry.
    manifest_ = Json{{"format", "corvanta-av-pack"},
                     {"version", 1},
                     {"layoutVersion", 2},
                     {"files", Json::array({Json{{"path", "Video/v.mp4"},
                                                 {"sha256", hash::sha256_hex(kVideo)},
                                                 {"size", kVideo.size()}}})},
                     {"assignments", Json{{"k", Json{{"path", "Video/v.mp4"}, {"sha256", hash::sha256_hex(kVideo)}}}}}};
    const std::string folder = work_ + "/zip.d";
    put(folder + "/Video/v.mp4", kVideo);
    put(folder + "/corvanta-av-manifest.json", manifest_.dump());
    const std::string zip = work_ + "/release.zip";
    // Changing into the folder first makes the entry names relative, such as Video/v.mp4, as the
    // manifest lists them. -D leaves out directory entries and -X leaves out extra file
    // attributes, so the archive holds just the two named files.
    const std::string cmd = "cd '" + folder + "' && zip -q -X -D '" + zip + "' Video/v.mp4 corvanta-av-manifest.json";
    // A failed cd or zip gives a non-zero result here, and a fatal failure in SetUp keeps the test
    // body from running.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    archive_ = std::make_shared<std::string>(read_text(zip));
    extra_ = std::make_shared<std::string>(kExtra);

    // Digest and size are taken from the archive bytes just read back, because zip's output
    // carries file times and differs from run to run.
    descriptor_ = Json{{"id", kRelease},
                       {"archive", Json{{"sha256", hash::sha256_hex(*archive_)}, {"size", archive_->size()}}},
                       {"show", Json{{"sha256", hash::sha256_hex(kShow)}}},
                       {"manifest", manifest_},
                       {"extras", Json::array({Json{{"name", "Intro.MP3"},
                                                    {"sha256", hash::sha256_hex(kExtra)},
                                                    {"size", kExtra.size()}}})}};
    user_ = Json{{"id", "user-7"}, {"name", "Producer"}};
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }

  SiteReply answer(const SiteRequest& r) {
    SiteReply reply;
    const std::string base = "/v1/releases/" + kRelease;
    // Requests are answered while the test thread may be changing the descriptor or the stall
    // flag, so the whole reply is built under the lock.
    std::lock_guard lock(mutex_);
    if (r.target == base) {
      reply.body = Json{{"release", descriptor_}, {"user", user_}}.dump();
    } else if (r.target == base + "/archive") {
      reply.file = archive_;
      reply.stall = stall_archive_;
      if (stall_archive_) reply.drop_after = 10;
    } else if (r.target == base + "/show") {
      reply.body = kShow;
    } else if (r.target == base + "/assets/" + hash::sha256_hex(kExtra)) {
      reply.file = extra_;
    } else {
      // Targets are compared whole, so a request for any path the tests do not expect gets a 404
      // instead of passing unnoticed.
      reply.status = 404;
    }
    return reply;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : site_->requests()) out.push_back(r.target);
    return out;
  }

  // Collects the payloads of all progress events seen since the program started. The list only
  // grows, so a test interested in a later preparation has to skip the events it counted before.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    // The is_object test comes first because value() throws on JSON that is not an object.
    for (const Json& line : program_->seen())
      if (line.is_object() && line.value("event", "") == "corva-relpack-progress") out.push_back(line["payload"]);
    return out;
  }

  Json prepare() { return program_->invoke("native_relpack_prepare", Json{{"token", "tok-1"}, {"releaseId", kRelease}}); }

  std::string relpack(const std::string& name) const { return home_.app_data() + "/relpack/" + name; }

  TempHome home_;
  std::string work_;
  std::unique_ptr<ContentSite> site_;
  std::mutex mutex_;
  Json manifest_, descriptor_, user_;
  std::shared_ptr<const std::string> archive_, extra_;
  bool stall_archive_ = false;
  // Declared last and therefore destroyed first, before the service and the temporary home it
  // uses.
  std::unique_ptr<Program> program_;
};

TEST_F(ContentRelease, PreparationInstallsRecordsAndIsNotDownloadedTwice) {
  const Json reply = value_of(prepare());
  EXPECT_EQ(reply["show"], Json::parse(kShow));
  EXPECT_EQ(reply["user"], user_);
  EXPECT_EQ(reply["release"]["id"], kRelease);
  const Json files = reply["installed"]["files"];
  // One file comes from the archive and one from the descriptor's extras, in that order.
  ASSERT_EQ(files.size(), 2u) << reply.dump();
  EXPECT_EQ(files[0]["path"], "Video/v.mp4");
  // The address is built from the content digest and a fixed file name, not from the path inside
  // the package.
  EXPECT_EQ(files[0]["url"], "corva-local://media/" + hash::sha256_hex(kVideo) + "/recording.mp4");
  EXPECT_EQ(files[1]["path"], "Shared/Sampler/" + hash::sha256_hex(kExtra) + ".mp3");
  EXPECT_EQ(reply["installed"]["assignments"], manifest_["assignments"]);
  // Comparing the whole list fixes both the order and the number of requests: descriptor, archive,
  // show, then the extra by its digest.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/releases/" + kRelease, "/v1/releases/" + kRelease + "/archive",
                                                 "/v1/releases/" + kRelease + "/show",
                                                 "/v1/releases/" + kRelease + "/assets/" + hash::sha256_hex(kExtra)}));
  for (const auto& r : site_->requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");

  std::vector<std::string> stages;
  for (const Json& p : progress()) stages.push_back(p["stage"]);
  // The first four stages belong to the archive and the last two to the extra, which is why the
  // labels are checked at indexes 0 and 4. The show data reports no stage.
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "extracting", "installing", "downloading",
                                              "verifying"}));
  EXPECT_EQ(progress()[0]["label"], "Preparing assigned AV package");
  EXPECT_EQ(progress()[4]["label"], "Intro.MP3");

  const Json prepared = Json::parse(read_text(relpack("prepared.json")));
  EXPECT_EQ(prepared["releaseId"], kRelease);
  EXPECT_EQ(prepared["archiveSha256"], hash::sha256_hex(*archive_));
  EXPECT_EQ(prepared["showSha256"], hash::sha256_hex(kShow));
  EXPECT_EQ(prepared["files"], files);
  EXPECT_TRUE(fsys::exists(relpack(hash::sha256_hex(kExtra) + ".mp3")));
  // Masking with perms::all leaves the nine permission bits, which must be exactly read and write
  // for the owner (0600).
  EXPECT_EQ(fsys::status(relpack("prepared.json")).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);

  // Again: only the descriptor and the show data are fetched; both files are found verified.
  const std::string first_record = read_text(relpack("prepared.json"));
  // The first run left six events, so the second run's start at index 6.
  const std::size_t events_before = progress().size();
  site_->clear_requests();
  const Json again = value_of(prepare());
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/releases/" + kRelease, "/v1/releases/" + kRelease + "/show"}));
  for (const Json& f : again["installed"]["files"]) EXPECT_EQ(f["reused"], true);
  // The second preparation writes a new record and keeps the one it replaces, byte for byte, as
  // prepared.previous.
  EXPECT_EQ(read_text(relpack("prepared.previous")), first_record);
  std::vector<std::string> again_stages;
  for (std::size_t i = events_before; i < progress().size(); ++i) again_stages.push_back(progress()[i]["stage"]);
  // A file already present reports "downloaded" in place of "downloading" and "verifying". The
  // archive is still extracted and installed, and the last entry is the extra.
  EXPECT_EQ(again_stages, (std::vector<std::string>{"downloaded", "extracting", "installing", "downloaded"}));
}

TEST_F(ContentRelease, ReleaseIdsAndDescriptorsAreCheckedBeforeTheArchiveIsAsked) {
  // An id that would climb out of the URL path is refused before any request is made, as the empty
  // request list shows.
  EXPECT_EQ(error_of(program_->invoke("native_relpack_prepare", Json{{"token", "t"}, {"releaseId", "../x"}})),
            "Release ID is invalid");
  EXPECT_TRUE(site_->requests().empty());
  {
    std::lock_guard lock(mutex_);
    // This id is well formed, so it is the mismatch with the requested release that gets it
    // refused.
    descriptor_["id"] = "7f1d0c2a-9a0e-4e55-8f8b-0d3c9b6c1a22";  // another release's descriptor
  }
  EXPECT_EQ(error_of(prepare()), "Release ID is invalid");
  {
    std::lock_guard lock(mutex_);
    descriptor_["id"] = kRelease;
    // 53687091200 is 50 x 1024^3 bytes, or 50 GiB. The id is put back first so that the size is
    // the only thing wrong.
    descriptor_["archive"]["size"] = 53687091200ull;
  }
  EXPECT_EQ(error_of(prepare()), "Archive size is invalid");
  // Each of the two prepare() calls fetched the descriptor and stopped there; the "../x" call
  // added nothing.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/releases/" + kRelease, "/v1/releases/" + kRelease}));
  EXPECT_FALSE(fsys::exists(relpack("prepared.json")));
}

TEST_F(ContentRelease, ASecondPreparationAndACancelAnswerTheirSentences) {
  // Cancelling with nothing running succeeds and answers null.
  EXPECT_EQ(value_of(program_->invoke("native_relpack_cancel", Json::object())), Json());
  stall_archive_ = true;
  // Sent without waiting for the answer, since invoke would block on the stalled download. The id
  // 9001 lets the reply be picked out later.
  program_->send(Json{{"op", "invoke"}, {"id", 9001}, {"window", "main"}, {"cmd", "native_relpack_prepare"},
                      {"args", Json{{"token", "tok-1"}, {"releaseId", kRelease}}}});
  // Only once the service has stalled is the first preparation certain to be under way. Without
  // this wait the second call could start first.
  ASSERT_TRUE(site_->wait_stalled());
  EXPECT_EQ(error_of(prepare()), "Another content installation is already running");
  EXPECT_EQ(value_of(program_->invoke("native_relpack_cancel", Json::object())), Json());
  // The answer has to arrive while the archive is still stalled, which shows that the cancel ended
  // the download and not the end of the transfer.
  const auto first = program_->wait_for([](const Json& l) { return l.is_object() && l.value("id", 0) == 9001; });
  // Released before the assertion, so a failure there does not leave the service stalled.
  site_->release_stalls();
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(*first), "Download paused; confirmed bytes are retained");
  EXPECT_FALSE(fsys::exists(relpack("prepared.json")));

  // The next preparation clears the earlier pause and runs to its end.
  {
    std::lock_guard lock(mutex_);
    stall_archive_ = false;
  }
  value_of(prepare());
}

TEST_F(ContentRelease, CommitTiesTheRestoredEventToThePreparation) {
  auto commit = [&](const std::string& session) {
    return program_->invoke("native_relpack_commit", Json{{"sessionId", session}});
  };
  // The prefix is case-sensitive. Both identity errors come although nothing has been prepared
  // yet, so the identity is checked before the preparation.
  EXPECT_EQ(error_of(commit("Local:1")), "A new local event identity is required");
  EXPECT_EQ(error_of(commit("")), "A new local event identity is required");
  EXPECT_EQ(error_of(commit("local:1")), "Verified content preparation is missing");
  value_of(prepare());
  // With a preparation in place the commit gets one step further and looks for the stored event,
  // which does not exist yet.
  EXPECT_EQ(error_of(commit("local:1")), "Restored event was not found");

  // Every value repeats what the preparation recorded: user-7 is the service's user, and the
  // digests are those of the archive and the show.
  const Json row{{"id", "local:1"},
                 {"owner_user_id", "user-7"},
                 {"content_release_id", kRelease},
                 {"content_archive_sha256", hash::sha256_hex(*archive_)},
                 {"content_show_sha256", hash::sha256_hex(kShow)}};
  // Apart from its id, the copy differs only in its owner, so the refusal of local:2 comes from
  // the owner alone.
  Json other = row;
  other["id"] = "local:2";
  other["owner_user_id"] = "someone-else";
  value_of(program_->invoke("native_local_entity_put",
                            Json{{"request", Json{{"entity", "GameSession"}, {"records", Json::array({row, other})}}}}));
  EXPECT_EQ(error_of(commit("local:2")), "Restored event does not match the signed release");

  const Json ready = value_of(commit("local:1"));
  EXPECT_EQ(ready["sessionId"], "local:1");
  EXPECT_EQ(ready["userId"], "user-7");
  EXPECT_EQ(ready["releaseId"], kRelease);
  EXPECT_EQ(ready["archiveSha256"], hash::sha256_hex(*archive_));
  EXPECT_EQ(ready["showSha256"], hash::sha256_hex(kShow));
  // The time varies from run to run, so only its type is checked.
  EXPECT_TRUE(ready["installedAt"].is_number_unsigned());
  EXPECT_EQ(Json::parse(read_text(relpack("ready.json"))), ready);
  // Committing the same event again is allowed: the earlier record moves to ready.previous and the
  // new answer becomes ready.json.
  const Json second = value_of(commit("local:1"));
  EXPECT_EQ(Json::parse(read_text(relpack("ready.previous"))), ready);
  EXPECT_EQ(Json::parse(read_text(relpack("ready.json"))), second);
}

}  // namespace
}  // namespace corvanta::testing

// A desktop transfer as a script driving the headless program sees it: preparing every kind of
// item (inline data, media-folder files, a built-in asset, a remote file fetched from a loopback
// HTTPS site that the test settings pin and trust), then playing the content manager over raw
// loopback sockets against the real bridge, and the staging folders an earlier run left.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "answers.hpp"
#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/content_site.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

const std::string kManager = "https://manager.test";
const std::string kClip = std::string(70'000, 'c') + "remote clip";

std::string error_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  return answer.value("error", "");
}

class DesktopTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::canonical(home_.root()).string();
    fsys::create_directories(root_ + "/site");
    site_ = std::make_unique<ContentSite>(root_ + "/site", [](const SiteRequest& r) {
      if (r.target == "/clip.mp4") return SiteReply{.headers = {{"Content-Type", "video/mp4"}}, .body = kClip};
      return SiteReply{.status = 404, .body = "missing"};
    });
    home_.set("CORVANTA_TEST_CA_FILE", site_->ca_file());
    home_.set("CORVANTA_TEST_RESOLVE", site_->resolve_pin());
    home_.set("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN", kManager);
    start();
  }

  void start() {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }

  std::string media(const std::string& relative = "") const {
    return root_ + "/Documents/Corvanta" + (relative.empty() ? "" : "/" + relative);
  }
  std::string staging_parent() const { return home_.app_data() + "/desktop-transfer"; }
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    if (fsys::exists(staging_parent()))
      for (const auto& e : fsys::directory_iterator(staging_parent())) out.push_back(e.path().string());
    return out;
  }

  Json prepare(const Json& items, bool scan = false) {
    return program_->invoke("native_transfer_prepare",
                            Json{{"request", Json{{"scope", "show-9"}, {"items", items}, {"scanManaged", scan},
                                                  {"games", Json::array()}}}});
  }

  std::optional<loopback::Reply> get(std::uint16_t port, const std::string& code, const std::string& target) {
    loopback::Client c(port);
    if (!c.connected()) return std::nullopt;
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: " + kManager + "\r\nAuthorization: Bearer " + code + "\r\n\r\n";
    if (!c.send(text)) return std::nullopt;
    return c.read(20s);
  }

  TempHome home_;
  std::string root_;
  std::unique_ptr<ContentSite> site_;
  std::unique_ptr<Program> program_;
};

TEST_F(DesktopTransfer, PreparesEveryKindOfItemAndTheBridgeServesExactlyThose) {
  put(media("Clips/intro.mp4"), "intro bytes");
  put(media("Tile Peek/board.png"), "board bytes");
  put(root_ + "/.ssh/id_ed25519", "PRIVATE KEY");
  put(home_.app_data() + "/kept-by-the-program.json", "{}");
  const std::string css = read_all(std::string(CORVANTA_SOURCE_DIR) + "/web/mobile/player.css");
  ASSERT_FALSE(css.empty());

  const Json items = Json::array({
      Json{{"id", "inline"}, {"content", Json{{"b", 1}, {"a", 2}}}, {"kind", "show"}},
      Json{{"id", "by-path"}, {"path", media("Clips/intro.mp4")}, {"status", "review"}, {"references", {"q1"}}},
      Json{{"id", "by-name"}, {"subfolder", "Clips"}, {"filename", "intro.mp4"}},
      Json{{"id", "asset"}, {"path", "/mobile/player.css"}},
      Json{{"id", "page"}, {"path", "/index.html"}},
      Json{{"id", "fetched"}, {"url", site_->origin() + "/clip.mp4"}},
      Json{{"id", "not-there"}, {"url", site_->origin() + "/gone.mp4"}},
      Json{{"id", "reference"}, {"status", "reference"}, {"reason", "linked"}, {"url", site_->origin() + "/ref.mp4"}},
      Json{{"id", "key"}, {"path", root_ + "/.ssh/id_ed25519"}},
      Json{{"id", "store"}, {"path", home_.app_data() + "/kept-by-the-program.json"}},
  });
  const Json manifest = value_of(prepare(items, true));
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.at("format"), "corvanta-desktop-transfer");
  EXPECT_EQ(manifest.at("build"), 241);
  EXPECT_EQ(manifest.at("version"), 1);
  EXPECT_EQ(manifest.at("scope"), "show-9");

  struct Expect {
    std::string id, status, reason, bytes;  // bytes empty: no file
  };
  const std::string kMissing = "File is missing or the drive is offline";
  const std::vector<Expect> table{
      {"inline", "ready", "", R"({"a":2,"b":1})"},
      {"by-path", "review", "", "intro bytes"},
      {"by-name", "ready", "", "intro bytes"},
      {"asset", "ready", "", css},
      {"page", "missing", kMissing, ""},  // an HTML page is never staged; nothing else names a file
      {"fetched", "ready", "", kClip},
      {"not-there", "missing", "Remote media could not be read", ""},
      {"reference", "reference", "linked", ""},
      {"key", "missing", kMissing, ""},
      {"store", "missing", kMissing, ""},
  };
  const Json& listed = manifest.at("items");
  // The given items in order, then the walk's one file that no item sent (intro.mp4 is sent).
  ASSERT_EQ(listed.size(), table.size() + 1) << manifest.dump();
  for (std::size_t k = 0; k < table.size(); ++k) {
    const Expect& e = table[k];
    SCOPED_TRACE(e.id);
    const Json& i = listed[k];
    EXPECT_EQ(i.at("id"), e.id);
    EXPECT_EQ(i.at("status"), e.status);
    EXPECT_EQ(i.at("reason"), e.reason);
    EXPECT_EQ(i.at("size"), e.bytes.size());
    EXPECT_EQ(i.at("sha256"), e.bytes.empty() ? "" : hash::sha256_hex(e.bytes));
  }
  EXPECT_EQ(listed[1].at("references"), Json::array({"q1"}));
  const Json& walked = listed[table.size()];
  EXPECT_EQ(walked.at("sourceKey"), "managed:Tile Peek/board.png");
  EXPECT_EQ(walked.at("status"), "review");
  EXPECT_EQ(walked.at("game"), "tile-peek");
  EXPECT_EQ(walked.at("folder"), "images");
  // The reference was never fetched; the fetched file was asked for once.
  std::vector<std::string> targets;
  for (const auto& r : site_->requests()) targets.push_back(r.target);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/clip.mp4"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ref.mp4"), 0);

  // The content manager pulls every approved file and nothing else.
  const Json connected = value_of(program_->invoke("native_transfer_connect", Json::object()));
  const std::string code = connected.at("code");
  const std::uint16_t port = connected.at("port");
  EXPECT_EQ(connected.at("url"), kManager + "/desktop?port=" + std::to_string(port));
  auto m = get(port, code, "/manifest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->body, json::compact(manifest));
  for (const Json& i : listed) {
    const std::string id = i.at("id");
    SCOPED_TRACE(id);
    auto part = get(port, code, "/chunk/" + id + "/1");
    ASSERT_TRUE(part);
    if (i.at("size") == 0) {
      EXPECT_EQ(part->status, 409);
      EXPECT_EQ(part->body, R"({"error":"File is not in the approved manifest"})");
      continue;
    }
    EXPECT_EQ(part->status, 200);
    EXPECT_EQ(hash::sha256_hex(part->body), i.at("sha256"));
  }
  EXPECT_EQ(value_of(program_->invoke("native_transfer_status", Json::object())).at("status"), "waiting");

  // Disconnected: the port is shut when the answer comes, the staged files are gone, and the
  // same content needs a new preparation.
  EXPECT_EQ(value_of(program_->invoke("native_transfer_disconnect", Json::object())), Json(nullptr));
  loopback::Client after(port);
  EXPECT_FALSE(after.connected());
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_EQ(value_of(program_->invoke("native_transfer_status", Json::object())).dump(), R"({"status":"disconnected"})");
  EXPECT_EQ(error_of(program_->invoke("native_transfer_connect", Json::object())), "Scan content before connecting");
}

TEST_F(DesktopTransfer, BadIdentifiersAndArgumentsAreRefusedBeforeAnyFolderExists) {
  const std::vector<Json> bad{
      Json::array({Json{{"id", ""}}}),
      Json::array({Json::object()}),
      Json::array({Json{{"id", std::string(101, 'x')}}}),
      Json::array({Json{{"id", "a b"}}}),
      Json::array({Json{{"id", "a.b"}}}),
      Json::array({Json{{"id", "twice"}, {"content", 1}}, Json{{"id", "twice"}, {"content", 2}}}),
  };
  for (const Json& items : bad) {
    SCOPED_TRACE(items.dump());
    EXPECT_EQ(error_of(prepare(items)), "Invalid transfer file identifiers");
    EXPECT_FALSE(fsys::exists(staging_parent()));
  }
  const std::string missing_scope = error_of(program_->invoke(
      "native_transfer_prepare", Json{{"request", Json{{"items", Json::array()}, {"scanManaged", false}, {"games", Json::array()}}}}));
  EXPECT_NE(missing_scope.find("scope"), std::string::npos) << missing_scope;
  const std::string loose_track = error_of(prepare(Json::array({Json{{"id", "t"}, {"libraryTrack", Json{{"id", "x"}}}}})));
  EXPECT_NE(loose_track.find("missing field `title`"), std::string::npos) << loose_track;
  EXPECT_FALSE(fsys::exists(staging_parent()));
  EXPECT_EQ(error_of(program_->invoke("native_transfer_connect", Json::object())), "Scan content before connecting");
}

TEST_F(DesktopTransfer, TheLocalPlaybackTestHoldsPreparationsBack) {
  put(home_.app_data() + "/local-playback-test", "");
  EXPECT_EQ(error_of(prepare(Json::array())), "Cloud media transfers are paused for local playback testing");
  fsys::remove(home_.app_data() + "/local-playback-test");
  EXPECT_TRUE(value_of(prepare(Json::array())).is_object());
}

TEST_F(DesktopTransfer, StagingFoldersOfAnEarlierRunGoWithTheFirstPreparation) {
  value_of(prepare(Json::array({Json{{"id", "a"}, {"content", "x"}}})));
  auto first = staging_folders();
  ASSERT_EQ(first.size(), 1u);
  // A replacement that was never connected takes its folder with it.
  value_of(prepare(Json::array({Json{{"id", "b"}, {"content", "y"}}})));
  auto second = staging_folders();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // The program ends with that one still prepared; the next run sweeps it at its first
  // preparation, not before.
  program_->close_input();
  ASSERT_EQ(program_->wait_exit(), 0);
  program_.reset();
  start();
  EXPECT_EQ(staging_folders(), second);
  value_of(prepare(Json::array()));
  auto third = staging_folders();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0], second[0]);
}

// A file put where a prepared file was, after the preparation, is never sent: a link to a file
// outside the media folder with the prepared file's size and time, or another file of the same
// size and time renamed over it. The bridge answers the changed-file error; an untouched file
// is still served.
TEST_F(DesktopTransfer, TheBridgeNeverSendsAStandInForAPreparedFile) {
  const std::string same(24, 'm');
  put(media("Clips/linked.mp4"), same);
  put(media("Clips/renamed.mp4"), same);
  put(media("Clips/kept.mp4"), same);
  put(media("Clips/stand-in.tmp"), "STAND-IN BYTES, 24 LONG!");
  put(root_ + "/private/notes.txt", "PRIVATE NOTES, 24 BYTES!");
  const Json manifest = value_of(prepare(Json::array({
      Json{{"id", "linked"}, {"path", media("Clips/linked.mp4")}},
      Json{{"id", "renamed"}, {"subfolder", "Clips"}, {"filename", "renamed.mp4"}},
      Json{{"id", "kept"}, {"path", media("Clips/kept.mp4")}},
  })));
  for (const Json& item : manifest.at("items")) ASSERT_EQ(item.at("status"), "ready") << manifest.dump();

  fsys::last_write_time(root_ + "/private/notes.txt", fsys::last_write_time(media("Clips/linked.mp4")));
  fsys::remove(media("Clips/linked.mp4"));
  fsys::create_symlink(root_ + "/private/notes.txt", media("Clips/linked.mp4"));
  fsys::last_write_time(media("Clips/stand-in.tmp"), fsys::last_write_time(media("Clips/renamed.mp4")));
  fsys::rename(media("Clips/stand-in.tmp"), media("Clips/renamed.mp4"));

  const Json connected = value_of(program_->invoke("native_transfer_connect", Json::object()));
  const std::string code = connected.at("code");
  const std::uint16_t port = connected.at("port");
  for (const char* id : {"linked", "renamed"}) {
    SCOPED_TRACE(id);
    auto part = get(port, code, std::string("/chunk/") + id + "/1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 409);
    EXPECT_EQ(part->body, R"({"error":"Source file changed. Rescan before uploading a new version."})");
  }
  auto kept = get(port, code, "/chunk/kept/1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, same);
}

// No bridge outlives its process: exiting with one serving is a clean exit that shuts its port,
// and the next run's first preparation removes what it had staged.
TEST_F(DesktopTransfer, ExitingWithABridgeServingEndsIt) {
  value_of(prepare(Json::array({Json{{"id", "a"}, {"content", "x"}}})));
  const Json connected = value_of(program_->invoke("native_transfer_connect", Json::object()));
  const std::uint16_t port = connected.at("port");
  auto m = get(port, connected.at("code"), "/manifest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  program_->close_input();
  ASSERT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
  loopback::Client after(port);
  EXPECT_FALSE(after.connected());
  const auto served = staging_folders();
  ASSERT_EQ(served.size(), 1u);
  program_.reset();
  start();
  value_of(prepare(Json::array()));
  const auto now = staging_folders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], served[0]);
}

}  // namespace
}  // namespace corvanta::testing

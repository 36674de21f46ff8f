/*
 * Runs both install functions on real files: archives are built from a manifest and its
 * recordings, installed through the fixture's app, and judged by the reply, the files on disk and
 * the progress events read back from the shell's pipe. The tests cover inventories that must be
 * refused, duplicate content installed twice in a row, and a single file that is linked in and
 * then reused.
 */
#include "releases/content_release_install.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/media_test_fixture.hpp"
#include "platform/hash.hpp"
#include "releases/media_package.hpp"
#include "releases/media_package_studio.hpp"
#include "releases/package_test_zip.hpp"

namespace corvanta::media {
namespace {

namespace testzip = media_package::testzip;
namespace fsys = std::filesystem;

const std::string kA = "first recording";
const std::string kB = "second recording";

// Hashes and sizes are computed from the bytes given, so the manifest agrees with an archive built
// from the same list, while a list with other bytes gives a manifest that must be refused. The
// assignment keys count up from "k0" in list order.
Json av_manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  Json list = Json::array();
  Json assignments = Json::object();
  int n = 0;
  for (const auto& [path, bytes] : files) {
    list.push_back(Json{{"path", path}, {"sha256", hash::sha256_hex(bytes)}, {"size", bytes.size()}});
    assignments["k" + std::to_string(n++)] = Json{{"path", path}, {"sha256", hash::sha256_hex(bytes)}};
  }
  return Json{{"format", "corvanta-av-pack"}, {"version", 1}, {"layoutVersion", 2}, {"files", list},
              {"assignments", assignments}};
}

class ContentInstall : public testing::MediaFixture {
 protected:
  // Every call writes to the same path, so an archive is good only until the next call.
  std::string archive(const std::vector<testzip::Member>& members) {
    const std::string path = dir_->path() + "/release.zip";
    testing::put(path, testzip::build(members));
    return path;
  }
  // The manifest is stored under the member name the caller picks, whatever its format field says;
  // that is how a test puts a manifest in the wrong place.
  std::vector<testzip::Member> members(const Json& manifest,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::string& member = std::string(media_package::kAvManifestMember)) {
    std::vector<testzip::Member> out;
    for (const auto& [path, bytes] : files) out.push_back({.name = path, .data = bytes});
    out.push_back({.name = member, .data = manifest.dump()});
    return out;
  }
  // The events the shell wrote so far (its output pipe is read without waiting).
  std::vector<Json> installing() {
    std::vector<Json> out;
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    // On an empty pipe a non-blocking read returns -1 instead of waiting, which ends the loop.
    // What was read is gone from the pipe, so a second call would return later events only.
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      // A last line without a newline is parsed too. Lines that are not JSON objects, or that
      // carry another event name, are passed over.
      auto line = json::parse(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (line && line->is_object() && line->value("event", "") == kRelpackProgressEvent)
        out.push_back((*line)["payload"]);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }
};

// Every refusal happens before the media folder is touched.
TEST_F(ContentInstall, InventoryChecksChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> files = {{"Audio/a.mp3", kA}};
  const Json manifest = av_manifest(files);
  Json reordered = Json::object();
  Json as_float = manifest;
  // 1.0 and 1 are equal as numbers but differ in JSON type, and the inventory comparison has to
  // tell them apart.
  as_float["version"] = 1.0;
  struct Case {
    const char* name;
    std::vector<testzip::Member> zip;
    Json expected;
    std::string_view sentence;
  };
  // This archive and the next hold a correct AV manifest, so nothing but the added member can
  // cause their refusal.
  auto with_portable = members(manifest, files);
  with_portable.push_back({.name = std::string(media_package::kInventoryMember), .data = "{}"});
  auto with_show = members(manifest, files);
  with_show.push_back({.name = std::string(media_package::kShowManifestMember), .data = manifest.dump()});
  // The format asks for the Show member while the archive stores this manifest under the AV name,
  // so the lookup fails before anything is compared.
  Json show_format = manifest;
  show_format["format"] = "corvanta-show-pack";
  // The oversized member is one byte past the limit and holds only spaces, which is not JSON
  // either: expecting the size sentence shows that the size is judged before the text is parsed.
  const std::vector<Case> cases = {
      {"the other member only", members(manifest, files, std::string(media_package::kShowManifestMember)), manifest,
       kManifestMissing},
      {"show format reads the show member", members(show_format, files), show_format, kManifestMissing},
      {"a float where the release has an integer", members(manifest, files), as_float, kInventoryMismatch},
      {"different inventory", members(manifest, files), av_manifest({{"Audio/a.mp3", kB}}), kInventoryMismatch},
      {"not JSON", {{.name = std::string(media_package::kAvManifestMember), .data = "{"}}, manifest,
       kInventoryUnreadable},
      {"too large", {{.name = std::string(media_package::kAvManifestMember), .data = std::string(kContentInventoryLimit + 1, ' ')}},
       manifest, kInventoryTooLarge},
      {"also a portable inventory", with_portable, manifest, kInventoryMismatch},
      {"also a show manifest that extraction would prefer", with_show, manifest, kInventoryMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_content_archive(app(), archive(c.zip), c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    // The folder does not exist until an install creates it, so its absence shows that not even
    // make_dirs was reached.
    EXPECT_FALSE(fsys::exists(media()));
  }
}

TEST_F(ContentInstall, InstallsEachContentOnceAndReusesItTheSecondTime) {
  // The first two entries hold the same bytes under different names, which makes three entries but
  // two contents.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Audio/Intro.MP3", kA}, {"Audio/copy.mp3", kA}, {"Video/b.mp4", kB}};
  const Json manifest = av_manifest(files);
  Json reordered = Json::object();  // member order does not matter
  for (auto it = manifest.rbegin(); it != manifest.rend(); ++it) reordered[it.key()] = it.value();
  const std::string zip = archive(members(manifest, files));
  auto first = install_content_archive(app(), zip, reordered);
  ASSERT_TRUE(first) << first.error();
  const std::vector<Json> events = installing();
  ASSERT_EQ(events.size(), 3u);  // the duplicate is counted, not installed
  // The event goes out before its entry is handled, so the third one says 2 done.
  EXPECT_EQ(events[2], (Json{{"done", 2}, {"file", "Video/b.mp4"}, {"stage", "installing"}, {"total", 3}}));
  EXPECT_EQ((*first)["uniqueFiles"], 2);
  EXPECT_EQ((*first)["assignments"], manifest["assignments"]);
  const Json& records = (*first)["files"];
  ASSERT_EQ(records.size(), 2u);
  // The path keeps the upper-case extension of the archive, while the URL below has it in lower
  // case.
  EXPECT_EQ(records[0]["path"], "Audio/Intro.MP3");
  EXPECT_EQ(records[0]["url"], content_url(hash::sha256_hex(kA), "mp3"));
  EXPECT_EQ(records[0]["reused"], false);
  EXPECT_EQ(testing::slurp(in_media("Audio/Intro.MP3")), kA);
  EXPECT_FALSE(fsys::exists(in_media("Audio/copy.mp3")));

  // A repeated install must give the same paths and URLs, because show data refers to a recording
  // by its URL.
  auto second = install_content_archive(app(), zip, manifest);
  ASSERT_TRUE(second) << second.error();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*second)["files"][i]["reused"], true);
    EXPECT_EQ((*second)["files"][i]["path"], records[i]["path"]);
    EXPECT_EQ((*second)["files"][i]["url"], records[i]["url"]);
  }
  // Both staging prefixes begin with ".relpack-", so this one check finds a folder left behind by
  // either function.
  for (const auto& entry : fsys::directory_iterator(media()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".relpack-")) << entry.path();
}

TEST_F(ContentInstall, ASupplementalFileIsLinkedInAndReused) {
  const std::string source = dir_->path() + "/extra.mp3";
  testing::put(source, kB);
  ::chmod(source.c_str(), 0600);
  const std::string sha = hash::sha256_hex(kB);
  auto first = install_content_file(app(), source, sha, "mp3", kB.size());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["path"], "Shared/Sampler/" + sha + ".mp3");
  EXPECT_EQ((*first)["url"], content_url(sha, "mp3"));
  EXPECT_EQ((*first)["reused"], false);
  // An inode number identifies a file within its file system, so equal numbers here mean two names
  // for one file.
  struct stat a {}, b {};
  ASSERT_EQ(::stat(source.c_str(), &a), 0);
  ASSERT_EQ(::stat(in_media("Shared/Sampler/" + sha + ".mp3").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // no copy of a recording that already lies on this disk
  // The source is linked into a new staging folder again, but this time the content is already in
  // place.
  auto second = install_content_file(app(), source, sha, "mp3", kB.size());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["reused"], true);
  for (const auto& entry : fsys::directory_iterator(media()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".relpack-")) << entry.path();
  // Removing the staging folder drops only the link made there; the source keeps its own name.
  EXPECT_TRUE(fsys::exists(source));
}

}  // namespace
}  // namespace corvanta::media

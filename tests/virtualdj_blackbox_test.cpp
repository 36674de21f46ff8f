// The VirtualDJ catalogue as a script driving the headless program sees it: the folder chooser
// (answered with dialog-answers), the catalogue and its rescans, resolution with what it lets web
// content load, and hostile list files that must cost nothing and leak nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "headless_driver.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kTitle = "Choose your VirtualDJ folder (MyLists, Playlists and History)";
constexpr const char* kUnknown = "Reconnect and refresh the VirtualDJ library on this computer.";

// Builds an expected id: "vdj:" plus the SHA-256 hex of the text. For a list the text is its full
// path; for a track it is the list's id, the track's index and the entry, joined by colons.
std::string vdj_key(const std::string& text) { return "vdj:" + hash::sha256_hex(text); }


// Resident memory from the process's status file in /proc, given there in kB; stol skips the
// padding and stops before the unit. Returns -1 when there is no such line, as when the process is
// gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Each test gets its own home and its own running program. connect(), catalog() and resolve()
// return the whole answer; value() or error() then unwraps it and records a failure if the command
// ended the other way.
class Vdj : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolve answers with links followed, so a symlink inside the temporary path would make its
    // answers differ from paths built on base_.
    base_ = fsys::canonical(home_.root()).string();
    vdj_ = base_ + "/VirtualDJ";
    local_app_data_ = base_ + "/Local";
    fsys::create_directories(vdj_ + "/MyLists");
    fsys::create_directories(local_app_data_ + "/VirtualDJ");
    // Set before the program starts, as a running process does not see later changes to the
    // environment it was given. The chooser is expected to open at the VirtualDJ folder below this
    // one, while the tests answer with vdj_, a different folder.
    home_.set("LOCALAPPDATA", local_app_data_);
    home_.set("APPDATA", base_ + "/Roaming");
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  std::string catalog_file() const { return home_.app_data() + "/virtualdj/catalog.json"; }
  // The chooser's answer is sent ahead of the command that will ask for it. A JSON null as the
  // answer means the user cancelled.
  Json connect(const Json& answer) {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("native_vdj_connect", Json::object());
  }
  // ASSERT macros cannot be used in a function that returns a value, so a wrong answer is recorded
  // as a failure and the test goes on, with null if there is no value.
  Json value(const Json& answer) {
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.contains("value") ? answer["value"] : Json();
  }
  std::string error(const Json& answer) {
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    return answer.value("error", std::string());
  }
  Json catalog(bool rescan) { return program_->invoke("native_vdj_catalog", Json{{"rescan", rescan}}); }
  Json resolve(const std::string& id) { return program_->invoke("native_vdj_resolve", Json{{"id", id}}); }
  int fetch(const std::string& path) {
    auto answer = program_->fetch(asset_url(path));
    return answer ? (*answer)["status"].get<int>() : -1;
  }
  // The result points into the catalogue passed in, which must outlive it; null when no list has
  // that name.
  static const Json* list_named(const Json& c, const std::string& name) {
    for (const Json& l : c["lists"])
      if (l["name"] == name) return &l;
    return nullptr;
  }

  // Declared before program_ and so destroyed after it: the program's driver goes before the home
  // it runs in.
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::string base_, vdj_, local_app_data_;
};

TEST_F(Vdj, ConnectShowsTheChooserAndStoresWhatItAnswers) {
  put(base_ + "/music/a b.mp3", "audio");
  const std::string list_path = vdj_ + "/MyLists/Friday.m3u";
  // A byte order mark, CRLF line ends and four entries: a percent-encoded file URL, the same with
  // localhost as host, a web stream and a relative path. The lines starting with # are not tracks,
  // so four tracks come out.
  const std::string text = "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:10, Artist - Song\r\nfile://" + base_ +
                           "/music/a%20b.mp3\r\nfile://localhost" + base_ + "/music/a%20b.mp3\r\n" +
                           "http://radio.example/live\r\n../missing.mp3\r\n";
  put(list_path, text);
  const Json c = value(connect(vdj_));

  std::vector<Json> dialogs;
  for (const Json& line : program_->seen())
    if (line.contains("dialog")) dialogs.push_back(line["dialog"]);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0], (Json{{"kind", "open-folder"}, {"title", kTitle},
                              {"defaultPath", local_app_data_ + "/VirtualDJ"}, {"filters", Json::array()},
                              {"parent", nullptr}}));

  // Compares the stored file with the answer byte for byte, so key order and compact formatting
  // count too.
  EXPECT_EQ(read_all(catalog_file()), c.dump());
  EXPECT_EQ(c["root"], vdj_);
  const Json* l = list_named(c, "MyLists/Friday.m3u");
  ASSERT_TRUE(l);
  const std::string list_id = vdj_key(list_path);
  EXPECT_EQ((*l)["id"], list_id);
  ASSERT_EQ((*l)["tracks"].size(), 4u);
  const Json& first = (*l)["tracks"][0];
  // The id is made from the entry as written, still percent-encoded, while local_path is decoded:
  // a%20b.mp3 becomes "a b.mp3".
  EXPECT_EQ(first["id"], vdj_key(list_id + ":0:file://" + base_ + "/music/a%20b.mp3"));
  // The title is everything after the comma of the EXTINF line, its leading space included.
  EXPECT_EQ(first["title"], " Artist - Song");
  EXPECT_EQ(first["local_path"], base_ + "/music/a b.mp3");
  EXPECT_EQ(first["availability"], "ready");
  EXPECT_EQ((*l)["tracks"][1]["local_path"], base_ + "/music/a b.mp3");
  EXPECT_EQ((*l)["tracks"][2]["availability"], "requires_virtualdj");
  EXPECT_EQ((*l)["tracks"][2]["local_path"], "http://radio.example/live");
  // A relative entry is joined to its list's folder without collapsing the dots.
  EXPECT_EQ((*l)["tracks"][3]["local_path"], vdj_ + "/MyLists/../missing.mp3");
  EXPECT_EQ((*l)["tracks"][3]["availability"], "missing");

  // Cancelled: null, and the stored catalogue is untouched.
  const std::string stored = read_all(catalog_file());
  EXPECT_EQ(value(connect(nullptr)), Json(nullptr));
  EXPECT_EQ(read_all(catalog_file()), stored);
  EXPECT_EQ(value(catalog(false)), c);
}

// Renaming the folder imitates a removed drive: a rescan then fails, but the stored catalogue can
// still be read, and once the folder is back a rescan works without a new connect.
TEST_F(Vdj, RescanBeforeAnyConnectAndWithTheDriveUnplugged) {
  const Json empty = value(catalog(true));
  EXPECT_EQ(empty, (Json{{"root", ""}, {"lists", Json::array()}, {"warnings", Json::array()}}));
  EXPECT_FALSE(fsys::exists(catalog_file()));

  put(vdj_ + "/MyLists/a.m3u", "x.mp3\n");
  const Json c = value(connect(vdj_));
  fsys::rename(vdj_, base_ + "/unplugged");
  EXPECT_EQ(error(catalog(true)), "VirtualDJ folder is unavailable. Reconnect the folder or drive.");
  EXPECT_EQ(value(catalog(false)), c);
  fsys::rename(base_ + "/unplugged", vdj_);
  // A list file with no entries still counts as a list, hence two below.
  put(vdj_ + "/MyLists/b.m3u", "");
  EXPECT_EQ(value(catalog(true))["lists"].size(), 2u);
}

TEST_F(Vdj, ResolveGrantsTheOneFileAndLooksOnlyAtTheDiskNow) {
  const std::string music = base_ + "/music";
  put(music + "/ready.mp3", "audio");
  put(music + "/sibling.mp3", "audio");
  put(music + "/notes.txt", "text");
  // The name ends in .mp3 but the target is a text file. Resolve refuses it further down, which
  // shows that it judges the target and not the name in the list.
  fsys::create_symlink(music + "/notes.txt", music + "/fake.mp3");
  fsys::create_symlink(music + "/ready.mp3", music + "/link.mp3");
  // The indexes used below follow this order: 0 ready, 1 later (not created yet), 2 fake, 3 the
  // web stream, 4 link, 5 sibling.
  put(vdj_ + "/MyLists/l.m3u", music + "/ready.mp3\n" + music + "/later.mp3\n" + music + "/fake.mp3\n" +
                                    "http://radio.example/live.mp3\n" + music + "/link.mp3\n" + music +
                                    "/sibling.mp3\n");
  const Json c = value(connect(vdj_));
  const Json& tracks = c["lists"][0]["tracks"];
  ASSERT_EQ(tracks.size(), 6u);
  EXPECT_EQ(tracks[1]["availability"], "missing");
  EXPECT_EQ(tracks[2]["availability"], "ready");  // the link's target is a file

  // Being in the catalogue gives no access; the same fetch succeeds only after the resolve on the
  // next line.
  EXPECT_NE(fetch(music + "/ready.mp3"), 200);
  EXPECT_EQ(value(resolve(tracks[0]["id"])), music + "/ready.mp3");
  EXPECT_EQ(fetch(music + "/ready.mp3"), 200);
  EXPECT_NE(fetch(music + "/sibling.mp3"), 200) << "the grant covers the one file, not its folder";
  EXPECT_EQ(value(resolve(tracks[4]["id"])), music + "/ready.mp3") << "links resolved";

  // Stored availability is not consulted: a missing file that appeared resolves, a gone one not.
  EXPECT_EQ(value(resolve(tracks[1]["id"])), Json(nullptr));
  put(music + "/later.mp3", "audio");
  EXPECT_EQ(value(resolve(tracks[1]["id"])), music + "/later.mp3");
  // This file was there when the catalogue was built, so only a fresh look at the disk can give
  // null.
  fsys::remove(music + "/sibling.mp3");
  EXPECT_EQ(value(resolve(tracks[5]["id"])), Json(nullptr));

  // A file that is not there resolves to null, while an entry of the wrong kind or an unknown id
  // is an error.
  EXPECT_EQ(error(resolve(tracks[2]["id"])), "Unsupported media format.");
  EXPECT_EQ(error(resolve(tracks[3]["id"])), "This subscription or unsupported entry requires VirtualDJ.");
  EXPECT_EQ(error(resolve("vdj:nothing")), kUnknown);
  EXPECT_EQ(error(resolve("")), kUnknown);
  EXPECT_EQ(read_all(catalog_file()), c.dump()) << "resolution never writes the catalogue";
}

// %00 decodes to a NUL byte. A path cut off at that byte would name music/a, so that file is
// created to make such a cut show up as a ready entry, a resolved path or a successful fetch.
TEST_F(Vdj, EntryDecodingToNulIsMissingAndResolvesToNothing) {
  put(base_ + "/music/a", "not this one");
  put(vdj_ + "/MyLists/n.m3u", "file://" + base_ + "/music/a%00.mp3\n");
  const Json c = value(connect(vdj_));
  const Json& t = c["lists"][0]["tracks"][0];
  EXPECT_EQ(t["availability"], "missing");
  EXPECT_EQ(value(resolve(t["id"])), Json(nullptr));
  EXPECT_NE(fetch(base_ + "/music/a"), 200);
}

// Five XML lists that are malformed or use entities, and one FIFO, must yield no list at all. Each
// XML file gives exactly one warning, and the text of the file named by the external entity must
// not appear in what the program prints.
TEST_F(Vdj, HostileListsCostNothingAndLeakNothing) {
  const std::string secret = base_ + "/secret.txt";
  put(secret, "TOP-SECRET-CONTENT");
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level refers ten times to the one below it, so full expansion of lol9 would give 10^9
  // copies of the three-byte "lol", about 3 GB, against the 100 MiB of growth allowed below.
  for (int k = 2; k <= 9; ++k)
    laughs += "<!ENTITY lol" + std::to_string(k) + " \"" + [&] {
      std::string s;
      for (int j = 0; j < 10; ++j) s += "&lol" + std::to_string(k - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]><VirtualFolder><song FilePath=\"&lol9;.mp3\"/></VirtualFolder>";
  put(vdj_ + "/MyLists/laughs.vdjfolder", laughs);
  // A small entity that expands to a plain path is refused as well: declaring one is enough,
  // whatever its size.
  put(vdj_ + "/MyLists/internal.vdjfolder",
      R"(<!DOCTYPE f [<!ENTITY e "/inside.mp3">]><f><song FilePath="&e;"/></f>)");
  put(vdj_ + "/MyLists/external.vdjfolder", "<!DOCTYPE f [<!ENTITY e SYSTEM \"file://" + secret +
                                                "\">]><f><song FilePath=\"&e;\"/></f>");
  put(vdj_ + "/MyLists/undeclared.vdjfolder", R"(<f><song FilePath="&e;"/></f>)");
  put(vdj_ + "/MyLists/mismatch.vdjfolder", R"(<f><song FilePath="/a.mp3"></f>)");
  // A plain open of a FIFO for reading blocks until a writer appears, so a scan that did so would
  // hang the connect. It is passed over without a warning, which is why five are expected and not
  // six.
  ASSERT_EQ(::mkfifo((vdj_ + "/MyLists/l.m3u").c_str(), 0600), 0);

  // Measured just before and after the connect, so memory used at start-up does not count.
  const long before = rss_kib(program_->pid());
  const Json c = value(connect(vdj_));
  const long after = rss_kib(program_->pid());
  EXPECT_LT(after - before, 100 * 1024) << "RSS grew by " << (after - before) << " KiB";
  EXPECT_TRUE(c["lists"].empty()) << c.dump();
  std::vector<std::string> warnings = c["warnings"].get<std::vector<std::string>>();
  // The checks below go by alphabetical order, so they do not depend on the order in which the
  // folder is scanned.
  std::sort(warnings.begin(), warnings.end());
  const std::string entity = ": Invalid VirtualDJ list: the document type declares an entity";
  ASSERT_EQ(warnings.size(), 5u) << c.dump();
  EXPECT_EQ(warnings[0], "MyLists/external.vdjfolder" + entity);
  EXPECT_EQ(warnings[1], "MyLists/internal.vdjfolder" + entity);
  EXPECT_EQ(warnings[2], "MyLists/laughs.vdjfolder" + entity);
  // The song element is never closed here. Only the start of the warning is compared, leaving the
  // wording of the details free.
  EXPECT_TRUE(warnings[3].starts_with("MyLists/mismatch.vdjfolder: Invalid VirtualDJ list: ")) << warnings[3];
  EXPECT_EQ(warnings[4], "MyLists/undeclared.vdjfolder: Undeclared entity reference in attribute value");
  for (const Json& line : program_->seen()) EXPECT_EQ(line.dump().find("TOP-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing

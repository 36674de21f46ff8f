/*
 * Builds small packages in memory, writes them as ZIPs in a temporary folder and compares what
 * extract returns with what it leaves on disk. The builders portable and studio derive the
 * inventory or manifest from the same file list as the members, so their plain result is
 * consistent; a bend callback or an edit of the member list then breaks it. Failing cases pin the
 * error sentence, which shows the check that refused the package, so a case has to pass the
 * earlier checks to reach its own. Edits go by position: files first, then the inventory or
 * manifest, then companions.
 */
#include "releases/media_package_extract.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "releases/package_test_zip.hpp"
#include "releases/media_package_studio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

namespace sfs = std::filesystem;
using testzip::Member;

// The hex text has to be lower case, or extract would refuse even the valid packages built here.
std::string sha(std::string_view bytes) {
  hash::Sha256 h;
  h.update(bytes);
  return h.hex();
}

// Hash and size come from the data, so an entry is true until a test bends it.
Json entry(std::string path, const std::string& data, std::vector<std::string> refs = {}) {
  return Json{{"relativePath", std::move(path)}, {"sha256", sha(data)}, {"bytes", data.size()}, {"references", refs}};
}

// A portable package: members for `files`, then the inventory built from them (bent by `bend`).
std::vector<Member> portable(const std::vector<std::pair<std::string, std::string>>& files,
                             const std::function<void(Json&)>& bend = {}) {
  std::vector<Member> members;
  // The reader demands the `missing` field even when it is empty; the "inventory JSON" case below
  // leaves it out.
  Json inventory{{"format", "corvanta-media/1"}, {"files", Json::array()}, {"missing", Json::array()},
                 {"showSetup", Json{{"show", "Quiz night"}}}};
  for (const auto& [path, data] : files) {
    members.push_back({.name = "Corvanta/" + path, .data = data});
    inventory["files"].push_back(entry(path, data));
  }
  // Runs when the file members already exist: changing a path here leaves the member's name as it
  // was, which is how inventory and ZIP are made to disagree.
  if (bend) bend(inventory);
  // Stays last, so tests reach the inventory as back() and the files by their index.
  members.push_back({.name = "Corvanta/media-package.json", .data = json::compact(inventory)});
  return members;
}

// Assignments are numbered from item0 in file order and hold path and hash; preset_for later
// reduces them to the hash.
Json studio_manifest(const std::vector<std::pair<std::string, std::string>>& files, bool level2) {
  Json m{{"format", "corvanta-show-pack"},
         {"version", 1},
         {"layoutVersion", 2},
         {"requiredInstaller", level2 ? "corvanta-show-pack/2" : "corvanta-show-pack/1"},
         {"content", {{"format", "corvanta-game-content"}, {"version", 1}, {"items", Json::array()},
                      {"playlists", Json::array({"p1"})}}},
         {"files", Json::array()},
         {"assignments", Json::object()}};
  if (level2) {
    m["savedSetup"] = {{"format", "corvanta-saved-setup"}, {"version", 1}, {"records", Json::array()}};
    m["requiredCapabilities"] = {"corvanta-saved-setup/1"};
    // Sixty-four equal digits are enough, because check_companions compares the preset's copy with
    // this text and does not hash the setup.
    m["savedSetupSha256"] = std::string(64, 'd');
  }
  int k = 0;
  for (const auto& [path, data] : files) {
    m["files"].push_back({{"path", path}, {"sha256", sha(data)}, {"size", data.size()}});
    m["assignments"]["item" + std::to_string(k++)] = {{"path", path}, {"sha256", sha(data)}};
  }
  return m;
}

// Mirrors the comparison in check_companions. It needs a level 2 manifest, as the const operator[]
// may only be used on keys that exist, and level 1 has no savedSetup.
Json preset_for(const Json& m) {
  Json assignments = Json::object();
  for (auto it = m["assignments"].begin(); it != m["assignments"].end(); ++it)
    assignments[it.key()] = it.value()["sha256"];
  return {{"format", "corvanta-studio-preset"},
          {"version", 1},
          {"show", {{"savedSetup", m["savedSetup"]}, {"savedSetupSha256", m["savedSetupSha256"]},
                    {"assignments", assignments}, {"playlists", m["content"]["playlists"]}}}};
}

std::vector<Member> studio(const std::vector<std::pair<std::string, std::string>>& files, bool level2,
                           const std::function<void(Json& manifest, Json& setup, Json& preset)>& bend = {}) {
  Json m = studio_manifest(files, level2);
  Json setup = level2 ? m["savedSetup"] : Json();
  Json preset = level2 ? preset_for(m) : Json();
  // Setup and preset are already separate copies, so bending one of the three leaves the other two
  // alone and creates a mismatch.
  if (bend) bend(m, setup, preset);
  std::vector<Member> members;
  for (const auto& [path, data] : files) members.push_back({.name = path, .data = data});
  // With one file the order is 0 file, 1 manifest, 2 setup, 3 preset; the cases below rely on
  // these positions.
  members.push_back({.name = std::string(kShowManifestMember), .data = json::compact(m)});
  if (level2) {
    members.push_back({.name = std::string(kSetupCompanion), .data = json::compact(setup)});
    members.push_back({.name = std::string(kPresetCompanion), .data = json::compact(preset)});
  }
  return members;
}

struct Extract : ::testing::Test {
  // Must be declared before zip and stage, whose initialisers use it.
  testing::TempDir dir{"extract"};
  std::string zip = dir / "p.zip";
  std::string stage = dir / "stage";
  void SetUp() override { sfs::create_directories(stage); }

  // Reuses the same ZIP path and does not empty the stage, so a test that runs more than once has
  // to renew the stage itself where leftovers matter.
  Result<Manifest> run(const std::vector<Member>& members) {
    testzip::write(zip, members);
    return extract(zip, stage);
  }
  // Nothing but the ZIP and the staging folder beside it, and nothing at all above it.
  void expect_contained() {
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Directory iteration has no promised order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p.zip", "stage"}));
    // symlink_status looks at the entry itself; following the link would report its target's type
    // and hide it.
    for (const auto& e : sfs::recursive_directory_iterator(stage))
      EXPECT_FALSE(sfs::is_symlink(e.symlink_status())) << e.path();
  }
};

TEST_F(Extract, APortableShowIsStagedFileByFileAndItsInventoryReturned) {
  auto m = run(portable({{"Music/Intro.mp3", "intro"}, {"caf\xC3\xA9/b.wav", std::string(100000, 'b')}}));
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->files.size(), 2u);
  // Lower case serves comparison only; the returned path keeps its capitals.
  EXPECT_EQ(m->files[0].relative_path, "Music/Intro.mp3");
  ASSERT_TRUE(m->show_setup);
  EXPECT_EQ((*m->show_setup)["show"], "Quiz night");
  EXPECT_EQ(testing::read_all(stage + "/Music/Intro.mp3"), "intro");
  EXPECT_EQ(testing::read_all(stage + "/caf\xC3\xA9/b.wav"), std::string(100000, 'b'));
  expect_contained();
}

TEST_F(Extract, DeflatedMembersAndStudioPackagesWithReadmeAndCompanions) {
  auto deflated = portable({{"a.txt", std::string(50000, 'a')}});
  // Index 0 is the file and back() the inventory, so both the copy loop and the capped read meet
  // compressed data.
  deflated[0].deflate = true;
  deflated.back().deflate = true;
  auto m = run(deflated);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(testing::read_all(stage + "/a.txt"), std::string(50000, 'a'));

  // Each level gets its own folder, since files are created exclusively and the first round's
  // q.mp3 would block the second.
  for (bool level2 : {false, true}) {
    testing::TempDir fresh("extract");
    auto members = studio({{"Audio/q.mp3", "qq"}}, level2);
    // Raises the expected total by one: 3 members at level 1, 5 at level 2.
    members.push_back({.name = "README.txt", .data = "hello"});
    testzip::write(fresh / "s.zip", members);
    sfs::create_directories(fresh / "stage");
    auto s = extract(fresh / "s.zip", fresh / "stage");
    ASSERT_TRUE(s) << s.error();
    // Studio packages come back in the portable format too, so a caller handles one shape.
    EXPECT_EQ(s->format, "corvanta-media/1");
    EXPECT_FALSE(s->show_setup);
    EXPECT_EQ(testing::read_all(fresh / "stage/Audio/q.mp3"), "qq");
  }
}

TEST_F(Extract, HostileAndBrokenPackagesGiveTheirSentencesAndStayInTheStagingFolder) {
  struct Case {
    std::string name;
    std::function<std::vector<Member>()> members;
    std::string error;
  };
  const std::string ten_gib = std::to_string(kMaxFileBytes);
  const std::vector<Case> cases = {
      {"no inventory", [] { return std::vector<Member>{{.name = "a.txt", .data = "a"}}; },
       "ZIP has no Corvanta media inventory"},
      {"inventory declared too large",
       [] {
         auto m = portable({{"a", "a"}});
         // The data stays small and only the declared size is too large, so the refusal comes
         // before any unpacking. Deflate lets the two sizes differ; in a stored member they are
         // equal.
         m.back().declared_size = kInventoryLimit + 1;
         m.back().deflate = true;
         return m;
       },
       "Package inventory is too large"},
      {"inventory bomb under a small declared size",
       [] {
         auto m = portable({{"a", "a"}});
         // Spaces after the JSON pack into very little. The declared 10 bytes pass the first size
         // test, which leaves the capped read to stop it.
         m.back().data += std::string(kInventoryLimit, ' ');
         m.back().deflate = true;
         m.back().declared_size = 10;
         return m;
       },
       "Package inventory is too large"},
      {"inventory JSON",
       [] {
         auto m = portable({});
         // The text is 40 characters long, so column 40 is its closing brace, where the reader
         // finds the field absent.
         m.back().data = R"({"format":"corvanta-media/1","files":[]})";
         return m;
       },
       "missing field `missing` at line 1 column 40"},
      {"wrong format", [] { return portable({{"a", "a"}}, [](Json& i) { i["format"] = "corvanta-media/2"; }); },
       "Package inventory does not match ZIP"},
      {"portable with a Studio manifest",
       [] {
         auto m = portable({{"a", "a"}});
         // One file and the inventory make 2 expected members, but the ZIP holds 3.
         m.push_back({.name = std::string(kShowManifestMember), .data = "{}"});
         return m;
       },
       "Package inventory does not match ZIP"},
      {"portable with README",
       [] {
         auto m = portable({{"a", "a"}});
         m.push_back({.name = "README.txt", .data = "hi"});
         return m;
       },
       "Package inventory does not match ZIP"},
      {"level 2 without its preset",
       [] {
         auto m = studio({{"a.mp3", "a"}}, true);
         // The total is compared before the companions are looked up: 3 members against 4
         // expected, so the sentence about a missing companion is not reached.
         m.pop_back();
         return m;
       },
       "Package inventory does not match ZIP"},
      {"case twins among members",
       [] {
         auto m = portable({{"a", "a"}, {"B", "b"}}, [](Json& i) { i["files"][1]["relativePath"] = "b"; });
         // The members are now Corvanta/a and Corvanta/A. They are checked before the entries, so
         // the absent member for "b" is not what gets reported.
         m[1].name = "Corvanta/A";
         return m;
       },
       "Duplicate or linked ZIP member refused"},
      {"exact twins among members",
       [] {
         auto m = portable({{"a", "a"}, {"b", "b"}});
         m[1].name = "Corvanta/a";
         return m;
       },
       "Duplicate or linked ZIP member refused"},
      {"Unicode case twins among members",
       [] {
         auto m = portable({{"\xC3\x89t\xC3\xA9.mp3", "a"}, {"x", "b"}});
         // The first letters are É and é in UTF-8. Lowering ASCII alone would turn MP3 into mp3
         // but leave these two names different.
         m[1].name = "Corvanta/\xC3\xA9t\xC3\xA9.MP3";
         return m;
       },
       "Duplicate or linked ZIP member refused"},
      {"link mode",
       [] {
         auto m = portable({{"a", "/etc/passwd"}});
         // The upper 16 bits of the external attributes carry the Unix mode: 0xA1FF is octal
         // 120777, a symbolic link.
         m[0].external = 0xA1FF0000u;
         return m;
       },
       "Duplicate or linked ZIP member refused"},
      {"setup companion differs",
       [] { return studio({{"a.mp3", "a"}}, true, [](Json&, Json& setup, Json&) { setup["version"] = 2; }); },
       "Complete Show setup differs from its manifest"},
      {"setup companion unreadable",
       [] {
         auto m = studio({{"a.mp3", "a"}}, true);
         // Index 2 is the setup, cut off after its opening brace.
         m[2].data = "{";
         return m;
       },
       "Complete Show companion JSON is unreadable"},
      {"companion declared too large",
       [] {
         auto m = studio({{"a.mp3", "a"}}, true);
         // Index 3 is the preset, so the setup has to pass before this size is seen.
         m[3].declared_size = kInventoryLimit + 1;
         m[3].deflate = true;
         return m;
       },
       "Complete Show companion JSON is too large"},
      {"companion bomb under a small declared size",
       [] {
         auto m = studio({{"a.mp3", "a"}}, true);
         // The limit is used up by spaces before the JSON begins, while the declared size of 2
         // looks harmless.
         m[3].data = std::string(kInventoryLimit + 1, ' ') + "{}";
         m[3].deflate = true;
         m[3].declared_size = 2;
         return m;
       },
       "Complete Show companion JSON is too large"},
      {"preset playlists differ",
       [] {
         return studio({{"a.mp3", "a"}}, true,
                       [](Json&, Json&, Json& preset) { preset["show"]["playlists"] = Json::array(); });
       },
       "Complete Show preset differs from its manifest"},
      {"preset version 1.0",
       [] { return studio({{"a.mp3", "a"}}, true, [](Json&, Json&, Json& preset) { preset["version"] = 1.0; }); },
       "Complete Show preset differs from its manifest"},
      {"sizes overflow",
       [] {
         return portable({{"a", "a"}, {"b", "b"}}, [](Json& i) {
           // Two halves of 2^64 wrap to 0. The sum is taken before the single-entry limit,
           // otherwise the sentence would be the one for an invalid entry.
           i["files"][0]["bytes"] = std::uint64_t{1} << 63;
           i["files"][1]["bytes"] = std::uint64_t{1} << 63;
         });
       },
       "Portable show size is too large"},
      {"dot dot", [] { return portable({{"../evil", "x"}}); }, "Unsafe portable path: ../evil"},
      {"absolute", [] { return portable({{"/tmp/evil", "x"}}); }, "Unsafe portable path: /tmp/evil"},
      {"backslash", [] { return portable({{"..\\evil", "x"}}); }, "Unsafe portable path: ..\\evil"},
      {"device name", [] { return portable({{"aux.mp3", "x"}}); }, "Unsafe portable path: aux.mp3"},
      {"case twins among entries",
       [] {
         // The members are twins as well as the entries, so the member check answers first.
         auto m = portable({{"a", "a"}, {"A", "b"}});
         return m;
       },
       "Duplicate or linked ZIP member refused"},
      {"entry twins that differ from their members",
       [] {
         // The members a and z differ, so only the inventory holds twins. They are caught before
         // "A" is looked up in the ZIP.
         auto m = portable({{"a", "a"}, {"z", "b"}}, [](Json& i) { i["files"][1]["relativePath"] = "A"; });
         return m;
       },
       "Invalid package inventory entry"},
      {"zero bytes", [] { return portable({{"a", "a"}}, [](Json& i) { i["files"][0]["bytes"] = 0; }); },
       "Invalid package inventory entry"},
      {"above 10 GiB",
       [] { return portable({{"a", "a"}}, [](Json& i) { i["files"][0]["bytes"] = kMaxFileBytes + 1; }); },
       "Invalid package inventory entry"},
      {"exactly 10 GiB passes the entry check",
       [] { return portable({{"a", "a"}}, [](Json& i) { i["files"][0]["bytes"] = kMaxFileBytes; }); },
       "ZIP file size does not match inventory"},
      {"short sha", [] { return portable({{"a", "a"}}, [](Json& i) { i["files"][0]["sha256"] = "abc"; }); },
       "Invalid package inventory entry"},
      {"reserved Studio path",
       [] {
         // The capitals differ from README.txt, so it is not counted as the README and the total
         // fits; the reserved-name test ignores case and refuses it.
         auto m = studio({{"Readme.TXT", "r"}}, false);
         return m;
       },
       "Reserved Studio package path"},
      {"member missing",
       [] {
         auto m = portable({{"a", "a"}});
         m[0].name = "Corvanta/b";
         return m;
       },
       "No such file"},
      {"declared size differs",
       [] {
         auto m = portable({{"a", "abc"}});
         // The ZIP says 2 bytes and the inventory 3, so no file has to be unpacked to see it.
         m[0].declared_size = 2;
         m[0].deflate = true;
         return m;
       },
       "ZIP file size does not match inventory"},
      {"data longer than declared",
       [] {
         // Inventory and ZIP agree on 2 bytes, so the entry passes all checks before copying. The
         // copy then reads a third byte and the counts differ.
         auto m = portable({{"a", "abc"}}, [](Json& i) { i["files"][0]["bytes"] = 2; });
         m[0].declared_size = 2;
         m[0].deflate = true;
         return m;
       },
       "Damaged package file: a"},
      {"flipped CRC",
       [] {
         auto m = portable({{"a", "abc"}});
         // The data is intact and only its stored checksum is wrong, so the error comes from
         // reading the member, before its size or hash is compared.
         m[0].crc_xor = 0x00010000;
         return m;
       },
       "CRC error"},
      {"digest differs",
       [] { return portable({{"a", "abc"}}, [](Json& i) { i["files"][0]["sha256"] = std::string(64, 'e'); }); },
       "Damaged package file: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed case can leave a partial file behind, which would make the next one fail on an
    // existing name.
    sfs::remove_all(stage);
    sfs::create_directories(stage);
    auto r = run(c.members());
    // Stops the whole test at a package that is wrongly accepted, since error() has a meaning only
    // for a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    expect_contained();
  }
}

// The inventory is held to the ZIP entry by entry before the first file is written, so a fault
// in the last entry leaves the staging folder as empty as it was.
TEST_F(Extract, AnInventoryFaultOfALaterEntryIsFoundBeforeAnyFileIsWritten) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Member>&)> bend;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case sha256",
       [](std::vector<Member>& m) {
         // The inventory is unpacked from its member, changed and packed again, as the members are
         // already built at this point.
         Json inventory = *json::parse(m.back().data);
         // A reference into the JSON, so the loop changes the inventory itself and not a copy.
         std::string& sha = inventory["files"][1]["sha256"].get_ref<std::string&>();
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m.back().data = json::compact(inventory);
       },
       "Invalid package inventory entry"},
      {"member missing", [](std::vector<Member>& m) { m[1].name = "Corvanta/c"; }, "No such file"},
      {"declared size differs",
       [](std::vector<Member>& m) {
         // "second" has 6 bytes, so a declared size of 1 contradicts the inventory.
         m[1].declared_size = 1;
         m[1].deflate = true;
       },
       "ZIP file size does not match inventory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(stage);
    sfs::create_directories(stage);
    // The first entry is valid and would be on disk already if entries were checked while copying;
    // the empty stage below rules that out.
    auto members = portable({{"a", "first"}, {"b", "second"}});
    c.bend(members);
    auto r = run(members);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sfs::is_empty(stage));
  }
}

TEST_F(Extract, MemberCountLimit) {
  std::vector<Member> many;
  // Exactly kMaxMembers. Getting the sentence about the inventory shows that the count was
  // accepted and the next step reached.
  for (int k = 0; k < 20'001; ++k) many.push_back({.name = "m" + std::to_string(k), .data = ""});
  auto at_limit = run(many);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), "ZIP has no Corvanta media inventory");
  // Makes 20,002, one above the limit, and now the count is refused before an inventory is sought.
  many.push_back({.name = "one more", .data = ""});
  auto over = run(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Package contains too many files");
}

TEST_F(Extract, NotEnoughSpaceIsRefusedBeforeAnythingIsWritten) {
  class NoSpace : public fs::FaultFs {
    // One unit of 1024 bytes, the amount the error below names as available.
    Result<fs::SpaceStat> statvfs(const std::string&) override { return fs::SpaceStat{1, 1024}; }
  } faults;
  // Declared after faults, so it is destroyed first, while the object it refers to still exists.
  fs::ScopedFs scoped(faults);
  auto r = run(portable({{"a", std::string(2000, 'a')}}));
  ASSERT_FALSE(r);
  // The 2000 bytes are the file's alone; the inventory is not copied to the stage and does not
  // count.
  EXPECT_EQ(r.error(), "Portable show needs 2000 free bytes on " + stage + ". Only 1024 are available.");
  EXPECT_TRUE(sfs::is_empty(stage));
}

TEST_F(Extract, AFileAlreadyStagedIsLeftUntouched) {
  testing::put(stage + "/Music/a.mp3", "mine");
  auto r = run(portable({{"Music/a.mp3", "theirs"}}));
  ASSERT_FALSE(r);
  // The checks before copying do not look for files in the stage, so this comes from the exclusive
  // open.
  EXPECT_EQ(r.error(), stage + "/Music/a.mp3: File exists");
  EXPECT_EQ(testing::read_all(stage + "/Music/a.mp3"), "mine");
}

TEST_F(Extract, ALinkAlreadyInTheStagingFolderIsNotFollowed) {
  sfs::create_directories(dir / "elsewhere");
  // The link dangles on purpose: opening it with O_CREAT alone would create the target outside the
  // stage, so the target's absence shows that it was not followed.
  sfs::create_symlink(dir / "elsewhere/target", stage + "/a");
  auto r = run(portable({{"a", "x"}}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(sfs::exists(dir / "elsewhere/target"));
}

}  // namespace
}  // namespace corvanta::media_package

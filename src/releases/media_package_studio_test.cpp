/*
 * Tests studio_inventory from both sides: packages it must accept, and one bent package for each
 * refusal. Two builders supply valid manifests, level2() for a Complete Show and av_pack() for
 * audio and video. A test changes its own copy, so no case sees the edits of another, and refusals
 * are compared by their full sentence.
 */
#include "releases/media_package_studio.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanta::media_package {
namespace {

// Stands in both the file list and the assignment, which have to agree for a package to pass.
const std::string kSha(64, 'b');

// The parse result is dereferenced without a test, so the text given here has to be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// A valid level-2 Complete Show; each case bends one part of it.
Json level2() {
  // The values sit on the edges of what is accepted: the setup checksum is upper-case hexadecimal,
  // items, playlists and records are empty arrays, the second file has size 0 and the short
  // checksum "x", and the two paths differ in letter case alone.
  return parse(R"({"format":"corvanta-show-pack","version":1,"layoutVersion":2,
    "requiredInstaller":"corvanta-show-pack/2",
    "content":{"format":"corvanta-game-content","version":1,"items":[],"playlists":[]},
    "savedSetup":{"format":"corvanta-saved-setup","version":1,"records":[]},
    "requiredCapabilities":["corvanta-saved-setup/1"],
    "savedSetupSha256":")" + std::string(64, 'C') + R"(",
    "files":[{"path":"Audio/a.mp3","sha256":")" + kSha + R"(","size":3},
             {"path":"audio/A.mp3","sha256":"x","size":0}],
    "assignments":{"q1":{"path":"Audio/a.mp3","sha256":")" + kSha + R"("}}})");
}

// The smallest accepted pack: one file and one assignment naming it, with none of the fields that
// belong to a Complete Show.
Json av_pack() {
  return parse(R"({"format":"corvanta-av-pack","version":1,"layoutVersion":2,
    "files":[{"path":"v.mp4","sha256":")" + kSha + R"(","size":9}],
    "assignments":{"k":{"path":"v.mp4","sha256":")" + kSha + R"("}}})");
}

TEST(StudioInventory, ValidPackagesBecomeThePortableInventory) {
  auto show = studio_inventory(level2());
  ASSERT_TRUE(show) << show.error();
  EXPECT_EQ(show->format, "corvanta-media/1");
  ASSERT_EQ(show->files.size(), 2u);
  // The fields are compared in the order path, checksum, bytes, references; the references are
  // empty because a Studio file entry supplies none.
  EXPECT_EQ(show->files[0], (Entry{"Audio/a.mp3", kSha, 3, {}}));
  EXPECT_EQ(show->files[1].relative_path, "audio/A.mp3");  // case twins are extraction's to refuse
  EXPECT_TRUE(show->missing.empty());
  // The input did carry a savedSetup, so this shows that the setup is validated but not passed on.
  EXPECT_FALSE(show->show_setup);

  Json av = av_pack();
  av["requiredInstaller"] = "nonsense";  // an audio-video pack reads neither
  av["content"] = 5;
  auto pack = studio_inventory(av);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->files.size(), 1u);

  // Level 1 must pass with all three saved setup fields gone, the same fields whose absence is an
  // error at level 2.
  Json level1 = level2();
  level1["requiredInstaller"] = "corvanta-show-pack/1";
  level1.erase("savedSetup");
  level1.erase("requiredCapabilities");
  level1.erase("savedSetupSha256");
  EXPECT_TRUE(studio_inventory(level1));

  // A repeated capability is accepted, because each element is checked by itself and not for
  // uniqueness.
  Json twice = level2();
  twice["requiredCapabilities"] = parse(R"(["corvanta-saved-setup/1","corvanta-saved-setup/1"])");
  EXPECT_TRUE(studio_inventory(twice));
}

TEST(StudioInventory, EachCheckInOrderGivesItsSentence) {
  struct Case {
    std::string sentence;
    // Changes a fresh valid manifest in place, usually in one spot, so that the expected check is
    // the first to fail.
    std::function<void(Json&)> bend;
  };
  // Listed in the order in which studio_inventory runs its checks. Some cases differ from a valid
  // value in form alone: 2.0 and 1e0 equal the required 2 and 1 but are floating point. Others
  // miss by one step: 63 digits instead of 64, or 64 characters ending in "g".
  const std::vector<Case> cases = {
      {"Unsupported Zorodav Uzodiz package", [](Json& m) { m = Json::array(); }},
      {"Unsupported Zorodav Uzodiz package", [](Json& m) { m["layoutVersion"] = 2.0; }},
      {"Unsupported Zorodav Uzodiz package", [](Json& m) { m["layoutVersion"] = 1; }},
      {"Unsupported Zorodav Uzodiz package", [](Json& m) { m["version"] = parse("1e0"); }},
      {"Unsupported Zorodav Uzodiz package", [](Json& m) { m["format"] = "corvanta-other-pack"; }},
      {"Unsupported Complete Show content", [](Json& m) { m["requiredInstaller"] = "corvanta-show-pack/3"; }},
      {"Unsupported Complete Show content", [](Json& m) { m["content"]["playlists"] = Json::object(); }},
      {"Unsupported Complete Show content", [](Json& m) { m["content"]["version"] = 1.0; }},
      {"Saved Complete Show settings are missing", [](Json& m) { m.erase("savedSetup"); }},
      {"Saved Complete Show settings are missing", [](Json& m) { m["savedSetup"]["records"] = nullptr; }},
      {"Complete Show capabilities are missing", [](Json& m) { m["requiredCapabilities"] = "x"; }},
      {"Unsupported Complete Show capability", [](Json& m) { m["requiredCapabilities"] = Json::array(); }},
      {"Unsupported Complete Show capability",
       [](Json& m) { m["requiredCapabilities"].push_back("corvanta-saved-setup/2"); }},
      {"Saved Complete Show checksum is missing", [](Json& m) { m["savedSetupSha256"] = 7; }},
      {"Saved Complete Show checksum is invalid", [](Json& m) { m["savedSetupSha256"] = std::string(63, 'a'); }},
      {"Saved Complete Show checksum is invalid",
       [](Json& m) { m["savedSetupSha256"] = std::string(63, 'a') + "g"; }},
      {"Studio package has no file inventory", [](Json& m) { m["files"] = Json::object(); }},
      {"Studio package has no media", [](Json& m) { m["files"] = Json::array(); }},
      {"Studio file path is missing", [](Json& m) { m["files"][1].erase("path"); }},
      {"Unsafe portable path: ../x", [](Json& m) { m["files"][1]["path"] = "../x"; }},
      {"Studio checksum is missing", [](Json& m) { m["files"][1]["sha256"] = nullptr; }},
      {"Studio file size is invalid", [](Json& m) { m["files"][1]["size"] = 12.5; }},
      {"Studio file size is invalid", [](Json& m) { m["files"][1]["size"] = -1; }},
      {"Duplicate Studio file path", [](Json& m) { m["files"][1]["path"] = "Audio/a.mp3"; }},
      {"Studio assignments are missing", [](Json& m) { m["assignments"] = Json::array(); }},
      {"Studio package has no assignments", [](Json& m) { m["assignments"] = Json::object(); }},
      {"Studio assignment path is missing", [](Json& m) { m["assignments"]["q1"].erase("path"); }},
      {"Studio assignment checksum is missing", [](Json& m) { m["assignments"]["q1"]["sha256"] = 1; }},
      {"Studio assignment is not in the media inventory",
       [](Json& m) { m["assignments"]["q1"]["sha256"] = std::string(64, 'c'); }},
      {"Studio assignment is not in the media inventory",
       [](Json& m) { m["assignments"]["q1"]["path"] = "audio/a.mp3"; }},
      // Checks run in order: a bad kind hides every later fault.
      {"Unsupported Zorodav Uzodiz package", [](Json& m) {
         // The version is wrong and the file list is empty, yet the version sentence must win
         // because that check runs first.
         m["version"] = 2;
         m["files"] = Json::array();
       }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since bend alters it for good.
    Json m = level2();
    c.bend(m);
    auto r = studio_inventory(m);
    // An assertion rather than an expectation: error() on the next line has meaning only when the
    // call failed.
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error(), c.sentence);
  }
}

}  // namespace
}  // namespace corvanta::media_package

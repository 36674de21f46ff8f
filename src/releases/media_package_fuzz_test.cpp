// Seeded mutation runs over the two readers that take packages from outside: every mutant must
// be answered (a manifest or a sentence) without a crash or a sanitizer report, and extraction
// must write nothing outside its staging folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/hash.hpp"
#include "releases/media_package.hpp"
#include "releases/media_package_extract.hpp"
#include "releases/package_test_zip.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

namespace sfs = std::filesystem;

// Applies one to four random edits to its own copy of the input and returns it; the same generator
// state gives the same mutant.
std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  // An erase can empty the string; stopping then keeps rng() % s.size() from dividing by zero.
  for (int k = 0; k < edits && !s.empty(); ++k) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<char>(rng()); break;
      // Removes one to eight bytes; erase clips the count at the end of the string.
      case 1: s.erase(at, 1 + rng() % 8); break;
      // The literal holds twelve characters of JSON syntax, so the modulus must change along with
      // it.
      case 2: s.insert(at, 1, "{}[]\",:0\\-e."[rng() % 12]); break;
      // Flips exactly one bit, so this edit always changes the byte, while case 0 may draw the
      // value already there.
      default: s[at] ^= static_cast<char>(1u << (rng() % 8)); break;
    }
  }
  return s;
}

TEST(PackageFuzz, InventoryReaderAnswersEveryMutant) {
  const std::string sha(64, 'a');
  const std::string seed = R"({"format":"corvanta-media/1","files":[{"relativePath":"a/b.mp3","sha256":")" + sha +
                           R"(","bytes":12,"references":["https://x/y"]}],"missing":["m"],"showSetup":{"k":[1,2.5,null]}})";
  // A fixed seed makes a failing mutant come back on the next run.
  std::mt19937 rng(20240611);
  int read = 0;
  for (int k = 0; k < 20000; ++k) {
    auto r = read_manifest(mutate(seed, rng));
    if (r) ++read;
    else EXPECT_FALSE(r.error().empty());
  }
  // Some mutants must still parse, or the loop would have exercised refusals alone.
  EXPECT_GT(read, 0);
}

TEST(PackageFuzz, ExtractionOfMutatedZipsStaysInItsStagingFolder) {
  testing::TempDir dir("fuzz");
  const std::string data = "some media bytes";
  const Json inventory{{"format", "corvanta-media/1"},
                       {"files", Json::array({Json{{"relativePath", "d/a.mp3"},
                                                   {"sha256", hash::sha256_hex(data)},
                                                   {"bytes", data.size()},
                                                   {"references", Json::array()}}})},
                       {"missing", Json::array()}};
  // The inventory's size and hash are computed from the same data, so the unedited seed is a
  // consistent package.
  const std::string seed = testzip::build({{.name = "Corvanta/d/a.mp3", .data = data},
                                           {.name = "Corvanta/media-package.json", .data = json::compact(inventory)}});
  std::mt19937 rng(7);
  const std::string zip = dir / "m.zip", stage = dir / "stage";
  int extracted = 0;
  for (int k = 0; k < 1500; ++k) {
    // Round 0 uses the unedited seed, which gives the final count a package that should extract.
    testing::put(zip, k == 0 ? seed : mutate(seed, rng));
    sfs::remove_all(stage);
    sfs::create_directories(stage);
    auto r = extract(zip, stage);
    if (r) ++extracted;
    // Looks at the direct neighbours of the staging folder: a path climbing one level out of it
    // would show up here.
    for (const auto& e : sfs::directory_iterator(dir.path()))
      ASSERT_TRUE(e.path() == zip || e.path() == stage) << e.path();
  }
  EXPECT_GT(extracted, 0);
}

}  // namespace
}  // namespace corvanta::media_package

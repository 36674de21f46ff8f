/*
 * Tests three parts of the package code: reading and writing the inventory, the portable path
 * rule, and the digest of a file. The inventory tests work on JSON text in memory and compare
 * exact output and error text, positions included. The path test runs lists of accepted and
 * refused paths. The digest tests use real files in a temporary folder and put a replacement file
 * system in place to bring about changes and faults in the middle of a read.
 */
#include "releases/media_package.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "releases/media_package_digest.hpp"
#include "releases/media_package_path.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

const std::string kSha(64, 'a');

// The byte count is passed as text and inserted without quotes, so that a case can write 1.5, -1
// or a number beyond 64 bits.
std::string entry_json(std::string_view path = "Music/a.mp3", std::string_view bytes = "3") {
  return std::string(R"({"relativePath":")") + std::string(path) + R"(","sha256":")" + kSha + R"(","bytes":)" +
         std::string(bytes) + R"(,"references":["https://x/a.mp3"]})";
}

TEST(Inventory, ReadsKeysInAnyOrderIgnoresUnknownAndWritesTheFixedOrder) {
  // The keys come in an unusual order, with the unknown "extra" and "zzz" among them and white
  // space after the closing brace, all of which the reader has to accept.
  const std::string text = R"({"extra":1,"missing":["gone"],"showSetup":{"b":1,"a":2},"files":[)" +
                           std::string(R"({"references":[],"bytes":7,"zzz":true,"sha256":")") + kSha +
                           R"(","relativePath":"x.mp3"}],"format":"corvanta-media/1"} )" + "\n";
  auto m = read_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, "corvanta-media/1");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0], (Entry{"x.mp3", kSha, 7, {}}));
  EXPECT_EQ(m->missing, std::vector<std::string>{"gone"});
  ASSERT_TRUE(m->show_setup);
  // The known keys come back in a fixed order and the unknown ones are gone, while showSetup keeps
  // its inner order, "b" before "a".
  EXPECT_EQ(write_manifest(*m), R"({"format":"corvanta-media/1","files":[{"relativePath":"x.mp3","sha256":")" + kSha +
                                    R"(","bytes":7,"references":[]}],"missing":["gone"],"showSetup":{"b":1,"a":2}})");
  // The writer's output must be readable again and give the same files.
  auto again = read_manifest(write_manifest(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files, m->files);
}

// A null showSetup reads the same as an absent one, so writing does not bring the null back.
TEST(Inventory, NullShowSetupIsMediaOnlyAndIsLeftOutWhenWritten) {
  auto m = read_manifest(R"({"format":"corvanta-media/1","files":[],"missing":[],"showSetup":null})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->show_setup);
  EXPECT_EQ(write_manifest(*m), R"({"format":"corvanta-media/1","files":[],"missing":[]})");
}

TEST(Inventory, MalformedInventoriesGiveTheReadersTextWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read when the fault is noticed. In the first case it
  // is 40, the closing brace, where a missing field becomes certain. The number cases show it too:
  // "1.5" is one character longer than "-1", so their columns are 145 and 144.
  const std::vector<Case> cases = {
      {R"({"format":"corvanta-media/1","files":[]})", "missing field `missing` at line 1 column 40"},
      {"{\"format\":\"corvanta-media/1\",\n\"files\":[],\"missing\":[],\"format\":\"x\"}",
       "duplicate field `format` at line 2 column 32"},
      {R"({"format":"corvanta-media/1","files":[)" + entry_json("a", "1.5") + R"(],"missing":[]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 145"},
      {R"({"format":"corvanta-media/1","files":[)" + entry_json("a", "-1") + R"(],"missing":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 144"},
      {R"({"format":"corvanta-media/1","files":[)" + entry_json("a", "18446744073709551616") +
           R"(],"missing":[]})",
       ""},  // beyond 64 bits: the parser's own number text
      {R"({"format":"corvanta-media/1","files":[{"relativePath":"a","sha256":"b","bytes":1}],"missing":[]})",
       "missing field `references` at line 1 column 81"},
      {R"({"format":"corvanta-media/1","files":[{"relativePath":"a","relativePath":"b"}],"missing":[]})",
       "duplicate field `relativePath` at line 1 column 72"},
      {R"({"format":5,"files":[],"missing":[]})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"format":"corvanta-media/1","files":{},"missing":[]})",
       "invalid type: map, expected a sequence at line 1 column 39"},
      {R"([1])", "invalid type: sequence, expected struct Manifest at line 1 column 3"},
      {R"({"format":"corvanta-media/1","files":[],"missing":[]} x)", ""},
      {R"({"format":"corvanta-media/1","files":[],"missing":[]})" "{}", ""},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // An empty expectation means that the wording is left open; the check below still demands a
    // position in the message.
    if (!c.error.empty()) {
      EXPECT_EQ(m.error(), c.error) << c.text;
    }
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

TEST(SafePath, TheEdgeCases) {
  // Near misses that must pass: COM10, CONSOLE, LPT0 and COM0 resemble device names without being
  // on the list, and 1000 bytes is exactly the limit.
  const std::vector<std::string> good = {"Music/Intro.mp3", "COM10.mp3", "CONSOLE.mp3", "LPT0.wav", "COM0",
                                         ".hidden", "a..b.mp3", "caf\xC3\xA9.mp3", std::string(1000, 'a'),
                                         "Show/\xE2\x82\xAC uro/x"};
  for (const auto& p : good) {
    auto r = safe_path(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, p);
  }
  std::string wide;
  // 400 characters of 3 bytes make 1200 bytes, so this path is refused although it has fewer than
  // 1000 characters: the limit counts bytes.
  for (int k = 0; k < 400; ++k) wide += "\xE2\x82\xAC";
  // Two literals need care. "a\xC2\x85" is closed before "b", as the hexadecimal escape would
  // otherwise take in the b. The path with a zero byte is given its length of 3, or the string
  // would end after "a".
  const std::vector<std::string> bad = {"", "Music//Intro.mp3", "Music/", "./Intro.mp3", "a/../b.mp3",
                                        "/Intro.mp3", "a\\b.mp3", "con.mp3", "x/Aux", "lpt9.wav",
                                        "com1.tar.gz", "NUL", "a /b", "a./b", "dot.", std::string(1001, 'a'),
                                        wide, "a\xC2\x85" "b", "a\tb", "a<b", "a>b", "a:b", "a\"b", "a|b",
                                        "a?b", "a*b", "a\x7F", ".", "..", "a/.", std::string("a\0b", 3)};
  for (const auto& p : bad) {
    auto r = safe_path(p);
    ASSERT_FALSE(r) << p;
    // The message must repeat the path byte for byte, even for the empty path and the one holding
    // a zero byte.
    EXPECT_EQ(r.error(), "Unsafe portable path: " + p);
  }
}

TEST(Digest, SizeAndHashOfAStableFile) {
  testing::TempDir dir("digest");
  testing::put(dir / "a", "abc");
  auto d = digest(dir / "a");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bytes, 3u);
  // The published SHA-256 value of "abc", which ties the digest to the standard and not just to
  // itself.
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, EmptyMissingAndGrowingFilesFail) {
  testing::TempDir dir("digest");
  testing::put(dir / "empty", "");
  auto empty = digest(dir / "empty");
  ASSERT_FALSE(empty);
  // An empty file gets the digest's own sentence, while a missing one below gets the system's text
  // after its path.
  EXPECT_EQ(empty.error(), "File is empty or changed during transfer");
  auto missing = digest(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "none") + ": No such file or directory");

  // A file that grows between the reads of its metadata.
  class Growing : public fs::FaultFs {
   public:
    Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
      // The real read comes first, so the caller receives the old content before the file is
      // written again.
      auto n = FaultFs::read(file, buffer);
      // A failed read or one at the end of the file does not set off the change, and the flag
      // limits it to one time.
      if (n && *n > 0 && !grown_) {
        grown_ = true;
        testing::put(file.path(), std::string(70000, 'x'));
      }
      return n;
    }
    bool grown_ = false;
  };
  testing::put(dir / "grows", std::string(70000, 'y'));
  Growing growing;
  {
    // The inner block ends this replacement before the next one is put in place.
    fs::ScopedFs scoped(growing);
    auto g = digest(dir / "grows");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "File is empty or changed during transfer");
  }
  // Metadata faults are the file system's own text.
  fs::FaultFs faults;
  // The second fstat fails with EIO, so the error has to come from a later look at the metadata,
  // not from the first.
  faults.fail_nth(fs::Op::fstat, 2, EIO);
  fs::ScopedFs scoped(faults);
  testing::put(dir / "b", "b");
  auto f = digest(dir / "b");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), (dir / "b") + ": Input/output error");
}

}  // namespace
}  // namespace corvanta::media_package

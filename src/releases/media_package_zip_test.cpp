/*
 * Checks the ZIP writer and the ZIP reader against each other, against header bytes spelled out by
 * hand and against the `unzip` program. Most writer tests go through write_zip, which hands back
 * the archive's bytes as well as its path, so one test can compare raw fields and then reopen the
 * same file. The archives the writer cannot make, with a wrong CRC, a link mode or a deflated
 * member, come from testzip::write. Every test works in a temporary directory of its own.
 */
#include "releases/media_package_zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "releases/media_package_zip_writer.hpp"
#include "releases/package_test_zip.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

// Low byte first, as ZIP stores its numbers: 0x032E becomes 2E 03. The braces build a string of
// exactly two chars, so zero bytes are kept as content.
std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// The wider forms are halves joined low part first, so le64(5) is 05 followed by seven zero bytes.
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

struct Written {
  std::string bytes;
  std::string path;
};

// The bytes are read back only after finish() and close(), since small archives stay in the
// writer's buffer until finish() flushes them.
Written write_zip(const testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& members,
                  ZipWriteOptions options = {}) {
  const std::string path = dir / "out.zip";
  auto file = fs::current().open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(file);
  ZipWriter writer(*file, options);
  for (const auto& [name, data] : members) EXPECT_TRUE(writer.add(name, data));
  EXPECT_TRUE(writer.finish());
  EXPECT_TRUE(file->close());
  return {testing::read_all(path), path};
}

// A missing name or a failed read is recorded as a test failure and gives an empty string, so the
// caller's comparison still runs. The cap is 1 MiB, well above the largest member used here
// (200,000 bytes).
std::string read_member(const ZipReader& zip, std::string_view name) {
  auto index = zip.find(name);
  EXPECT_TRUE(index) << name;
  if (!index) return {};
  auto data = zip.read_capped(*index, 1 << 20, "too large");
  EXPECT_TRUE(data) << data.error();
  return data ? *data : std::string();
}

// `-t` makes unzip read every member and compare its CRC without extracting, and exit status 0
// means it found no error. This is a second opinion from a reader that shares no code with the
// writer.
bool unzip_tests(const std::string& path) {
  const std::string cmd = "unzip -tq '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(ZipWriter, WritesExactlyTheFixedHeaderBytes) {
  testing::TempDir dir("zipw");
  const std::string name = "Corvanta/caf\xC3\xA9.txt";
  const auto w = write_zip(dir, {{"Corvanta/a.txt", "abc"}, {name, "hello"}});
  // The CRC-32 values of "abc" and "hello" are literals, so an error in the writer's own crc32
  // cannot hide by appearing on both sides.
  const std::uint32_t crc_a = 0x352441C2, crc_b = 0x3610A686;
  std::string expected;
  // Local header of the ASCII name: version 20, no flags, stored, time 0, date 0x0021.
  expected += le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0x21) + le32(crc_a) + le32(3) +
              le32(3) + le16(14) + le16(0) + "Corvanta/a.txt" + "abc";
  // Where the second local header starts: 30 fixed bytes + 14 of name + 3 of data = 47. The second
  // central header must repeat this number.
  const std::uint32_t second = static_cast<std::uint32_t>(expected.size());
  // A name with a byte of 0x80 or above sets bit 11.
  expected += le32(0x04034b50) + le16(20) + le16(0x0800) + le16(0) + le16(0) + le16(0x21) + le32(crc_b) + le32(5) +
              le32(5) + le16(static_cast<std::uint32_t>(name.size())) + le16(0) + name + "hello";
  // The second member adds 30 + 18 + 5 = 53 bytes, so the central directory starts at offset 100.
  const std::uint32_t cd = static_cast<std::uint32_t>(expected.size());
  std::string central;
  central += le32(0x02014b50) + le16(0x032E) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0x21) + le32(crc_a) +
             le32(3) + le32(3) + le16(14) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0x81A40000) + le32(0) +
             "Corvanta/a.txt";
  central += le32(0x02014b50) + le16(0x032E) + le16(20) + le16(0x0800) + le16(0) + le16(0) + le16(0x21) +
             le32(crc_b) + le32(5) + le32(5) + le16(static_cast<std::uint32_t>(name.size())) + le16(0) + le16(0) +
             le16(0) + le16(0) + le32(0x81A40000) + le32(second) + name;
  expected += central;
  expected += le32(0x06054b50) + le16(0) + le16(0) + le16(2) + le16(2) +
              le32(static_cast<std::uint32_t>(central.size())) + le32(cd) + le16(0);
  EXPECT_EQ(w.bytes, expected);
  EXPECT_TRUE(unzip_tests(w.path));

  auto zip = ZipReader::open(w.path);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->count(), 2u);
  EXPECT_EQ(read_member(*zip, "Corvanta/a.txt"), "abc");
  EXPECT_EQ(read_member(*zip, name), "hello");
  auto m = zip->member(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, name);
  EXPECT_EQ(m->size, 5u);
  // The mode is the upper half of the external attributes: 0x81A40000 >> 16 is 0x81A4, which is
  // 0100644 in octal.
  EXPECT_EQ(m->unix_mode, 0100644u);
}

TEST(ZipWriter, ForcedZip64ReadsBackThroughBothReaders) {
  testing::TempDir dir("zipw");
  // Both members are far below 4 GiB, so only the option can bring the ZIP64 fields about.
  const auto w = write_zip(dir, {{"a", "first"}, {"b/c.bin", std::string(100000, 'z')}}, {.force_zip64 = true});
  // The first local header: version 45 and both sizes in a ZIP64 extra field.
  EXPECT_EQ(w.bytes.substr(0, 30), le32(0x04034b50) + le16(45) + le16(0) + le16(0) + le16(0) + le16(0x21) +
                                       le32(crc32(0, "first")) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(1) + le16(20));
  // The one-byte name sits at offset 30, so the extra field starts at 31: tag 1, length 16, then
  // both sizes as 64-bit numbers, 20 bytes together.
  EXPECT_EQ(w.bytes.substr(31, 20), le16(1) + le16(16) + le64(5) + le64(5));
  // The signatures of the ZIP64 end record and of its locator.
  EXPECT_NE(w.bytes.find(le32(0x06064b50)), std::string::npos);
  EXPECT_NE(w.bytes.find(le32(0x07064b50)), std::string::npos);
  EXPECT_TRUE(unzip_tests(w.path));
  auto zip = ZipReader::open(w.path);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->count(), 2u);
  EXPECT_EQ(read_member(*zip, "a"), "first");
  EXPECT_EQ(read_member(*zip, "b/c.bin"), std::string(100000, 'z'));
}

TEST(ZipWriter, StreamsAFileFromDisk) {
  testing::TempDir dir("zipw");
  testing::put(dir / "src.bin", std::string(200000, 'q'));
  const std::string path = dir / "f.zip";
  {
    auto file = fs::current().open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    ZipWriter writer(*file);
    ASSERT_TRUE(writer.add_file("Corvanta/src.bin", dir / "src.bin"));
    // The 200,000 bytes fit in the writer's 1 MiB buffer, so nothing reaches the file before this
    // call.
    ASSERT_TRUE(writer.finish());
  }
  EXPECT_TRUE(unzip_tests(path));
  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_member(*zip, "Corvanta/src.bin"), std::string(200000, 'q'));
}

TEST(ZipWriter, AFileThatChangesBetweenItsTwoReadsIsRefused) {
  testing::TempDir dir("zipw");
  testing::put(dir / "src.bin", std::string(100000, 'q'));
  // Rewrites the file (same size, other bytes) once the first pass has read it to its end.
  class Rewriting : public fs::FaultFs {
   public:
    explicit Rewriting(std::string path) : path_(std::move(path)) {}
    Result<std::size_t> pread(const fs::File& file, std::span<char> buffer, std::uint64_t offset) override {
      auto n = FaultFs::pread(file, buffer, offset);
      // A read of 0 bytes is how add_file's first pass learns that it is at the end, so the swap
      // falls between the two passes. `done_` keeps it to one swap.
      if (n && *n == 0 && !done_) {
        done_ = true;
        testing::put(path_, std::string(100000, 'r'));
      }
      return n;
    }

   private:
    std::string path_;
    bool done_ = false;
  } rewriting(dir / "src.bin");
  auto file = fs::current().open(dir / "f.zip", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file);
  // Installed after the archive is opened and before add_file asks for the current file system, so
  // both passes over the source go through `rewriting`.
  fs::ScopedFs scoped(rewriting);
  ZipWriter writer(*file);
  auto r = writer.add_file("Corvanta/src.bin", dir / "src.bin");
  // The size is unchanged, so the byte count in add_copy is satisfied and it is the CRC comparison
  // in add_file that refuses.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File is empty or changed during transfer");
}

TEST(ZipReader, OpenFailuresAreTheFileSystemsThenTheReadersText) {
  testing::TempDir dir("zipr");
  auto missing = ZipReader::open(dir / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "none.zip") + ": No such file or directory");
  testing::put(dir / "junk.zip", "this is not a zip file at all");
  auto junk = ZipReader::open(dir / "junk.zip");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Not a zip archive");
}

TEST(ZipReader, RawNamesLinkModesAndTheCrcCheck) {
  testing::TempDir dir("zipr");
  // Each member carries one oddity, and the checks below use its position in this list as its
  // index.
  testzip::write(dir / "h.zip", {{.name = "caf\xE9.txt", .data = "x"},
                                 {.name = "link", .data = "/etc/passwd", .external = 0xA1FF0000u},
                                 {.name = "dos.txt", .data = "d", .made_by = 0x0014, .external = 0x20},
                                 {.name = "bad.txt", .data = "payload", .crc_xor = 1},
                                 {.name = "deflated.txt", .data = std::string(5000, 'k'), .deflate = true}});
  auto zip = ZipReader::open(dir / "h.zip");
  ASSERT_TRUE(zip) << zip.error();
  // A name that is not UTF-8 is found by its raw bytes, not a code-page guess.
  EXPECT_TRUE(zip->find("caf\xE9.txt"));
  // C3 A9 is the UTF-8 form of the letter that the stored name holds as the single byte E9.
  EXPECT_FALSE(zip->find("caf\xC3\xA9.txt"));
  EXPECT_EQ(zip->member(0)->name, "caf\xE9.txt");
  // 0xA1FF0000 >> 16 is 0xA1FF, octal 0120777: a symbolic link.
  EXPECT_EQ(zip->member(1)->unix_mode, 0120777u);
  // The upper byte of `made_by` 0x0014 is 0 (DOS) and not 3 (Unix), so the attributes hold no Unix
  // mode.
  EXPECT_FALSE(zip->member(2)->unix_mode);
  // The limit of 100 is above the 7 bytes of "payload", so the error can only come from the
  // checksum.
  auto bad = zip->read_capped(3, 100, "too large");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "CRC error");
  EXPECT_EQ(read_member(*zip, "deflated.txt"), std::string(5000, 'k'));
  // One byte less than the member's 5,000. The same member was read in full just above, so the
  // limit alone makes this read fail.
  auto capped = zip->read_capped(4, 4999, "too large");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "too large");
}

}  // namespace
}  // namespace corvanta::media_package

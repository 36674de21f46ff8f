/*
 * Checks the SHA-256 and random-byte helpers against fixed digests and against each other. The
 * in-memory tests compare one-shot, piecewise and moved hashing with the same known constants. The
 * file tests write content into a temporary directory through a fixture, then compare the file
 * digest with the in-memory one or check the error text.
 */
#include "platform/hash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include "tests/support/temp_dir.hpp"

namespace corvanta::hash {
namespace {

constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), kMillionA);
}

TEST(Sha256, IncrementalUpdatesMatchOneShot) {
  // Steps run 1, 8, 57, 400, 807 and so on; the last piece is cut so the total is exactly
  // 1,000,000.
  Sha256 sha;
  // Uneven pieces across the 64-byte block boundary.
  for (size_t done = 0, step = 1; done < 1'000'000; done += step, step = step * 7 % 997 + 1)
    sha.update(std::string(std::min(step, 1'000'000 - done), 'a'));
  auto digest = sha.digest();
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())), kMillionA);
  EXPECT_EQ(sha.hex(), kMillionA);  // finishing twice gives the same digest
}

TEST(Sha256, MovedHashKeepsItsState) {
  Sha256 a;
  a.update("a");
  Sha256 b = std::move(a);
  // The context moved with its absorbed "a", so adding "bc" must give the digest of "abc".
  b.update("bc");
  EXPECT_EQ(b.hex(), kAbc);
}

class TempDir : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ASSERT macros need a void function, so this helper uses EXPECT.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }
  const corvanta::testing::TempDir temp_{"hash"};
  // Must stay declared after temp_, which initialises it.
  const std::string dir_ = temp_.path();
};

using Sha256File = TempDir;

TEST_F(Sha256File, HashesContentOverManyReads) {
  std::string content;
  // At least 196,615 bytes, more than three 64 KiB chunks; the counting text makes lost or
  // reordered chunks change the digest.
  for (int k = 0; content.size() < 3 * 64 * 1024 + 7; ++k) content += std::to_string(k) + ",";
  EXPECT_EQ(*sha256_file_hex(write("big", content)), sha256_hex(content));
  EXPECT_EQ(*sha256_file_hex(write("empty", "")), kEmpty);
}

TEST_F(Sha256File, ErrorsNameThePath) {
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(sha256_file_hex(missing).error(), missing + ": No such file or directory");
  EXPECT_EQ(sha256_file_hex(dir_).error(), dir_ + ": Is a directory");
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  // For zero the fill loop never runs.
  EXPECT_EQ(random_bytes(0)->size(), 0u);
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvanta::hash

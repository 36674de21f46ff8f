/*
 * Checks that reading ahead on a second thread hands over the bytes of a file complete and in
 * order, and that an error from either side ends the walk with its own text. The tests write
 * computed content to a temporary folder and collect what each_piece() passes on; the last one
 * compares hashes. The callbacks run on the calling thread and so fill plain locals, whereas the
 * read override runs on the reading thread and needs a lock.
 */
#include "platform/read_ahead.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::read_ahead {
namespace {

constexpr std::size_t kChunk = 4096;

std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  // k * 131 alone repeats every 256 bytes, which would make all pieces of 4096 alike; k / 7 makes
  // neighbours differ, so a swap shows.
  for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>((k * 131 + k / 7) & 0xff);
  return s;
}

class ReadAhead : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = temp_.path() + "/" + name;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(fs::atomic_replace(path, bytes));
    return path;
  }
  const corvanta::testing::TempDir temp_{"read-ahead"};
};

TEST_F(ReadAhead, HandsOverEveryByteInOrderAtEachSizeAroundAPiece) {
  // The last size takes ten pieces, more than the three buffers, so buffers are reused.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 9 * kChunk + 7}) {
    const std::string bytes = content_of(size);
    auto file = fs::current().open(write("f" + std::to_string(size), bytes), O_RDONLY);
    ASSERT_TRUE(file);
    std::string seen;
    std::size_t pieces = 0;
    ASSERT_TRUE(each_piece(*file, kChunk, [&](std::string_view piece) -> Status {
      EXPECT_LE(piece.size(), kChunk);
      seen.append(piece);
      ++pieces;
      return ok();
    }));
    EXPECT_EQ(seen, bytes) << size;
    // Rounded up: 4097 bytes make two pieces, and 0 bytes make none.
    EXPECT_EQ(pieces, (size + kChunk - 1) / kChunk) << size;
  }
}

// Records the size every read asks for.
class AskedSizes : public fs::FaultFs {
 public:
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    {
      // Held only for the note, not during the read.
      std::lock_guard lock(mutex_);
      asked_.push_back(buffer.size());
    }
    return FaultFs::read(file, buffer);
  }
  std::vector<std::size_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> asked_;
};

TEST_F(ReadAhead, AFixedReadSizeIsKeptWhilePiecesAreHandedOverWhole) {
  const std::string bytes = content_of(10 * 1000 + 321);
  const std::string path = write("sized", bytes);
  AskedSizes sizes;
  // Installed before each_piece(), which takes fs::current() once at its start.
  fs::ScopedFs scoped(sizes);
  auto file = fs::current().open(path, O_RDONLY);
  ASSERT_TRUE(file);
  std::vector<std::size_t> pieces;
  std::string seen;
  ASSERT_TRUE(each_piece(
      *file, 4000,
      [&](std::string_view piece) -> Status {
        pieces.push_back(piece.size());
        seen.append(piece);
        return ok();
      },
      1000));
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{4000, 4000, 2321}));
  // The last piece asks for 1000 bytes too, though only 321 remain after two full reads.
  for (std::size_t asked : sizes.asked()) EXPECT_EQ(asked, 1000u);
}

TEST_F(ReadAhead, AReadErrorEndsTheWalkWithTheSeamsTextAfterThePiecesBeforeIt) {
  const std::string path = write("broken", content_of(6 * kChunk));
  fs::FaultFs faults;
  fs::ScopedFs scoped(faults);
  // Without a read size each piece is one read, so two whole pieces precede the third.
  faults.fail_nth(fs::Op::read, 3, EIO, "broken");
  auto file = fs::current().open(path, O_RDONLY);
  ASSERT_TRUE(file);
  std::size_t handed = 0;
  Status walked = each_piece(*file, kChunk, [&](std::string_view piece) -> Status {
    handed += piece.size();
    return ok();
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), path + ": Input/output error");
  EXPECT_EQ(handed, 2 * kChunk);
}

TEST_F(ReadAhead, AnErrorOfTheCallerStopsTheReaderAndIsReturned) {
  // Far more than the reader can hold, so it has to be stopped while data remains, or the join
  // would hang.
  auto file = fs::current().open(write("long", content_of(64 * kChunk)), O_RDONLY);
  ASSERT_TRUE(file);
  int calls = 0;
  Status walked = each_piece(*file, kChunk, [&](std::string_view) -> Status {
    if (++calls == 2) return fail("the target is full");
    return ok();
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), "the target is full");
  EXPECT_EQ(calls, 2);
}

TEST_F(ReadAhead, AFileLargeEnoughToBeReadAheadHashesAsItsBytes) {
  // Just above kWorthFrom, with a remainder so that the end is uneven.
  const std::string bytes = content_of((std::size_t{8} << 20) + 12345);
  EXPECT_EQ(*hash::sha256_file_hex(write("large", bytes)), hash::sha256_hex(bytes));
}

}  // namespace
}  // namespace corvanta::read_ahead

// The checked source file on real files, with the file seam bent where a test needs the file to
// change under the reader: chunk boundaries and the moment of the final check, a touched file, a
// replacement with the same size and time, upper-case expected digests, truncation mid-read.

#include "transfer/checked_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::cloud_upload {
namespace {

using testing::put;

// Deterministic text whose bytes depend on their offset. The i / 1000 term keeps the content from
// simply repeating every 23 bytes, so misplaced chunks show up: offset 1000 gives 7001 % 23 = 9,
// which is j. Another seed gives the same length with a different byte at each position.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 1000) % 23);
  return s;
}

// Calls `hook` once, after the nth read through the seam has returned.
class ReadHook : public fs::FaultFs {
 public:
  ReadHook(int nth, std::function<void()> hook) : nth_(nth), hook_(std::move(hook)) {}
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    // The real read comes first, so the buffer already holds the old content when the hook changes
    // the file.
    auto r = FaultFs::read(file, buffer);
    if (++reads_ == nth_) hook_();
    return r;
  }

 private:
  int nth_;
  int reads_ = 0;
  std::function<void()> hook_;
};

void set_mtime(const std::string& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One nanosecond count, so a test can move the time by as little as 1 and set_mtime can write it
// back unchanged.
std::int64_t mtime_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct Read {
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> stats_before_chunk;  // final-check stats seen when each chunk came back
  std::string bytes;
  std::optional<std::string> error;
};

// Reads a file to its end or first error through the given seam. On an error the chunks already
// received stay in the result, so a test can tell how far the read got.
Read read_all_chunks(fs::FaultFs& seam, const std::string& path, const std::optional<std::string>& expected) {
  Read out;
  // Installed before the open and kept until return, so the open, the reads and the final look at
  // the path all pass through the seam.
  fs::ScopedFs scoped(seam);
  auto file = CheckedFile::open(path);
  if (!file) {
    out.error = file.error();
    return out;
  }
  while (true) {
    auto chunk = file->next_chunk(expected);
    if (!chunk) {
      out.error = chunk.error();
      return out;
    }
    if (!*chunk) break;
    out.sizes.push_back((*chunk)->size());
    // The count is cumulative and covers looks by path. The fstat made while opening is not in it,
    // so chunks before the last one are expected to show 0.
    out.stats_before_chunk.push_back(seam.calls_of({fs::Op::stat}).size());
    out.bytes += **chunk;
  }
  EXPECT_TRUE(file->digest().has_value());
  // Hashed afresh from the bytes received, so the digest is shown to belong to exactly what was
  // handed out.
  EXPECT_EQ(file->digest().value_or(""), hash::sha256_hex(out.bytes));
  EXPECT_EQ(file->read(), file->size());
  auto after = file->next_chunk(expected);
  EXPECT_TRUE(after && !*after) << "a finished file answers the end again";
  return out;
}

TEST(CheckedFile, ChunksAreExactFillsAndTheFinalCheckPrecedesTheLastOne) {
  const testing::TempDir dir("checked");
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // Sizes on both sides of the chunk limit. An exact multiple must end with a full chunk and not
  // an empty extra one; 600,000 leaves 600,000 - 2 x 262,144 = 75,712 for the last.
  const std::vector<Case> cases = {
      {1, {1}},
      {262'144, {262'144}},
      {262'145, {262'144, 1}},
      {600'000, {262'144, 262'144, 75'712}},
      {1'048'576, {262'144, 262'144, 262'144, 262'144}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / ("f" + std::to_string(c.size));
    const std::string content = pattern(c.size);
    put(path, content);
    fs::FaultFs seam;
    // Reads of one byte at a time for the first calls: fills repeat short reads.
    const Read r = read_all_chunks(seam, path, hash::sha256_hex(content));
    ASSERT_FALSE(r.error) << c.size << ": " << *r.error;
    EXPECT_EQ(r.sizes, c.chunks) << c.size;
    EXPECT_EQ(r.bytes, content) << c.size;
    std::vector<std::size_t> stats(c.chunks.size(), 0);
    stats.back() = 1;  // by path, once, before the last chunk is handed out
    EXPECT_EQ(r.stats_before_chunk, stats) << c.size;
  }
}

TEST(CheckedFile, ShortReadsAreRepeatedUntilTheChunkIsFull) {
  const testing::TempDir dir("checked");
  const std::string path = dir / "f";
  const std::string content = pattern(300'000);
  put(path, content);
  class Trickle : public fs::FaultFs {
    Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
      // 4099 does not divide the chunk size: the first chunk takes 63 reads of 4099 bytes and one
      // of 3,907, so the reader has to ask for just the missing rest.
      return FaultFs::read(file, buffer.first(std::min<std::size_t>(buffer.size(), 4099)));
    }
  } seam;
  const Read r = read_all_chunks(seam, path, std::nullopt);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.sizes, (std::vector<std::size_t>{262'144, 37'856}));
  EXPECT_EQ(r.bytes, content);
}

// The changes land after the first read, when one of three chunks is already in memory. Truncation
// to 300,000 is noticed earlier than the others: the second chunk gets 37,856 bytes, then a read
// of 0 ends it as an early eof, before the final check is reached.
TEST(CheckedFile, AFileChangedWhileReadIsRefusedAtItsLastChunk) {
  const testing::TempDir dir("checked");
  const std::string content = pattern(600'000);
  const std::string other = pattern(600'000, 'b');
  const std::string digest = hash::sha256_hex(content);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;  // after the first read
    std::optional<std::string> expected;
    std::optional<std::string> error;  // nullopt: passes
  };
  const std::vector<Case> cases = {
      {"untouched, upper-case expected digest", [](const std::string&) {}, upper, std::nullopt},
      {"touched, same bytes",
       [](const std::string& p) { set_mtime(p, mtime_of(p) + 1); }, digest, std::string(kSourceChanged)},
      {"touched, no expected digest",
       [](const std::string& p) { set_mtime(p, mtime_of(p) - 1'000'000'000); }, std::nullopt,
       std::string(kSourceChanged)},
      {"replaced with same size and time, no expected digest",
       [&](const std::string& p) {
         // The time is saved before the rewrite and restored after it, so size and time match
         // again. With no expected digest nothing else is compared, and the read passes.
         const std::int64_t t = mtime_of(p);
         put(p, other);
         set_mtime(p, t);
       },
       std::nullopt, std::nullopt},
      {"replaced with same size and time, expected digest",
       [&](const std::string& p) {
         // The same swap, but now the digest is known and is what exposes it.
         const std::int64_t t = mtime_of(p);
         put(p, other);
         set_mtime(p, t);
       },
       digest, std::string(kSourceChanged)},
      {"wrong expected digest", [](const std::string&) {}, std::string(64, '0'), std::string(kSourceChanged)},
      {"expected digest of another length", [&](const std::string&) {}, digest + "0", std::string(kSourceChanged)},
      {"grown", [&](const std::string& p) { put(p, content + "x"); }, std::nullopt, std::string(kSourceChanged)},
      {"truncated", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 300'000), 0); }, std::nullopt,
       std::string(kEarlyEof)},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "src.mov";
    // The cases share one path, and the previous one may have cut or touched the file, so the
    // content is written anew.
    put(path, content);
    ReadHook seam(1, [&] { c.change(path); });
    const Read r = read_all_chunks(seam, path, c.expected);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.error) {
      EXPECT_LE(r.sizes.size(), 2u) << c.name << ": the last chunk never comes out";
    }
  }
}

TEST(CheckedFile, OpenRefusesWhatIsNotANonEmptyFileAndPassesSystemErrorsOn) {
  const testing::TempDir dir("checked");
  put(dir / "empty", "");
  put(dir / "one", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // Nothing opens this FIFO for writing, so a blocking open would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", std::string(kEmptyOrUnreadable)},
      {"folder", std::string(kEmptyOrUnreadable)},
      {"fifo", std::string(kEmptyOrUnreadable)},
      {"missing", dir / "missing" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto f = CheckedFile::open(dir / c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error(), c.error) << c.name;
  }

  // The seam's own failures: the open, a read, and the final look by path (the file was moved).
  struct Fault {
    fs::Op op;
    std::string error;
  };
  for (const Fault& f : std::vector<Fault>{{fs::Op::open, dir / "one" + ": Permission denied"},
                                           {fs::Op::read, dir / "one" + ": Input/output error"},
                                           {fs::Op::stat, dir / "one" + ": No such file or directory"}}) {
    fs::FaultFs seam;
    // The file has one byte, so its single chunk is also the last: the first read and the first
    // look by path both happen in the same next_chunk call.
    seam.fail_nth(f.op, 1, f.op == fs::Op::open ? EACCES : f.op == fs::Op::read ? EIO : ENOENT);
    const Read r = read_all_chunks(seam, dir / "one", std::nullopt);
    EXPECT_EQ(r.error, f.error) << fs::op_name(f.op);
  }
}

}  // namespace
}  // namespace corvanta::cloud_upload

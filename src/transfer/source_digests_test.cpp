// The source description and its digest file on real files: what a damaged file still gives,
// the 20,000 bounds at load and at remember time, paths that cannot be written, an unwritable
// folder, the "checking" progress points, and cache hits that read no content.

#include "transfer/source_digests.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::cloud_upload {
namespace {

using testing::put;
using testing::read_all;

// Gives repeatable content whose hash a test can work out again. Steps of 13 modulo 26 alternate
// two letters (A, N, A, N), and i / 777 moves both on by one every 777 bytes: byte 775 is N, byte
// 776 is A, byte 777 is O.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13 + i / 777) % 26);
  return s;
}

// Whole seconds times 10^9 plus the nanoseconds, the unit a DigestKey uses for `modified`. A
// present-day time is about 1.7 * 10^18, well inside a signed 64-bit integer.
std::int64_t mtime_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Turns a result into text, so that an unexpected success shows up as "<ok>" in the failed
// comparison instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

struct Described {
  // Starts as a failure, so a run that never reached describe cannot pass for a success.
  Result<Description> result = fail("not run");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::size_t opens = 0;  // of the source itself
};

// Runs describe once under a recording file system and collects what it answered, reported and
// opened. A caller that wants faults, or the same faults over two runs, passes its own seam.
Described describe_once(Guarded<Digests>& cache, const std::string& source, const std::optional<std::string>& digest_file,
                  fs::FaultFs* seam_in = nullptr) {
  fs::FaultFs own;
  fs::FaultFs& seam = seam_in ? *seam_in : own;
  fs::ScopedFs scoped(seam);
  // Calls recorded by an earlier run on a shared seam would otherwise be counted in this one.
  seam.clear_calls();
  Described run;
  run.result = describe(
      source, [&](std::uint64_t loaded, std::uint64_t total) { run.progress.emplace_back(loaded, total); },
      digest_file, Token(), cache);
  // Only opens of the source count. Opening the digest file does not, so 0 means that the content
  // was not read in this run.
  for (const auto& c : seam.calls_of({fs::Op::open}))
    if (c.path == source) ++run.opens;
  return run;
}

class SourceDigests : public ::testing::Test {
 protected:
  // Takes the size and time from the file as it stands now, so call it after the source is written
  // and before its time is changed. The line feed is left to the caller.
  std::string line_for(const std::string& path, const std::string& digest) {
    return DigestLine{path, std::filesystem::file_size(path), static_cast<u128>(mtime_of(path)), digest}.text();
  }
  const testing::TempDir dir_{"digests"};
  // Initialised from dir_, so it has to stay declared after it: members are set up in declaration
  // order.
  const std::string file_ = dir_ / "media-state/digests-v1.jsonl";
};

TEST_F(SourceDigests, FirstDescriptionHashesAndAppendsOneLineTheSecondReadsNothing) {
  const std::string source = dir_ / "clip.mov";
  // Two whole mebibytes (2,097,152 bytes) and a rest of 902,848, which makes the three progress
  // points expected below.
  const std::string content = pattern(3'000'000);
  put(source, content);
  Guarded<Digests> cache;
  const Described first = describe_once(cache, source, file_);
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(first.result->size, 3'000'000u);
  EXPECT_EQ(first.result->sha256, hash::sha256_hex(content));
  EXPECT_EQ(first.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                {1'048'576, 3'000'000}, {2'097'152, 3'000'000}, {3'000'000, 3'000'000}}));
  // Compared byte for byte, so the key order and the compact spacing are checked along with the
  // values.
  EXPECT_EQ(read_all(file_), line_for(source, hash::sha256_hex(content)) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Described second = describe_once(cache, source, file_);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->sha256, hash::sha256_hex(content));
  EXPECT_EQ(second.opens, 0u) << "a hit reads no content";
  // A hit still reports once, with loaded equal to total, so a progress display reaches its end.
  EXPECT_EQ(second.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3'000'000, 3'000'000}}));

  // A fresh process (a fresh cache) answers from the file.
  Guarded<Digests> restarted;
  // The new cache has an empty loaded_files, so this lookup has to read the digest file before it
  // can answer.
  const Described third = describe_once(restarted, source, file_);
  EXPECT_EQ(third.opens, 0u);
  EXPECT_EQ(third.result->sha256, hash::sha256_hex(content));

  // A new modification time is a new key: hashed again, one more line.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  // UTIME_OMIT leaves the access time alone and UTIME_NOW sets the modification time. Path, size
  // and content stay the same, so the time alone makes the earlier entry miss.
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const Described touched = describe_once(restarted, source, file_);
  EXPECT_EQ(touched.opens, 1u);
  std::string text = read_all(file_);
  // The line for the old time stays, because a miss appends and does not rewrite.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(SourceDigests, ProgressPointsFallOnWholeMebibytesAndTheEnd) {
  const std::string source = dir_ / "two.bin";
  // Exactly two mebibytes: the last full chunk is also the end of the file, and that point must be
  // reported once, not twice.
  put(source, pattern(2'097'152));
  Guarded<Digests> cache;
  const Described r = describe_once(cache, source, std::nullopt);
  EXPECT_EQ(r.progress,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'048'576, 2'097'152}, {2'097'152, 2'097'152}}));
}

TEST_F(SourceDigests, ADamagedDigestFileGivesWhatItsGoodLinesHold) {
  const std::string source = dir_ / "clip.mov";
  const std::string content = pattern(5000);
  put(source, content);
  const std::string real = hash::sha256_hex(content);
  // Well formed but not the digest of the content. Getting it back proves that the answer came
  // from the file; getting `real` back proves that the line was refused and the source hashed.
  const std::string fake(64, 'a');
  // Upper-case hex is accepted but answered in lower case, so this one is expected back as 64
  // times "b".
  std::string upper(64, 'B');
  const std::uint64_t size = content.size();
  const std::string m = std::to_string(mtime_of(source));
  const std::string p = "\"" + source + "\"";
  // A good line for another path, put ahead of a damaged one so that the file is not wholly
  // unreadable.
  const std::string other = R"({"p":"/elsewhere","s":1,"m":2,"d":")" + std::string(64, 'c') + "\"}";
  struct Case {
    std::string name;
    std::string text;
    std::string answer;  // the digest the description gives
  };
  // The path with each "/" written as "\/", which is valid JSON for the same character. It matches
  // only if the path is unescaped before the key is compared.
  std::string escaped = "\"";
  for (char ch : source) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  escaped += "\"";
  // Each line carries the source's true size and time unless that is what the case spoils, so a
  // miss has one cause. A leading zero in the size is not valid JSON. The times ending in ".0" and
  // "e0" have the right value and are still refused. In the last case a single stray byte after a
  // good line makes the whole file unusable, not just its own line.
  const std::vector<Case> cases = {
      {"path with escapes", R"({"p":)" + escaped + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n",
       fake},
      {"size with a leading zero", R"({"p":)" + p + R"(,"s":0)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n",
       real},
      {"exact", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n",
       fake},
      {"other order and unknown keys",
       R"({"d":")" + fake + R"(","x":[1,{"m":"no"}],"m":)" + m + R"(,"s":)" + std::to_string(size) + R"(,"p":)" + p +
           "}\n",
       fake},
      {"array form", "[" + p + "," + std::to_string(size) + "," + m + ",\"" + fake + "\"]\n", fake},
      {"carriage return before the line feed",
       R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\r\n", fake},
      {"no final line feed", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}",
       fake},
      {"upper-case digest", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + upper + "\"}\n",
       std::string(64, 'b')},
      {"newest line wins",
       R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + std::string(64, 'd') +
           "\"}\n" + R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n",
       fake},
      {"torn last line", other + "\n" + R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake.substr(0, 20),
       real},
      {"garbage", other + "\n\x01\x02 not json\n\n", real},
      {"digest of 63", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake.substr(1) + "\"}\n", real},
      {"digest of 65", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "a\"}\n", real},
      {"digest not hex", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake.substr(1) + "g\"}\n", real},
      {"time with a fraction", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(.0,"d":")" + fake + "\"}\n", real},
      {"time with an exponent", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(e0,"d":")" + fake + "\"}\n", real},
      {"time quoted", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":")" + m + R"(","d":")" + fake + "\"}\n", real},
      {"missing key", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"d":")" + fake + "\"}\n", real},
      {"repeated key", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n", real},
      {"array of three", "[" + p + "," + std::to_string(size) + ",\"" + fake + "\"]\n", real},
      {"not UTF-8", R"({"p":)" + p + R"(,"s":)" + std::to_string(size) + R"(,"m":)" + m + R"(,"d":")" + fake + "\"}\n\xff\n", real},
  };
  for (const Case& c : cases) {
    put(file_, c.text);
    // A cache per case, since a digest file is loaded only once into the same cache and the next
    // text would go unread.
    Guarded<Digests> cache;
    const Described r = describe_once(cache, source, file_);
    ASSERT_TRUE(r.result) << c.name << ": " << r.result.error();
    EXPECT_EQ(r.result->sha256, c.answer) << c.name;
    // The expected answer tells hit from miss: anything other than the true digest can only have
    // come from the file.
    const bool hit = c.answer != real;
    EXPECT_EQ(r.opens, hit ? 0u : 1u) << c.name;
    // A hit leaves the file as it was; a miss only appends the new line, on a line of its own.
    const std::string separator = !hit && !c.text.ends_with('\n') ? "\n" : "";
    // After a torn last line the new one must be preceded by a line feed. Glued to the fragment,
    // it would be unreadable at the next load.
    EXPECT_EQ(read_all(file_), hit ? c.text : c.text + separator + line_for(source, real) + "\n") << c.name;
    // The stray byte stays in the file after the append, so in that case a restart does not find
    // the new line either.
    if (!hit && c.name != "not UTF-8") {
      Guarded<Digests> restarted;
      EXPECT_EQ(describe_once(restarted, source, file_).opens, 0u) << c.name << ": the appended line is readable";
    }
  }
}

TEST_F(SourceDigests, TimesPastSixtyFourBitsAreReadFromTheirDigits) {
  const std::string d(64, 'e');
  // 2^64 + 5. Cut to 64 bits it would read as 5, and a double could not hold its last digits, so
  // both the parsed value and the written text are checked.
  auto big = DigestLine::parse(R"({"p":"/x","s":1,"m":18446744073709551621,"d":")" + d + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(u128_text(big->m), "18446744073709551621");
  EXPECT_EQ(big->text(), R"({"p":"/x","s":1,"m":18446744073709551621,"d":")" + d + "\"}");
  const std::string past_128 = "340282366920938463463374607431768211456";  // 2^128
  // The largest 128-bit value is 2^128 - 1, so this must be refused and not wrap round to 0.
  EXPECT_FALSE(DigestLine::parse(R"({"p":"/x","s":1,"m":)" + past_128 + R"(,"d":")" + d + "\"}"));
  EXPECT_FALSE(DigestLine::parse(R"({"p":"/x","s":-1,"m":1,"d":")" + d + "\"}"));
  EXPECT_FALSE(DigestLine::parse(R"({"p":"/x","s":1,"m":-1,"d":")" + d + "\"}"));
  // One nanosecond before the epoch gives nothing, not a huge unsigned number.
  EXPECT_FALSE(modified_nanos(-1));
  EXPECT_EQ(u128_text(*modified_nanos(1'700'000'000'123'456'789)), "1700000000123456789");
}

TEST_F(SourceDigests, TheTwentyThousandBounds) {
  const std::string source = dir_ / "clip.mov";
  const std::string content = pattern(1000);
  put(source, content);
  const std::string fake(64, 'f');
  std::string lines;
  // The paths differ, so these are 19,999 separate entries; the source's own line below makes
  // 20,000.
  for (int i = 0; i < 19'999; ++i)
    lines += DigestLine{"/old/" + std::to_string(i), 1, 1, std::string(64, 'a')}.text() + "\n";
  // Placed last and with a false digest: the answer is `fake` only if loading got as far as the
  // final line.
  lines += line_for(source, fake) + "\n";

  {  // Exactly 20,000 lines: loaded whole, kept.
    put(file_, lines);
    Guarded<Digests> cache;
    const Described r = describe_once(cache, source, file_);
    EXPECT_EQ(r.result->sha256, fake);
    EXPECT_EQ(cache.lock_anyway()->entries.size(), 20'000u);
    // The lookup was a hit, so nothing was remembered and the full cache did not yet have to be
    // emptied.
    EXPECT_EQ(read_all(file_), lines);

    // The cache is full: the next remembered digest empties it and starts a new file.
    remember_digest(cache, DigestKey{"/new", 2, 3}, std::string(64, '1'), file_);
    EXPECT_EQ(cache.lock_anyway()->entries.size(), 1u);
    EXPECT_EQ(read_all(file_), (DigestLine{"/new", 2, 3, std::string(64, '1')}.text() + "\n"));
  }
  {  // One line more: emptied and deleted at load; the miss starts a new file.
    // 20,001 lines. The good line for the source is dropped with the rest, so the true digest
    // comes back from hashing.
    put(file_, lines + DigestLine{"/one-more", 1, 1, std::string(64, 'a')}.text() + "\n");
    Guarded<Digests> cache;
    const Described r = describe_once(cache, source, file_);
    EXPECT_EQ(r.result->sha256, hash::sha256_hex(content));
    // Only the digest just computed; no entry from the oversized file survives.
    EXPECT_EQ(cache.lock_anyway()->entries.size(), 1u);
    EXPECT_EQ(read_all(file_), line_for(source, hash::sha256_hex(content)) + "\n");
  }
  {  // Lines that are all unreadable load nothing and stay.
    const std::string junk = "x\ny\n";
    put(file_, junk);
    Guarded<Digests> cache;
    (void)describe_once(cache, source, file_);
    // Only the start is compared, because the miss appends the source's line after the junk.
    EXPECT_TRUE(read_all(file_).starts_with(junk));
  }
}

TEST_F(SourceDigests, WhatCannotBeWrittenStaysInMemory) {
  const std::string source = dir_ / "clip.mov";
  put(source, pattern(4000));
  {  // The folder cannot be made or the file opened: no error, the digest is remembered anyway.
    fs::FaultFs seam;
    seam.fail_from(fs::Op::mkdir, 1, EACCES);
    // The fault is limited to paths with "digests-v1" in them, so the source itself can still be
    // opened and hashed.
    seam.fail_from(fs::Op::open, 1, EACCES, "digests-v1");
    Guarded<Digests> cache;
    const Described first = describe_once(cache, source, file_, &seam);
    ASSERT_TRUE(first.result) << first.result.error();
    EXPECT_FALSE(std::filesystem::exists(file_));
    const Described second = describe_once(cache, source, file_, &seam);
    // The digest file still cannot be opened here, so this answer comes from memory.
    EXPECT_EQ(second.opens, 0u);
  }
  {  // A path that is not UTF-8 is cached but never written.
    // The byte 0xFF never occurs in valid UTF-8, so no JSON line can carry this path as it is.
    const std::string odd = dir_ / "clip-\xff.mov";
    put(odd, pattern(3000));
    Guarded<Digests> cache;
    const Described first = describe_once(cache, odd, file_);
    ASSERT_TRUE(first.result);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(describe_once(cache, odd, file_).opens, 0u);
  }
  {  // A poisoned cache is bypassed: hashed each time, nothing remembered.
    Guarded<Digests> cache;
    cache.poison();
    EXPECT_EQ(describe_once(cache, source, file_).opens, 1u);
    // A second open shows that the first run left nothing behind, neither in the cache nor as a
    // loaded digest file.
    EXPECT_EQ(describe_once(cache, source, file_).opens, 1u);
  }
}

TEST_F(SourceDigests, EmptyFoldersAndCancelledRunsGiveTheirSentences) {
  put(dir_ / "empty", "");
  Guarded<Digests> cache;
  EXPECT_EQ(error_of(describe_once(cache, dir_ / "empty", file_).result), "Assigned media is empty or unreadable");
  // A folder gets the same sentence as an empty file.
  EXPECT_EQ(error_of(describe_once(cache, dir_.path(), file_).result), "Assigned media is empty or unreadable");
  // Smaller than one mebibyte, so the read has no second chunk at which a late check could notice
  // the cancel.
  put(dir_ / "big", pattern(1'000'000));
  auto state = std::make_shared<CancelState>();
  // Aborted before the call, so describe must stop before it reports any progress.
  state->abort();
  std::vector<int> seen;
  auto r = describe(dir_ / "big", [&](std::uint64_t, std::uint64_t) { seen.push_back(1); }, file_, Token(state),
                    cache);
  EXPECT_EQ(error_of(r), "Upload canceled.");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace corvanta::cloud_upload

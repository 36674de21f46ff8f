#include "releases/relpack_transfer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/content_site.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::relpack_transfer {
namespace {

using testing::ContentSite;
using testing::SiteReply;
using testing::SiteRequest;
using testing::TempDir;

// The program's ranges are 16 MiB; these tests move ranges of two read buffers (512 KiB), so the
// debug build's loopback TLS and the fsync of each range stay cheap on a busy machine, while a
// range still fills the buffer and writes it out more than once.
static_assert(kRangeBytes == 16'777'216);
constexpr std::uint64_t kRange = 2 * kBufferBytes;

// "bytes=<a>-<b>", as the Range header of a request.
std::string asked(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}
// "bytes <a>-<b>/<total>", as a Content-Range.
std::string answered(std::uint64_t first, std::uint64_t last, const std::string& total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
}

// A file's bytes, written through a raw pointer, and a file read back in one block: byte-at-a-time
// loops through operator[] and istreambuf_iterator in the unoptimised, sanitised test build cost
// far more CPU than every transfer of these tests together (nine tenths of the old tests' time).
std::shared_ptr<const std::string> make_file(std::uint64_t size, char seed = 'a') {
  auto bytes = std::make_shared<std::string>(size, '\0');
  char* p = bytes->data();
  for (std::uint64_t i = 0; i < size; ++i) p[i] = static_cast<char>(seed + (i * 7 + i / 4099) % 23);
  return bytes;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A site serving one file honestly at /file, its own trust anchor and name pin set for this run.
class TransferTest : public ::testing::Test {
 protected:
  TempDir dir{"relpack-transfer"};
  std::shared_ptr<const std::string> file = make_file(kRange + 100);
  ContentSite site{dir.path(), [this](const SiteRequest&) { return honest(); }};
  std::string final_path = dir / "file.zip";
  std::string partial_path = dir / "file.part";
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;

  void SetUp() override {
    ::setenv("CORVANTA_TEST_CA_FILE", site.ca_file().c_str(), 1);
    ::setenv("CORVANTA_TEST_RESOLVE", site.resolve_pin().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANTA_TEST_CA_FILE");
    ::unsetenv("CORVANTA_TEST_RESOLVE");
  }

  SiteReply honest() const {
    SiteReply r;
    r.file = file;
    return r;
  }
  std::string sha() const { return hash::sha256_hex(*file); }

  Result<std::string> run(const CancelCheck& cancelled = [] { return false; }, std::optional<std::string> sum = {},
                          std::chrono::seconds read_limit = std::chrono::seconds(120),
                          std::uint64_t range_bytes = kRange) {
    auto c = relpack::client(read_limit);
    if (!c) return fail(c.error());
    return transfer(
        *c, site.origin() + "/file", "secret-token", final_path, partial_path, file->size(), sum.value_or(sha()),
        cancelled,
        [this](std::string_view stage, std::uint64_t b, std::uint64_t t) { reports.emplace_back(std::string(stage), b, t); },
        range_bytes);
  }

  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : site.requests()) out.push_back(r.header("range"));
    return out;
  }
};

TEST_F(TransferTest, SplitsIntoRangesAndVerifies) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {1, {asked(0, 0)}},
      {kRange, {asked(0, kRange - 1)}},
      {kRange + 1, {asked(0, kRange - 1), asked(kRange, kRange)}},
      {2 * kRange + 5, {asked(0, kRange - 1), asked(kRange, 2 * kRange - 1), asked(2 * kRange, 2 * kRange + 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    file = make_file(c.size);
    (void)::unlink(final_path.c_str());
    site.clear_requests();
    reports.clear();
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, final_path);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(slurp(final_path), *file);
    EXPECT_FALSE(exists(partial_path));
    struct stat st {};
    ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // release files are owner-only
    for (const auto& r : site.requests()) {
      EXPECT_EQ(r.header("authorization"), "Bearer secret-token");
      EXPECT_EQ(r.header("user-agent"), "Corvanta/508");
    }
    // One report per full 256 KiB buffer and one per range's remainder, then "verifying".
    std::size_t downloading = 0;
    for (const auto& [stage, b, t] : reports) downloading += stage == "downloading";
    EXPECT_LE(downloading, c.size / kBufferBytes + c.ranges.size());
    EXPECT_EQ(std::get<0>(reports.back()), "verifying");
  }
}

// The first range is served honestly; the second misbehaves three times, and the partial file
// then holds exactly the first range. The next call resumes with the second range only.
TEST_F(TransferTest, MisbehavingRangesAreRetriedThriceThenResumed) {
  struct Case {
    const char* name;
    std::function<void(SiteReply&)> bend;
    std::string_view sentence;
  };
  const std::string second = answered(kRange, kRange + 99, std::to_string(kRange + 100));
  const std::vector<Case> cases = {
      {"ignores Range", [](SiteReply& r) { r.honour_range = false; }, kNotConfirmed},
      {"total is *", [](SiteReply& r) { r.content_range = answered(kRange, kRange + 99, "*"); }, kNotConfirmed},
      {"other total", [](SiteReply& r) { r.content_range = answered(kRange, kRange + 99, std::to_string(kRange + 101)); },
       kNotConfirmed},
      {"no Content-Range", [](SiteReply& r) { r.content_range = ""; }, kNotConfirmed},
      {"not found", [](SiteReply& r) { r.status = 404; r.file = nullptr; }, kNotConfirmed},
      {"drops halfway", [](SiteReply& r) { r.drop_after = 50; }, kInterrupted},
      {"announces more than asked", [&](SiteReply& r) {
         r.file = nullptr;
         r.status = 206;
         r.content_range = second;
         r.body = std::string(120, 'x');
       }, kExceeded},
      {"short body", [&](SiteReply& r) {
         r.file = nullptr;
         r.status = 206;
         r.content_range = second;
         r.body = std::string(60, 'x');
       }, kIncomplete},
      {"two different lengths", [&](SiteReply& r) {
         r.headers = {{"Content-Length", "10"}};
       }, kInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(partial_path.c_str());
    site.clear_requests();
    site.set_script([&](const SiteRequest& req) {
      SiteReply r = honest();
      if (req.header("range") != asked(0, kRange - 1)) c.bend(r);
      return r;
    });
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.sentence);
    EXPECT_EQ(ranges(), (std::vector<std::string>{asked(0, kRange - 1), asked(kRange, kRange + 99),
                                                  asked(kRange, kRange + 99), asked(kRange, kRange + 99)}));
    EXPECT_EQ(slurp(partial_path), file->substr(0, kRange));
    EXPECT_FALSE(exists(final_path));

    site.clear_requests();
    site.set_script([this](const SiteRequest&) { return honest(); });
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(ranges(), std::vector<std::string>{asked(kRange, kRange + 99)});
    EXPECT_EQ(slurp(final_path), *file);
    ASSERT_EQ(::unlink(final_path.c_str()), 0);
  }
}

TEST_F(TransferTest, PauseDuringAStalledRangeKeepsTheCompletedRanges) {
  site.set_script([this](const SiteRequest& req) {
    SiteReply r = honest();
    if (req.header("range") != asked(0, kRange - 1)) {
      r.drop_after = 40;
      r.stall = true;
    }
    return r;
  });
  std::atomic<bool> stop{false};
  std::thread pauser([&] {
    if (site.wait_stalled()) stop.store(true);
  });
  auto paused = run([&] { return stop.load(); });
  pauser.join();
  site.release_stalls();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), kPaused);
  EXPECT_EQ(site.requests().size(), 2u);  // a pause ends the download after the failed attempt
  EXPECT_EQ(slurp(partial_path), file->substr(0, kRange));

  // Paused before a range starts: no request at all.
  site.clear_requests();
  auto again = run([] { return true; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPaused);
  EXPECT_TRUE(site.requests().empty());
}

// The head, then silence. (A silence after some body bytes ends only once the library's speed,
// averaged over the last few seconds, has fallen below one byte a second: about eight seconds an
// attempt with this one-second limit. The head alone shows the limit itself.)
TEST_F(TransferTest, ASilentServerEndsTheAttemptAtTheReadLimit) {
  site.set_script([this](const SiteRequest&) {
    SiteReply r = honest();
    r.drop_after = 0;
    r.stall = true;
    return r;
  });
  auto failed = run([] { return false; }, {}, std::chrono::seconds(1));
  site.release_stalls();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInterrupted);
  EXPECT_EQ(site.requests().size(), 3u);
  EXPECT_EQ(size_of(partial_path), 0u);
}

TEST_F(TransferTest, FilesAlreadyOnDiskCostNoRequest) {
  // A verified final file: one "downloaded" report.
  put(final_path, *file);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(site.requests().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_tuple(std::string("downloaded"), file->size(), file->size()));

  // Upper-case expected checksum: it passes the form check, so it verifies too.
  std::string upper = sha();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(run([] { return false; }, upper));
  EXPECT_TRUE(site.requests().empty());

  // A partial file holding the whole size is hashed without a request, and promoted.
  ASSERT_EQ(::unlink(final_path.c_str()), 0);
  put(partial_path, *file);
  ASSERT_TRUE(run());
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(slurp(final_path), *file);

  // One that does not match is deleted.
  ASSERT_EQ(::unlink(final_path.c_str()), 0);
  put(partial_path, std::string(file->size(), 'z'));
  auto bad = run();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kChecksumFailed);
  EXPECT_FALSE(exists(partial_path));
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(TransferTest, PartialFilesAreTrimmedToWhatWasConfirmed) {
  // Longer than the file: deleted, the download starts at 0.
  put(partial_path, std::string(file->size() + 1, 'z'));
  ASSERT_TRUE(run());
  EXPECT_EQ(ranges(), (std::vector<std::string>{asked(0, kRange - 1), asked(kRange, kRange + 99)}));
  EXPECT_EQ(slurp(final_path), *file);

  // A torn tail past the last range boundary (a crash before the range was synced) is cut off.
  ASSERT_EQ(::unlink(final_path.c_str()), 0);
  site.clear_requests();
  put(partial_path, file->substr(0, kRange) + "garbage");
  ASSERT_TRUE(run());
  EXPECT_EQ(ranges(), std::vector<std::string>{asked(kRange, kRange + 99)});
  EXPECT_EQ(slurp(final_path), *file);

  // The program's own range is 16 MiB: the same torn partial file, met with the default range,
  // lies below its first boundary and is cut back to nothing; the file is fetched as one range.
  ASSERT_EQ(::unlink(final_path.c_str()), 0);
  site.clear_requests();
  put(partial_path, file->substr(0, kRange) + "garbage");
  ASSERT_TRUE(run([] { return false; }, {}, std::chrono::seconds(120), kRangeBytes));
  EXPECT_EQ(ranges(), std::vector<std::string>{asked(0, file->size() - 1)});
  EXPECT_EQ(slurp(final_path), *file);

  // A wrong file at the final path stays until the new one verifies, and is then replaced.
  put(final_path, "old");
  site.clear_requests();
  site.set_script([](const SiteRequest&) {
    SiteReply r;
    r.status = 500;
    return r;
  });
  EXPECT_FALSE(run());
  EXPECT_EQ(slurp(final_path), "old");
  site.set_script([this](const SiteRequest&) { return honest(); });
  fs::FaultFs recording;
  {
    fs::ScopedFs scoped(recording);
    ASSERT_TRUE(run());
  }
  EXPECT_EQ(slurp(final_path), *file);
  // The old file is replaced by the rename itself (never deleted first, which would leave a
  // moment with no file), and the folder is synced after it.
  const auto calls = recording.calls_of({fs::Op::unlink, fs::Op::rename, fs::Op::fsync});
  ASSERT_GE(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_FALSE(call.op == fs::Op::unlink && call.path == final_path);
  EXPECT_EQ(calls[calls.size() - 2], (fs::Call{fs::Op::rename, partial_path, final_path}));
  EXPECT_EQ(calls.back().op, fs::Op::fsync);
  EXPECT_EQ(calls.back().path, dir.path());
}

TEST_F(TransferTest, DescriptorBoundsAreCheckedBeforeAnyRequest) {
  auto c = relpack::client();
  ASSERT_TRUE(c);
  auto nothing = [](std::string_view, std::uint64_t, std::uint64_t) {};
  auto never = [] { return false; };
  for (auto [size, sum] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, sha()}, {kMaxSize + 1, sha()}, {10, sha().substr(1)}, {10, sha().substr(1) + "g"}}) {
    auto r = transfer(*c, site.origin() + "/file", "t", final_path, partial_path, size, sum, never, nothing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidDescriptor);
  }
  // The largest size passes the check (and is paused at its first range here).
  auto r = transfer(*c, site.origin() + "/file", "t", final_path, partial_path, kMaxSize, sha(), [] { return true; },
                    nothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPaused);
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(TransferTest, FileFailuresGiveTheSystemTextAndKeepConfirmedRanges) {
  {
    // Disk full while writing the second range: every attempt fails, the first range stays.
    fs::FaultFs faults;
    fs::ScopedFs scoped(faults);
    // The first range is written in kRange / kBufferBytes full buffers; the next write fails.
    faults.fail_from(fs::Op::write, static_cast<int>(kRange / kBufferBytes) + 1, ENOSPC, "file.part");
    auto full = run();
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
  }
  EXPECT_EQ(slurp(partial_path), file->substr(0, kRange));
  EXPECT_EQ(site.requests().size(), 4u);
  {
    // The final rename fails: its text, and the verified partial file is kept for the next call.
    fs::FaultFs faults;
    fs::ScopedFs scoped(faults);
    faults.fail_nth(fs::Op::rename, 1, EIO, "file.part");
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
  }
  EXPECT_EQ(slurp(partial_path), *file);
  site.clear_requests();
  ASSERT_TRUE(run());
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(slurp(final_path), *file);
}

TEST(RangeStart, AcceptsOnlyTheExactRange) {
  EXPECT_TRUE(range_start("bytes 0-9/10", 0, 9, 10));
  for (const char* bad : {"bytes 0-9/*", "bytes 0-9/11", "bytes  0-9/10", "bytes 0-9/10 ", "bytes 00-9/10",
                          "bytes 0-8/10", "Bytes 0-9/10", "bytes 0-9/10\x7f", ""})
    EXPECT_FALSE(range_start(bad, 0, 9, 10)) << bad;
}

TEST(RelpackDigest, CountsAndHashesAFile) {
  TempDir dir("relpack-digest");
  put(dir / "f", "abc");
  auto d = digest(dir / "f");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 3u);
  EXPECT_EQ(d->second, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(digest(dir / "missing"));
}

}  // namespace
}  // namespace corvanta::relpack_transfer

/*
 * Checks the record writer, the descriptor fetch, the clock and the configuration against real
 * files in temporary folders and a test HTTPS site. Crash cases run the writer in a child process
 * that ends partway, and the parent then reads what is left on disk. Descriptor cases set the
 * site's next reply, call the fetch and look at both the result and the requests the site saw.
 * Environment variables and the replaced clock belong to the whole process, so the tests that set
 * them also undo them.
 */
#include "releases/relpack.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "tests/support/child.hpp"
#include "tests/support/content_site.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::relpack {
namespace {

using testing::ContentSite;
using testing::SiteReply;
using testing::SiteRequest;
using testing::TempDir;

// A file that cannot be opened gives nullopt and an empty one gives "", so a false result can
// stand for "no such file".
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are visible to the next
// reader or child process. Nothing is synced here.
void put(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(AtomicJson, WritesCompactSortedAndKeepsThePreviousCopy) {
  TempDir dir("relpack-json");
  const std::string path = dir / "prepared.json";
  ASSERT_TRUE(atomic_json(path, Json{{"b", 1}, {"a", Json::array({"x"})}}));
  EXPECT_EQ(read_text(path), R"({"a":["x"],"b":1})");
  // The first write finds no current record to copy, so no previous copy appears.
  EXPECT_FALSE(read_text(dir / "prepared.previous"));
  ASSERT_TRUE(atomic_json(path, Json{{"c", true}}));
  EXPECT_EQ(read_text(path), R"({"c":true})");
  // The previous copy is the whole first record. The second write replaces and does not merge: "a"
  // and "b" are gone from the current one.
  EXPECT_EQ(read_text(dir / "prepared.previous"), R"({"a":["x"],"b":1})");
  EXPECT_FALSE(read_text(dir / "prepared.pending"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A child ended at each step leaves the record old or new, never torn or missing.
TEST(AtomicJson, ACrashAtAnyStepLeavesTheRecordOldOrNew) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  TempDir dir("relpack-json-crash");
  const std::string path = dir / "ready.json";
  const std::string old_text = R"({"v":"old"})";
  const Json fresh{{"v", "new"}};
  struct Step {
    const char* failpoint;
    // Whether the crash comes after the rename, which decides if the old or the new text is
    // expected.
    bool renamed;
  };
  for (const Step step : {Step{"relpack.atomic_json.pending_open", false}, {"relpack.atomic_json.pending_written", false},
                          {"relpack.atomic_json.pending_synced", false}, {"relpack.atomic_json.previous_copied", false},
                          {"relpack.atomic_json.renamed", true}}) {
    SCOPED_TRACE(step.failpoint);
    // Each round ends with the new record in place, so the old one is put back first.
    put(path, old_text);
    const int status = testing::run_in_child([&] {
      failpoint::arm(step.failpoint);
      (void)atomic_json(path, fresh);
    });
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code shows that the child ended at the armed step and did not simply finish the
    // write.
    EXPECT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode);
    EXPECT_EQ(read_text(path), step.renamed ? R"({"v":"new"})" : old_text);
    // The next write is not blocked by what the crash left behind.
    ASSERT_TRUE(atomic_json(path, fresh));
    EXPECT_EQ(read_text(path), R"({"v":"new"})");
  }

  // The same under power loss at every call that changes the disk.
  const auto work = [&] { (void)atomic_json(path, fresh); };
  put(path, old_text);
  const int changes = testing::count_changes(work);
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE(n);
    // The old record is restored here and synced below, so the simulated power loss can only
    // affect what the writer itself changes.
    put(path, old_text);
    (void)::unlink((dir / "ready.previous").c_str());
    ::sync();
    EXPECT_TRUE(testing::crash_at_change(n, work));
    const auto now_text = read_text(path);
    // The change number does not tell which side of the rename it falls on, so both texts pass. A
    // missing file gives nullopt, which equals neither.
    EXPECT_TRUE(now_text == old_text || now_text == R"({"v":"new"})") << now_text.value_or("<missing>");
  }
}

TEST(AtomicJson, AFailedStepGivesTheSystemText) {
  TempDir dir("relpack-json-fail");
  auto failed = atomic_json(dir / "missing-folder/prepared.json", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

class DescriptorTest : public ::testing::Test {
 protected:
  // Order matters: the site is built from the folder and its handler reads the reply, so both are
  // declared before it and outlive it. The handler looks at the reply on each request, so a test
  // can set it after construction.
  TempDir dir{"relpack-descriptor"};
  SiteReply reply;
  ContentSite site{dir.path(), [this](const SiteRequest&) { return reply; }};
  void SetUp() override {
    ::setenv("CORVANTA_TEST_CA_FILE", site.ca_file().c_str(), 1);
    ::setenv("CORVANTA_TEST_RESOLVE", site.resolve_pin().c_str(), 1);
  }
  // Runs even when an ASSERT ends the test early, so later tests do not inherit the settings.
  void TearDown() override {
    ::unsetenv("CORVANTA_TEST_CA_FILE");
    ::unsetenv("CORVANTA_TEST_RESOLVE");
  }
};

TEST_F(DescriptorTest, OnlyA2xxObjectWithReleaseAndUserPasses) {
  const std::string id = "0b7d7c4e-8a55-4a8e-9c1e-3f7b2a9d6e10";
  reply.body = R"({"release":{"id":"0b7d7c4e-8a55-4a8e-9c1e-3f7b2a9d6e10"},"user":{"id":"u1"}})";
  auto good = fetch_descriptor(site.origin(), "tok", id);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(json::compact(*json::member(*good, "user")), R"({"id":"u1"})");
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].target, "/v1/releases/" + id);
  EXPECT_EQ(site.requests()[0].header("authorization"), "Bearer tok");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The 403 body has both members, so its rejection cannot come from a missing one.
  const std::vector<Case> cases = {
      {"not JSON", 200, "<html>", {}},
      {"no release", 200, R"({"user":null})", {}},
      {"no user", 200, R"({"release":{}})", {}},
      {"not an object", 200, "[1]", {}},
      {"oversized", 200, std::string(kMaxDescriptorBytes + 1, ' '), {}},
      {"not 2xx", 403, R"({"release":{},"user":null})", {}},
      {"a redirect is not followed", 302, "", {{"Location", "/elsewhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh reply so that nothing set for the previous case carries over.
    reply = SiteReply{};
    reply.status = c.status;
    reply.body = c.body;
    reply.headers = c.headers;
    site.clear_requests();
    auto r = fetch_descriptor(site.origin(), "tok", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDetailsUnavailable);
    // One request means that a bad answer is not retried and that the redirect to "/elsewhere" is
    // not fetched.
    EXPECT_EQ(site.requests().size(), 1u);
  }
}

TEST_F(DescriptorTest, AnUntrustedCertificateIsNoAnswer) {
  ::unsetenv("CORVANTA_TEST_CA_FILE");
  // The body has both members and the address pin stays set, so the missing authority is what
  // makes this fetch fail.
  reply.body = R"({"release":{},"user":null})";
  auto r = fetch_descriptor(site.origin(), "tok", "0b7d7c4e-8a55-4a8e-9c1e-3f7b2a9d6e10");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kDetailsUnavailable);
}

TEST(RelpackClock, NowIsUnixSecondsAndReplaceable) {
  auto t = now();
  ASSERT_TRUE(t);
  EXPECT_GT(*t, 1'600'000'000u);
  set_clock_for_tests([]() -> Result<std::uint64_t> { return fail(std::string(kClockInvalid)); });
  EXPECT_EQ(now().error(), kClockInvalid);
  // The checks above are EXPECTs, which do not return early, so this reset is reached even if they
  // fail.
  set_clock_for_tests(nullptr);
}

TEST(RelpackConfig, TheOriginIsASettingOfTestBuilds) {
  auto c = config();
  ASSERT_TRUE(c);
  EXPECT_EQ(json::member(*c, "origin")->get<std::string>(), "https://content.corvanta.app");
  ::setenv("CORVANTA_TEST_CONTENT_ORIGIN", "https://content.test:1", 1);
  // The second call sees the variable set after the first, so the origin is not kept from an
  // earlier call. The variable is removed before the assertions, so a failing one cannot leave it
  // behind.
  auto t = config();
  ::unsetenv("CORVANTA_TEST_CONTENT_ORIGIN");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::member(*t, "origin")->get<std::string>(),
            failpoint::enabled ? "https://content.test:1" : "https://content.corvanta.app");
}

}  // namespace
}  // namespace corvanta::relpack

/*
 * Drives the journal through its public calls and compares the answers, the bytes of journal.json
 * and the names left in the folder. The context and credential checks are called directly with
 * tables of accepted and refused values. The journal tests share a fixture that points `operate`
 * at a temporary folder, so a patch must name the revision which the previous save in that test
 * produced. Disk failures, lock races and crashes are staged by installing a fault file system
 * through ScopedFs for the length of a block, after which the journal is read again.
 */
#include "journal/d1_sample_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "journal/sample_contexts.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::d1_sample_journal {
namespace {

namespace fsys = std::filesystem;
using testing::put;
using testing::read_all;

// Forty lower-case hex digits; dropping one or writing some in upper case gives refused contexts
// further down.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kGenericOrigin = "https://d1-generic-sample-eu1.d1-test.dev";

// The generic form has exactly these two keys; adding a copyId makes it invalid.
Json generic() { return Json{{"sourceSha", kSha}, {"origin", kGenericOrigin}}; }
Json bound_first() {
  return Json{{"origin", "https://sample-d.corvanta-test.example"},
              {"sourceSha", "053b55b25257ccfe35d61201c70f2e73d87271e3"},
              {"copyId", "sample-d"}};
}
// `base` is taken by value, so the caller's document stays as it was. An existing key is replaced
// and a missing one is added.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

// A success is written with "ok: " in front, so it cannot equal an error code, and a failed
// comparison prints the document that came back unexpectedly.
std::string error_of(const Result<Json>& r) { return r ? "ok: " + r->dump() : r.error(); }

TEST(SampleContexts, TheTwelveCompiledInContextsAndTheGenericFormAreValid) {
  EXPECT_TRUE(validate_context(bound_first()));
  std::vector<Json> unbound;
  for (std::size_t i = 0; i < kUnboundContexts; ++i) {
    const Json c = unbound_context_value(i);
    SCOPED_TRACE(c.dump());
    EXPECT_TRUE(validate_context(c));
    EXPECT_EQ(c["origin"].get<std::string>().size(), 84u);
    EXPECT_EQ(c["copyId"].get<std::string>().size(), 27u);
    EXPECT_FALSE(first_test_context(c));
    // Comparing with the contexts collected so far covers every pair once, so two equal table
    // entries would be noticed.
    for (const Json& other : unbound) EXPECT_FALSE(json::equal(c, other));
    unbound.push_back(c);
  }
  EXPECT_EQ(kGenericOriginPrefix.size(), 26u);
  EXPECT_EQ(kGenericHostSuffix.size(), 12u);
  EXPECT_TRUE(validate_context(generic()));
  // Key order is not part of the context.
  EXPECT_TRUE(validate_context(Json{{"origin", kGenericOrigin}, {"sourceSha", kSha}}));
  // The filler makes the whole origin 255 characters long: 26 for the prefix, 217 times 'a' and 12
  // for the suffix. This is the longest origin accepted.
  const std::string longest = std::string(kGenericOriginPrefix) +
                              std::string(255 - kGenericOriginPrefix.size() - kGenericHostSuffix.size(), 'a') +
                              std::string(kGenericHostSuffix);
  EXPECT_TRUE(validate_context(with(generic(), "origin", longest)));
}

TEST(SampleContexts, EverythingElseIsRefused) {
  const Json unbound = unbound_context_value(0);
  // Going through the parser lets a repeated key reach the check. Both origins in that case are
  // the same valid text, so the repetition is the sole reason for the refusal.
  auto parsed = [](const char* text) { return *json::parse(text); };
  // One filler character more than the longest valid origin: 26 + 218 + 12 = 256.
  const std::string too_long = std::string(kGenericOriginPrefix) +
                               std::string(256 - kGenericOriginPrefix.size() - kGenericHostSuffix.size(), 'a') +
                               std::string(kGenericHostSuffix);
  // Apart from the first two, the cases take a valid context and break one thing in it. A
  // compiled-in context has to match as a whole: without its copy id it does not fall back to the
  // generic form, and an extra key is not ignored.
  const std::vector<std::pair<std::string, Json>> cases{
      {"not an object", Json::array({kSha, kGenericOrigin})},
      {"null", Json(nullptr)},
      {"upper-case digits", with(generic(), "sourceSha", "0123456789ABCDEF0123456789abcdef01234567")},
      {"39 digits", with(generic(), "sourceSha", kSha.substr(1))},
      {"sha not a string", with(generic(), "sourceSha", 5)},
      {"other prefix", with(generic(), "origin", "https://d1-generic-samplx-eu1.d1-test.dev")},
      {"http", with(generic(), "origin", "http://d1-generic-sample-eu1.d1-test.dev")},
      {"other suffix", with(generic(), "origin", "https://d1-generic-sample-eu1.d1-test.dev.evil")},
      {"upper case in the host", with(generic(), "origin", "https://d1-generic-sample-EU1.d1-test.dev")},
      {"slash in the host", with(generic(), "origin", "https://d1-generic-sample-a/b.d1-test.dev")},
      {"256 characters", with(generic(), "origin", too_long)},
      {"generic with a copy id", with(generic(), "copyId", "x")},
      {"generic without origin", Json{{"sourceSha", kSha}}},
      {"duplicate key",
       parsed(R"({"sourceSha":"0123456789abcdef0123456789abcdef01234567","origin":"https://d1-generic-sample-eu1.d1-test.dev","origin":"https://d1-generic-sample-eu1.d1-test.dev"})")},
      {"compiled-in with another copy id", with(unbound, "copyId", "unbound-copy-01-2f22765d04a")},
      {"compiled-in with an extra key", with(unbound, "extra", 1)},
      {"compiled-in without its copy id", Json{{"origin", unbound["origin"]}, {"sourceSha", unbound["sourceSha"]}}},
      {"compiled-in copy id as a number", with(bound_first(), "copyId", 4)},
  };
  for (const auto& [name, context] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(validate_context(context)) << context.dump();
    // The folder lookup must refuse the same contexts, so that no path is ever derived from an
    // invalid one.
    EXPECT_EQ(error_of(relative_directory(context)), code::kRequestRefused);
  }
}

TEST(SampleContexts, ABoundCopyUsesOnlyItsOwnContextAndNoOtherCopyUsesABoundOne) {
  struct Case {
    std::string identifier;
    Json context;
    bool allowed;
  };
  // The rule is tested in both directions: the context of sample-d is refused under every other
  // identifier listed, and sample-d itself is refused an unbound context and the generic form,
  // although both are valid contexts.
  const std::vector<Case> cases{
      {"com.corvanta.desktop", bound_first(), false},
      {"com.corvanta.desktop.check", bound_first(), false},
      {"com.corvanta.desktop.sample-h", bound_first(), false},
      {"com.corvanta.desktop", unbound_context_value(3), true},
      {"com.corvanta.desktop", generic(), true},
      {"com.corvanta.desktop.sample-d", bound_first(), true},
      {"com.corvanta.desktop.sample-e", bound_first(), false},
      {"com.corvanta.desktop.sample-d", unbound_context_value(0), false},
      {"com.corvanta.desktop.sample-d", generic(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier + " " + c.context.dump());
    EXPECT_EQ(binding_allows(c.identifier, c.context), c.allowed);
  }
  // Runs over the whole table of bound copies, so a newly added copy is also checked against using
  // the context of sample-d.
  for (const auto& copy : bound_copies()) {
    EXPECT_EQ(binding_allows(copy.identifier, bound_first()), copy.identifier == "com.corvanta.desktop.sample-d");
  }
}

TEST(SampleContexts, AContextWithACopyIdHasItsOwnFolder) {
  EXPECT_EQ(*relative_directory(generic()), "d1-sample-test-v1");
  EXPECT_EQ(*relative_directory(bound_first()), "d1-matched-test-v1/sample-d");
  // The copy id becomes the last part of the path, which keeps the journals of two copies apart.
  EXPECT_EQ(*relative_directory(unbound_context_value(1)), "d1-matched-test-v1/unbound-copy-02-6b1f53303a7");
}

// Wraps `inner` in `levels` one-element arrays; with 0 it comes back unchanged.
Json nested(int levels, Json inner) {
  for (int i = 0; i < levels; ++i) inner = Json::array({std::move(inner)});
  return inner;
}

TEST(SampleJournalSafe, CredentialNamesAreRefusedAtAnyDepthAndInAnyCase) {
  // The Kelvin sign U+212A folds to "k", so a comparison that folds ASCII letters alone would let
  // that key through. Its literal is split before "ey" because "e" is a hex digit and would
  // otherwise be read as part of the \xAA escape. The JSON texts show that strings are parsed and
  // searched again, also when one lies inside another.
  const std::vector<std::pair<std::string, Json>> refused{
      {"top level", Json{{"password", 1}}},
      {"mixed case", Json{{"a", Json{{"b", Json{{"Access_TOKEN", "x"}}}}}}},
      {"in an array", Json{{"list", Json::array({1, Json{{"API_KEY", nullptr}}})}}},
      {"kelvin sign", Json{{"api_\xE2\x84\xAA" "ey", "x"}}},
      {"inside a JSON text", Json{{"state", R"({"nested":{"Secret_Key":"s"}})"}}},
      {"inside a JSON text inside a JSON text", Json{{"state", R"(["{\"bearer_token\":1}"])"}}},
      {"refresh_token in an array", Json{{"x", Json::array({Json{{"refresh_token", 1}}})}}},
      {"authorization", Json{{"Authorization", "Bearer x"}}},
      {"private_key", Json{{"PRIVATE_KEY", "x"}}},
      {"86 levels", nested(86, 1)},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(safe(value, 0)) << value.dump();
  }
  // Key names are compared whole, so "password_hint" and "my_api_key" pass, and a credential name
  // is harmless as a value. Text that does not parse as JSON is not searched for names. 85 levels
  // is the last depth accepted, 86 being in the refused list.
  const std::vector<std::pair<std::string, Json>> passed{
      {"plain values", Json{{"state", Json{{"score", 3}, {"names", Json::array({"a"})}}}}},
      {"a name as a value", Json{{"field", "password"}}},
      {"a longer key", Json{{"password_hint", 1}, {"my_api_key", 2}}},
      {"text that is not JSON", Json{{"state", "{not json password"}}},
      {"85 levels", nested(85, 1)},
      {"empty text", Json{{"state", ""}}},
  };
  for (const auto& [name, value] : passed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(safe(value, 0)) << value.dump();
  }
  // The second argument counts levels already entered: 6 + 80 = 86 is over the limit of 85, while
  // the same value would pass when started at 0.
  EXPECT_FALSE(safe(nested(80, 1), 6));
}

// A journal folder of one test, with the calls a test makes on it.
class SampleJournal : public ::testing::Test {
 protected:
  // The same name that `relative_directory` gives for the generic context. It does not exist until
  // the first operation or `put` makes it.
  std::string folder() const { return dir_ / "d1-sample-test-v1"; }
  std::string file(const char* name) const { return folder() + "/" + name; }
  // Leaving out both the revision and the patch is what makes `operate` a read.
  Result<Json> read_journal() { return operate(folder(), generic(), std::nullopt, std::nullopt); }
  Result<Json> patch(std::uint64_t expected, Json values) { return operate(folder(), generic(), expected, values); }
  // Builds the complete expected document, so that a comparison also catches a surplus key, a
  // wrong version or a changed context.
  Json saved(std::uint64_t revision, Json values) const {
    return Json{{"context", generic()}, {"revision", revision}, {"values", std::move(values)}, {"version", 1}};
  }
  // The order of a directory iterator is unspecified, hence the sort. Comparing the full list
  // shows that neither a lock nor a temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_{"d1-sample"};
};

TEST_F(SampleJournal, AFirstReadAnswersTheEmptyDocumentAndCreatesOnlyTheFolder) {
  auto doc = read_journal();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(json::equal(*doc, saved(0, Json::object()))) << doc->dump();
  // The empty document is answered without being stored, and the lock file is already gone.
  EXPECT_TRUE(names().empty());
}

TEST_F(SampleJournal, PatchesFollowTheRevisionAndPendingRules) {
  // A missing journal counts as revision 0, so a first save that expects 1 is a conflict.
  ASSERT_EQ(error_of(patch(1, Json{{"state", 1}})), code::kConflict);
  auto first = patch(0, Json{{"state", Json{{"round", 2}}}, {"pending", "p1"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(json::equal(*first, saved(1, Json{{"state", Json{{"round", 2}}}, {"pending", "p1"}})));
  // Compares exact bytes: the patch named "state" before "pending", yet the stored keys are
  // ascending at every level.
  EXPECT_EQ(read_all(file("journal.json")),
            R"({"context":{"origin":"https://d1-generic-sample-eu1.d1-test.dev","sourceSha":")" + kSha +
                R"("},"revision":1,"values":{"pending":"p1","state":{"round":2}},"version":1})");
  EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});

  const std::string before = read_all(file("journal.json"));
  // The revision is right here, so the refusal comes from the pending rule: "p1" is still stored,
  // and a different value must not replace it before it has been cleared.
  EXPECT_EQ(error_of(patch(1, Json{{"pending", "p2"}})), code::kPendingExists);
  EXPECT_EQ(error_of(patch(0, Json{{"state", 3}})), code::kConflict);
  // The revision is checked before the patch is looked at.
  EXPECT_EQ(error_of(patch(0, Json{{"other", 3}})), code::kConflict);
  EXPECT_EQ(read_all(file("journal.json")), before);

  // The saved pending value again is accepted and raises the revision.
  auto again = patch(1, Json{{"pending", "p1"}, {"working", false}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["revision"], 2);
  // Null clears a value; then a new pending value is accepted.
  auto cleared = patch(2, Json{{"pending", nullptr}, {"working", nullptr}});
  ASSERT_TRUE(cleared) << cleared.error();
  // A cleared value is removed rather than stored as null, and "state", which the last two patches
  // did not mention, keeps its value from the first save.
  EXPECT_TRUE(json::equal(*cleared, saved(3, Json{{"state", Json{{"round", 2}}}})));
  auto next = patch(3, Json{{"pending", Json{{"id", "p2"}}}});
  ASSERT_TRUE(next) << next.error();
  // What a save answers must be what the next read finds on disk.
  EXPECT_TRUE(json::equal(*read_journal(), *next));
  EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});
}

TEST_F(SampleJournal, MalformedPatchesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  const std::string before = read_all(file("journal.json"));
  // These are sent with the matching revision 1, since a wrong one would answer a conflict before
  // the patch is examined. One bad key refuses the whole patch: the valid "state" beside "extra"
  // is not saved either.
  const std::vector<std::pair<std::string, Json>> cases{
      {"empty object", Json::object()},
      {"array", Json::array({1})},
      {"text", Json("state")},
      {"unknown key", Json{{"state", 1}, {"extra", 2}}},
      {"credential in state", Json{{"state", Json{{"deep", Json{{"PassWord", "x"}}}}}}},
      {"credential in a JSON text", Json{{"working", R"({"api_key":"k"})"}}},
      {"duplicate key", *json::parse(R"({"state":1,"state":2})")},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(patch(1, value)), code::kPatchRefused);
    EXPECT_EQ(read_all(file("journal.json")), before);
    EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});
  }
  // The expected revision and the patch belong together; giving one without the other is a refused
  // request, neither a read nor an unconditional save.
  EXPECT_EQ(error_of(operate(folder(), generic(), 1, std::nullopt)), code::kRequestRefused);
  EXPECT_EQ(error_of(operate(folder(), generic(), std::nullopt, Json{{"state", 1}})), code::kRequestRefused);
  EXPECT_EQ(error_of(operate(folder(), with(generic(), "sourceSha", "x"), std::nullopt, std::nullopt)),
            code::kRequestRefused);
  // The text alone has 4,000,000 characters, so its quotes and the surrounding document push the
  // total over the limit.
  EXPECT_EQ(error_of(patch(1, Json{{"state", std::string(kDocumentLimit, 'x')}})), code::kBudgetExceeded);
  EXPECT_EQ(read_all(file("journal.json")), before);
}

TEST_F(SampleJournal, TheLastRevisionIsTwoToTheFiftyThreeMinusOne) {
  // Places the journal one step below the end. The save from 9007199254740990 produces
  // 9007199254740991, the last revision allowed, and the next save must be refused rather than
  // count on.
  put(file("journal.json"), json::compact(json::canonical(saved(9007199254740990ull, Json::object()))));
  auto last = patch(9007199254740990ull, Json{{"state", 1}});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["revision"], 9007199254740991ull);
  EXPECT_EQ(error_of(patch(9007199254740991ull, Json{{"state", 2}})), code::kRevisionExhausted);
  EXPECT_TRUE(json::equal(*read_journal(), *last));
}

TEST_F(SampleJournal, AStoredDocumentThatBreaksARuleIsInvalid) {
  const std::string ctx = json::compact(generic());
  // Version 1.0 is refused although it equals 1 as a number, so the type counts as well as the
  // value. The credential case shows that the check applies to what is read, not just to what is
  // saved.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"version 2", R"({"context":)" + ctx + R"(,"revision":0,"values":{},"version":2})"},
      {"version 1.0", R"({"context":)" + ctx + R"(,"revision":0,"values":{},"version":1.0})"},
      {"negative revision", R"({"context":)" + ctx + R"(,"revision":-1,"values":{},"version":1})"},
      {"text revision", R"({"context":)" + ctx + R"(,"revision":"1","values":{},"version":1})"},
      {"values an array", R"({"context":)" + ctx + R"(,"revision":1,"values":[],"version":1})"},
      {"no values", R"({"context":)" + ctx + R"(,"revision":1,"version":1})"},
      {"a credential", R"({"context":)" + ctx + R"(,"revision":1,"values":{"state":{"Password":1}},"version":1})"},
      {"a repeated key", R"({"context":)" + ctx + R"(,"revision":1,"revision":2,"values":{},"version":1})"},
      {"too large", std::string(kDocumentLimit + 1, ' ')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    put(file("journal.json"), bytes);
    EXPECT_EQ(error_of(read_journal()), code::kInvalid);
    // Some of these documents carry revision 1 while the patch expects 0; the answer is still
    // "invalid" because the document is checked before the revisions are compared. The bytes must
    // stay, since a save here would destroy the content somebody may want to inspect.
    EXPECT_EQ(error_of(patch(0, Json{{"state", 1}})), code::kInvalid);
    EXPECT_EQ(read_all(file("journal.json")), bytes);
    EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});
  }
  // This document is well formed and its context is a valid one, but not the caller's, which has a
  // code of its own.
  put(file("journal.json"), json::compact(with(saved(1, Json::object()), "context", unbound_context_value(0))));
  EXPECT_EQ(error_of(read_journal()), code::kContextMismatch);
}

TEST_F(SampleJournal, ALeftoverOfAnInterruptedSaveAsksForRecovery) {
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  for (const char* leftover : {"journal.tmp", "journal.bak"}) {
    SCOPED_TRACE(leftover);
    put(file(leftover), "x");
    EXPECT_EQ(error_of(read_journal()), code::kRecoveryRequired);
    // The revision would be right for a save, so it is the leftover that stops it; otherwise the
    // save could overwrite the file that has to be looked at by hand.
    EXPECT_EQ(error_of(patch(1, Json{{"state", 2}})), code::kRecoveryRequired);
    fsys::remove(file(leftover));
    // Removing the leftover is enough to use the journal again, and the refused patch has not
    // raised the revision.
    EXPECT_EQ((*read_journal())["revision"], 1);
  }
}

// Any probe failure other than "not there" must not read as an absent file: answering the empty
// document would let a save at revision 0 replace the real journal.
TEST_F(SampleJournal, AFailedProbeIsNeverAnAbsentFile) {
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  const std::string before = read_all(file("journal.json"));
  struct Case {
    fs::Op op;
    std::string path;
    std::string_view code;
  };
  // A failed lstat leaves open whether a leftover exists, so it is answered as if there were one.
  // A failure on journal.json itself is a read failure.
  const std::vector<Case> cases{
      {fs::Op::lstat, "journal.tmp", code::kRecoveryRequired},
      {fs::Op::lstat, "journal.bak", code::kRecoveryRequired},
      {fs::Op::open, "journal.json", code::kReadFailed},
      {fs::Op::read, "journal.json", code::kReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fs::op_name(c.op)) + " " + c.path);
    fs::FaultFs faults;
    // The fault stays in force from the first matching call on, because the read and the patch
    // below must both meet it.
    faults.fail_from(c.op, 1, EIO, c.path);
    fs::ScopedFs scoped(faults);
    EXPECT_EQ(error_of(read_journal()), c.code);
    // Expecting revision 0 is the dangerous case: the journal is at 1, but if the failure passed
    // for a missing file, this save would match and replace it.
    EXPECT_EQ(error_of(patch(0, Json{{"state", 9}})), c.code);
  }
  EXPECT_EQ(read_all(file("journal.json")), before);
  EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});
}

TEST_F(SampleJournal, AFailedWriteLeavesTheJournalAsItWas) {
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  const std::string before = read_all(file("journal.json"));
  for (fs::Op op : {fs::Op::write, fs::Op::fsync, fs::Op::rename}) {
    SCOPED_TRACE(fs::op_name(op));
    fs::FaultFs faults;
    // Fails the first call of this kind and no later one. For fsync that is the flush of
    // journal.tmp, which comes before the rename; the flush of the folder comes after it.
    faults.fail_nth(op, 1, ENOSPC);
    {
      fs::ScopedFs scoped(faults);
      EXPECT_EQ(error_of(patch(1, Json{{"state", 2}})), code::kWriteFailed);
    }
    EXPECT_EQ(read_all(file("journal.json")), before);
    // The failed save has to remove its own journal.tmp. If it stayed, the next call would ask for
    // recovery although the old journal is intact.
    EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});
    EXPECT_EQ((*read_journal())["revision"], 1);
  }
}

TEST_F(SampleJournal, ASaveFlushesTheNextFileRenamesItOverTheJournalAndFlushesTheFolder) {
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  // No fault is set; the object serves to record the calls in order.
  fs::FaultFs faults;
  {
    fs::ScopedFs scoped(faults);
    ASSERT_TRUE(patch(1, Json{{"state", 2}}));
  }
  std::vector<std::string> steps;
  for (const auto& call : faults.calls_of({fs::Op::write, fs::Op::fsync, fs::Op::rename, fs::Op::unlink}))
    steps.push_back(std::string(fs::op_name(call.op)) + " " + fsys::path(call.path).filename().string() +
                    (call.path2.empty() ? "" : " " + fsys::path(call.path2).filename().string()));
  // The order carries the guarantee. Flushing journal.tmp before the rename keeps the journal's
  // name from pointing at content that is not yet on disk, and flushing the folder afterwards
  // makes the rename itself last. The lock goes last, so that no other operation starts in
  // between.
  EXPECT_EQ(steps, (std::vector<std::string>{"write journal.tmp", "fsync journal.tmp",
                                             "rename journal.tmp journal.json", "fsync d1-sample-test-v1",
                                             "unlink journal.lock"}));
}

TEST_F(SampleJournal, ALockFileNoProcessHoldsIsTakenOverAndALivingHolderIsBusy) {
  ASSERT_TRUE(read_journal());
  // A process that died mid-operation left its lock file.
  put(file("journal.lock"), "");
  // The flock decides, not the existence of the file, so an abandoned journal.lock does not block
  // the save, which also removes it at the end.
  ASSERT_TRUE(patch(0, Json{{"state", 1}}));
  EXPECT_EQ(names(), std::vector<std::string>{"journal.json"});

  // A flock belongs to the open file, not to the process, so a lock taken here conflicts with the
  // one `operate` tries to take through its own open.
  auto held = fs::FileLock::acquire(file("journal.lock"), true, false);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(error_of(read_journal()), code::kBusy);
  EXPECT_EQ(error_of(patch(1, Json{{"state", 2}})), code::kBusy);
  ASSERT_TRUE((*held)->release());
  EXPECT_EQ((*read_journal())["revision"], 1);
}

// Between our open and our lock, the holder finished (removing the name) and a third process
// made a new lock file and holds it. The lock we got is on a file nobody else will ever look at.
class SwapAtLock : public fs::FaultFs {
 public:
  explicit SwapAtLock(std::string path) : path_(std::move(path)) {}
  // Runs when the caller has already opened the lock file. It swaps the file behind the name and
  // then lets the real call go on with the caller's old file, which nobody else holds, so that
  // lock succeeds. Only comparing the locked file with the name afterwards can reveal the swap.
  Result<bool> flock(const fs::File& file, bool exclusive, bool non_blocking) override {
    if (!swapped_ && file.path() == path_) {
      // Swaps once. A caller that tries again would meet the new file, whose lock is still held.
      swapped_ = true;
      ::unlink(path_.c_str());
      // Uses the system calls directly, so the staged third process does not pass through this
      // fault layer. The descriptor stays open because closing it would give up the lock.
      other_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ::flock(other_, LOCK_EX);
    }
    return FaultFs::flock(file, exclusive, non_blocking);
  }
  ~SwapAtLock() override {
    if (other_ >= 0) ::close(other_);
  }

 private:
  std::string path_;
  bool swapped_ = false;
  int other_ = -1;
};

TEST_F(SampleJournal, ALockOnANameThatWasReplacedIsNotKept) {
  ASSERT_TRUE(read_journal());
  // Declared outside the block so that it outlives the ScopedFs using it; its destructor then
  // drops the staged lock.
  SwapAtLock swap(file("journal.lock"));
  {
    fs::ScopedFs scoped(swap);
    EXPECT_EQ(error_of(patch(0, Json{{"state", 1}})), code::kBusy);
  }
  // Being told "busy" is not enough: nothing may have been written under the useless lock.
  EXPECT_FALSE(fsys::exists(file("journal.json")));
}

// A save ended at each of its disk changes, once as a killed process and once as a power cut:
// the next read answers the old document, the new one, or asks for recovery; never the empty
// document, which would let a save at revision 0 replace the journal.
TEST_F(SampleJournal, ASaveEndedAtAnyStepLeavesTheOldOrTheNewDocumentOrAsksForRecovery) {
  const Json old_values{{"state", "old"}, {"pending", "p"}};
  // The patch in `work` does not mention "pending", so the new document keeps "p" from the old
  // one.
  const Json new_values{{"state", "new"}, {"pending", "p"}, {"working", 1}};
  Json old_doc;
  // Starts from an empty folder, so the first save is again made at revision 0 and `old_doc` is at
  // revision 1. It also clears any journal.tmp of the previous run, which would make the next save
  // fail.
  auto restore = [&] {
    fsys::remove_all(folder());
    auto first = patch(0, old_values);
    ASSERT_TRUE(first) << first.error();
    old_doc = *first;
  };
  auto work = [&] {
    // A refused save ends with code 3, which differs from the exit code expected of a staged
    // crash, so it cannot be mistaken for one.
    if (!patch(1, Json{{"state", "new"}, {"working", 1}})) std::_Exit(3);
  };
  restore();
  // Counts the disk changes of one undisturbed save; the loop below then ends a save before each
  // of them in turn.
  const int changes = testing::count_changes(work);
  std::set<std::string> outcomes;
  for (bool power_loss : {false, true}) {
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE((power_loss ? "power cut before change " : "crash before change ") + std::to_string(n) +
                   " of " + std::to_string(changes));
      restore();
      const auto run = testing::run_under_faults(
          [&](fs::FaultFs& faults) {
            faults.set_power_loss(power_loss);
            faults.crash_at_change(n);
          },
          work);
      ASSERT_EQ(testing::exit_code(run.status), failpoint::kDefaultExitCode);
      auto after = read_journal();
      if (!after) {
        // "Busy" is not accepted here: the lock of an ended process is gone, even if its file
        // remains.
        EXPECT_EQ(after.error(), code::kRecoveryRequired);
        outcomes.insert("recovery");
        continue;
      }
      const bool old_one = json::equal(*after, old_doc);
      const bool new_one = json::equal(*after, saved(2, new_values));
      EXPECT_TRUE(old_one || new_one) << after->dump();
      outcomes.insert(old_one ? "old" : "new");
    }
  }
  // All three outcomes must occur. If the crash points stopped falling inside the save, each run
  // might still pass with "old" alone, and this line would show it.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new", "recovery"}));

  // A save that answered is on disk: a power cut right after it keeps the new document.
  restore();
  const auto finished = testing::run_under_faults([](fs::FaultFs& faults) { faults.set_power_loss(true); },
                                                  [&] {
                                                    work();
                                                    // The crash comes after `work` has returned, so
                                                    // whatever the save left unflushed is lost. The cast
                                                    // throws if the current file system is not the fault
                                                    // one.
                                                    dynamic_cast<fs::FaultFs&>(fs::current()).crash();
                                                  });
  ASSERT_EQ(testing::exit_code(finished.status), failpoint::kDefaultExitCode);
  auto after = read_journal();
  ASSERT_TRUE(after) << after.error();
  // Here the old document or a request for recovery would be a failure, because the save had
  // already reported success.
  EXPECT_TRUE(json::equal(*after, saved(2, new_values))) << after->dump();
}

}  // namespace
}  // namespace corvanta::d1_sample_journal

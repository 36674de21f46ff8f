/*
 * Checks the intent file from its bytes up to a full begin and resume. The IntentFile tests need
 * no library: they put bytes, folders or links at the intent's name in a temporary folder and
 * compare what pending and require_idle answer. The Begin tests work on a built library with one
 * exported copy, start the hand-back through a live writer or directly, and compare snapshots to
 * show what was left alone. Refusals are told apart by their exact error text, so a change in the
 * order of the checks shows up here.
 */
#include "recovery/legacy_exit_intent.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "store/store_writer.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::put;
using store_split_stage::testing::slurp;
using store_split_stage::testing::Tree;

// The id contains letters, so its upper-case form in the table below really is a different text.
constexpr const char* kId = "3f0c9a57-2b1d-4e8a-9c6f-0d5b7e1a2c34";
// Sixty-four times the letter a has the form of a digest, which is all the reader can check
// without an export.
const std::string kReceipt(64, 'a');

// The parts are joined without escaping, so a test can place a bad byte or a ready-made JSON
// escape in the file exactly as written.
std::string intent_text(const std::string& id, const std::string& receipt) {
  return R"({"version":1,"id":")" + id + R"(","receipt":")" + receipt + R"("})";
}

// What a begin must leave as it found: the data folder without the intent (and the staged file a
// crash may leave beside it).
Tree without_intent(Tree tree) {
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kIntentFile); });
  return tree;
}

TEST(IntentFile, WrittenFormIsTheCanonicalRecord) {
  const Intent intent{.version = 1, .id = kId, .receipt = kReceipt};
  // The expected text is built apart from encode(), so a change of key order or spacing fails here
  // even if encode() and read() still agree with each other.
  EXPECT_EQ(encode(intent), intent_text(kId, kReceipt));
  auto read = Intent::read(encode(intent));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, intent);
}

// Every stored form but the one the begin writes is refused, and reading changes nothing.
TEST(IntentFile, StrictReaderTable) {
  const std::string good = intent_text(kId, kReceipt);
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  };
  // The error shows how far a file gets. Too many bytes give kMissingIntent before anything is
  // parsed; a failed parse or a field that is absent, extra or of the wrong type gives
  // kDamagedIntent; a record that reads but is not in its one form gives kUnexpectedIntent. The
  // escaped slash, for instance, parses to a plain slash, which encode() writes without the
  // backslash, so the bytes no longer match.
  const std::vector<Case> cases = {
      {"trailing newline", good + "\n", kUnexpectedIntent},
      {"spaces", R"({"version": 1,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kUnexpectedIntent},
      {"keys in another order", R"({"id":")" + std::string(kId) + R"(","version":1,"receipt":")" + kReceipt + R"("})",
       kUnexpectedIntent},
      {"version 2", R"({"version":2,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kUnexpectedIntent},
      {"escaped slash", R"({"version":1,"id":"3f0c9a57\/2b1d","receipt":")" + kReceipt + R"("})", kUnexpectedIntent},
      {"id with a slash", intent_text("../local-first-v2", kReceipt), kUnexpectedIntent},
      {"id ..", intent_text("..", kReceipt), kUnexpectedIntent},
      {"id with NUL", intent_text(std::string(kId).substr(0, 35) + "\\u0000", kReceipt), kUnexpectedIntent},
      {"id in upper case", intent_text("3F0C9A57-2B1D-4E8A-9C6F-0D5B7E1A2C34", kReceipt), kUnexpectedIntent},
      {"id without hyphens", intent_text("3f0c9a572b1d4e8a9c6f0d5b7e1a2c34", kReceipt), kUnexpectedIntent},
      {"empty id", intent_text("", kReceipt), kUnexpectedIntent},
      {"receipt in upper case", intent_text(kId, std::string(64, 'A')), kUnexpectedIntent},
      {"short receipt", intent_text(kId, std::string(63, 'a')), kUnexpectedIntent},
      {"extra key", R"({"version":1,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"(","x":1})",
       kDamagedIntent},
      {"repeated key", R"({"version":1,"id":")" + std::string(kId) + R"(","id":")" + std::string(kId) +
                           R"(","receipt":")" + kReceipt + R"("})",
       kDamagedIntent},
      {"version 256", R"({"version":256,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kDamagedIntent},
      {"version -1", R"({"version":-1,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kDamagedIntent},
      {"version as text", R"({"version":"1","id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kDamagedIntent},
      {"version 1.0", R"({"version":1.0,"id":")" + std::string(kId) + R"(","receipt":")" + kReceipt + R"("})",
       kDamagedIntent},
      {"missing receipt", R"({"version":1,"id":")" + std::string(kId) + R"("})", kDamagedIntent},
      {"receipt null", R"({"version":1,"id":")" + std::string(kId) + R"(","receipt":null})", kDamagedIntent},
      {"array form", R"([1,")" + std::string(kId) + R"(",")" + kReceipt + R"("])", kDamagedIntent},
      {"cut short", good.substr(0, good.size() - 1), kDamagedIntent},
      {"a second value", good + good, kDamagedIntent},
      {"invalid UTF-8", intent_text(kId, kReceipt.substr(1) + "\xff"), kDamagedIntent},
      {"empty file", "", kDamagedIntent},
      {"513 bytes", good + std::string(513 - good.size(), ' '), kMissingIntent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir tmp{"intent"};
    const std::string file = tmp / std::string(kIntentFile);
    put(file, c.bytes);
    EXPECT_EQ(error_of(pending(tmp.path())), c.error);
    EXPECT_EQ(slurp(file), c.bytes);
  }
  // Exactly 512 bytes is still read (and refused here only for its padding).
  corvanta::testing::TempDir tmp{"intent"};
  // The good text is 134 bytes long, so 378 spaces bring it to 512. Spaces after a JSON value are
  // legal, so the record parses and fails only when its bytes are compared; the table's case with
  // one more space is stopped by the size limit.
  put(tmp / std::string(kIntentFile), good + std::string(512 - good.size(), ' '));
  EXPECT_EQ(error_of(pending(tmp.path())), kUnexpectedIntent);
}

// Whatever lies at the intent's name keeps the library closed, yet only a plain file is read.
TEST(IntentFile, AnythingButAPlainFileIsMissingYetBlocks) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data, const std::string& file)> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const std::string&, const std::string& f) { std::filesystem::create_directory(f); }},
      {"a link to a good intent",
       [](const std::string& d, const std::string& f) {
         // The link leads to a valid intent, so the refusal can rest only on the link and not on
         // the content behind it.
         put(d + "/elsewhere.json", intent_text(kId, kReceipt));
         std::filesystem::create_symlink(d + "/elsewhere.json", f);
       }},
      {"a dangling link",
       [](const std::string& d, const std::string& f) { std::filesystem::create_symlink(d + "/gone", f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir tmp{"intent"};
    c.make(tmp.path(), tmp / std::string(kIntentFile));
    EXPECT_EQ(error_of(pending(tmp.path())), kMissingIntent);
    // The dangling link matters most here: a check that followed links would find nothing and let
    // the library open.
    EXPECT_EQ(error_of(require_idle(tmp.path())), kRollbackIncomplete);
  }
  corvanta::testing::TempDir tmp{"intent"};
  // An empty folder gives the same answer from pending as the entries above, so only require_idle
  // tells a closed library from an open one.
  EXPECT_EQ(error_of(pending(tmp.path())), kMissingIntent);
  EXPECT_EQ(error_of(require_idle(tmp.path())), "<success>");
}

// Gives each test one exported copy and a snapshot to compare with later. The snapshot names the
// copy, so it covers the exported folder along with the library; a second export made by a test
// does not show in it.
class Begin : public Rollback {
 protected:
  void SetUp() override {
    // The library must exist before it can be exported, and the id and the snapshot both depend on
    // the copy's path.
    Rollback::SetUp();
    copy = export_copy();
    id = id_of(copy);
    before = library({paths::file_name(copy).value()});
  }
  Tree now() const { return library({paths::file_name(copy).value()}); }
  std::string intent_file() const { return data + "/" + std::string(kIntentFile); }

  // Begin the way the broker does: through the live writer's maintenance in the form that
  // retires it.
  Result<LegacyExit> begin_retiring(store_writer::Store& writer, const Observation& observed) {
    return writer.maintenance_kind(store_writer::Layout::partitioned, true,
                                   [&](store_writer::Data&) -> Result<LegacyExit> {
                                     // The writer's own data is not used: begin_locked reads
                                     // everything from disk, and the writer is there for its lock
                                     // and its retirement. The fields are captured by reference,
                                     // so a test that changes id changes what is begun.
                                     return begin_locked(flat, scopes, id, observed, data);
                                   });
  }
  std::shared_ptr<store_writer::Store> writer() {
    return store_writer::Store::partitioned(store, scopes, {});
  }

  std::string copy, id;
  Tree before;
};

TEST_F(Begin, WritesTheSealedIntentUnderARetiredWriterAndResumesFromIt) {
  // The second copy has to be made before the begin, because an export is refused once an intent
  // is pending.
  const std::string other = id_of(export_copy());
  auto live = writer();
  auto begun = begin_retiring(*live, untouched());
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->id, id);
  // Retirement outlasts the begin: the writer refuses even a read afterwards, so nobody goes on
  // using a library that is being handed back.
  EXPECT_EQ(error_of(live->read_snapshot("GameLog")), store_writer::kRetired);

  EXPECT_EQ(slurp(intent_file()), intent_text(id, begun->receipt));
  EXPECT_EQ(error_of(legacy_exit::pending(data)), "<success>");
  EXPECT_EQ(legacy_exit::pending(data).value(), (Intent{.version = 1, .id = id, .receipt = begun->receipt}));
  EXPECT_EQ(error_of(require_idle(data)), kRollbackIncomplete);
  // Apart from the intent itself, the begin must not have changed the library or the copy.
  EXPECT_EQ(without_intent(now()), before);

  auto resumed = resume_image(flat, scopes);
  ASSERT_TRUE(resumed) << resumed.error();
  // The rebuilt exit equals the one begin returned, receipt included, although it is derived from
  // disk a second time.
  EXPECT_EQ(resumed->exit, *begun);
  EXPECT_TRUE(same_tables(resumed->tables, tables()));
  EXPECT_EQ(resume_locked(flat, scopes).value(), *begun);

  // A second begin, whatever copy it names, refuses and leaves the first intent as it was.
  const std::string intent = slurp(intent_file());
  // Both copies still match the library, so each call passes the image and browser checks and is
  // stopped only by the intent already there.
  EXPECT_EQ(error_of(begin_locked(flat, scopes, other, untouched(), data)), kRollbackIncomplete);
  EXPECT_EQ(error_of(begin_locked(flat, scopes, id, untouched(), data)), kRollbackIncomplete);
  EXPECT_EQ(slurp(intent_file()), intent);
}

// A refused begin writes no intent, and its writer stays retired all the same. The cases run in
// order on one library; the last one changes it.
TEST_F(Begin, RefusalsWriteNoIntent) {
  struct Case {
    const char* name;
    std::function<void()> change;
    Observation observed;
    std::string error;
  };
  const std::string upper = [&] {
    std::string out = id;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }();
  // The cases overwrite id, so the real one is kept for the last case, which needs a valid copy to
  // get as far as the changed library.
  const std::string exported = id;
  // The journal took over two absent values, so an empty queue [] or an empty map {} in the
  // browser already counts as a change: absent and empty are not equal.
  const std::vector<Case> cases = {
      {"the browser's queue moved", [] {}, Observation{.pair = {.queue = "[]", .map = std::nullopt}},
       std::string(kLegacyDataChanged)},
      {"the browser's map appeared", [] {}, Observation{.pair = {.queue = std::nullopt, .map = "{}"}},
       std::string(kLegacyDataChanged)},
      {"an id in upper case", [&] { id = upper; }, Observation{}, std::string(kInvalidExportId)},
      {"a copy never exported", [&] { id = kId; }, Observation{},
       fs::errno_message(data + "/local-first-rollback-" + kId, ENOENT)},
      {"the library moved after the export",
       [&] {
         id = exported;
         commit("GameLog", Json::array({Json{{"id", "log-show-a"}, {"game_session_id", "show-a"}, {"text", "y"}}}));
         // The snapshot is renewed after the commit; otherwise the comparison below would blame
         // the begin for the row this case wrote itself.
         before = now();
       },
       Observation{}, "Retry recovery file does not match the journal and flat export."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Each case needs a writer of its own, because the begin retires the one it runs under even
    // when it is refused.
    auto live = writer();
    EXPECT_EQ(error_of(begin_retiring(*live, c.observed)), c.error);
    EXPECT_EQ(error_of(live->read_snapshot("GameLog")), store_writer::kRetired);
    EXPECT_FALSE(present(intent_file()));
    EXPECT_EQ(now(), before);
  }
}

// An entry of the intent's name, whatever it is, refuses the begin after every check passed, and
// stays as it was.
TEST_F(Begin, AnyEntryAtTheIntentsNameRefuses) {
  ASSERT_TRUE(fs::make_dirs(intent_file()));
  // The file inside makes the folder's content part of the snapshot, so clearing or replacing the
  // folder would be noticed.
  put(intent_file() + "/inside", "x");
  const Tree with_folder = now();
  EXPECT_EQ(error_of(begin_locked(flat, scopes, id, untouched(), data)), kRollbackIncomplete);
  EXPECT_EQ(now(), with_folder);
}

// Resuming rebuilds the image for the intent's copy and holds it to the sealed receipt; the
// intent is never touched, so the library stays closed whatever resume answers.
TEST_F(Begin, ResumeRefusesAMovedLibraryOrAnotherReceipt) {
  // Another copy of the same library has its own receipt.
  const std::string other = id_of(export_copy());
  auto begun = begin_locked(flat, scopes, id, untouched(), data);
  ASSERT_TRUE(begun) << begun.error();
  const std::string intent = slurp(intent_file());

  std::filesystem::remove(intent_file());
  // The other copy is good and its image can be rebuilt, but its receipt covers its own id, so the
  // receipt sealed for the first copy does not fit.
  put(intent_file(), intent_text(other, begun->receipt));
  EXPECT_EQ(error_of(resume_locked(flat, scopes)), kExportChangedAfterBegin);
  std::filesystem::remove(intent_file());
  // This digest is well formed and passes the reader, so the refusal comes from comparing receipts
  // and not from parsing.
  put(intent_file(), intent_text(id, std::string(64, '0')));
  EXPECT_EQ(error_of(resume_locked(flat, scopes)), kExportChangedAfterBegin);
  std::filesystem::remove(intent_file());
  // With the first bytes back in place resume succeeds again, which shows that the refusals above
  // left nothing behind.
  put(intent_file(), intent);
  EXPECT_EQ(error_of(resume_locked(flat, scopes)), "<success>");

  // The new row alters the computed image, so the copy's recovery file no longer matches and the
  // error comes before the receipts are compared.
  commit("GameLog", Json::array({Json{{"id", "log-show-a"}, {"game_session_id", "show-a"}, {"text", "y"}}}));
  EXPECT_EQ(error_of(resume_image(flat, scopes)), "Retry recovery file does not match the journal and flat export.");
  EXPECT_EQ(error_of(require_idle(data)), kRollbackIncomplete);
  EXPECT_EQ(slurp(intent_file()), intent);

  std::filesystem::remove(intent_file());
  // Without the intent there is no id to rebuild from, so resume stops before it looks at a copy.
  EXPECT_EQ(error_of(resume_locked(flat, scopes)), kMissingIntent);
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

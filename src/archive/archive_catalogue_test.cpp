/*
 * Checks the catalogue against folders on disk: begin makes genuine archives, deletes and restores
 * in a fixture library, then the tests alter or copy files by hand and compare the exact refusal
 * text. Most damage starts from a genuine receipt changed in one respect, so that a case reaches
 * the rule it is meant for and does not fail at an earlier one. The expected messages therefore
 * depend on the order of the checks in catalogue.
 */
#include "archive/archive_catalogue.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "archive/archive_begin.hpp"
#include "archive/archive_test_fixture.hpp"

namespace corvanta::archive_transaction {
namespace {

using testing::error_of;
using testing::Library;

class Catalogued : public Library {
 public:
  std::string dir(const std::string& id) const { return data + "/local-first-archive-" + id; }
  // Dereferences the result unchecked, so the folder must already hold a readable completed.json.
  Intent receipt(const std::string& id) { return *read_intent_file(dir(id) + "/completed.json"); }
  // Returns void because ASSERT_TRUE requires it; a failed write ends put but not the test that
  // called it.
  void put(const std::string& path, const Intent& intent) { ASSERT_TRUE(write(path, intent)); }
};

TEST_F(Catalogued, AnEmptyDataFolderListsNothing) {
  auto built = catalogue(store, scopes);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(json::compact(to_json(*built)), R"({"entries":[],"fields":{}})");
}

TEST_F(Catalogued, EntriesCarryIdsTitlesAndTheTieFields) {
  // A delete also leaves an archive folder, listed as current with deleted true, which is why
  // archiving the same show at the end of this test is refused.
  auto id = begin(store, scopes, Operation::remove, "show-a");
  ASSERT_TRUE(id) << id.error();
  auto built = catalogue(store, scopes);
  ASSERT_TRUE(built) << built.error();
  Json out = to_json(*built);
  ASSERT_EQ(out["entries"].size(), 1u);
  EXPECT_EQ(out["entries"][0]["archive_id"], *id);
  EXPECT_EQ(out["entries"][0]["deleted"], true);
  EXPECT_EQ(out["entries"][0]["ids"]["GameLog"], Json::array({"log-show-a"}));
  EXPECT_EQ(out["entries"][0]["ids"]["GameSession"], Json::array({"show-a"}));
  EXPECT_EQ(out["fields"]["GameLog"], Json::array({"game_session_id"}));
  EXPECT_EQ(out["fields"]["StackRiskSession"], Json::array({"game_session_id", "session_id"}));
  // Global entities have no key in `fields` at all, rather than an empty list.
  EXPECT_FALSE(out["fields"].contains("AppSettings"));
  EXPECT_EQ(error_of(begin(store, scopes, Operation::archive, "show-a")),
            "This show already has a current archive.");
}

TEST_F(Catalogued, EachFolderStateIsJudged) {
  // This archive only gives `a` its first value. The cases capture `a` by reference, so they see
  // the id of the archive made anew in each round.
  auto first = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(first) << first.error();
  std::string a = *first;
  struct Case {
    const char* name;
    std::function<void(Catalogued&)> arrange;
    std::string error;
  };
  // The variable may share the namespace's name because a name before :: is looked up only among
  // namespaces, types and templates.
  const std::string uuid = uuid::new_v4();
  for (const Case& c : std::vector<Case>{
           {"upper-case folder id",
            [&](Catalogued& t) {
              std::string upper = uuid;
              for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
              ASSERT_TRUE(fs::make_dirs(t.dir(upper)));
            },
            std::string(kInvalidId)},
           {"braced folder id", [&](Catalogued& t) { ASSERT_TRUE(fs::make_dirs(t.dir("{" + uuid + "}"))); },
            std::string(kInvalidId)},
           {"other text", [&](Catalogued& t) { ASSERT_TRUE(fs::make_dirs(t.dir("old"))); }, std::string(kInvalidId)},
           {"a file of that name", [&](Catalogued& t) { ASSERT_TRUE(fs::create_exclusive(t.dir(uuid), "")); },
            std::string(kRedirectedDir)},
           {"a link to a folder",
            [&](Catalogued& t) { ASSERT_EQ(::symlink(t.dir(a).c_str(), t.dir(uuid).c_str()), 0); },
            std::string(kRedirectedDir)},
           {"only show.json", [&](Catalogued& t) {
              // Without completed.json the folder counts as an unfinished begin, so show.json is
              // not opened and its content does not matter.
              ASSERT_TRUE(fs::make_dirs(t.dir(uuid)));
              ASSERT_TRUE(fs::create_exclusive(t.dir(uuid) + "/show.json", "{}"));
            }, "<success>"},
           {"restored.json without receipt", [&](Catalogued& t) {
              ASSERT_TRUE(fs::make_dirs(t.dir(uuid)));
              t.put(t.dir(uuid) + "/restored.json", t.receipt(a));
            }, "Missing original archive receipt."},
           {"a restore marker of any content without receipt", [&](Catalogued& t) {
              // The text {} is no receipt, yet the error equals that of the case before: the
              // presence of the marker alone decides.
              ASSERT_TRUE(fs::make_dirs(t.dir(uuid)));
              ASSERT_TRUE(fs::create_exclusive(t.dir(uuid) + "/restored.json", "{}"));
            }, "Missing original archive receipt."},
           {"show.json over the archive file bound", [&](Catalogued& t) {
              // Sparse: the size is there, the disk is not used.
              ASSERT_EQ(::truncate((t.dir(a) + "/show.json").c_str(), (off_t{1} << 32) + 1), 0);
            }, "<show.json of a>: File too large"},
           {"receipt of another folder", [&](Catalogued& t) {
              // Everything in the receipt stays sound except that its id no longer equals the
              // folder's.
              Intent r = t.receipt(a);
              r.id = uuid;
              t.put(t.dir(a) + "/completed.json", r);
            }, "Invalid archive catalogue receipt."},
           {"version 2 without recovery", [&](Catalogued& t) {
              Intent r = t.receipt(a);
              r.recovery.reset();
              t.put(t.dir(a) + "/completed.json", r);
            }, "Invalid archive catalogue receipt."},
           {"version 1 with recovery", [&](Catalogued& t) {
              Intent r = t.receipt(a);
              r.version = 1;
              t.put(t.dir(a) + "/completed.json", r);
            }, "Invalid archive catalogue receipt."},
           {"version 3 restoring", [&](Catalogued& t) {
              Intent r = t.receipt(a);
              r.version = 3;
              r.restoring = true;
              t.put(t.dir(a) + "/completed.json", r);
            }, "Invalid archive catalogue receipt."},
           {"restoring without lineage", [&](Catalogued& t) {
              // A restoring receipt has to name its original, and restore_from is left unset here.
              Intent r = t.receipt(a);
              r.restoring = true;
              t.put(t.dir(a) + "/completed.json", r);
            }, "Invalid archive catalogue receipt."},
           {"another layout", [&](Catalogued& t) {
              // Layouts are compared only in the second pass, so this receipt still passes
              // valid_receipt and the id check.
              Intent r = t.receipt(a);
              r.layout = std::string(64, '0');
              t.put(t.dir(a) + "/completed.json", r);
            }, "Archive belongs to another storage layout."},
           {"a marker without a restore", [&](Catalogued& t) {
              // The marker is a valid receipt, but no folder holds a restore of `a`, so
              // restore_history has nothing to account for it.
              t.put(t.dir(a) + "/restored.json", t.receipt(a));
            }, "Restore history and consumed marker disagree."},
           {"a changed archive", [&](Catalogued& t) {
              // This is still a readable archive of the same show; what refuses it is the hash in
              // completed.json.
              ASSERT_TRUE(fs::atomic_replace(t.dir(a) + "/show.json",
                  R"({"version":1,"show_id":"show-a","records":{"GameSession":[{"id":"show-a"}]}})"));
            }, "Invalid archive receipt."},
       }) {
    SCOPED_TRACE(c.name);
    // The case before left its folders altered, so each round starts from a rebuilt library and a
    // new archive of show-a.
    build({"show-a", "show-b", "show-c"});
    auto again = begin(store, scopes, Operation::archive, "show-a");
    ASSERT_TRUE(again) << again.error();
    a = *again;
    c.arrange(*this);
    // The path holds an id known only after begin, so the table uses a placeholder. "<show.json of
    // a>" is 16 characters long, so substr(16) leaves ": File too large" to follow the real path.
    const std::string expected =
        c.error.starts_with("<show.json of a>") ? dir(a) + "/show.json" + c.error.substr(16) : c.error;
    EXPECT_EQ(error_of(catalogue(store, scopes)), expected);
  }
}

TEST_F(Catalogued, ARestoreConsumesItsOriginalAndItsHistoryMustAgree) {
  auto archived = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(archived);
  // The restore gets a folder and receipt of its own, and the original gains restored.json;
  // neither folder is listed afterwards.
  auto restored = begin(store, scopes, Operation::restore, *archived);
  ASSERT_TRUE(restored) << restored.error();
  auto built = catalogue(store, scopes);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->entries.empty());
  EXPECT_EQ(error_of(original_archive(data, *archived, std::nullopt)),
            "This archive was already restored; select the newer archive instead.");
  EXPECT_EQ(error_of(original_archive(data, *archived, receipt(*restored))), "<success>");

  // A second restore receipt naming the same original.
  const std::string other = uuid::new_v4();
  ASSERT_TRUE(fs::make_dirs(dir(other)));
  Intent second = receipt(*restored);
  // The id must match the new folder, or the receipt would be refused as invalid before the second
  // restore is noticed.
  second.id = other;
  put(dir(other) + "/completed.json", second);
  EXPECT_EQ(error_of(catalogue(store, scopes)), "Multiple restores for one archive.");
  // While this folder exists the first pass refuses, and the marker checks below would not be
  // reached.
  std::filesystem::remove_all(dir(other));

  Intent changed = receipt(*restored);
  changed.after = std::string(64, '9');
  put(dir(*archived) + "/restored.json", changed);
  EXPECT_EQ(error_of(catalogue(store, scopes)), "Restore history and consumed marker disagree.");
  // The restore receipt is still there, so a missing marker is judged like a wrong one.
  std::filesystem::remove(dir(*archived) + "/restored.json");
  EXPECT_EQ(error_of(catalogue(store, scopes)), "Restore history and consumed marker disagree.");
}

TEST_F(Catalogued, TwoCurrentArchivesOfOneShowRefuse) {
  auto first = begin(store, scopes, Operation::archive, "show-a");
  ASSERT_TRUE(first);
  const std::string copy = uuid::new_v4();
  std::filesystem::copy(dir(*first), dir(copy));
  Intent r = receipt(*first);
  // With its id rewritten the copy is valid on its own, so only the check for a repeated show id
  // can refuse it.
  r.id = copy;
  put(dir(copy) + "/completed.json", r);
  EXPECT_EQ(error_of(catalogue(store, scopes)), "Multiple active archives for one show.");
}

}  // namespace
}  // namespace corvanta::archive_transaction

/*
 * Runs the two review views over small show tables and feeds what they return into the calls that
 * act on it. Most tests write the GameSession table first, then ask library_locked or
 * choices_locked for one owner's shows and compare ids, order and error text. The fingerprints and
 * choices those views give are then echoed to manage_locked and archive_all_except_locked,
 * unchanged or with one detail altered, to show which echoes are accepted and which count as
 * stale.
 */
#include "archive/archive_library.hpp"

#include <gtest/gtest.h>

#include "archive/archive_begin.hpp"
#include "archive/archive_catalogue.hpp"
#include "archive/archive_test_fixture.hpp"
#include "journal/replica_engine.hpp"

namespace corvanta::archive_transaction {
namespace {

using testing::error_of;
using testing::Library;

// A text that doesn't parse records a failure and yields a default Json, so the test carries on
// without reading an empty result.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

class ShowLibrary : public Library {
 public:
  // A failed ASSERT_TRUE returns only from this helper, so the calling test still runs its later
  // lines.
  void rows(std::string_view text) {
    ASSERT_TRUE(store_files::write(store + "/global/GameSession.json", parse(text)));
  }
  // A refused review gives an empty list but also records a failure, so a test that expects no
  // shows can't pass on an error.
  std::vector<std::string> library_ids(const std::string& owner) {
    auto review = library_locked(store, scopes, owner);
    EXPECT_TRUE(review) << review.error();
    std::vector<std::string> out;
    if (review) for (const LibraryShow& show : review->shows) out.push_back(show.show_id);
    return out;
  }
  // Only the show id is kept, so a live show and a restorable archive look alike here. Tests that
  // need to tell them apart read `archive_id` from choices_locked directly.
  std::vector<std::string> choice_ids(const std::string& owner) {
    auto choices = choices_locked(store, scopes, owner);
    EXPECT_TRUE(choices) << choices.error();
    std::vector<std::string> out;
    if (choices) for (const Choice& c : *choices) out.push_back(c.show_id);
    return out;
  }
};

TEST_F(ShowLibrary, OwnerStatusAndProtectionDecideWhatIsOffered) {
  rows(R"([
    {"id":"a","owner_user_id":"u","status":"completed","title":"A","updated_date":"d"},
    {"id":"b","owner_user_id":null,"created_by_id":"u","status":"completed"},
    {"id":"c","created_by_id":"u","status":"Completed","title":5},
    {"id":"d","owner_user_id":"u","status":"active","title":""},
    {"id":"Starter","owner_user_id":"u","status":"completed"},
    {"id":"with space","owner_user_id":"u","status":"completed"},
    {"id":"e","owner_user_id":" u","status":"completed"},
    {"id":"f","owner_user_id":"v","status":"completed"},
    {"owner_user_id":"u"},
    {"id":"","owner_user_id":"u"},
    "not a row"
  ])");
  // Row b stays out because its null `owner_user_id` blocks the fall back to `created_by_id`,
  // while c has no such key and falls back. An active show such as d is still listed.
  EXPECT_EQ(library_ids("u"), (std::vector<std::string>{"a", "c", "d"}));
  auto review = library_locked(store, scopes, "u");
  ASSERT_TRUE(review);
  // Eleven entries less the three offered leave eight. The count takes in other owners' rows, rows
  // with a missing or empty id, and the entry that is not an object.
  EXPECT_EQ(review->staying, 8u);
  EXPECT_EQ(review->shows[0].title, "A");
  EXPECT_EQ(review->shows[0].updated, "d");
  EXPECT_EQ(review->shows[0].fingerprint, hash(parse(R"({"id":"a","owner_user_id":"u","status":"completed","title":"A","updated_date":"d"})")));
  // Row c's title is the number 5, so the placeholder stands in. Row d's title is an empty string,
  // which is still a string and is kept as it is.
  EXPECT_EQ(review->shows[1].title, "Untitled show");
  EXPECT_EQ(review->shows[1].status, "Completed");
  EXPECT_EQ(review->shows[2].title, "");
  // Completed only, and no show-folder check for a choice.
  EXPECT_EQ(choice_ids("u"), (std::vector<std::string>{"a", "with space"}));
  // The owner is compared untrimmed: " u" finds only row e, and "u" above did not find it.
  EXPECT_EQ(library_ids(" u"), (std::vector<std::string>{"e"}));

  EXPECT_EQ(error_of(library_locked(store, scopes, "  ")), kSignIn);
  EXPECT_EQ(error_of(library_locked(store, scopes, "")), kSignIn);
  // A blank owner is an error for the library but a successful, empty list for the choices; the
  // helper would record a failure otherwise.
  EXPECT_EQ(choice_ids("  "), std::vector<std::string>{});
}

TEST_F(ShowLibrary, ArchivesAreOfferedForRestoreUnlessDeletedOrNotTheOwners) {
  rows(R"([
    {"id":"a","owner_user_id":"u","status":"completed","title":"A"},
    {"id":"b","owner_user_id":"u","status":"completed"},
    {"id":"c","owner_user_id":"v","status":"completed"},
    {"id":"d","owner_user_id":"u","status":"completed"}
  ])");
  ASSERT_TRUE(begin(store, scopes, Operation::archive, "a"));
  ASSERT_TRUE(begin(store, scopes, Operation::remove, "b"));
  ASSERT_TRUE(begin(store, scopes, Operation::archive, "c"));
  auto choices = choices_locked(store, scopes, "u");
  ASSERT_TRUE(choices) << choices.error();
  // Row b was deleted and c belongs to another owner, which leaves the live d first and then the
  // archive of a.
  ASSERT_EQ(choices->size(), 2u);
  EXPECT_EQ((*choices)[0].show_id, "d");
  EXPECT_FALSE((*choices)[0].archive_id);
  EXPECT_EQ((*choices)[1].show_id, "a");
  EXPECT_TRUE((*choices)[1].archive_id);
  EXPECT_EQ(to_json((*choices)[0])["archive_id"], Json(nullptr));
}

TEST_F(ShowLibrary, AFingerprintIgnoresTheOrderOfARowsMembers) {
  // As another program (or a person with an editor) wrote it: members in no particular order.
  const std::string row = R"({"title":"A","status":"completed","owner_user_id":"u","id":"a","extra":{"z":1,"b":[{"y":2,"c":3}]}})";
  // The text is written raw so that the members reach the disk in this jumbled order, not by way
  // of a parsed value as rows() does.
  ASSERT_TRUE(fs::durable_write(store + "/global/GameSession.json", "[" + row + "]"));
  const std::string sorted =
      hash(parse(R"({"extra":{"b":[{"c":3,"y":2}],"z":1},"id":"a","owner_user_id":"u","status":"completed","title":"A"})"));
  EXPECT_EQ(hash(parse(row)), sorted);

  auto review = library_locked(store, scopes, "u");
  ASSERT_TRUE(review) << review.error();
  ASSERT_EQ(review->shows.size(), 1u);
  EXPECT_EQ(review->shows[0].fingerprint, sorted);
  auto live = choices_locked(store, scopes, "u");
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].fingerprint, sorted);

  ASSERT_TRUE(manage_locked(store, "u", (*live)[0], "archive"));
  auto archived = choices_locked(store, scopes, "u");
  ASSERT_TRUE(archived) << archived.error();
  ASSERT_EQ(archived->size(), 1u);
  ASSERT_TRUE((*archived)[0].archive_id);
  EXPECT_EQ((*archived)[0].fingerprint, sorted) << "the archived row is the same row";
  // A restore chosen from what the library showed before the archive still matches.
  Choice selection{.show_id = "a", .title = "A", .archive_id = (*archived)[0].archive_id,
                   .fingerprint = review->shows[0].fingerprint};
  // The selection joins the archive id from the later list with the fingerprint from the earlier
  // library review. It matches because archiving leaves the row's hash as it was.
  auto restored = manage_locked(store, "u", selection, "restore");
  EXPECT_TRUE(restored) << restored.error();
}

TEST_F(ShowLibrary, APendingTransactionRefusesBothViews) {
  // The file holds just `{}`, which read_intent would refuse for its missing `version`, yet both
  // views still answer that recovery is pending.
  ASSERT_TRUE(fs::create_exclusive(pending(), "{}"));
  EXPECT_EQ(error_of(library_locked(store, scopes, "owner-1")), kPendingRecovery);
  EXPECT_EQ(error_of(choices_locked(store, scopes, "owner-1")), kPendingRecovery);
}

TEST_F(ShowLibrary, ReviewsComeBackStrictly) {
  const Choice choice{.show_id = "a", .title = "A", .fingerprint = "f"};
  // A null `archive_id`, a missing one and a null array slot must all read back as the same live
  // choice.
  EXPECT_EQ(*read_choice(to_json(choice)), choice);
  EXPECT_EQ(*read_choice(parse(R"({"show_id":"a","title":"A","fingerprint":"f"})")), choice);
  EXPECT_EQ(*read_choice(parse(R"(["a","A",null,"f"])")), choice);
  EXPECT_TRUE(error_of(read_choice(parse(R"({"show_id":"a","title":"A","fingerprint":"f","x":1})")))
                  .starts_with("unknown field `x`"));
  EXPECT_EQ(error_of(read_choice(parse(R"({"show_id":"a","title":"A","fingerprint":"f","title":"B"})"))),
            "duplicate field `title`");
  EXPECT_EQ(error_of(read_choice(parse(R"({"show_id":"a","title":"A"})"))), "missing field `fingerprint`");
  const LibraryShow show{.show_id = "a", .title = "A", .status = "", .updated = "", .fingerprint = "f"};
  EXPECT_EQ(*read_library_show(to_json(show)), show);
  EXPECT_EQ(error_of(read_library_show(parse(R"({"show_id":"a"})"))), "missing field `title`");
}

TEST_F(ShowLibrary, ManageAndArchiveAllRefuseStaleReviews) {
  rows(R"([
    {"id":"a","owner_user_id":"u","status":"completed","title":"A"},
    {"id":"b","owner_user_id":"u","status":"completed","title":"B"},
    {"id":"c","owner_user_id":"u","status":"active","title":"C"}
  ])");
  auto choices = choices_locked(store, scopes, "u");
  ASSERT_TRUE(choices);
  // With c active, the choices are a and then b. Each altered copy of a below differs in one
  // member, so each refusal has a single cause.
  const Choice a = (*choices)[0];
  Choice retitled = a;
  retitled.title = "Other";
  Choice with_archive = a;
  with_archive.archive_id = uuid::new_v4();
  const std::string stale = "Show or account changed. Review the library again.";
  const std::string invalid = "Invalid local maintenance action.";
  EXPECT_EQ(error_of(manage_locked(store, "u", retitled, "archive")), stale);
  EXPECT_EQ(error_of(manage_locked(store, "u", with_archive, "archive")), stale);
  EXPECT_EQ(error_of(manage_locked(store, "v", a, "archive")), stale);
  // A live choice has no archive to restore, so this is an invalid action and not a stale review.
  // Action names are also matched by case, as the next line shows.
  EXPECT_EQ(error_of(manage_locked(store, "u", a, "restore")), invalid);
  EXPECT_EQ(error_of(manage_locked(store, "u", a, "Archive")), invalid);

  auto review = library_locked(store, scopes, "u");
  ASSERT_TRUE(review);
  // The same three shows in another order count as a changed review.
  std::vector<LibraryShow> reordered = {review->shows[1], review->shows[0], review->shows[2]};
  const std::string changed = "Shows changed. Review the library again.";
  EXPECT_EQ(error_of(archive_all_except_locked(store, "u", reordered, {})), changed);
  EXPECT_EQ(error_of(archive_all_except_locked(store, "u", review->shows, {"zzz"})), changed);
  EXPECT_EQ(error_of(archive_all_except_locked(store, "u", review->shows, {"a", "b", "c"})),
            "Every show is marked to keep. Nothing to archive.");
  EXPECT_EQ(error_of(archive_all_except_locked(store, "nobody", {}, {})),
            "Every show is marked to keep. Nothing to archive.");
  EXPECT_TRUE(named("local-first-rollback-").empty());
  const TableSet before = tables();
  EXPECT_EQ(hash(tables()), hash(before));

  // Naming b twice in the keep list is accepted and keeps it once: three shows less b gives two
  // archived.
  auto archived = archive_all_except_locked(store, "u", review->shows, {"b", "b"});
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(*archived, 2u);
  // The choice for b was taken before the other shows were archived and still matches, since b's
  // own row did not change.
  auto manage = manage_locked(store, "u", (*choices)[1], "delete");
  ASSERT_TRUE(manage) << manage.error();
  EXPECT_TRUE(canonical(*manage));
}

}  // namespace
}  // namespace corvanta::archive_transaction

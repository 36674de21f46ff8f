/*
 * Checks the sealed layout against real folders on disk, which the fixture's build sets up and the
 * tests then damage or rewrite. Two tables pair one kind of damage with the refusal it must give,
 * the first for the identity files and the second for the parent folder and its inputs. The test
 * between them rewrites the marker and the identities step by step and watches which edits move
 * the hash. Its steps build on each other, so their order matters.
 */
#include "recovery/legacy_exit_layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/uuid.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "storage/storage_identity.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::put;

class SealedLayout : public Rollback {
 public:
  std::string journal_dir() const { return store + "/replica-v1"; }
  // A failure is recorded but does not stop the test. The empty string returned then cannot equal
  // a real value of 64 digits.
  std::string layout_now() {
    auto layout = rollback_layout(flat);
    EXPECT_TRUE(layout) << layout.error();
    return layout.value_or("");
  }
};

TEST_F(SealedLayout, IdentityFilesTable) {
  struct Case {
    const char* name;
    std::function<void(SealedLayout&)> damage;
    std::string_view error;
  };
  // A new random UUID is well formed, so the row that writes it gets past the format checks and
  // fails only on the comparison of the two identities.
  const std::string other = uuid::new_v4();
  const std::vector<Case> cases = {
      {"folder missing", [](SealedLayout& t) { std::filesystem::remove_all(t.journal_dir()); },
       kRedirectedStore},
      {"folder is a link",
       [](SealedLayout& t) {
         // The folder is moved, not deleted, so the link leads to complete and valid contents.
         // Only its being a link can cause the refusal.
         std::filesystem::rename(t.journal_dir(), t.store + "/moved");
         std::filesystem::create_directory_symlink(t.store + "/moved", t.journal_dir());
       },
       kRedirectedStore},
      {"marker missing", [](SealedLayout& t) { std::filesystem::remove(t.journal_dir() + ".installed"); },
       kRedirectedReceipt},
      {"marker is a folder",
       [](SealedLayout& t) {
         std::filesystem::remove(t.journal_dir() + ".installed");
         std::filesystem::create_directory(t.journal_dir() + ".installed");
       },
       kRedirectedReceipt},
      {"marker is a link to the inner file",
       [](SealedLayout& t) {
         // The link resolves to a file with the right identity, so a check that followed links
         // would accept it.
         std::filesystem::remove(t.journal_dir() + ".installed");
         std::filesystem::create_symlink(t.journal_dir() + "/.installation-id", t.journal_dir() + ".installed");
       },
       kRedirectedReceipt},
      {"inner file missing", [](SealedLayout& t) { std::filesystem::remove(t.journal_dir() + "/.installation-id"); },
       kRedirectedReceipt},
      {"marker names another installation",
       [other](SealedLayout& t) { put(t.journal_dir() + ".installed", other); }, kIdentityMismatch},
      {"marker with a line ending",
       [](SealedLayout& t) {
         // The identity is right but for one extra byte. The marker is parsed before the two
         // values are compared, so the answer is a damaged identity and not a mismatch.
         put(t.journal_dir() + ".installed", *fs::read_file(t.journal_dir() + "/.installation-id") + "\n");
       },
       store_split_stage::kDamagedIdentity},
      {"inner file in upper case",
       [](SealedLayout& t) {
         std::string id = *fs::read_file(t.journal_dir() + "/.installation-id");
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values other than EOF.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         put(t.journal_dir() + "/.installation-id", id);
       },
       store_split_stage::kInvalidIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round builds again and first proves that the identity reads well, so a refusal after
    // the damage comes from that damage alone.
    build({"show-a"});
    auto before = sealed_id(journal_dir());
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, *fs::read_file(journal_dir() + ".installed"));
    c.damage(*this);
    EXPECT_EQ(error_of(sealed_id(journal_dir())), c.error);
    // The damage touches only the journal folder and its marker. The parent checks and the store's
    // own identity still pass, so the whole layout must fail with the same text as the single
    // folder.
    EXPECT_EQ(error_of(rollback_layout(flat)), c.error);
  }
}

TEST_F(SealedLayout, TheValueFollowsTheMarkerAndBothIdentities) {
  const std::string sealed = layout_now();
  EXPECT_EQ(sealed.size(), 64u);
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The marker is hashed in its record form: spacing and member order do not count.
  auto marker = *json::parse(*fs::read_file(store + "/layout.json"));
  // Holds the same four members as the marker on disk but in another order, and is written
  // compactly, so both order and spacing differ while the values stay.
  Json reordered = Json::object();
  for (const char* key : {"initial_entities", "backup_folder", "state", "version"}) reordered[key] = marker[key];
  put(store + "/layout.json", json::compact(reordered));
  EXPECT_EQ(layout_now(), sealed);

  // Position 1 is just after the opening brace, so the extra line break is only white space
  // between tokens.
  put(store + "/layout.json", json::pretty(marker).insert(1, "\n"));
  EXPECT_EQ(layout_now(), sealed);

  // Any change of what it names does.
  Json more = marker;
  more["initial_entities"] = Json::array({"GameSession"});
  put(store + "/layout.json", json::pretty(more));
  const std::string with_entity = layout_now();
  EXPECT_NE(with_entity, sealed);
  // Putting the old marker back must bring back the first value, which shows that the hash depends
  // on content and not on the file having been rewritten.
  put(store + "/layout.json", json::pretty(marker));
  EXPECT_EQ(layout_now(), sealed);

  const std::string fresh = uuid::new_v4();
  // Both copies of the identity change together. With only one of them changed, sealed_id would
  // answer with a mismatch and there would be no new value to compare.
  put(journal_dir() + "/.installation-id", fresh);
  put(journal_dir() + ".installed", fresh);
  const std::string new_journal = layout_now();
  EXPECT_NE(new_journal, sealed);

  // The store now takes the same UUID as the journal folder. Nothing requires the two to differ,
  // and the value still moves because the store's identity is an element of its own in the hashed
  // array.
  put(store + "/.installation-id", fresh);
  put(data + "/local-first-v2.installed", fresh);
  EXPECT_NE(layout_now(), new_journal);
  EXPECT_NE(layout_now(), sealed);

  EXPECT_EQ(error_of(check_layout(flat, sealed)), kInstallationChanged);
  EXPECT_EQ(error_of(check_layout(flat, layout_now())), "<success>");
}

TEST_F(SealedLayout, TheParentAndItsInputsMustBeRealFolders) {
  struct Case {
    const char* name;
    std::function<void(SealedLayout&)> damage;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"flat folder missing", [](SealedLayout& t) { std::filesystem::remove_all(t.flat); }, kRedirectedInput},
      {"flat folder is a link",
       [](SealedLayout& t) {
         std::filesystem::remove_all(t.flat);
         // The link leads to the store, a real folder, so the flat path would pass if links were
         // followed.
         std::filesystem::create_directory_symlink(t.store, t.flat);
       },
       kRedirectedInput},
      {"layout marker is a folder",
       [](SealedLayout& t) {
         std::filesystem::remove(t.store + "/layout.json");
         std::filesystem::create_directory(t.store + "/layout.json");
       },
       kRedirectedInput},
      {"layout marker unreadable", [](SealedLayout& t) { put(t.store + "/layout.json", "{"); },
       "EOF while parsing"},
      {"byte backup missing", [](SealedLayout& t) { std::filesystem::remove_all(t.data + "/" + t.backup); },
       kRedirectedBackup},
      {"byte backup is a file",
       [](SealedLayout& t) {
         // An empty file takes the place of the backup folder. The path exists, so this row tests
         // the kind of the entry and not its presence.
         std::filesystem::remove_all(t.data + "/" + t.backup);
         put(t.data + "/" + t.backup, "");
       },
       kRedirectedBackup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({"show-a"});
    ASSERT_EQ(error_of(checked_parent(flat)), "<success>");
    EXPECT_EQ(*checked_parent(flat), data);
    c.damage(*this);
    const std::string got = error_of(checked_parent(flat));
    // Compared as a prefix because the parser's message may go on after the words in the table;
    // the other rows give their whole text.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  // The root has no parent, so this is refused before anything on disk is looked at.
  EXPECT_EQ(error_of(checked_parent("/")), kMissingLibraryParent);
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

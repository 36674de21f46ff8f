/*
 * Exercises the export and the exit image on a real library built on disk by the Rollback fixture.
 * The first tests take the good path and pin the copy's files, modes, seal and receipt. The
 * refusal tests then damage the library or the copy and compare the error text: one table lets its
 * faults pile up to prove the order of the checks, the other rebuilds the library for each fault.
 * Refused exports are also checked to leave the library as it was and no copy behind.
 */
#include "recovery/legacy_exit_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "archive/archive_begin.hpp"
#include "archive/rollback_copy.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::put;

TEST_F(Rollback, AnExportIsSealedToThisInstallationAndLeavesTheLibraryAlone) {
  const auto before = library();
  const std::string copy = export_copy();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy, data + "/local-first-rollback-" + id_of(copy));
  EXPECT_EQ(library(), before);
  EXPECT_TRUE(named("local-first-recovery-stage-").empty());

  // One file per entity and the image, whose layout is the sealed one, not the marker's hash.
  auto files = store_split_stage::inventory(copy);
  ASSERT_TRUE(files) << files.error();
  auto wanted = store_split_stage::expected_files(tables());
  wanted.insert(std::string(store_split_stage::kRecoveryFile));
  EXPECT_EQ(*files, wanted);
  const Json image = *json::parse(*fs::read_file(copy + "/cloud-retry.recovery"));
  EXPECT_EQ(image["layout"], *rollback_layout(flat));
  // The image must differ from the plain marker hash; otherwise the copy would not be tied to this
  // installation.
  EXPECT_NE(image["layout"], store_split_stage::layout_hash(*store_split_stage::active_marker(store)));
  // The mask 0777 keeps just the permission bits: the folder is open to its owner alone, and so
  // are the files in it.
  EXPECT_EQ(fs::lstat(copy)->mode & 0777, 0700u);
  for (const std::string& name : *files) EXPECT_EQ(fs::lstat(copy + "/" + name)->mode & 0777, 0600u) << name;

  // Each export is a copy of its own.
  const std::string second = export_copy();
  EXPECT_NE(second, copy);
  EXPECT_EQ(named("local-first-rollback-").size(), 2u);
}

TEST_F(Rollback, TheExitImageIsTheLiveLibraryAndItsReceipt) {
  const std::string copy = export_copy();
  const std::string id = id_of(copy);
  auto image = exit_image_locked(flat, scopes, id);
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(store_split_stage::testing::same_tables(image->tables, tables()));
  EXPECT_EQ(image->exit.id, id);
  // Absent and empty are different values here: original holds neither text and prints as null,
  // while target holds the texts [] and {}.
  EXPECT_EQ(image->exit.original, Legacy{});
  EXPECT_EQ(image->exit.target, (Legacy{.queue = "[]", .map = "{}"}));
  // The receipt seals the id together with the copy's image file, byte for byte.
  EXPECT_EQ(image->exit.receipt,
            hash::sha256_hex("[\"" + id + "\"," + *fs::read_file(copy + "/cloud-retry.recovery") + "]"));
  EXPECT_EQ(legacy_exit_locked(flat, scopes, id).value(), image->exit);

  EXPECT_EQ(json::compact(to_json(image->exit)),
            R"({"id":")" + id + R"(","original":{"map":null,"queue":null},"receipt":")" + image->exit.receipt +
                R"(","target":{"map":"{}","queue":"[]"}})");
}

// Each case adds its fault to those of the cases before it, and the step it breaks comes earlier
// than theirs: the image must name the earliest.
TEST_F(Rollback, ExitImageRefusalsComeInTheirOrder) {
  // The mutation is queued before the export, so the copy itself matches the library. With no
  // other damage, the first case passes each comparison and is refused by legacy_pair, the last
  // step that can fail.
  queue_mutation();
  const std::string copy = export_copy();
  const std::string id = id_of(copy);
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string id;
    std::string error;
  };
  // For example, the extra Team.json is added while AppSettings.json is still oversized. The file
  // lists are compared before load_copy runs, so the answer is kExportStale and not the size
  // error.
  const std::vector<Case> cases = {
      {"the retry queue is not empty", [] {}, id, std::string(journal::kNotSynced)},
      {"a row of the copy differs",
       [&] { put(copy + "/AppSettings.json", R"([{"id":"settings","theme":"light"}])"); }, id,
       std::string(kExportStale)},
      {"an entity file of the copy over the copy's bound",
       [&] {
         // Sparse: refused from its size, so neither the test nor the program reads it.
         ASSERT_EQ(::truncate((copy + "/AppSettings.json").c_str(),
                              static_cast<off_t>(store_split_stage::kCopyEntityLimit) + 1),
                   0);
       },
       id, "Cannot read " + copy + "/AppSettings.json: File too large"},
      {"the copy holds an extra file", [&] { put(copy + "/Team.json", "[]"); }, id, std::string(kExportStale)},
      {"a live row changed",
       [&] {
         // The changed row alters the table hash and with it the computed image, so
         // verify_recovery refuses before the file lists or rows are compared.
         ASSERT_TRUE(store_files::write(store + "/global/AppSettings.json",
                                        Json::array({Json{{"id", "settings"}, {"theme", "blue"}}})));
       },
       id, std::string(store_split_stage::kRecoveryMismatch)},
      {"the image file is a link",
       [&] {
         std::filesystem::rename(copy + "/cloud-retry.recovery", data + "/image");
         std::filesystem::create_symlink(data + "/image", copy + "/cloud-retry.recovery");
       },
       id, std::string(store_split_stage::kRedirectedRecovery)},
      {"the library holds an archive",
       [&] {
         // A show transaction needs an empty queue; the journal moving is an earlier fault anyway.
         ASSERT_TRUE(journal::execute(store, journal::Request{journal::CommitRequest{2, Json::array(), std::nullopt}}));
         // require_legacy_compatible runs before verify_recovery, so the archive is reported
         // although the copy's image file is still a link.
         auto archived = archive_transaction::begin(store, scopes, archive_transaction::Operation::archive, "show-b");
         ASSERT_TRUE(archived) << archived.error();
       },
       id, "This library needs archive refresh exclusions that Release R cannot enforce."},
      {"the flat store changed after its migration", [&] { put(flat + "/Team.json", "[]"); }, id,
       "The flat store changed or the backup is incomplete; migration stopped."},
      {"the journal's identity changed", [&] { put(store + "/replica-v1.installed", uuid::new_v4()); }, id,
       std::string(kIdentityMismatch)},
      {"the copy is a link",
       [&] {
         std::filesystem::rename(copy, data + "/moved-copy");
         // The next case removes this link alone. The moved folder stays, and the last case links
         // the upper-case name to it, so that the refusal there cannot come from a missing folder.
         std::filesystem::create_directory_symlink(data + "/moved-copy", copy);
       },
       id, std::string(kRedirectedExport)},
      {"the copy is missing", [&] { std::filesystem::remove(copy); }, id, copy + ": No such file or directory"},
      {"the id is not in its one spelling",
       [&] { std::filesystem::create_directory_symlink(data + "/moved-copy", data + "/local-first-rollback-" + upper); },
       upper, std::string(kInvalidExportId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // A failed ASSERT inside a damage function returns from that function only; without this check
    // the loop would go on with a fault that was never made.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string got = error_of(exit_image_locked(flat, scopes, c.id));
    // Only the start of the message is compared, so the table need not spell out text that follows
    // it.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  for (const char* bad : {"", "not-a-uuid", "{00000000-0000-4000-8000-000000000000}"})
    EXPECT_EQ(error_of(exit_image_locked(flat, scopes, bad)), kInvalidExportId) << bad;
  // The id is checked before the parent folder, so this call needs a valid id to reach the missing
  // parent.
  EXPECT_EQ(error_of(exit_image_locked("/", scopes, id)), kMissingDataParent);
}

TEST_F(Rollback, AnExportIsRefusedWhileAnythingIsPendingOrTheJournalWasNeverOpened) {
  struct Case {
    const char* name;
    std::function<void(Rollback&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rollback intent", [](Rollback& t) { put(t.data + "/local-first-exit-pending.json", "{}"); },
       std::string(kRollbackIncomplete)},
      {"rollback intent as a folder",
       [](Rollback& t) { std::filesystem::create_directory(t.data + "/local-first-exit-pending.json"); },
       std::string(kRollbackIncomplete)},
      {"archive intent", [](Rollback& t) { put(t.data + "/local-first-archive-pending.json", "{}"); },
       std::string(archive_transaction::kPendingRecovery)},
      {"journal never opened",
       [](Rollback& t) {
         std::filesystem::remove_all(t.store + "/replica-v1");
         std::filesystem::remove(t.store + "/replica-v1.installed");
       },
       std::string(kRedirectedStore)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The library is built again for each case because the rollback check stands first in the
    // export: an exit intent left by one case would hide the archive intent of the next.
    build({"show-a", "show-b"});
    c.setup(*this);
    // The snapshot is taken after the setup, so the planted fault belongs to the state that the
    // refused export must preserve.
    const auto before = library();
    EXPECT_EQ(error_of(export_rollback_locked(flat, scopes)), c.error);
    EXPECT_EQ(library(), before);
    EXPECT_TRUE(named("local-first-rollback-").empty());
  }
  EXPECT_EQ(error_of(export_rollback_locked("/", scopes)), "Missing app data parent.");
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing

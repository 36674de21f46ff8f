/*
 * Publishes rollback copies from the fixture's library and checks the content of the folder, the
 * order of writing, the strict reading of the recovery file and what a refused publication leaves
 * behind. The publish helper takes the recovery image from the live store and passes it on
 * together with the tables. The recovery test then rewrites the file in place, one variation at a
 * time, and runs verify_recovery against an unchanged image.
 */
#include "archive/rollback_copy.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/archive_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/path_text.hpp"
#include "storage/flat_store.hpp"

namespace corvanta::store_split_stage {
namespace {

using archive_transaction::testing::error_of;
using archive_transaction::testing::Library;

class RollbackCopy : public Library {
 public:
  // The image is made from the same `t` that is published, as publish_recovery requires; the
  // default final check accepts.
  Result<std::string> publish(const TableSet& t, FinalCheck check = [] { return ok(); }) {
    auto image = recovery_image(store, t);
    if (!image) return fail(image.error());
    return publish_recovery(data, scopes, t, *image, check);
  }
};

TEST_F(RollbackCopy, APublishedCopyHoldsExactlyTheTablesAndTheImage) {
  TableSet t = tables();
  // Changed in memory only, to show that an empty table still gets its own file, holding "[]".
  t["Message"] = Json::array();
  fs::FaultFs recorder;
  Result<std::string> published = fail("not run");
  {
    // The recorder is installed just for the publication, so the reads below do not add to its
    // calls.
    fs::ScopedFs scoped(recorder);
    published = publish(t);
  }
  ASSERT_TRUE(published) << published.error();
  auto files = inventory(*published);
  ASSERT_TRUE(files) << files.error();
  Inventory expected = expected_files(t);
  expected.insert(std::string(kRecoveryFile));
  EXPECT_EQ(*files, expected);
  auto back = load_flat(*published, *files, scopes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("Message"), Json::array());
  EXPECT_EQ(*fs::read_file(*published + "/Message.json"), "[]");
  // The mask drops the file type bits and leaves the permissions, here access for the owner alone.
  EXPECT_EQ(fs::lstat(*published)->mode & 0777, 0700u);

  // GameSession first, the others in ascending order.
  std::vector<std::string> written;
  for (const fs::Call& call : recorder.calls_of({fs::Op::rename})) {
    auto name = paths::file_name(call.path2);
    // Entity files reach the stage by rename. The filter leaves out the recovery file, which lacks
    // the .json ending, and the final folder rename, whose target is outside the stage.
    if (name && name->ends_with(".json") && call.path2.find("recovery-stage") != std::string::npos)
      written.push_back(*name);
  }
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), "GameSession.json");
  EXPECT_TRUE(std::is_sorted(written.begin() + 1, written.end()));
  EXPECT_TRUE(named("local-first-recovery-stage-").empty());
}

TEST_F(RollbackCopy, TheRecoveryFileIsComparedByValueAndReadStrictly) {
  const TableSet t = tables();
  auto published = publish(t);
  ASSERT_TRUE(published) << published.error();
  auto image = *recovery_image(store, t);
  const std::string path = *published + "/" + std::string(kRecoveryFile);
  const std::string bytes = *fs::read_file(path);
  EXPECT_EQ(bytes, store_replica_journal::encode(image));
  EXPECT_EQ(error_of(verify_recovery(*published, image)), "<success>");

  Json reordered = *json::parse(bytes);
  Json spaced = Json::object();
  // Same members and values, with other spacing and inserted in another order: still equal by
  // value.
  for (const char* key : {"journal", "original", "tables", "layout", "version"}) spaced[key] = reordered[key];
  ASSERT_TRUE(fs::atomic_replace(path, json::pretty(spaced)));
  EXPECT_EQ(error_of(verify_recovery(*published, image)), "<success>");

  Json extra = reordered;
  // The strict read comes before the comparison, so the message names the field and not a
  // mismatch.
  extra["extra"] = 1;
  ASSERT_TRUE(fs::atomic_replace(path, json::compact(extra)));
  EXPECT_TRUE(error_of(verify_recovery(*published, image)).starts_with("unknown field `extra`"));

  Json other = reordered;
  // Still a string, so the strict read accepts it and the value comparison is what refuses.
  other["tables"] = std::string(64, '0');
  ASSERT_TRUE(fs::atomic_replace(path, json::compact(other)));
  EXPECT_EQ(error_of(verify_recovery(*published, image)), kRecoveryMismatch);

  // The link's target holds the correct bytes, so the refusal below can come only from the file
  // being a link.
  ASSERT_TRUE(fs::atomic_replace(data + "/good.recovery", bytes));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_NE(error_of(verify_recovery(*published, image)), "<success>");
  ASSERT_EQ(::symlink((data + "/good.recovery").c_str(), path.c_str()), 0);
  EXPECT_EQ(error_of(verify_recovery(*published, image)), kRedirectedRecovery);
}

TEST_F(RollbackCopy, AFailedFinalCheckLeavesOnlyTheStagingFolder) {
  auto published = publish(tables(), [] { return fail("The installation changed during rollback verification."); });
  EXPECT_EQ(error_of(published), "The installation changed during rollback verification.");
  EXPECT_TRUE(named("local-first-rollback-").empty());
  // The final check runs after the stage is filled, and the failure path does not remove it.
  EXPECT_EQ(named("local-first-recovery-stage-").size(), 1u);
}

}  // namespace
}  // namespace corvanta::store_split_stage

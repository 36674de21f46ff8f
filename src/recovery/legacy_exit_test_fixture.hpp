#pragma once
// A data folder holding a migrated library with an opened retry journal (the show transaction
// tests' library: three shows with rows of GameLog and Message, a global AppSettings row), the
// flat folder beside it, and the steps the rollback tests share: export, rehearse, the tree of
// what must never change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_test_fixture.hpp"
#include "archive/rollback_copy.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit_export.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"
#include "recovery/stage_test_fixture.hpp"

namespace corvanta::legacy_exit::testing {

using archive_transaction::testing::error_of;
namespace journal = store_replica_journal;

class Rollback : public archive_transaction::testing::Library {
 public:
  // The export's path, and its id (the folder name after local-first-rollback-).
  std::string export_copy() {
    auto published = export_rollback_locked(flat, scopes);
    EXPECT_TRUE(published) << published.error();
    return published.value_or("");
  }
  static std::string id_of(const std::string& copy) {
    return paths::file_name(copy)->substr(store_split_stage::kRollbackPrefix.size());
  }
  // What the browser of the older release still holds: the state the journal took over.
  Observation untouched() const { return Observation{.marker = std::nullopt, .pair = {}}; }
  Result<std::string> rehearse(const std::string& id) {
    return rehearse_locked(flat, scopes, id, untouched(), store);
  }
  // A retry mutation the cloud has not confirmed yet.
  void queue_mutation() {
    auto committed = journal::execute(
        store, journal::Request{journal::CommitRequest{
                   1, *json::parse(R"([{"mutationId":"m","revision":1,"op":"update","entity":"GameLog","id":"log-show-a"}])"),
                   std::nullopt}});
    ASSERT_TRUE(committed) << committed.error();
  }
  // The data folder without the folders a rollback adds (copies, their staging, scratch
  // copies); `keep` names copies that must stay byte for byte as they are.
  store_split_stage::testing::Tree library(const std::vector<std::string>& keep = {}) const {
    store_split_stage::testing::Tree all = store_split_stage::testing::tree(data), out;
    for (auto& [path, content] : all) {
      const bool added = path.starts_with(store_split_stage::kRollbackPrefix) ||
                         path.starts_with(store_split_stage::kRecoveryStagePrefix) ||
                         path.starts_with(kScratchPrefix);
      bool kept = false;
      for (const std::string& name : keep) kept = kept || path.starts_with(name);
      if (!added || kept) out[path] = content;
    }
    return out;
  }

  std::string flat = data + "/local-first";
};

}  // namespace corvanta::legacy_exit::testing

#pragma once
// The first half of a migration (internal to store_split_stage): the byte backup and the verified
// staged split, ending with the staging marker. See store_split_stage.hpp for the folders.

#include <string>
#include <vector>

#include "platform/result.hpp"
#include "storage/active_layout.hpp"
#include "storage/flat_store.hpp"

namespace corvanta::store_split_stage::detail {

// What the staging step hands to the activation, in memory only.
struct StageReceipt {
  std::string backup;
  std::string staging;
  StagingCounts counts;
};

// GameSession first (every show-scoped write looks up the shows in it), then the rest ascending.
std::vector<std::string> parent_first(const std::vector<std::string>& names);

Result<StageReceipt> stage_locked(const std::string& flat_dir, const ScopeTable& scopes);

}  // namespace corvanta::store_split_stage::detail

#pragma once
// The rollback export: a rollback copy of the live partitioned library (archive/rollback_copy.hpp)
// whose recovery image carries the sealed exit layout (legacy_exit_layout.hpp) instead of the
// plain layout hash, so the copy belongs to this installation alone. It adds one
// `local-first-rollback-<uuid>` folder to the data folder and changes nothing else; a failure may
// leave a `local-first-recovery-stage-<uuid>` that nothing reads.
//
// Failpoint: rollback.export_sealed (the staged copy is complete, the sealed layout checked
// again, the rename not yet done).

#include <string>

#include "platform/result.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::legacy_exit {

// The published path. The caller holds the replica gate and the writer's lock (in the form that
// keeps the writer), so neither the library nor its journal moves meanwhile.
Result<std::string> export_rollback_locked(const std::string& flat_dir,
                                           const store_split_scopes::ScopeTable& scopes);

}  // namespace corvanta::legacy_exit

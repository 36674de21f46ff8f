#pragma once
// native_replica_journal {request, knownMapRevision}: the web application's one way to its cloud
// retry journal. Asynchronous; the body runs as one task of the blocking pool, entirely under the
// replica gate, so journal requests of this process run one at a time and never overlap show
// maintenance. Checks, in order: the partitioned layout ("Cloud retry journal requires the
// standard desktop profile."), the store writer, the gate ("Replica gate failed."), an active
// writer; then the request runs against the journal under the writer's root folder, and the
// reply is copied out of the cache before the gate is let go, so it never mixes two revisions.

#include "shell/command.hpp"

namespace corvanta::local_store {

inline constexpr std::string_view kReplicaGateFailed = "Replica gate failed.";
inline constexpr std::string_view kJournalNeedsStandardProfile =
    "Cloud retry journal requires the standard desktop profile.";

void register_replica_journal_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

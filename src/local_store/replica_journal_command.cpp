/*
 * Runs one cloud retry journal request under the store writer's root folder and builds the reply
 * from the state kept behind the replica gate. The handler decodes the arguments, then run does
 * the rest through off_thread.
 */
#include "local_store/replica_journal_command.hpp"

#include <cstdint>
#include <optional>

#include "journal/replica_engine.hpp"
#include "local_store/local_store.hpp"
#include "local_store/store_measurements.hpp"

namespace corvanta::local_store {

namespace {

namespace journal = store_replica_journal;

Result<Json> run(AppHandle& app, journal::Request request, std::optional<std::uint64_t> known) {
  if (!uses_partitioned_layout(app)) return fail(std::string(kJournalNeedsStandardProfile));
  std::shared_ptr<Store> writer = TRY(store(app));
  auto gate = TRY(app.state<LocalStoreState>().replica_gate.lock(kReplicaGateFailed));
  // Checked once the gate is held, because a recovery that held it while this request waited may
  // have retired the writer.
  TRY(writer->require_active());
  TRY(journal::handle(writer->root(), std::move(request), *gate));
  return journal::reply(**gate, known);
}

}  // namespace

void register_replica_journal_commands(command::Catalogue& catalogue) {
  catalogue.add("native_replica_journal", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    journal::Request request = TRY(call.arg<journal::Request>("request"));
    const std::optional<std::uint64_t> known = TRY(call.opt<std::uint64_t>("knownMapRevision"));
    AppHandle& app = call.app();
    Result<Json> reply = TRY(store_measurements::off_thread([&] { return run(app, std::move(request), known); }));
    return reply;
  });
}

}  // namespace corvanta::local_store

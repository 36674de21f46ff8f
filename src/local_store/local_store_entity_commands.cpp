// The seven entity commands: read the request, run the store work off the main thread, answer the
// Measured envelope. A read opens the writer before it checks the name (so a caller sees the
// opening's failure first); a write checks the name first (inside change).

#include <utility>

#include "local_store/local_store.hpp"
#include "local_store/local_store_commands.hpp"
#include "local_store/local_store_requests.hpp"
#include "local_store/store_measurements.hpp"

namespace corvanta::local_store {

namespace {

using store_measurements::Measured;
using store_measurements::Stopwatch;

bool durable_asked(const std::optional<bool>& durable) { return durable.value_or(false); }

// The envelope of a read: records and revision, no durable flag; the size of the entity's file
// only after a success.
Measured<Json> measure_read(const std::optional<std::string>& file, const Stopwatch& timer,
                            Result<store_writer::Snapshot> snapshot) {
  Measured<Json> out;
  out.elapsed_ms = timer.elapsed_ms();
  if (!snapshot) {
    out.error = std::move(snapshot).error();
    return out;
  }
  out.bytes = store_measurements::file_size(file);
  out.value = store_writer::to_array(snapshot->rows);
  out.revision = snapshot->revision;
  return out;
}

Measured<Json> read_all(AppHandle& app, const std::string& entity) {
  const auto file = path(app, entity);
  const Stopwatch timer;
  auto snapshot = [&]() -> Result<store_writer::Snapshot> {
    std::shared_ptr<Store> writer = TRY(store(app));
    const std::string name = TRY(validate_entity(entity));
    return writer->read_snapshot(name);
  }();
  return measure_read(file, timer, std::move(snapshot));
}

Measured<Json> read_query(AppHandle& app, const EntityQueryRequest& request) {
  const auto file = path(app, request.entity);
  const Stopwatch timer;
  auto snapshot = [&]() -> Result<store_writer::Snapshot> {
    std::shared_ptr<Store> writer = TRY(store(app));
    const std::string name = TRY(validate_entity(request.entity));
    const std::string& field = request.field;
    if ((field != "game_session_id" && field != "session_id" && field != "id") || request.value.empty())
      return fail(std::string(store_split_disk::kInvalidScopedQuery));
    return writer->read_candidates_snapshot(name, field, request.value);
  }();
  return measure_read(file, timer, std::move(snapshot));
}

Measured<Json> write(AppHandle& app, const std::string& entity, Mutation mutation, bool durable,
                     std::optional<std::string> source) {
  return store_measurements::measure_write(path(app, entity), [&]() {
    return change(app, entity, mutation, durable, std::move(source));
  });
}

// The command frame: a malformed request rejects before any store work runs; the work's own
// failures resolve inside the envelope.
template <class Request, class Work>
command::Handler entity_command(Work work) {
  return [work](command::Call& call) -> Result<Json> {
    Request request = TRY(call.arg<Request>("request"));
    AppHandle& app = call.app();
    Measured<Json> measured =
        TRY(store_measurements::off_thread([&app, &work, request = std::move(request)]() mutable {
          return work(app, std::move(request));
        }));
    return store_measurements::to_json(measured);
  };
}

}  // namespace

void register_entity_commands(command::Catalogue& catalogue) {
  // Every entity command is store work from its first step: each runs on the blocking pool.
  catalogue.add_blocking("native_local_entity_all",
                         entity_command<EntityNameRequest>([](AppHandle& app, EntityNameRequest r) {
                           return read_all(app, r.entity);
                         }));
  catalogue.add_blocking("native_local_entity_query",
                         entity_command<EntityQueryRequest>([](AppHandle& app, EntityQueryRequest r) {
                           return read_query(app, r);
                         }));
  catalogue.add_blocking("native_local_entity_put",
                         entity_command<EntityPutRequest>([](AppHandle& app, EntityPutRequest r) {
                           return write(app, r.entity, Mutation{Mutation::Put{std::move(r.records)}},
                                        durable_asked(r.durable), std::move(r.source));
                         }));
  catalogue.add_blocking(
      "native_local_entity_patch", entity_command<EntityPatchRequest>([](AppHandle& app, EntityPatchRequest r) {
        return write(app, r.entity, Mutation{Mutation::Patch{std::move(r.id), std::move(r.patch)}},
                     durable_asked(r.durable), std::move(r.source));
      }));
  catalogue.add_blocking(
      "native_local_entity_compare_patch",
      entity_command<EntityComparePatchRequest>([](AppHandle& app, EntityComparePatchRequest r) {
        return write(app, r.entity, Mutation{Mutation::ComparePatch{std::move(r.where), std::move(r.patch)}},
                     durable_asked(r.durable), std::move(r.source));
      }));
  catalogue.add_blocking("native_local_entity_delete",
                         entity_command<EntityDeleteRequest>([](AppHandle& app, EntityDeleteRequest r) {
                           return write(app, r.entity, Mutation{Mutation::Delete{std::move(r.ids)}},
                                        durable_asked(r.durable), std::move(r.source));
                         }));
  catalogue.add_blocking("native_local_entity_clear",
                         entity_command<EntityNameRequest>([](AppHandle& app, EntityNameRequest r) {
                           return write(app, r.entity, Mutation{Mutation::Clear{}}, durable_asked(r.durable),
                                        std::move(r.source));
                         }));
}

}  // namespace corvanta::local_store

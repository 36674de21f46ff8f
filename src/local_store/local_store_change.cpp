// The mutation path and the change notices.
//
// The writer calls its notifier with its lock held, so that notices leave in revision order. The
// shell must never be called under a store lock (a window's reply could wait on the store), so
// the notifier only appends the notice to one queue of the process; whoever ran the writer
// operation drains the queue afterwards. Draining is serialised by the emit lock and always takes
// the oldest notice first, so the events keep the queue's order, which is the writer's order, and
// a caller's own notice has been sent (by it or by an earlier drainer) when its drain returns.

#include <array>
#include <utility>

#include "local_store/local_store.hpp"
#include "local_store/local_store_service.hpp"

namespace corvanta::local_store {

namespace {

constexpr std::array<std::string_view, 8> kPhoneEntities{
    "GameSession",    "PlayerInputOpportunity", "TextRound",         "TagWagerRound",
    "TagWagerGame",   "TagWagerGuess",          "TilePeekGameState", "PlayerInputResponse",
};

}  // namespace

bool phone_entity(std::string_view entity) {
  for (std::string_view name : kPhoneEntities)
    if (name == entity) return true;
  return false;
}

store_writer::Notifier change_notifier(AppHandle& app) {
  Service* svc = &service(app);
  return [svc](const store_writer::Change& change) {
    std::lock_guard lock(svc->notices_mutex);
    svc->notices.push_back(change);
  };
}

void deliver_notices(AppHandle& app) {
  Service& svc = service(app);
  std::lock_guard emitting(svc.emit_mutex);
  for (;;) {
    std::optional<store_writer::Change> next;
    {
      std::lock_guard lock(svc.notices_mutex);
      if (svc.notices.empty()) return;
      next.emplace(std::move(svc.notices.front()));
      svc.notices.pop_front();
    }
    (void)app.shell().emit(kChangeEvent, store_writer::to_json(*next));
  }
}

Result<WriteOutcome> change(AppHandle& app, std::string_view entity, const Mutation& mutation,
                            bool durable, std::optional<std::string> source) {
  auto name = validate_entity(entity);
  if (!name) return fail(std::string(kInvalidEntityName));
  std::shared_ptr<Store> writer = TRY(store(app));
  Result<WriteOutcome> outcome =
      writer->mutate(*name, mutation, durable, std::move(source), change_notifier(app));
  // The writer's lock is free again from here on.
  deliver_notices(app);
  if (outcome && phone_entity(*name))
    if (auto raise = app.state<LocalStoreState>().phone_change()) raise(*name);
  publish_health(app, *writer);
  return outcome;
}

Result<std::vector<Json>> read_content_sessions(AppHandle& app) {
  std::shared_ptr<Store> writer = TRY(store(app));
  store_writer::Snapshot snapshot = TRY(writer->read_snapshot("GameSession"));
  std::vector<Json> rows;
  rows.reserve(snapshot.rows.size());
  for (const store_writer::Row& row : snapshot.rows) rows.push_back(row->tree());
  return rows;
}

}  // namespace corvanta::local_store

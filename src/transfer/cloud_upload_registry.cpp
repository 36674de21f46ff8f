/*
 * Issues transfer ids and carries a cancel from the caller to the run that claimed the id. prepare
 * stores one CancelState under both pointers of an entry; claim takes the registration pointer,
 * and the other stays for cancel to find. The registry lock guards the map, while each CancelState
 * guards its own wakers with a separate mutex.
 */
#include "transfer/cloud_upload_registry.hpp"

#include "platform/uuid.hpp"

namespace corvanta::cloud_upload {

void CancelState::abort() {
  std::lock_guard lock(mutex_);
  // Set before the wakers run, so a woken wait sees the abort instead of going back to sleep.
  aborted_.store(true, std::memory_order_release);
  for (auto& [id, waker] : wakers_) waker();
}

int CancelState::add_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  // The mutex leaves two cases: abort came first and the flag is seen here, or the waker is in the
  // map when abort walks it. A waker must not call back into this state, whose mutex is already
  // held.
  if (aborted()) waker();
  const int id = next_++;
  wakers_.emplace(id, std::move(waker));
  return id;
}

void CancelState::remove_waker(int id) {
  std::lock_guard lock(mutex_);
  wakers_.erase(id);
}

WakerScope::WakerScope(const Token& token, std::function<void()> waker) : state_(token.state()) {
  if (state_) id_ = state_->add_waker(std::move(waker));
}

WakerScope::~WakerScope() {
  if (state_) state_->remove_waker(id_);
}

namespace transfers {

Result<std::string> prepare(Guarded<Registry>& registry, std::chrono::steady_clock::time_point now) {
  auto map = TRY(registry.lock(kStateUnavailable));
  if (map->entries.size() >= kMaxTransfers) {
    // Runs only at 128 entries. An unclaimed id 11 minutes old goes; one exactly 10 minutes old
    // stays.
    std::erase_if(map->entries, [&](const auto& member) {
      const Entry& e = member.second;
      return e.registration && now - e.registered > kUnclaimedLifetime;
    });
    if (map->entries.size() >= kMaxTransfers) return fail(std::string(kTooManyTransfers));
  }
  std::string id = uuid::new_v4();
  auto state = std::make_shared<CancelState>();
  map->entries.insert_or_assign(id, Entry{state, state, now});
  return id;
}

Status cancel(Guarded<Registry>& registry, std::string_view id) {
  std::shared_ptr<CancelState> state;
  {
    auto map = TRY(registry.lock(kStateUnavailable));
    auto it = map->entries.find(id);
    if (it == map->entries.end()) return ok();
    state = std::move(it->second.cancel);
    map->entries.erase(it);
  }
  // Outside the registry lock: a waker may take the locks of the operation it wakes.
  state->abort();
  return ok();
}

std::size_t count(Guarded<Registry>& registry) { return registry.lock_anyway()->entries.size(); }

}  // namespace transfers

Result<Registration> Registration::claim(Guarded<transfers::Registry>& registry, const std::string& id) {
  auto map = TRY(registry.lock(kStateUnavailable));
  auto it = map->entries.find(id);
  // A claimed entry has no registration left, so a second run under the same id is refused like an
  // unknown one.
  if (it == map->entries.end() || !it->second.registration) return fail(std::string(kCanceled));
  std::shared_ptr<CancelState> state = std::move(it->second.registration);
  it->second.registration.reset();
  return Registration(registry, id, std::move(state));
}

Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), state_(std::move(other.state_)) {}

Registration::~Registration() {
  if (!registry_) return;
  auto map = registry_->lock(kStateUnavailable);
  if (!map) return;  // a poisoned registry keeps what it holds
  auto it = (*map)->entries.find(id_);
  // A cancel may already have removed the entry; comparing states ensures that only this run's own
  // entry is erased.
  if (it != (*map)->entries.end() && it->second.cancel == state_) (*map)->entries.erase(it);
}

void register_transfer_registry_commands(command::Catalogue& catalogue) {
  catalogue.add("native_prepare_cloud_transfer", command::Kind::Sync, [](command::Call&) -> Result<Json> {
    return Json(TRY(transfers::prepare(transfers::ACTIVE)));
  });
  catalogue.add("native_cancel_cloud_transfer", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    const std::string id = TRY(call.arg<std::string>("id"));
    TRY(transfers::cancel(transfers::ACTIVE, id));
    return command::nothing();
  });
}

}  // namespace corvanta::cloud_upload

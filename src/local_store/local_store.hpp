#pragma once
// The local store service: the only way the rest of the program reaches the store writer.
//
// Once per process it claims the local data (an advisory lock on `local-first/.corvanta-instance.lock`,
// or the storage-recovery broker's claim on the production identity), chooses the layout, opens the
// one writer and starts its flush thread (every ten seconds, never forced). The writer's change
// notices become `kvx-local-entity-changed` and its health `kvx-local-store-health`, both sent to
// every window, and never while a store lock is held: notices are queued by the writer's notifier
// and sent, in revision order, once the writer has let go of its lock.
//
// Layouts. The production identity uses the show-partitioned layout (`local-first-v2` in the data
// folder, activated and, the first time, migrated by the recovery layer) unless a flat recovery
// profile is active; every other identity uses the flat layout (`local-first` in the data folder).
//
// Every operation answers a value or the message the caller shows; none throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_store/local_store_state.hpp"
#include "shell/app_handle.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_writer.hpp"

namespace corvanta::local_store {

using store_writer::Mutation;
using store_writer::Store;
using store_writer::WriteOutcome;

inline constexpr std::string_view kFlatFolder = "local-first";
inline constexpr std::string_view kPartitionedFolder = "local-first-v2";
inline constexpr std::string_view kHealthEvent = "kvx-local-store-health";
inline constexpr std::string_view kChangeEvent = "kvx-local-entity-changed";
inline constexpr std::string_view kInvalidEntityName = "Invalid local entity name.";

// The production identity, outside the flat recovery phase.
bool uses_partitioned_layout(AppHandle& app);

// The eight entities whose changes wake the phones.
bool phone_entity(std::string_view entity);

// The shared writer, opened on the first call (later calls answer the same one).
Result<std::shared_ptr<Store>> store(AppHandle& app);

// Claims the local data once per process; a failure is answered again on every later call.
Status claim_instance(AppHandle& app);

// The folder the writer works in; on the partitioned layout the first call activates it (which may
// migrate the flat store) and its outcome, root or failure, is remembered.
Result<std::string> active_storage_root(AppHandle& app);

// Closes the writer with a final forced flush, when one was opened, then publishes its health.
Status close(AppHandle& app);

// After `close`, for a second launch that rebuilds the producer window: when a writer was opened,
// waits until no write is in progress, clears its closing mark, forgets its open and live show,
// and publishes its health. Nothing to do when no writer was ever opened. A poisoned or retired
// writer answers its message and is left as it is.
Status reopen(AppHandle& app);

// Sends the writer's health (counting one report) to every window; nothing when it cannot be read.
void publish_health(AppHandle& app, Store& writer);

// Validates the name, opens the writer, applies the mutation, wakes the phones for a phone entity
// and publishes health. The change notice is sent before this returns.
Result<WriteOutcome> change(AppHandle& app, std::string_view entity, const Mutation& mutation,
                            bool durable, std::optional<std::string> source);

// `text` without the Unicode white space at its ends.
std::string_view trim(std::string_view text);

// The name without Unicode white space at its ends: 1 to 96 bytes of [A-Za-z0-9_-], else
// "Invalid local entity name.".
Result<std::string> validate_entity(std::string_view entity);

// The one file that holds the entity in the active layout: `local-first/<Entity>.json`, or on the
// partitioned layout `local-first-v2/global/<Entity>.json` for a global entity; none for a
// show-scoped or unknown entity, an invalid name, or a data folder that cannot be found.
std::optional<std::string> path(AppHandle& app, std::string_view entity);

// The writer for show maintenance: partitioned layout, no window but `main`, Local Wi-Fi stopped.
Result<std::shared_ptr<Store>> maintenance_store(AppHandle& app);

// Runs `step` on the flat library `local-first` of `data_dir` only while it is still the untouched
// source of a migration that has not happened (no rollback or archive pending, no partitioned store
// installed). Answers false without running the step when the partitioned store is installed, true
// when the step ran and succeeded, or the first refusal or the step's message. No activation can
// start while the step runs.
Result<bool> with_unmigrated_source(AppHandle& app, const std::string& data_dir,
                                    const std::function<Status()>& step);

// The same for a step with a value: none when not run.
template <class T>
Result<std::optional<T>> with_unmigrated_source(AppHandle& app, const std::string& data_dir,
                                                const std::function<Result<T>()>& step) {
  std::optional<T> value;
  const bool ran = TRY(with_unmigrated_source(app, data_dir, [&]() -> Status {
    value.emplace(TRY(step()));
    return ok();
  }));
  if (!ran) return std::optional<T>();
  return value;
}

// Forgets a remembered failed activation, so the next store call tries again. Never waits: a busy
// or poisoned layout lock leaves things as they are; a remembered root stays.
void retry_storage_layout(AppHandle& app);

// The stored `GameSession` rows, for the content-release commit.
Result<std::vector<Json>> read_content_sessions(AppHandle& app);

// The notifier the writer's mutations and repairs are given: it queues each notice for
// `deliver_notices`, which sends them in order. Whoever runs a writer operation with it calls
// `deliver_notices` after the operation has returned (and the writer's lock is free).
store_writer::Notifier change_notifier(AppHandle& app);
void deliver_notices(AppHandle& app);

}  // namespace corvanta::local_store

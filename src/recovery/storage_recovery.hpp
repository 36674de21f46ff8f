#pragma once
// The process's data folder and the recovery selection it started with.
//
// On the production identifier, `ensure` runs once per process before any window exists: it
// creates `<application data folder>/local-first` (owner-only), takes that folder's instance
// lock and keeps it, through the broker, until the process ends; `data_dir` then names the one
// folder that holds every store, archive, migration and journal file of the process. Any other
// identifier uses the platform's application data folder as it is, with no broker and no lock
// taken here. The answer of both is fixed at the first call, failures included.
//
// No recovery selection is read yet, so every process starts without one: `initial` is none and
// `pending` and `flat` are false.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "platform/result.hpp"
#include "recovery/storage_recovery_state.hpp"

namespace corvanta::storage_recovery {

inline constexpr std::string_view kProductionIdentifier = "com.corvanta.desktop";

bool is_production(const AppHandle& app);

// The outcome of the start-up work, the same on every call.
Status ensure(AppHandle& app);

Result<std::string> data_dir(AppHandle& app);

// The selection read at start, or none.
std::optional<store_recovery_broker::Selection> initial(AppHandle& app);
// A selection was read at start and its phase is neither "split" nor "flat".
bool pending(AppHandle& app);
// A selection was read at start and its phase is "flat".
bool flat(AppHandle& app);

}  // namespace corvanta::storage_recovery

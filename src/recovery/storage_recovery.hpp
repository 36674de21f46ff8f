#pragma once
// The process's data folder and the recovery selection it started with.
//
// On the production identifier, `ensure` runs once per process before any window exists: it
// creates `<application data folder>/local-first` (owner-only), takes that folder's instance
// lock, takes the selected profile's instance lock when the selection names a profile, writes the
// missing selection of a begun rollback, and records the selection that is on disk. The broker
// keeps the locks until the process ends. `data_dir` then names the one folder that holds every
// store, archive, migration and journal file of the process: the application data folder without a
// selection, the recovery profile in the "flat" and "split" phases, and none at all while the
// recovery still needs verification. Any other identifier uses the platform's application data
// folder as it is, with no broker and no lock taken here. The answers are fixed at the first call,
// failures included, and a selection changed on disk later takes effect at the next start.
//
// Windows follow the selection read at start: without one they are built as configured; in the
// "flat" and "split" phases each gets the recovery-mode script and the selection's isolated web
// data store; while the recovery is pending no new window may open.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "recovery/storage_recovery_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace corvanta::storage_recovery {

inline constexpr std::string_view kProductionIdentifier = "com.corvanta.desktop";
inline constexpr std::string_view kLockFailed = "Recovery lock failed.";
inline constexpr std::string_view kUnavailable = "Recovery unavailable.";
inline constexpr std::string_view kInitializedTwice = "Recovery initialized twice.";
inline constexpr std::string_view kFinishFirst = "Finish recovery before opening other windows.";
inline constexpr std::string_view kInvalidBrowser = "Invalid browser profile.";
inline constexpr std::string_view kKaraokeLabel = "karafun-remote";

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

// "window.__KVX_STORAGE_RECOVERY_MODE__=" + the phase as a JSON string + ";"
std::string recovery_mode_script(std::string_view phase);

// Every window builder of the program passes through here right after it is made.
Result<shell::WindowBuilder> configure(AppHandle& app, shell::WindowBuilder builder);
// Gives the builder the isolated web data store named by `browser_id`, once the system offers one.
Result<shell::WindowBuilder> browser(AppHandle& app, shell::WindowBuilder builder, std::string_view browser_id);
// The karaoke panel's builder for `url`, configured.
Result<shell::WindowBuilder> window(AppHandle& app, std::string url);

}  // namespace corvanta::storage_recovery

#pragma once
// The rollback intent guard. Once the producer has begun handing the library back to the older
// release, `local-first-exit-pending.json` lies in the data folder and nothing ever removes it:
// from then on every step that could change or reopen the partitioned library refuses, and the
// recovery resumes from the intent instead. Any entry of that name counts (file, folder, even a
// dangling link), so damage to the intent cannot reopen the library either.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::legacy_exit {

inline constexpr std::string_view kIntentFile = "local-first-exit-pending.json";
inline constexpr std::string_view kRollbackIncomplete =
    "Rollback incomplete. Keep both builds closed and resume recovery.";

// Succeeds while no entry named kIntentFile exists in `data_dir`.
Status require_idle(const std::string& data_dir);

}  // namespace corvanta::legacy_exit

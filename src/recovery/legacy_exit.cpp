/*
 * Blocks further steps while a rollback intent is present.
 */
#include "recovery/legacy_exit.hpp"

#include "platform/fs.hpp"
#include "storage/stage_support.hpp"

namespace corvanta::legacy_exit {

Status require_idle(const std::string& data_dir) {
  // lstat examines a link itself; TRY passes its failure on.
  fs::Stat st = TRY(fs::current().lstat(store_split_stage::detail::join(data_dir, kIntentFile)));
  if (st.exists) return fail(std::string(kRollbackIncomplete));
  return ok();
}

}  // namespace corvanta::legacy_exit

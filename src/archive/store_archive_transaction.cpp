#include "archive/store_archive_transaction.hpp"

#include <optional>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;
using paths::parent_of;

}  // namespace

Result<bool> pending_exists(const std::string& data_dir) {
  fs::Stat st = TRY(fs::current().lstat(join(data_dir, kPendingFile)));
  if (!st.exists) return false;
  if (st.kind != fs::Kind::file) return fail("Invalid pending transaction file.");
  return true;
}

Status require_idle(const std::string& data_dir) {
  if (TRY(pending_exists(data_dir))) return fail(std::string(kPendingRecovery));
  return ok();
}

Status resume(const std::string& store_dir, const store_split_scopes::ScopeTable&) {
  auto data_dir = parent_of(store_dir);
  if (!data_dir) return fail("Missing store parent.");
  if (!TRY(pending_exists(*data_dir))) return ok();
  // Carrying an intent through is the transaction engine's work, which is not in this build yet.
  // Until it is, a pending transaction keeps the store closed: opening it half-archived would
  // show the user a library that is neither the old nor the new one.
  return fail(std::string(kPendingRecovery));
}

}  // namespace corvanta::archive_transaction

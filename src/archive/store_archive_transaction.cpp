#include "archive/store_archive_transaction.hpp"

#include <optional>

#include "platform/fs.hpp"

namespace corvanta::archive_transaction {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The folder that holds `path`; none for "" and "/".
std::optional<std::string> parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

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
  auto data_dir = parent(store_dir);
  if (!data_dir) return fail("Missing store parent.");
  if (!TRY(pending_exists(*data_dir))) return ok();
  // Carrying an intent through is the transaction engine's work, which is not in this build yet.
  // Until it is, a pending transaction keeps the store closed: opening it half-archived would
  // show the user a library that is neither the old nor the new one.
  return fail(std::string(kPendingRecovery));
}

}  // namespace corvanta::archive_transaction

#include "recovery/store_recovery_broker.hpp"

#include <cerrno>

#include "platform/fs.hpp"

namespace corvanta::store_recovery_broker {

Status plain(const std::string& path, bool folder) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != (folder ? fs::Kind::dir : fs::Kind::file))
    return fail("Unexpected recovery path. Keep both copies.");
  return ok();
}

}  // namespace corvanta::store_recovery_broker

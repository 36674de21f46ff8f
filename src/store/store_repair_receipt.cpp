// The repair report and the receipt folder both file-level repairs write.

#include "store/store_repair_receipt.hpp"

#include "platform/paths.hpp"

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_repair.hpp"

namespace corvanta::store_repair {

// Makes the JSON form of a repair report and the on-disk record of a repair. A repair first calls
// make_receipt_folder, puts its copies of the damaged files into the returned path, then calls
// write_receipt, and installs the restored file only after that. ReceiptFolder carries both folder
// paths between the two calls because write_receipt has to flush both.
std::string_view state_name(RepairState state) {
  switch (state) {
    case RepairState::healthy:
      return "healthy";
    case RepairState::repaired:
      return "repaired";
    case RepairState::no_backup:
      return "noBackup";
  }
  // Reached only by a value outside the three enumerators, since each of them returns above.
  return "healthy";
}

namespace {

Json state_value(const RepairState& state) { return Json(state_name(state)); }

}  // namespace

constexpr auto json_fields(std::type_identity<RepairReport>) {
  return json::fields<RepairReport>("RepairReport", {},
                                    json::field("state", &RepairReport::state).write_with(state_value),
                                    json::field("rows", &RepairReport::rows),
                                    json::field("receipt", &RepairReport::receipt));
}

Json to_json(const RepairReport& report) { return json::record_value(report); }

namespace detail {


Result<ReceiptFolder> make_receipt_folder(const std::string& parent, std::string_view entity) {
  ReceiptFolder out;
  out.recovery = join(parent, kRecoveryFolder);
  TRY(fs::make_dirs(out.recovery));
  // The random UUID keeps repeated repairs of one entity apart, as in `Team-<uuid>`.
  out.path = join(out.recovery, std::string(entity) + "-" + uuid::new_v4());
  // mkdir refuses an existing name: a receipt folder always starts empty.
  TRY(fs::current().mkdir(out.path, fs::owner_only_dir));
  failpoint::hit("repair.receipt_folder");
  return out;
}

Result<std::string> write_receipt(const ReceiptFolder& folder, const Json& receipt) {
  const std::string path = join(folder.path, "receipt.json");
  TRY(store_files::write_new(path, json::pretty(json::canonical(receipt))));
  // Flushing goes from the inside out: without the second call, a power loss could drop the
  // receipt folder's own entry.
  TRY(store_files::sync_dir(folder.path));
  TRY(store_files::sync_dir(folder.recovery));
  failpoint::hit("repair.receipt_written");
  return path;
}

}  // namespace detail
}  // namespace corvanta::store_repair

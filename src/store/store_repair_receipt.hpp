#pragma once
// What the two file-level repairs share (not for other modules): the path functions and the receipt
// folder with its receipt.json (layout in store_repair.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/paths.hpp"
#include "platform/result.hpp"

namespace corvanta::store_repair::detail {

inline constexpr std::string_view kRecoveryFolder = "local-first-recovery";

using paths::file_name;
using paths::parent_of;
using paths::join;

struct ReceiptFolder {
  std::string recovery;  // .../local-first-recovery
  std::string path;      // .../local-first-recovery/<entity>-<uuid>
};

// Creates `<parent>/local-first-recovery` with its missing parents, then a new receipt folder
// `<entity>-<uuid>` in it (an existing one is an error, never reused).
Result<ReceiptFolder> make_receipt_folder(const std::string& parent, std::string_view entity);

// Creates `receipt.json` (new, pretty, members in ascending order) in the receipt folder and
// flushes it, then the receipt folder, then the recovery folder, so that the receipt and every
// file made in the receipt folder before it survive a power loss. Returns the receipt's path.
Result<std::string> write_receipt(const ReceiptFolder& folder, const Json& receipt);

}  // namespace corvanta::store_repair::detail

// Repair of one entity array file from its recovery candidates.

#include <utility>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "store/store_files.hpp"
#include "store/store_repair.hpp"
#include "store/store_repair_receipt.hpp"

namespace corvanta::store_files {

namespace {

using store_repair::RepairReport;
using store_repair::RepairState;
namespace detail = store_repair::detail;

std::string stem_of(std::string_view name) { return std::string(paths::split_name(name).stem); }

// A candidate worth restoring holds records the writer can address: every element an object
// with a non-empty string id. A current file is healthy with any array; a backup is held to more,
// since restoring it must not trade one unusable file for another.
std::optional<std::uint64_t> valid_rows(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  for (const Json& row : *value) {
    if (!row.is_object()) return std::nullopt;
    const Json* it = json::member(row, "id");
    if (!it || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::nullopt;
  }
  return value->size();
}

struct Restore {
  std::string content;
  std::uint64_t rows = 0;
  std::optional<std::string> source;
  std::string operation;
};

}  // namespace

Result<RepairReport> repair(const std::string& path, bool fresh) {
  const std::optional<std::string> current = TRY(read_optional(path));
  if (current) {
    auto rows = json::parse(*current);
    if (rows && rows->is_array())
      return RepairReport{RepairState::healthy, rows->size(), std::nullopt};
  }

  auto name = detail::file_name(path);
  if (!name) return fail(std::string(kMissingEntityName));
  const std::string stem = stem_of(*name);

  std::optional<Restore> restore;
  for (const std::string& candidate : TRY(candidates(path))) {
    auto bytes = read_optional(candidate);
    if (!bytes) {
      // Sampler pads are cheap to lose; an unreadable backup of anything else needs a person.
      if (stem == "SamplerPad") continue;
      return fail(std::move(bytes).error());
    }
    if (!*bytes) continue;
    auto rows = valid_rows(**bytes);
    if (!rows) continue;
    restore = Restore{std::move(**bytes), *rows, candidate, "restore"};
    break;
  }
  if (!restore && fresh && (stem == "GameSession" || stem == "SamplerPad"))
    restore = Restore{"[]", 0, std::nullopt, "fresh" + stem};
  if (!restore) return RepairReport{RepairState::no_backup, 0, std::nullopt};

  auto folder_of_file = detail::parent_of(path);
  std::optional<std::string> recovery_parent;
  if (folder_of_file) recovery_parent = detail::parent_of(*folder_of_file);
  if (!recovery_parent) return fail("Missing recovery directory");
  const detail::ReceiptFolder folder = TRY(detail::make_receipt_folder(*recovery_parent, stem));

  if (current) {
    const std::string original = detail::join(folder.path, "original.bin");
    TRY(write_new(original, *current));
    if (TRY(fs::read_file(original)) != *current) return fail("Recovery copy failed verification.");
    failpoint::hit("repair.files.original_written");
  }

  Json receipt = Json::object();
  receipt["entity"] = stem;
  receipt["operation"] = restore->operation;
  receipt["path"] = path;
  receipt["rows"] = restore->rows;
  receipt["source"] = restore->source ? Json(*restore->source) : Json(nullptr);
  std::string receipt_path = TRY(detail::write_receipt(folder, receipt));

  TRY(install(path, restore->content));
  failpoint::hit("repair.files.installed");
  if (TRY(fs::read_file(path)) != restore->content)
    return fail("Restored entity failed verification.");
  return RepairReport{RepairState::repaired, restore->rows, std::move(receipt_path)};
}

}  // namespace corvanta::store_files

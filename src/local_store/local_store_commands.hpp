#pragma once
// The entity and store commands of the web application. Every one but `native_replica_profile`
// is asynchronous and runs its store work as one task of the blocking pool (off_thread), never on
// the main thread.
//
// Entity commands (argument `request`, reply a Measured envelope that carries store failures in
// `error`): native_local_entity_all, _query, _put, _patch, _compare_patch, _delete, _clear.
// Store commands: native_local_store_health, _flush, _open_show, _set_live (reply Health, a
// failure rejects), native_local_store_info (Measured<LocalStoreInfo>), native_local_store_repair
// (Measured<RepairReport>), native_replica_profile (boolean, main thread).

#include <cstdint>
#include <string>
#include <vector>

#include "local_store/store_measurements.hpp"
#include "shell/command.hpp"
#include "platform/json_value.hpp"
#include "store/store_writer.hpp"

namespace corvanta::local_store {

// The `value` of native_local_store_info:
// {"ok":true,"path","entityFiles","layoutVersion","bytes","files":[{"name","bytes"}],"writer":Health}
struct LocalStoreInfo {
  bool ok = true;
  std::string path;
  std::uint64_t entity_files = 0;
  std::uint32_t layout_version = 1;  // 2 on the partitioned layout
  std::uint64_t bytes = 0;
  std::vector<store_measurements::FileSize> files;  // largest first
  store_writer::Health writer;
};

Json to_json(const LocalStoreInfo& info);

// The files of a store root as native_local_store_info lists them (largest first, then by name):
// on a partitioned root (layout.json with shows/ or index/) every regular file of global/, index/
// and each show folder as "<name up to its first dot> (<area> file <n>)"; else every regular
// file of the root by its whole name.
std::vector<store_measurements::FileSize> list_store_files(const std::string& root);

// Both halves: the seven entity commands and the seven store commands.
void register_commands(command::Catalogue& catalogue);
void register_entity_commands(command::Catalogue& catalogue);
void register_store_commands(command::Catalogue& catalogue);

}  // namespace corvanta::local_store

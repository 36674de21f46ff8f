#pragma once
// The recovery broker's records, as far as opening the store needs them today: the selection
// record that a recovery writes to `local-first-recovery-selection.json`, and the broker that owns
// the application data folder for the life of the process. Reading, writing and acting on a
// selection come with the recovery itself; until then no process starts with one.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_recovery_broker {

// One recovery in progress. `phase` is "preparing", "prepared", "flat" or "split".
struct Selection {
  std::uint8_t version = 1;
  std::string id;
  std::string receipt;
  std::string browser;
  std::optional<std::string> folder;
  std::string phase;
  std::string prepared_process;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// One per process. Holding it holds the instance lock of `root/local-first`, so no second copy of
// the program (of this build or another that shares the folder) works on the same data.
struct Broker {
  std::string root;     // the application data folder
  std::string process;  // this process's identifier, a v4 UUID
  store_files::InstanceLock instance_lock;
  // The selected recovery profile's instance lock, once a profile is in use. Declared after the
  // main lock so that it is released first.
  std::optional<store_files::InstanceLock> profile_lock;
};

// The path itself (not followed through a link) is a folder when `folder`, else a regular file;
// otherwise "Unexpected recovery path. Keep both copies.". A missing path gives the system's text.
Status plain(const std::string& path, bool folder);

}  // namespace corvanta::store_recovery_broker

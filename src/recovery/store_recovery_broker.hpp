#pragma once
// The recovery broker and its selection.
//
// The selection `local-first-recovery-selection.json`, in the application data folder, is the
// whole state of a recovery on disk. It holds exactly the compact JSON of one record, keys in this
// order, nothing before or after, at most 2048 bytes:
//
//   {"version":1,"id":"<uuid>","receipt":"<64 lower-case hex>","browser":"<uuid>",
//    "folder":"local-first-profile-<uuid>"|null,"phase":"preparing"|"prepared"|"flat"|"split",
//    "prepared_process":"<uuid>"}
//
// Every UUID is canonical (lower case, hyphenated, 36 characters). `folder` is null only while the
// phase is "preparing". Any other bytes that happen to parse to the same record (white space, a
// trailing newline, another key order, other escapes, the array form) are refused, so one record
// has exactly one accepted file. The file is only ever replaced whole by the durable file write.
//
// A recovery profile `local-first-profile-<uuid>` beside the stores holds its own flat store
// `local-first` and `binding.json`, {"version":1,"receipt":<the selection's receipt>,
// "folder":"<uuid>"} (any key order or spacing), which ties the folder to one rollback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_writer {
class Store;
}

namespace corvanta::store_recovery_broker {

inline constexpr std::string_view kSelectionFile = "local-first-recovery-selection.json";
inline constexpr std::size_t kSelectionLimit = 2048;
inline constexpr std::string_view kProfilePrefix = "local-first-profile-";
inline constexpr std::string_view kBindingFile = "binding.json";

inline constexpr std::string_view kUnexpectedPath = "Unexpected recovery path. Keep both copies.";
inline constexpr std::string_view kOversized = "Oversized recovery selection.";
inline constexpr std::string_view kUnreadable = "Unreadable recovery selection.";
inline constexpr std::string_view kInvalid = "Invalid recovery selection. Keep both copies.";
inline constexpr std::string_view kChanged = "Changed recovery selection.";
inline constexpr std::string_view kReadbackFailed = "Recovery selection readback failed.";
inline constexpr std::string_view kNeedsVerification = "Recovery needs verification before opening Producer.";
inline constexpr std::string_view kMissingProfile = "Missing recovery profile.";
inline constexpr std::string_view kOptimizedExists =
    "Optimized recovery data already exists. Refusing an older flat selection.";
inline constexpr std::string_view kInvalidFolder = "Invalid recovery folder.";
inline constexpr std::string_view kMissingSelection = "Missing selection.";
inline constexpr std::string_view kUnreadableBinding = "Unreadable recovery binding.";
inline constexpr std::string_view kBindingDiffers = "Recovery profile binding differs.";
inline constexpr std::string_view kAlreadySelected = "Recovery already selected. Restart Corvanta.";
inline constexpr std::string_view kPlanChanged = "Recovery plan changed.";
inline constexpr std::string_view kAnotherSelected = "Another recovery is selected.";
inline constexpr std::string_view kMissingRecoverySelection = "Missing recovery selection.";
inline constexpr std::string_view kSourceChanged = "Recovery source changed.";
inline constexpr std::string_view kNoneSelected = "No recovery selected.";
inline constexpr std::string_view kOpenRecoveryLibrary =
    "Open the recovery library before returning to optimized storage.";
inline constexpr std::string_view kMissingRoot = "Missing recovery root.";
inline constexpr std::string_view kFinishSyncing =
    "Finish syncing recovery changes before returning to optimized storage.";
inline constexpr std::string_view kMissingIdentityMap = "Missing recovery identity map.";
inline constexpr std::string_view kInvalidIdentityMap = "Invalid recovery identity map.";
inline constexpr std::string_view kUnconfirmedIdentity = "Unconfirmed recovery identity.";
// Preparation and verification of the recovery profile.
inline constexpr std::string_view kPreparationFinished = "Recovery preparation already finished.";
inline constexpr std::string_view kVerificationClosed = "Recovery verification is closed.";
inline constexpr std::string_view kChangedDuringReadback = "Recovery inputs changed during readback.";
inline constexpr std::string_view kChangedDuringPreparation = "Recovery inputs changed during preparation.";
inline constexpr std::string_view kChangedDuringStaging = "Recovery inputs changed during profile staging.";
inline constexpr std::string_view kInvalidProfile = "Invalid recovery profile.";
inline constexpr std::string_view kSelectionChanged = "Recovery selection changed.";
inline constexpr std::string_view kWrongProfile = "Wrong native recovery profile.";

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

// The record as a JSON object, keys in file order, `folder` null when absent.
Json to_json(const Selection& selection);
// The one accepted file content of the record.
std::string canonical_bytes(const Selection& selection);

// The selection in `root`, or none when no file is there. Refuses a link or anything but a
// regular file, more than 2048 bytes, bytes that do not read as a record, a record that breaks a
// rule, and bytes that are not the record's canonical bytes, in that order.
Result<std::optional<Selection>> read(const std::string& root);
// Validates, replaces the file durably and reads it back; nothing is written for an invalid record.
Status save(const std::string& root, const Selection& selection);
// Every field's rule; "Invalid recovery selection. Keep both copies." when one is broken.
Status validate(const Selection& selection);
// The text is a UUID written in its canonical form.
bool uuid(std::string_view text);
// The name is `local-first-profile-` followed by a canonical UUID.
bool profile_name(std::string_view name);

// One per process. Holding it holds the instance lock of `root/local-first`, so no second copy of
// the program (of this build or another that shares the folder) works on the same data.
struct Broker {
  std::string root;     // the application data folder
  std::string process;  // this process's identifier, a v4 UUID
  store_files::InstanceLock instance_lock;
  // The selected recovery profile's instance lock, once a profile is in use. Declared after the
  // main lock so that it is released first.
  std::optional<store_files::InstanceLock> profile_lock;

  // The profile folder that serves as the data folder, or none without a selection. Refused while
  // the phase is "preparing" or "prepared", without a profile, and for a "flat" selection whose
  // profile already holds `local-first-v2` (a selection edited back after promotion).
  Result<std::optional<std::string>> active_root() const;
  // `root/<name>` once the name is a profile name, the folder, its `local-first` and its
  // `binding.json` are plain entries, and the binding names the selection now on disk.
  Result<std::string> profile_path(std::string_view name) const;

  // Hands the partitioned library back: refused while any selection exists, while a rollback
  // intent is already there, for a browser readback that still carries a marker and for a writer
  // that is not this data folder's partitioned store. Under the writer's lock the writer is
  // retired first (for good, whatever follows), then the intent is written; the "preparing"
  // selection follows. A stop between the two leaves an intent that the next start adopts
  // (failpoint recovery.begin_intent_written lies between them).
  Result<legacy_exit::LegacyExit> begin(store_writer::Store& writer, std::string_view id,
                                        const legacy_exit::Observation& observed);
  // Writes the "preparing" selection of the pending intent's rollback, which must be `exit`;
  // nothing is written when that selection is already there.
  Status adopt_pending(const legacy_exit::LegacyExit& exit);
  // The pending intent's exit, rebuilt and proven, once the selection names that very rollback.
  Result<legacy_exit::LegacyExit> plan() const;
  // Returns the synced recovery library to the partitioned layout at the next start: the phase
  // must be "flat", the writer the profile's flat store, the browser readback free of a marker
  // and of unsent changes, and every cloud identifier in its map confirmed. The writer is
  // retired before the phase becomes "split".
  Status promote(store_writer::Store& writer, const legacy_exit::Observation& observed);

  // Builds (or resumes) the exit copy and the recovery profile of the pending rollback, records
  // the profile in the "preparing" selection and takes the profile store's instance lock; the
  // selection's receipt. Resumable after a stop at any point (store_recovery_prepare.cpp).
  Result<std::string> prepare(const legacy_exit::Observation& observed, const legacy_exit::Observation& target);
  // Checks the published profile against both readbacks; with `cleared` the phase advances
  // ("preparing" to "prepared"; "prepared" to "flat" only in a later process than the one that
  // prepared). The selection's receipt.
  Result<std::string> verify(const legacy_exit::Observation& observed, const legacy_exit::Observation& target,
                             bool cleared);
};

// The path itself (not followed through a link) is a folder when `folder`, else a regular file;
// otherwise "Unexpected recovery path. Keep both copies.". A missing path gives the system's text.
Status plain(const std::string& path, bool folder);

}  // namespace corvanta::store_recovery_broker

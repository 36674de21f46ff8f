#pragma once
// The isolated flat recovery profile that a pending hand-back runs from, and its checks. Beside
// the flat store, in the data folder:
//   local-first-exit-stage-<uuid>/     an exit copy being built; renamed once verified
//   local-first-exit-copy-<id>/        the verified exit copy: one <Entity>.json per table of the
//                                      exit image, the table's rows in the store's compact form
//   local-first-profile-<uuid>/        owner-only; exactly two entries:
//     local-first/                     owner-only; the profile's flat store, the same bytes as
//                                      the exit copy in files of their own (never links), later
//                                      also its instance lock
//     binding.json                     the Binding below
//   local-first-exit-ready-<id>.json   a hard link to that binding.json: the profile is complete
// Binding, compact, keys in this order, at most 512 bytes, stored only in its canonical form:
//   {"version":1,"receipt":"<exit image receipt>","folder":"<uuid of the profile folder>"}
// `id` is the pending intent's export id. Nothing here writes: the profile is built by the
// recovery broker, and checked here against the exit image of the pending intent and the two
// browser readbacks (the older release's, and the isolated target window's).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"

namespace corvanta::legacy_exit {

inline constexpr std::size_t kBindingLimit = 512;

inline constexpr std::string_view kExitStagePrefix = "local-first-exit-stage-";
inline constexpr std::string_view kExitCopyPrefix = "local-first-exit-copy-";
inline constexpr std::string_view kProfilePrefix = "local-first-profile-";
inline constexpr std::string_view kReadyPrefix = "local-first-exit-ready-";
inline constexpr std::string_view kBindingFile = "binding.json";
inline constexpr std::string_view kProfileStore = "local-first";

inline constexpr std::string_view kProfilesChanged = "Recovery profiles changed. Keep both builds closed.";
inline constexpr std::string_view kTargetMismatch =
    "WebView retry queue, ID map or rollback marker did not match.";
inline constexpr std::string_view kMissingProfileReceipt = "Missing recovery profile receipt.";
inline constexpr std::string_view kInvalidProfileReceipt = "Invalid profile receipt.";
inline constexpr std::string_view kMismatchedProfileReceipt = "Mismatched recovery profile receipt.";
inline constexpr std::string_view kUnexpectedProfile = "Unexpected recovery profile contents.";
inline constexpr std::string_view kChangedDuringProfileVerification =
    "Recovery inputs changed during profile verification.";

struct Binding {
  std::uint8_t version = 1;
  std::string receipt;
  std::string folder;

  bool operator==(const Binding&) const = default;

  // Exactly the three fields, none repeated, at most kBindingLimit bytes; anything else is
  // "Invalid profile receipt.". Whether the bytes are the canonical form is the caller's check
  // (encode() of the result must give them back).
  static Result<Binding> read(std::string_view bytes);
};

std::string encode(const Binding& binding);

// Both readbacks against the exit image: the older release's browser holds no rollback marker
// and still the state the journal took over; the target browser holds the exit's target state
// and, until it has cleared it (`cleared`), the receipt as its marker.
Status check_pair(const LegacyExit& exit, const Observation& observed, const Observation& target,
                  bool cleared);

// The target readback alone, before a profile is built: the receipt as its marker and the
// exit's target state ("WebView retry queue, ID map or rollback marker did not match.").
Status check_target(const LegacyExit& exit, const Observation& target);

// <parent>/local-first-exit-copy-<id>, <parent>/local-first-exit-ready-<id>.json and
// <parent>/local-first-profile-<folder>; the exit's id is canonical (the exit image checked it).
std::string candidate(const std::string& parent, const LegacyExit& exit);
std::string ready_file(const std::string& parent, const LegacyExit& exit);
std::string profile_folder(const std::string& parent, std::string_view folder);

// The published profile folder once everything holds: the pending intent's exit image, both
// readbacks, the ready file and its binding, the profile's two entries, the exit copy and the
// profile store byte for byte, and the same receipt again at the end. Reads only.
Result<std::string> verify_profile_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                          const Observation& observed, const Observation& target,
                                          bool cleared);

}  // namespace corvanta::legacy_exit

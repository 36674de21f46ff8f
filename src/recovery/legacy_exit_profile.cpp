/*
 * Verifies that a prepared browser profile and the exit copy beside it still belong to the current
 * exit. verify_profile_locked loads the exit image, compares both observations with it, then
 * follows the ready file to the profile folder and checks the stores in both places against the
 * same tables. It ends by resuming the exit again to catch a change made meanwhile. The small
 * helpers build the paths and keep the binding's byte form strict.
 */
#include "recovery/legacy_exit_profile.hpp"

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"

namespace corvanta::legacy_exit {

namespace {

using paths::join;

// The bytes of a small file that must be a plain file of at most kBindingLimit bytes, or
// `refusal` (the system's text when the system fails).
Result<std::string> small_file(const std::string& path, std::string_view refusal) {
  // lstat looks at the entry itself, so a link is refused here. The limit is passed to the read as
  // well, because the file may grow between the two calls.
  const fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists || st.kind != fs::Kind::file || st.size > kBindingLimit)
    return fail(std::string(refusal));
  auto bytes = fs::read_kept(path, {.max_bytes = kBindingLimit});
  if (!bytes) {
    // A refusal by the reader's own rules becomes the caller's text, while a system error keeps
    // its message so that its cause is not hidden.
    if (fs::is_kept_refusal(bytes.error(), path)) return fail(std::string(refusal));
    return fail(std::move(bytes).error());
  }
  return std::move(*bytes);
}

Status require_profile(bool holds) {
  if (!holds) return fail(std::string(kUnexpectedProfile));
  return ok();
}

}  // namespace

// verify_profile_locked compares this text byte for byte with the file on disk, so changing the
// keys or the spacing would make existing receipts mismatch.
std::string encode(const Binding& binding) {
  Json out = Json::object();
  out["version"] = binding.version;
  out["receipt"] = binding.receipt;
  out["folder"] = binding.folder;
  return json::compact(out);
}

// Each fault, from size to a missing or unknown field, gives the same message. The version only
// has to fit in eight bits here; that it is 1 is checked by verify_profile_locked.
Result<Binding> Binding::read(std::string_view bytes) {
  if (bytes.size() > kBindingLimit) return fail(std::string(kInvalidProfileReceipt));
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::string(kInvalidProfileReceipt));
  auto reader = json::RecordReader::open(*parsed, "Binding", {"version", "receipt", "folder"},
                                         {.deny_unknown = true});
  if (!reader) return fail(std::string(kInvalidProfileReceipt));
  auto version = reader->required<std::uint8_t>("version");
  auto receipt = reader->required<std::string>("receipt");
  auto folder = reader->required<std::string>("folder");
  if (!version || !receipt || !folder) return fail(std::string(kInvalidProfileReceipt));
  return Binding{.version = *version, .receipt = std::move(*receipt), .folder = std::move(*folder)};
}

Status check_pair(const LegacyExit& exit, const Observation& observed, const Observation& target,
                  bool cleared) {
  // With cleared set, the target's marker must be gone; otherwise it must equal the exit's
  // receipt, and an absent marker never does. The observed side must have no marker in either
  // case.
  const bool target_marker = cleared ? !target.marker.has_value() : target.marker == exit.receipt;
  if (observed.marker || observed.pair != exit.original || !target_marker || target.pair != exit.target)
    return fail(std::string(kProfilesChanged));
  return ok();
}

Status check_target(const LegacyExit& exit, const Observation& target) {
  if (target.marker != exit.receipt || target.pair != exit.target) return fail(std::string(kTargetMismatch));
  return ok();
}

std::string candidate(const std::string& parent, const LegacyExit& exit) {
  return join(parent, std::string(kExitCopyPrefix) + exit.id);
}

std::string ready_file(const std::string& parent, const LegacyExit& exit) {
  return join(parent, std::string(kReadyPrefix) + exit.id + ".json");
}

std::string profile_folder(const std::string& parent, std::string_view folder) {
  return join(parent, std::string(kProfilePrefix) + std::string(folder));
}

// Returns the profile's path only after every check has passed. The pair is compared before any
// profile file is read, so changed browser data is reported first.
Result<std::string> verify_profile_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                          const Observation& observed, const Observation& target,
                                          bool cleared) {
  const ExitImage image = TRY(resume_image(flat_dir, scopes));
  const LegacyExit& exit = image.exit;
  TRY(check_pair(exit, observed, target, cleared));
  const std::string parent = TRY(checked_parent(flat_dir));

  const std::string ready = TRY(small_file(ready_file(parent, exit), kMissingProfileReceipt));
  // Encoding the parsed binding again and comparing it with the bytes refuses any other spelling
  // of the same values, such as an added space or another key order.
  const Binding binding = TRY(Binding::read(ready));
  // The folder text becomes a path component: only a UUID in its one spelling names a profile.
  if (binding.version != 1 || binding.receipt != exit.receipt ||
      !canonical_export_id(binding.folder) || encode(binding) != ready)
    return fail(std::string(kMismatchedProfileReceipt));

  const std::string profile = profile_folder(parent, binding.folder);
  const fs::Stat st = TRY(fs::current().lstat(profile));
  TRY(require_profile(st.exists && st.kind == fs::Kind::dir));
  const std::string inner = TRY(small_file(join(profile, kBindingFile), kUnexpectedProfile));
  // The copy inside the profile must match the ready file byte for byte, which ties this folder to
  // this receipt.
  TRY(require_profile(inner == ready));
  // Two entries are expected, the binding file read above and the store verified below, so
  // anything extra in the folder is refused.
  TRY(require_profile(TRY(fs::current().list_dir(profile)).size() == 2));

  TRY(verify_copy(candidate(parent, exit), image.tables));
  TRY(verify_copy(join(profile, kProfileStore), image.tables));
  // The image was loaded before the copies were checked, so the exit is read once more; another
  // receipt means the results above describe an older state.
  const LegacyExit again = TRY(resume_locked(flat_dir, scopes));
  if (again.receipt != exit.receipt) return fail(std::string(kChangedDuringProfileVerification));
  return profile;
}

}  // namespace corvanta::legacy_exit

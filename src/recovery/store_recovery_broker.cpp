/*
 * Keeps the single on-disk record that says how far a recovery has come, and decides from it which
 * profile folder may be opened. Free functions parse, check, write and read back that record; the
 * Broker methods build on them and read the file afresh on each call instead of keeping a copy. A
 * rollback starts in begin, which writes the intent and then has adopt_pending save a "preparing"
 * selection. Later active_root gives out a profile only in "flat" or "split", and promote turns
 * "flat" into "split". Failures travel back as values through TRY, so a step runs only when the
 * ones before it succeeded.
 */
#include "recovery/store_recovery_broker.hpp"

#include <cerrno>

#include <algorithm>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_recovery_broker {

// In file order, `folder` null when absent; any fault in reading is the one unreadable message.
constexpr auto json_fields(std::type_identity<Selection>) {
  // The array form and a left-out `folder` are let through here, and read then refuses them when
  // it compares the bytes. An unknown key already fails at this stage.
  return json::fields<Selection>("Selection", {.allow_array = true, .deny_unknown = true},
                                 json::field("version", &Selection::version), json::field("id", &Selection::id),
                                 json::field("receipt", &Selection::receipt), json::field("browser", &Selection::browser),
                                 json::field("folder", &Selection::folder, json::kOptional),
                                 json::field("phase", &Selection::phase),
                                 json::field("prepared_process", &Selection::prepared_process));
}

namespace {

// A new phase needs more than an entry here: active_root refuses all but "flat" and "split", and
// validate demands a folder for all but "preparing".
bool phase_known(std::string_view phase) {
  return phase == "preparing" || phase == "prepared" || phase == "flat" || phase == "split";
}

bool lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only shape and types are settled here. Version 2 fits the field and gets through, to be refused
// by validate, while 256 does not fit eight bits and fails as unreadable.
Result<Selection> parse_selection(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return fail(std::string(kUnreadable));
  auto selection = json::read_record<Selection>(*value);
  if (!selection) return fail(std::string(kUnreadable));
  return selection;
}

std::string selection_path(const std::string& root) { return paths::join(root, std::string(kSelectionFile)); }

bool same_folder(std::string_view a, std::string_view b) { return paths::components(a) == paths::components(b); }

// Needs an object, which require_confirmed has made sure of before calling. An empty one gives an
// empty list.
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::ranges::sort(keys);
  return keys;
}

// The identifier map the browser holds after a sync: bucket -> local id -> cloud id. Every cloud
// id must be one the cloud gave back, not a stand-in made while offline ("local:", "lan:").
Status require_confirmed(const std::optional<std::string>& map_text) {
  // An absent map is refused, but an empty one, `{}`, passes, because neither loop below finds
  // anything to object to.
  if (!map_text) return fail(std::string(kMissingIdentityMap));
  auto map = json::parse(*map_text);
  if (!map || !map->is_object()) return fail(std::string(kInvalidIdentityMap));
  // The whole shape is checked before any value is judged. The string reference taken in the
  // second pass relies on this, and a malformed map is called invalid even if it also holds an
  // unconfirmed id.
  for (const auto& bucket : *map) {
    if (!bucket.is_object()) return fail(std::string(kInvalidIdentityMap));
    for (const auto& entry : bucket)
      if (!entry.is_string()) return fail(std::string(kInvalidIdentityMap));
  }
  for (const std::string& bucket_key : sorted_keys(*map)) {
    const Json& bucket = (*map)[bucket_key];
    for (const std::string& key : sorted_keys(bucket)) {
      const std::string& cloud = bucket[key].get_ref<const std::string&>();
      // " abc" fails because trimming changes it, and "local:7" by its prefix. The empty text
      // needs its own test, since trimming leaves it equal to itself.
      if (cloud.empty() || text::trim_white_space(cloud) != cloud || cloud.starts_with("local:") ||
          cloud.starts_with("lan:"))
        return fail(std::string(kUnconfirmedIdentity));
    }
  }
  return ok();
}

}  // namespace

Json to_json(const Selection& s) { return json::record_value(s); }

// read compares files with this text byte for byte, so a change in field order or formatting makes
// selections already on disk unacceptable.
std::string canonical_bytes(const Selection& s) { return json::record_text(s); }

// Parses and prints back: a spelling the parser may take but would not print, such as upper case,
// differs from the input and is refused.
bool uuid(std::string_view text) {
  auto parsed = uuid::parse(text);
  return parsed && parsed->str() == text;
}

// The prefix test comes first, so substr never starts past the end. What passes has no slash or
// dots, hence profile_path can join it to the root as one component.
bool profile_name(std::string_view name) {
  return name.starts_with(kProfilePrefix) && uuid(name.substr(kProfilePrefix.size()));
}

// "preparing" is valid with or without a folder; "flat" with a null one fails the last clause. A
// folder that is present must have a profile name in every phase.
Status validate(const Selection& s) {
  const bool valid = s.version == 1 && uuid(s.id) && uuid(s.browser) && uuid(s.prepared_process) &&
                     lower_hex_64(s.receipt) && phase_known(s.phase) && (!s.folder || profile_name(*s.folder)) &&
                     (s.folder || s.phase == "preparing");
  if (!valid) return fail(std::string(kInvalid));
  return ok();
}

Result<std::optional<Selection>> read(const std::string& root) {
  const std::string path = selection_path(root);
  // lstat looks at the entry itself, so a link with a missing target counts as existing and is
  // refused below, not taken for "no selection".
  const fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return std::optional<Selection>();
  TRY(plain(path, false));
  // The bound keeps a file that grew into something else from being read whole; the reader also
  // refuses a link or special file swapped in after the look above.
  auto bytes = fs::read_kept(path, fs::KeptFile{.max_bytes = kSelectionLimit, .follow_final_link = false});
  if (!bytes) {
    // The size refusal is recognised by its text, so `path` here must be the same string that was
    // given to read_kept.
    if (bytes.error() == fs::errno_message(path, EFBIG)) return fail(std::string(kOversized));
    if (fs::is_kept_refusal(bytes.error(), path)) return fail(std::string(kUnexpectedPath));
    return fail(std::move(bytes).error());
  }
  Selection selection = TRY(parse_selection(*bytes));
  TRY(validate(selection));
  // Parsing loses white space, key order and escapes, so the record is written out again and
  // compared. A file with a trailing newline passes both steps above and stops here.
  if (canonical_bytes(selection) != *bytes) return fail(std::string(kChanged));
  return std::optional<Selection>(std::move(selection));
}

Status save(const std::string& root, const Selection& selection) {
  TRY(validate(selection));
  TRY(store_files::install(selection_path(root), canonical_bytes(selection)));
  // Reading back applies the same checks a later start will. By now the file has been replaced, so
  // a failure here does not mean that the former selection is still in place.
  const std::optional<Selection> back = TRY(read(root));
  if (!back || *back != selection) return fail(std::string(kReadbackFailed));
  return ok();
}

Status plain(const std::string& path, bool folder) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != (folder ? fs::Kind::dir : fs::Kind::file)) return fail(std::string(kUnexpectedPath));
  return ok();
}

// The name is judged before it touches a path, then the entries, then the selection, then the
// binding's content; the first fault decides the message.
Result<std::string> Broker::profile_path(std::string_view name) const {
  if (!profile_name(name)) return fail(std::string(kInvalidFolder));
  const std::string profile = paths::join(root, std::string(name));
  TRY(plain(profile, true));
  TRY(plain(paths::join(profile, "local-first"), true));
  const std::string binding_path = paths::join(profile, std::string(kBindingFile));
  TRY(plain(binding_path, false));
  const std::optional<Selection> selection = TRY(read(root));
  if (!selection) return fail(std::string(kMissingSelection));
  const std::string bytes = TRY(fs::read_kept(binding_path));
  auto binding = json::parse(bytes);
  if (!binding) return fail(std::string(kUnreadableBinding));
  // The binding holds the bare UUID, without the prefix: for `local-first-profile-1f2e...` it must
  // say "1f2e...".
  const Json expected{{"version", 1},
                      {"receipt", selection->receipt},
                      {"folder", std::string(name.substr(kProfilePrefix.size()))}};
  // A repeated key is a fourth member, however the last-wins reading would collapse it.
  if (json::has_duplicate_keys(*binding) || !json::equal(*binding, expected)) return fail(std::string(kBindingDiffers));
  return profile;
}

// An empty result means only that there is no selection file. Every other obstacle is an error, so
// a half-finished recovery cannot pass for none.
Result<std::optional<std::string>> Broker::active_root() const {
  const std::optional<Selection> selection = TRY(read(root));
  if (!selection) return std::optional<std::string>();
  if (selection->phase != "split" && selection->phase != "flat") return fail(std::string(kNeedsVerification));
  if (!selection->folder) return fail(std::string(kMissingProfile));
  std::string profile = TRY(profile_path(*selection->folder));
  if (selection->phase == "flat") {
    // Once promoted, the profile's partitioned store exists; a selection that says "flat" again
    // would reopen the older layout beside it. A failed look refuses as well, never opening blind.
    const fs::Stat optimized = TRY(fs::current().stat(paths::join(profile, "local-first-v2")));
    if (optimized.exists) return fail(std::string(kOptimizedExists));
  }
  return std::optional<std::string>(std::move(profile));
}

Result<legacy_exit::LegacyExit> Broker::begin(store_writer::Store& writer, std::string_view id,
                                              const legacy_exit::Observation& observed) {
  // A selection in whatever phase blocks a new rollback, "split" included, and so does one that
  // cannot be read.
  if (TRY(read(root))) return fail(std::string(kAlreadySelected));
  const std::string flat_dir = paths::join(root, "local-first");
  const auto scopes = store_split_scopes::scopes();
  const std::string data = TRY(legacy_exit::checked_parent(flat_dir));
  TRY(legacy_exit::require_idle(data));
  // These refusals must come before maintenance_kind, which retires the writer for good.
  if (observed.marker || !same_folder(writer.root(), paths::join(data, "local-first-v2")))
    return fail(std::string(legacy_exit::kWrongLibrary));
  legacy_exit::LegacyExit exit = TRY(writer.maintenance_kind(
      store_writer::Layout::partitioned, true, [&](store_writer::Data&) -> Result<legacy_exit::LegacyExit> {
        return legacy_exit::begin_locked(flat_dir, scopes, id, observed, data);
      }));
  failpoint::hit("recovery.begin_intent_written");
  // Checks the intent as it now stands on disk against `exit` before a selection is saved for it.
  TRY(adopt_pending(exit));
  return exit;
}

Status Broker::adopt_pending(const legacy_exit::LegacyExit& exit) {
  const legacy_exit::LegacyExit pending =
      TRY(legacy_exit::resume_locked(paths::join(root, "local-first"), store_split_scopes::scopes()));
  if (pending.id != exit.id || pending.receipt != exit.receipt) return fail(std::string(kPlanChanged));
  const std::optional<Selection> selection = TRY(read(root));
  if (!selection)
    return save(root, Selection{1, exit.id, exit.receipt, uuid::new_v4(), std::nullopt, "preparing", process});
  // Only id and receipt are compared. The browser UUID is freshly drawn for each new selection and
  // the phase may have moved on, so comparing whole records would refuse a rollback that is merely
  // being resumed.
  if (selection->id == exit.id && selection->receipt == exit.receipt) return ok();
  return fail(std::string(kAnotherSelected));
}

// The intent is rebuilt first, so its faults are reported ahead of a missing selection. Unlike
// adopt_pending, this saves no selection.
Result<legacy_exit::LegacyExit> Broker::plan() const {
  legacy_exit::LegacyExit pending =
      TRY(legacy_exit::resume_locked(paths::join(root, "local-first"), store_split_scopes::scopes()));
  const std::optional<Selection> selection = TRY(read(root));
  if (!selection) return fail(std::string(kMissingRecoverySelection));
  if (selection->receipt != pending.receipt || selection->id != pending.id) return fail(std::string(kSourceChanged));
  return pending;
}

Status Broker::promote(store_writer::Store& writer, const legacy_exit::Observation& observed) {
  std::optional<Selection> selection = TRY(read(root));
  if (!selection) return fail(std::string(kNoneSelected));
  // Tested apart from active_root, which would also accept "split".
  if (selection->phase != "flat") return fail(std::string(kOpenRecoveryLibrary));
  const std::optional<std::string> active = TRY(active_root());
  if (!active) return fail(std::string(kMissingRoot));
  if (!same_folder(writer.root(), paths::join(*active, "local-first"))) return fail(std::string(kOpenRecoveryLibrary));
  // The queue must be exactly the text "[]"; an absent queue is refused as well.
  if (observed.marker || observed.pair.queue != std::optional<std::string>("[]"))
    return fail(std::string(kFinishSyncing));
  TRY(require_confirmed(observed.pair.map));
  // Saving inside the callback changes the phase while the writer is held, and a failed save
  // becomes the result of promote.
  return writer.maintenance_kind(store_writer::Layout::flat, true, [&](store_writer::Data&) -> Status {
    selection->phase = "split";
    return save(root, *selection);
  });
}

}  // namespace corvanta::store_recovery_broker

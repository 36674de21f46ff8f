/*
 * Stores the decision to leave the partitioned library as one small file and reads it back under
 * strict rules. begin_locked rebuilds the exit image, compares the browser's state, checks that
 * nothing is pending, installs the intent and reads it again through pending. Later steps start
 * from that file: resume_image takes the id from it, rebuilds the image from disk and accepts it
 * only if the receipt is the same. The file is thus the only state passed from begin to resume.
 */
#include "recovery/legacy_exit_intent.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "store/store_files.hpp"

namespace corvanta::legacy_exit {

namespace {

bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string encode(const Intent& intent) {
  // The keys are stored in the order they are assigned here, and read() compares the result byte
  // for byte, so reordering these lines would refuse files already written.
  Json out = Json::object();
  out["version"] = intent.version;
  out["id"] = intent.id;
  out["receipt"] = intent.receipt;
  return json::compact(out);
}

Result<Intent> Intent::read(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::string(kDamagedIntent));
  auto reader = json::RecordReader::open(*parsed, "Intent", {"version", "id", "receipt"},
                                         {.deny_unknown = true});
  if (!reader) return fail(std::string(kDamagedIntent));
  // The narrow type splits the errors: version 2 fits and is refused below as unexpected, while
  // 256 and -1 do not fit and count as damaged.
  auto version = reader->required<std::uint8_t>("version");
  auto id = reader->required<std::string>("id");
  auto receipt = reader->required<std::string>("receipt");
  if (!version || !id || !receipt) return fail(std::string(kDamagedIntent));
  Intent intent{.version = *version, .id = std::move(*id), .receipt = std::move(*receipt)};
  // Encoding the record again catches what the parser tolerates: with a newline after a good
  // record all three fields still parse, but encode() gives no newline and the bytes differ.
  if (intent.version != 1 || encode(intent) != bytes) return fail(std::string(kUnexpectedIntent));
  // The id becomes part of a folder name and the receipt is compared with a digest: only their
  // one spelling is an intent this program wrote (no "/", "..", NUL or upper case gets through).
  if (!canonical_export_id(intent.id) || !lower_hex_digest(intent.receipt))
    return fail(std::string(kUnexpectedIntent));
  return intent;
}

Result<LegacyExit> begin_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                std::string_view export_id, const Observation& observed,
                                const std::string& data_dir) {
  LegacyExit exit = TRY(legacy_exit_locked(flat_dir, scopes, export_id));
  TRY(require_original(observed.pair, exit.original));
  const Intent intent{.version = 1, .id = exit.id, .receipt = exit.receipt};
  // An entry already at the intent's name ends the begin here, before install could touch it.
  TRY(require_idle(data_dir));
  TRY(store_files::install(paths::join(data_dir, kIntentFile), encode(intent)));
  if (TRY(pending(data_dir)) != intent) return fail(std::string(kIntentReadbackFailed));
  return exit;
}

Result<Intent> pending(const std::string& data_dir) {
  const std::string path = paths::join(data_dir, kIntentFile);
  const fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists || st.kind != fs::Kind::file || st.size > kIntentLimit)
    return fail(std::string(kMissingIntent));
  // The kept-file reader checks again what it opened, so a swap after the look is refused too.
  auto bytes = fs::read_kept(path, {.max_bytes = kIntentLimit});
  if (!bytes) {
    // A refusal by the reader gets the same answer as a failed look above; other read errors keep
    // their own text.
    if (fs::is_kept_refusal(bytes.error(), path)) return fail(std::string(kMissingIntent));
    return fail(std::move(bytes).error());
  }
  return Intent::read(*bytes);
}

Result<ExitImage> resume_image(const std::string& flat_dir, const ScopeTable& scopes) {
  const std::string data = TRY(checked_parent(flat_dir));
  const Intent intent = TRY(pending(data));
  ExitImage image = TRY(exit_image_locked(flat_dir, scopes, intent.id));
  // Getting here means that copy and library agree with each other. The receipt still differs when
  // the intent names another copy, since the id is part of the digest.
  if (image.exit.receipt != intent.receipt) return fail(std::string(kExportChangedAfterBegin));
  return image;
}

Result<LegacyExit> resume_locked(const std::string& flat_dir, const ScopeTable& scopes) {
  ExitImage image = TRY(resume_image(flat_dir, scopes));
  return std::move(image.exit);
}

}  // namespace corvanta::legacy_exit

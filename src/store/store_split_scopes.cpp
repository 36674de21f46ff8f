/*
 * Decides which part of the store a row belongs to, and turns names and show ids into strings fit
 * for files and folders. A caller takes an entity's scope from the catalogue and passes it with a
 * row to partition(), which reads the show fields the scope calls for. A field's id is accepted
 * when show_folder can encode it, so the key that comes out can also be turned into a folder.
 * Parsed and stored rows share one placement rule and differ in how a field is read. Failures come
 * back as values with fixed messages, and the one thing modified is the registry the caller passes
 * in.
 */
#include "store/store_split_scopes.hpp"
#include "platform/json.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/json_scan.hpp"
#include "platform/text.hpp"

namespace corvanta::store_split_scopes {

namespace {

// Shared by both show_field overloads, so a bad field gives the same message whichever form the
// row came in.
std::string invalid_show_id(std::string_view field) { return fmt::format("Invalid show identifier in {}.", field); }

// Counted in bytes and applied to a show id before encoding; the folder name itself may reach 2 +
// 2 * 96 = 194 bytes.
constexpr std::size_t kMaxComponent = 96;

// The tests compare these three messages in full, so a new wording has to be changed there as
// well.
constexpr std::string_view kInvalidShow = "Invalid logical show identifier.";
constexpr std::string_view kConflict = "Conflicting show identifiers; no migration planned.";
constexpr std::string_view kCollision = "Case-insensitive path collision; no migration planned.";

// Entities whose rows belong to the show named by `game_session_id`. The four lower-case,
// hyphenated names are entities of their own, not spellings of the camel-case ones.
constexpr std::array<std::string_view, 66> kByGameSession = {
    "AimRushState",         "ClueDuelGame",          "ConcentrationRound",
    "CorvaLiveSession",     "FeudGameConfig",        "FeudGameState",
    "GameLog",              "GameModuleAV",          "GameWorkflowState",
    "HGGameState",          "HintGridSession",       "HopperState",
    "HostControlLease",     "HostPairing",           "HostRemoteCommand",
    "HostRemoteState",      "LinkFallGame",          "Message",
    "MimeShowGame",         "MobileRuntimeRoom",     "MusicVideoState",
    "PlayerAppBroadcast",   "PlayerAppParticipant",  "PlayerInputOpportunity",
    "PlayerInputResponse",  "PluginGameState",       "PollbeatEvent",
    "PollbeatSession",      "QuickpickAnswer",       "QuickpickDelivery",
    "QuickpickGame",        "RateBenchBallot",       "RateBenchSession",
    "RoomSoundLease",       "RoundState",            "SamplerPad",
    "ScoreEvent",           "ScoreboardTheme",       "SessionContentEvent",
    "SessionContentPlay",   "SessionDevice",         "ShowFlowInstance",
    "SpinnerGameState",     "SpinnerPlaylist",       "SpinnerSession",
    "SurveyResponse",       "TagWagerGame",          "TagWagerGuess",
    "TagWagerPlayer",       "TagWagerPlaylist",      "TagWagerProduct",
    "TagWagerRound",        "Team",                  "TextContact",
    "TextRound",            "TextingSettings",       "TilePeekGameState",
    "TilePeekSession",      "TrophySettings",        "ViewerConnectionState",
    "WebPushSubscription",  "WordRelayGame",         "clue-duel-game",
    "mime-show-game",       "quick-pick-game",       "word-relay-game",
};

// Shared libraries and account data. GameSession holds the shows themselves and must stay one
// global file: every other part is keyed by its ids.
constexpr std::array<std::string_view, 53> kGlobal = {
    "AppSettings",          "AppUserProfile",         "BumperImage",
    "BumperSet",            "CBPlanningQuota",        "ConcentrationImportJob",
    "ConcentrationItem",    "ContentCollection",      "ContentRating",
    "ContentSource",        "ControlSettingsPreset",  "ConversionMapping",
    "CorvaLiveSubscriber",  "DesktopAuthHandoff",     "FeudFile",
    "GameSession",          "HintGridFile",           "InstalledPluginCompiledArtifact",
    "InstalledPluginPackage", "InstalledPluginPackageFile", "MediaAllowancePolicy",
    "MediaMigrationJob",    "MusicPlaylist",          "PackQuestionSet",
    "PermissionAudit",      "PermissionInvite",       "PermissionPolicy",
    "PluginAuditLog",       "PreshowLibrary",         "ProducerAccount",
    "ProducerOrganization", "RepAsset",               "RepMembership",
    "SharedMediaItem",      "ShowHistoryReview",      "ShowHistorySnapshot",
    "ShowLocation",         "ShowPreset",             "SpinnerPuzzle",
    "StarterAsset",         "StarterRelease",         "StudioAudit",
    "StudioGame",           "StudioGameVersion",      "StudioGrant",
    "StudioUsage",          "TilePeekPicture",        "TrophyImage",
    "User",                 "UserFeedback",           "UserLevel",
    "UserTutorialProgress", "WorkshopSourcePart",
};

// Range tests do not depend on the locale, and a non-ASCII byte, negative where char is signed,
// just fails them; std::isalnum is undefined for such a value.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Device names that some file systems refuse as a file name with any extension.
bool reserved_device(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // The length test comes first so that lower[3] exists. It also lets "com10" through, while
  // "com0" passes because its digit is outside 1 to 9.
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")))
    return lower[3] >= '1' && lower[3] <= '9';
  return false;
}

}  // namespace

ScopeTable scopes() {
  ScopeTable table;
  // emplace keeps the first scope given to a name, so a name listed twice would not change scope
  // but would leave the table short of 66 + 53 + 1 = 120. An array declared longer than its list
  // is padded with empty names, which would add an entry "".
  for (std::string_view name : kByGameSession) table.emplace(name, Scope::ByGameSession);
  for (std::string_view name : kGlobal) table.emplace(name, Scope::Global);
  // The one entity that may fall back to session_id. No entry uses BySession or ByBoth, though
  // partition_of handles both.
  table.emplace("StackRiskSession", Scope::ByGameSessionElseSession);
  return table;
}

bool portable_component(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponent) return false;
  for (char c : name)
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  // Comparing the whole name is enough here: the loop has already refused dots, so no extension
  // can follow a device name.
  return !reserved_device(name);
}

Result<std::string> show_folder(std::string_view show_id) {
  // The length is checked here as well because an id with a colon never reaches
  // portable_component.
  if (show_id.empty() || show_id.size() > kMaxComponent) return fail(std::string(kInvalidShow));
  bool colon = false;
  for (char c : show_id) {
    if (c == ':') colon = true;
    else if (!is_alnum(c) && c != '-' && c != '_') return fail(std::string(kInvalidShow));
  }
  // A colon can never be a device name, and the folder is hex anyway; only the bare form has to
  // be a name every platform accepts.
  if (!colon && !portable_component(show_id)) return fail(std::string(kInvalidShow));
  std::string folder = "s-";
  folder.reserve(2 + 2 * show_id.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : show_id) {
    // The shift needs an unsigned value: a negative char would give a negative index into kHex.
    // For 'A' (0x41) the two digits are 4 and 1.
    auto b = static_cast<unsigned char>(c);
    folder.push_back(kHex[b >> 4]);
    folder.push_back(kHex[b & 0xF]);
  }
  return folder;
}

Result<std::string> row_id(const Json& row) {
  if (!row.is_object()) return fail(std::string(kBadRecordId));
  const Json* it = json::member(row, "id");
  // The type is checked before get_ref, which may be asked for a string only when the value holds
  // one.
  if (!it || !it->is_string()) return fail(std::string(kBadRecordId));
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty()) return fail(std::string(kBadRecordId));
  return id;
}

Result<std::optional<std::string>> show_field(const Json& row, std::string_view field) {
  if (!row.is_object()) return std::optional<std::string>();
  const Json* it = json::member(row, field);
  // Absent and null both mean "no show", which sends the row to the global part; a number,
  // boolean, array or object falls through to the error at the end.
  if (!it || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) {
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty()) return std::optional<std::string>();
    // Called for its verdict alone; the folder name is dropped and the id is returned as stored.
    if (show_folder(id)) return std::optional<std::string>(id);
  }
  return fail(invalid_show_id(field));
}

Result<std::optional<std::string>> show_field(const store_row::StoredRow& row,
                                              std::string_view field) {
  auto value = row.member(field);  // none for a row that is no object
  // The value is the member's JSON text, so a string holding the word null still has its quotes
  // and does not match. The comparison relies on the text having no spaces around it.
  if (!value || *value == "null") return std::optional<std::string>();
  if (value->front() == '"') {
    std::string id = json_scan::string_value(*value);
    if (id.empty()) return std::optional<std::string>();
    if (show_folder(id)) return std::optional<std::string>(std::move(id));
  }
  return fail(invalid_show_id(field));
}

namespace {

// One placement rule for parsed rows and for rows read from their bytes.
template <class RowT>
Result<Partition> partition_of(std::string_view entity, Scope scope, const RowT& row) {
  // Stays empty unless a case below finds a show, and empty means the global part.
  std::optional<std::string> show;
  switch (scope) {
    // The row is not read at all, so even a game_session_id of 7 is no error here.
    case Scope::Global:
      break;
    case Scope::ByGameSession:
      show = TRY(show_field(row, "game_session_id"));
      break;
    case Scope::BySession:
      show = TRY(show_field(row, "session_id"));
      break;
    case Scope::ByBoth: {
      // Both fields are read before they are compared, so an invalid session_id fails even beside
      // a good game_session_id. If both are invalid, the message names game_session_id, which is
      // read first.
      auto game = TRY(show_field(row, "game_session_id"));
      auto session = TRY(show_field(row, "session_id"));
      if (game && session && *game != *session) return fail(std::string(kConflict));
      show = game ? std::move(game) : std::move(session);
      break;
    }
    case Scope::ByGameSessionElseSession:
      // An invalid game_session_id is an error, not a reason to look at session_id.
      show = TRY(show_field(row, "game_session_id"));
      // Read only when the first field names no show: with game_session_id "g" and session_id
      // "a/b" the row goes to "g" and the bad second field goes unnoticed, unlike under ByBoth.
      if (!show) show = TRY(show_field(row, "session_id"));
      break;
  }
  if (show) return Partition::show(std::move(*show), std::string(entity));
  return Partition::global(std::string(entity));
}

}  // namespace

// The type of `row` selects the show_field overload inside partition_of; the two overloads must
// agree on what counts as no show, or the same row could land in different parts.
Result<Partition> partition(std::string_view entity, Scope scope, const Json& row) {
  return partition_of(entity, scope, row);
}

Result<Partition> partition(std::string_view entity, Scope scope, const store_row::StoredRow& row) {
  return partition_of(entity, scope, row);
}

Status register_component(Registry& registry, std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) key.push_back(text::ascii_lower(c));
  // try_emplace leaves an existing entry alone, so the first spelling stays. After "Team", the
  // name "TEAM" folds to the same key "team", differs from the stored "Team" and is refused.
  auto [it, inserted] = registry.try_emplace(std::move(key), name);
  if (!inserted && it->second != name) return fail(std::string(kCollision));
  return ok();
}

}  // namespace corvanta::store_split_scopes

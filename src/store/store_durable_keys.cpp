/*
 * Decides, for one record replaced during a live show, whether the new value may wait in memory or
 * must be written at once. durable_change first settles the cases where member names do not
 * matter, then lists the differing members and puts each to the key rule until one proves durable.
 * The key rule tries its checks in a fixed order and the first that applies decides, so moving a
 * check changes results. Nothing is kept between calls, and the tables are compile-time constants.
 */
#include "store/store_durable_keys.hpp"

#include <algorithm>
#include <array>

#include "platform/json.hpp"

namespace corvanta::store_writer {

namespace {

using namespace std::string_view_literals;

// Every table is sorted, so membership is a binary search.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::binary_search(table.begin(), table.end(), key);
}

constexpr auto kBookkeeping = std::to_array<std::string_view>({
    "created_date", "id", "state_rev", "updated_date"});

// Listed by full name because no durable substring catches them: answer_overrides contains
// "answer" but not "answers". Without this table they would fall through to kLiveState and wait
// for the flush.
constexpr auto kFeudTitleKeys = std::to_array<std::string_view>({
    "answer_overrides", "game_title", "left_team_name", "right_team_name"});

// Searched for inside the key, one after another, so this table needs no order and has no sort
// assertion.
constexpr auto kDurableSubstrings = std::to_array<std::string_view>({
    "score", "award", "trophy", "points", "content", "question_text", "answers", "settings",
    "config"});

constexpr auto kSessionRoutingKeys = std::to_array<std::string_view>({
    "active_mobile_module", "active_player_app_module_id", "active_screen", "cuepath_state",
    "current_round_id", "game_flow_state", "mobile_buzz_queue", "mobile_buzzer_armed",
    "mobile_paused", "mobile_player_generation", "mobile_refresh_command_id", "mobile_runtime",
    "show_end_active", "viewer_gate", "viewer_route", "viewer_route_command_id",
    "viewer_route_module"});

// No name here or in kSessionRoutingKeys contains a durable substring; one that did would have no
// effect, since the substring test runs first.
constexpr auto kAvKeys = std::to_array<std::string_view>({
    "active_sound", "av_command_seq", "av_owner_id", "command_at", "command_seq",
    "completed_sound_at", "completed_sound_command_id", "cue_at", "cue_seq", "game_audio_hold",
    "intro_command", "intro_command_at", "intro_command_id", "intro_state", "last_processed_at",
    "last_processed_by", "last_processed_intro_command_id", "last_processed_sfx_command_id",
    "last_processed_sound_command_id", "main_audio_loop", "main_audio_owner", "sfx_command",
    "sfx_command_at", "sfx_command_id", "sfx_end_time", "sfx_file_url", "sfx_group", "sfx_loop",
    "sfx_media_type", "sfx_pad_id", "sfx_start_time", "sfx_toggle", "sfx_video_presentation",
    "sfx_volume", "sound_command", "sound_command_at", "sound_command_id", "sound_engine",
    "sound_error", "sound_options_override", "sound_playback_state", "sound_ready_map",
    "sound_source_override", "sound_transition_started_at", "winner_command_id",
    "winner_visual_on"});

// Consulted by durable_change alone: durable_key does not treat these entities specially and still
// returns false for a Team's updated_date.
constexpr auto kAlwaysDurable = std::to_array<std::string_view>({
    "ScoreEvent", "Team", "TrophySettings"});

constexpr auto kLiveState = std::to_array<std::string_view>({
    "FeudGameState", "GameWorkflowState", "HGGameState", "HopperState", "MusicVideoState",
    "RoundState", "SessionContentEvent", "SessionContentPlay", "ShowFlowInstance",
    "SpinnerGameState", "TilePeekGameState", "ViewerConnectionState"});

// A misplaced name could be missed by the binary search without any error, and its key would then
// get the opposite answer.
static_assert(std::is_sorted(kBookkeeping.begin(), kBookkeeping.end()));
static_assert(std::is_sorted(kFeudTitleKeys.begin(), kFeudTitleKeys.end()));
static_assert(std::is_sorted(kSessionRoutingKeys.begin(), kSessionRoutingKeys.end()));
static_assert(std::is_sorted(kAvKeys.begin(), kAvKeys.end()));
static_assert(std::is_sorted(kAlwaysDurable.begin(), kAlwaysDurable.end()));
static_assert(std::is_sorted(kLiveState.begin(), kLiveState.end()));
static_assert(kSessionRoutingKeys.size() == 17);
static_assert(kAvKeys.size() == 46);
static_assert(kLiveState.size() == 12);

// Null means absent or not an object; a member that holds JSON null still yields a pointer. The
// result points into `object`.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member of a record that names its show: a show's own GameSession record is the show.
std::string_view show_member(std::string_view entity, const Json& stored) {
  if (entity == "GameSession") return "id";
  // Presence alone decides, so a null game_session_id is still chosen over a filled session_id.
  return member(stored, "game_session_id") ? "game_session_id"sv : "session_id"sv;
}

}  // namespace

std::vector<std::string_view> changed_keys(const Json& stored, const Json& next) {
  std::vector<std::string_view> out;
  if (!stored.is_object() || !next.is_object()) return out;
  // Keys are bound by reference to the object's own strings; a copy would leave the returned views
  // dangling.
  for (const auto& [key, value] : stored.get_ref<const Json::object_t&>()) {
    const Json* other = member(next, key);
    if (!other || !json::equal(value, *other)) out.push_back(key);
  }
  // Members on both sides were compared above, so only absence is tested here and no key is listed
  // twice.
  for (const auto& [key, value] : next.get_ref<const Json::object_t&>())
    if (!member(stored, key)) out.push_back(key);
  return out;
}

bool durable_key(std::string_view entity, std::string_view key, const Json& stored,
                 const Json& next) {
  // A new source with a new cue command is the cue itself; a bare source change is setup.
  if (entity == "GameModuleAV" && key == "intro_source") {
    const Json* next_command = member(next, "intro_command_id");
    if (!next_command) return true;
    const Json* stored_command = member(stored, "intro_command_id");
    // An id that is new or differs means a new cue, which can wait; the same id on both sides
    // means setup.
    return stored_command && json::equal(*stored_command, *next_command);
  }
  if (in(kBookkeeping, key)) return false;
  if (entity == "FeudGameState") {
    if (key.starts_with("sound_") || in(kFeudTitleKeys, key)) return true;
    // Must precede the substring loop, where "answers" would make this key durable.
    if (key == "revealed_answers") return false;
  }
  for (std::string_view part : kDurableSubstrings)
    if (key.find(part) != std::string_view::npos) return true;
  if (entity == "GameSession")
    return !(key.starts_with("viewer_binding_") || key.starts_with("viewer_overlay_") ||
             in(kSessionRoutingKeys, key));
  if (entity == "GameModuleAV") return !in(kAvKeys, key);
  // An entity unknown to the tables is durable by default.
  return !in(kLiveState, entity);
}

bool durable_change(std::string_view live_show, std::string_view entity, const Json* stored,
                    const Json& next) {
  if (in(kAlwaysDurable, entity)) return true;
  if (!stored) return true;
  if (!stored->is_object()) return true;
  const Json* show = member(*stored, show_member(entity, *stored));
  if (!show || !show->is_string() || show->get_ref<const std::string&>() != live_show)
    return true;
  // changed_keys returns an empty list for a non-object, which would otherwise pass for "nothing
  // changed".
  if (!next.is_object()) return true;
  for (std::string_view key : changed_keys(*stored, next))
    if (durable_key(entity, key, *stored, next)) return true;
  return false;
}

}  // namespace corvanta::store_writer

/*
 * Keeps the command table as compile-time data with small constexpr readers over it. kRows is
 * filled by position from the aggregates Row and Arg, and find() leads from a command name to its
 * row. disagreements() uses find() for the registered names and walks kRows itself for the
 * opposite direction; check_catalogue() turns a non-empty result into an exception. The table is
 * inline constexpr, so the source files that include it share one copy, and a pointer from find()
 * stays valid for the whole run.
 */
#pragma once
// The command vocabulary between the web application and the native side, as one table: every
// name the router carries, its kind, the JSON keys its handler reads (in reading order, with their
// types), the other inputs the router hands over, what a success answers and the subsystem that
// serves it. The router registers nothing from this table; each subsystem registers its own
// handlers, and the assembled catalogue is held to the table at start-up (check_catalogue), so a
// renamed command or a sync handler registered as async stops the program before any call.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace corvanta::app::command_table {

// The value types of JSON arguments. Record names the record (its fields belong to the serving
// subsystem); List names its element, "text" or a record; Value may name the record it carries.
enum class Type { Text, Boolean, Number, Unsigned, Value, Record, List };

// One JSON argument of a command. Rows fill it by position as key, type, optional and record, so a
// new member belongs at the end with a default; put in between, it would shift the values in the
// existing rows. For example {"retry", T::Boolean, true} is an optional boolean whose record stays
// empty, and {"request", T::Record, false, "EntityPutRequest"} is a required record with its name.
struct Arg {
  // The key as spelled in the JSON, letter case included. An empty key marks an unused slot and
  // ends the row's list, so a real argument can't have one. Keys must differ within a row, which
  // the table's test checks. The view doesn't own its text; the rows point it at string literals,
  // which last as long as the program.
  std::string_view key;
  // An unused slot also reads as Text, so the type means something only after the key has been
  // found non-empty.
  Type type = Type::Text;
  // Missing and null both read as absent.
  bool optional = false;
  // Qualifies the type and is plain text that nothing here resolves to a C++ type. In
  // native_local_show_archive_all, "reviewed" is a List of "LibraryShow" and "keep" a List of
  // "text". A Value may leave it empty, as "context" of native_d1_sample_journal does, or fill it,
  // as "request" of native_media_import_package does.
  std::string_view record = {};
};

// Inputs besides the JSON arguments (the application handle goes to nearly every handler and is
// not listed).
inline constexpr unsigned kCallingWindow = 1;
// The raw body of the call with its request headers.
inline constexpr unsigned kRawBody = 2;

// The length of the argument array in each row. native_open_controls uses all five slots, so a
// command with six arguments won't compile until this number is raised. Raising it needs no edit
// to existing rows, because their extra slots start out empty and arguments() takes its bound from
// the same constant.
inline constexpr std::size_t kMaxArgs = 5;

// One command, as an aggregate that kRows fills by position: name, kind, subsystem, arguments,
// inputs, state, reply. Inserting or reordering members means rewriting the rows to match. The
// reply is descriptive text with one exception: always_rejected() looks for the prefix "none", so
// the reply of a command that can succeed must not begin with that word. The common reply "null"
// doesn't match it.
struct Row {
  // Must be unique in the table. find() returns the first row with this name, so the kind of a
  // second row would never be compared, and the walk over the rows would accept it on the strength
  // of the same handler. The test for duplicate names guards this.
  std::string_view name;
  // Compared with the kind the handler was registered under. Name and kind are the two columns
  // disagreements() looks at; when a handler's keys, inputs, state or reply change, its row has to
  // be edited along with it.
  command::Kind kind;
  // A number from 1 to 13, the range the test accepts. The rows stand in ascending order of it for
  // the reader's sake; neither find() nor disagreements() relies on that order.
  int subsystem;
  // Filled from the front without gaps, in the order the handler reads the keys. Slots that a row
  // doesn't write are initialised empty, and this is what lets arguments() find the end without a
  // stored count. A row written with {} has no JSON arguments.
  Arg args[kMaxArgs];
  // A set of bits, 0 for none. kCallingWindow is 1 and kRawBody is 2, so a command needing both
  // would hold 3, and a further flag has to take the next free bit, 4. native_media_write_bytes
  // sets kRawBody and lists no JSON arguments.
  unsigned inputs;
  // The managed state the handler receives, empty for none.
  std::string_view state;
  // What a success resolves the promise with.
  std::string_view reply;

  // The used part of args, without the empty slots behind it. Loop over this rather than over
  // args, or the empty slots look like arguments with an empty key. The span points into the row
  // itself, so it is valid only while that row lives: fine for rows of kRows, but not for a
  // temporary Row.
  constexpr std::span<const Arg> arguments() const {
    // Counts the slots before the first empty key. For native_lan_start the first key is "request"
    // and the second is empty, so n ends at 1. For native_open_controls no key is empty and n
    // reaches 5, where the bound has to be tested before the key, since args[5] is past the end.
    std::size_t n = 0;
    while (n < kMaxArgs && !args[n].key.empty()) ++n;
    // With n at 0 this is an empty span, so a loop over the arguments of a command without any
    // simply doesn't run.
    return {args, n};
  }
  // Tests the one bit, so the answer stays right when other flags are set beside it; comparing
  // inputs with kCallingWindow for equality would fail for a value of 3.
  constexpr bool takes_window() const { return (inputs & kCallingWindow) != 0; }
  // Independent of arguments(): a row may set this bit and still have an empty list, as
  // native_media_write_bytes does.
  constexpr bool takes_raw_body() const { return (inputs & kRawBody) != 0; }
  // The command never succeeds on this platform: every call is refused after its caller check.
  constexpr bool always_rejected() const { return reply.starts_with("none"); }
};

namespace rows {
using K = command::Kind;
using T = Type;

// To add a command, write its row here, register its handler under the same name and kind, and
// raise the counts in the table's test. Read by position, native_karaoke is an Async command of
// subsystem 11's neighbour list under number 4, with the required text "action", the optional text
// "code" and the optional record "bounds"; it also takes the calling window and the state
// KaraokeState, and answers text. The array takes its length from the rows, so no size needs
// changing. The short aliases stay inside the namespace rows; only kRows is brought out.
inline constexpr Row kRows[] = {
    {"native_playback_set", K::Router, 1, {{"active", T::Boolean, false}}, 0, "", "null"},
    {"native_startup_begin", K::Sync, 1, {{"retry", T::Boolean, true}}, 0, "StartupState", "StartupProgress"},
    {"native_startup_can_fast_launch", K::Async, 1, {}, 0, "", "boolean"},
    {"native_startup_status", K::Sync, 1, {}, 0, "StartupState", "StartupProgress"},
    {"native_local_entity_all", K::Async, 3, {{"request", T::Record, false, "EntityNameRequest"}},
     0, "", "Measured of a list of records"},
    {"native_local_entity_query", K::Async, 3, {{"request", T::Record, false, "EntityQueryRequest"}},
     0, "", "Measured of a list of records"},
    {"native_local_entity_put", K::Async, 3, {{"request", T::Record, false, "EntityPutRequest"}},
     0, "", "Measured of WriteOutcome"},
    {"native_local_entity_patch", K::Async, 3, {{"request", T::Record, false, "EntityPatchRequest"}},
     0, "", "Measured of WriteOutcome"},
    {"native_local_entity_compare_patch", K::Async, 3, {{"request", T::Record, false, "EntityComparePatchRequest"}},
     0, "", "Measured of WriteOutcome"},
    {"native_local_entity_delete", K::Async, 3, {{"request", T::Record, false, "EntityDeleteRequest"}},
     0, "", "Measured of WriteOutcome"},
    {"native_local_entity_clear", K::Async, 3, {{"request", T::Record, false, "EntityNameRequest"}},
     0, "", "Measured of WriteOutcome"},
    {"native_local_store_health", K::Async, 3, {}, 0, "", "Health"},
    {"native_local_store_flush", K::Async, 3, {}, 0, "", "Health"},
    {"native_local_store_info", K::Async, 3, {}, 0, "", "Measured of LocalStoreInfo"},
    {"native_local_store_open_show", K::Async, 3, {{"showId", T::Text, false}}, kCallingWindow, "", "Health"},
    {"native_local_store_set_live", K::Async, 3, {{"showId", T::Text, false}, {"live", T::Boolean, false}},
     kCallingWindow, "", "Health"},
    {"native_local_store_repair", K::Async, 3, {{"entity", T::Text, false}, {"fresh", T::Boolean, false}},
     kCallingWindow, "", "Measured of RepairReport"},
    {"native_replica_profile", K::Sync, 3, {}, 0, "", "boolean"},
    {"native_local_show_library", K::Async, 3, {{"owner", T::Text, false}}, kCallingWindow, "", "LibraryReview"},
    {"native_local_show_choices", K::Async, 3, {{"owner", T::Text, false}}, kCallingWindow, "", "list of Choice"},
    {"native_local_show_manage", K::Async, 3, {{"owner", T::Text, false},
      {"selection", T::Record, false, "Choice"},
      {"operation", T::Text, false}},
     kCallingWindow, "", "text"},
    {"native_local_show_archive_all", K::Async, 3, {{"owner", T::Text, false},
      {"reviewed", T::List, false, "LibraryShow"},
      {"keep", T::List, false, "text"}},
     kCallingWindow, "", "unsigned integer"},
    {"native_open_viewer", K::Async, 4, {{"request", T::Record, false, "NativeViewerRequest"}},
     kCallingWindow, "", "NativeViewerInfo"},
    {"native_apply_viewer", K::Sync, 4, {{"request", T::Record, false, "NativeViewerRequest"}},
     0, "", "NativeViewerInfo"},
    {"native_move_viewer", K::Sync, 4, {{"request", T::Record, false, "NativeViewerRequest"}},
     0, "", "NativeViewerInfo"},
    {"native_focus_viewer", K::Sync, 4, {{"label", T::Text, false}}, 0, "", "null"},
    {"native_close_viewer", K::Sync, 4, {{"label", T::Text, false}}, 0, "", "null"},
    {"native_close_all_viewers", K::Sync, 4, {}, 0, "", "null"},
    {"native_list_viewers", K::Sync, 4, {}, 0, "", "list of NativeViewerInfo"},
    {"native_list_displays", K::Sync, 4, {}, 0, "", "list of NativeDisplayInfo"},
    {"native_return_to_producer", K::Sync, 4, {}, kCallingWindow, "", "null"},
    {"native_focus_producer", K::Sync, 4, {}, 0, "", "null"},
    {"native_open_live_studio", K::Async, 4, {}, 0, "", "null"},
    {"native_open_live_preview", K::Async, 4, {{"route", T::Text, false}}, 0, "", "null"},
    {"native_open_score_editor", K::Async, 4, {{"route", T::Text, false}}, 0, "", "null"},
    {"native_open_hopper", K::Async, 4, {{"route", T::Text, false}}, 0, "", "null"},
    {"native_close_hopper", K::Sync, 4, {}, 0, "", "null"},
    {"native_open_controls", K::Async, 4, {{"channel", T::Text, false},
      {"width", T::Number, false},
      {"height", T::Number, false},
      {"resizeOnly", T::Boolean, true},
      {"kind", T::Text, true}},
     kCallingWindow, "", "null"},
    {"native_focus_controls", K::Sync, 4, {{"channel", T::Text, false}}, 0, "", "null"},
    {"native_close_controls", K::Sync, 4, {{"channel", T::Text, false}}, 0, "", "null"},
    {"native_drag_controls", K::Sync, 4, {{"channel", T::Text, false}}, kCallingWindow, "", "null"},
    {"native_controls_message", K::Sync, 4, {{"channel", T::Text, false}, {"message", T::Value, false}},
     kCallingWindow, "", "null"},
    {"native_open_external", K::Sync, 4, {{"url", T::Text, false}}, 0, "", "null"},
    {"native_finish_producer_close", K::Async, 4, {{"closeViewers", T::Boolean, false}}, kCallingWindow, "", "null"},
    {"native_karaoke", K::Async, 4, {{"action", T::Text, false},
      {"code", T::Text, true},
      {"bounds", T::Record, true, "PanelBounds"}},
     kCallingWindow, "KaraokeState", "text"},
    {"workshop_stage", K::Sync, 4, {{"html", T::Text, false}}, kCallingWindow, "", "text (the new document id)"},
    {"workshop_open_output", K::Async, 4, {{"id", T::Text, false}}, kCallingWindow, "", "null"},
    {"workshop_release", K::Async, 4, {{"id", T::Text, false}}, kCallingWindow, "", "null"},
    {"native_lan_start", K::Sync, 5, {{"request", T::Record, false, "StartRequest"}},
     kCallingWindow, "LocalWifiState", "LanStatus"},
    {"native_lan_stop", K::Sync, 5, {}, kCallingWindow, "LocalWifiState", "LanStatus"},
    {"native_lan_status", K::Sync, 5, {}, 0, "LocalWifiState", "LanStatus"},
    {"native_lan_reply", K::Sync, 5, {{"request", T::Record, false, "ReplyRequest"}},
     kCallingWindow, "LocalWifiState", "null"},
    {"native_lan_select_address", K::Sync, 5, {{"request", T::Record, false, "AddressRequest"}},
     kCallingWindow, "LocalWifiState", "LanStatus"},
    {"native_media_resolve", K::Async, 6, {{"request", T::Record, false, "MediaPathRequest"}}, 0, "", "MediaResult"},
    {"native_media_find_file", K::Async, 6, {{"request", T::Record, false, "MediaPathRequest"}},
     0, "", "MediaResult"},
    {"native_media_open", K::Sync, 6, {{"request", T::Record, false, "MediaPathRequest"}}, 0, "", "MediaResult"},
    {"native_media_remove", K::Sync, 6, {{"request", T::Record, false, "MediaPathRequest"}}, 0, "", "MediaResult"},
    {"native_media_download", K::Async, 6, {{"request", T::Record, false, "MediaDownloadRequest"}},
     0, "", "MediaResult"},
    {"native_media_import", K::Async, 6, {{"request", T::Record, false, "MediaImportRequest"}}, 0, "", "MediaResult"},
    {"native_media_write_chunk", K::Async, 6, {{"request", T::Record, false, "MediaWriteRequest"}},
     0, "", "MediaResult"},
    {"native_media_write_bytes", K::Async, 6, {}, kRawBody, "", "MediaResult"},
    {"native_media_cancel_upload", K::Async, 6, {{"request", T::Record, false, "MediaCancelRequest"}},
     0, "", "MediaResult"},
    {"native_media_adopt_game_file", K::Async, 6, {{"request", T::Record, false, "GameMediaAdoptRequest"}},
     0, "", "object {ok, url, bytes}"},
    // The record around the slot list, {"slots": [...]}, as the media library reads it.
    {"native_media_scan_game_folders", K::Async, 6, {{"request", T::Record, false, "GameMediaScanRequest"}},
     0, "", "object {ok, files: list of GameMediaFile}"},
    {"native_media_info", K::Async, 6, {}, 0, "", "MediaResult"},
    {"native_media_initialize", K::Async, 6, {{"request", T::Record, false, "MediaInitRequest"}},
     0, "", "MediaResult"},
    {"native_media_clear", K::Sync, 6, {}, 0, "", "MediaResult"},
    {"native_release_replacement_media", K::Sync, 6, {{"ticket", T::Text, false}}, 0, "", "null"},
    {"native_youtube_bridge_url", K::Sync, 6, {}, 0, "", "text (the loopback page address)"},
    {"native_local_store_begin_recovery", K::Async, 7, {{"id", T::Text, false},
      {"observed", T::Record, false, "Observation"}},
     kCallingWindow, "", "LegacyExit"},
    {"native_local_store_finish_recovery", K::Async, 7, {{"observed", T::Record, false, "Observation"}},
     kCallingWindow, "", "null"},
    {"native_local_store_rehearse_rollback", K::Async, 7, {{"id", T::Text, false},
      {"observed", T::Record, false, "Observation"}},
     kCallingWindow, "", "text"},
    {"native_local_store_export_rollback", K::Async, 7, {}, kCallingWindow, "", "text (a folder path)"},
    {"native_recovery_verify", K::Async, 7, {{"target", T::Record, false, "Observation"},
      {"prepare", T::Boolean, false},
      {"cleared", T::Boolean, false}},
     kCallingWindow, "", "text"},
    {"native_recovery_open_target", K::Async, 7, {{"observed", T::Record, false, "Observation"}},
     kCallingWindow, "", "null"},
    {"native_recovery_plan", K::Sync, 7, {}, kCallingWindow, "", "object {plan, selection, target}"},
    {"native_recovery_mode", K::Sync, 7, {}, 0, "", "optional text (the recovery phase)"},
    {"native_recovery_target_finished", K::Sync, 7, {{"ok", T::Boolean, false}}, kCallingWindow, "", "null"},
    {"native_recovery_restart", K::Sync, 7, {}, kCallingWindow, "", "null"},
    {"native_replica_journal", K::Async, 8, {{"request", T::Record, false, "store_replica_journal::Request"},
      {"knownMapRevision", T::Unsigned, true}},
     0, "", "store_replica_journal::Reply"},
    {"native_d1_sample_journal", K::Sync, 8, {{"context", T::Value, false},
      {"expectedRevision", T::Unsigned, true},
      {"patch", T::Value, true}},
     0, "", "JSON value"},
    {"native_d1_sample_identity", K::Sync, 8, {}, 0, "", "object {identifier, productName}"},
    {"native_replica_archives", K::Async, 9, {}, 0, "", "Catalogue"},
    {"native_music_catalog", K::Async, 10, {{"rescan", T::Boolean, false}}, 0, "", "list of Library"},
    {"native_music_connect", K::Async, 10, {{"libraryId", T::Text, true}, {"expectedTracks", T::List, true, "Track"}},
     0, "", "optional Library"},
    {"native_music_forget", K::Async, 10, {{"libraryId", T::Text, false}}, 0, "", "null"},
    {"native_music_repair_track", K::Async, 10, {{"libraryId", T::Text, false},
      {"relativePath", T::Text, false},
      {"forget", T::Boolean, false}},
     0, "", "boolean"},
    {"native_music_import", K::Async, 10, {{"paths", T::List, true, "text"}},
     0, "", "list of objects, one per imported file"},
    {"native_music_resolve", K::Async, 10, {{"track", T::Record, false, "Track"}},
     0, "", "optional text (a file path)"},
    {"native_music_restore_libraries", K::Async, 10, {{"libraries", T::List, false, "Library"}}, 0, "", "null"},
    {"native_vdj_connect", K::Async, 10, {}, 0, "", "optional Catalog"},
    {"native_vdj_catalog", K::Async, 10, {{"rescan", T::Boolean, false}}, 0, "", "Catalog"},
    {"native_vdj_resolve", K::Async, 10, {{"id", T::Text, false}}, 0, "", "optional text (a file path)"},
    {"mac_local_capabilities", K::Router, 11, {}, 0, "", "Capabilities"},
    {"mac_local_permissions", K::Router, 11, {}, kCallingWindow, "", "Permissions"},
    {"mac_local_open_privacy", K::Router, 11, {{"permission", T::Text, false}}, kCallingWindow, "", "null"},
    {"mac_local_request_permission", K::Async, 11, {{"permission", T::Text, false}},
     kCallingWindow, "", "Permissions"},
    {"mac_local_open_app", K::Async, 11, {{"appPath", T::Text, false}, {"bundleId", T::Text, false}},
     kCallingWindow, "", "AppChoice"},
    {"mac_local_choose_app", K::Async, 11, {}, kCallingWindow, "", "optional AppChoice"},
    {"mac_local_windows", K::Async, 11, {}, kCallingWindow, "", "list of WindowChoice"},
    {"mac_local_focus", K::Async, 11, {{"id", T::Text, false}}, kCallingWindow, "", "null"},
    {"mac_local_close", K::Async, 11, {{"id", T::Text, false}, {"confirmed", T::Boolean, false}},
     kCallingWindow, "", "null"},
    {"mac_local_select_audience", K::Sync, 11, {{"gameId", T::Text, false},
      {"controlId", T::Text, false},
      {"windowId", T::Text, false}},
     kCallingWindow, "", "null"},
    {"mac_local_forget_audience", K::Sync, 11, {{"gameId", T::Text, false}}, kCallingWindow, "", "null"},
    {"running_game_output", K::Async, 11, {}, kCallingWindow, "", "optional AudienceOutput"},
    {"running_game_ready", K::Sync, 11, {{"gameId", T::Text, false}, {"established", T::Boolean, true}},
     kCallingWindow, "", "boolean"},
    {"running_game_publish", K::Sync, 11, {{"gameId", T::Text, false}, {"live", T::Boolean, false}},
     kCallingWindow, "", "null"},
    {"running_game_view", K::Sync, 11, {{"gameId", T::Text, false},
      {"rect", T::Record, true, "running_game_windows::Rect"}},
     kCallingWindow, "", "Dimensions"},
    {"running_game_target", K::Sync, 11, {{"gameId", T::Text, false},
      {"labels", T::List, false, "text"},
      {"sessionId", T::Text, false}},
     kCallingWindow, "", "null"},
    {"running_game_clear_show", K::Router, 11, {{"sessionId", T::Text, false}}, kCallingWindow, "", "null"},
    {"running_game_disconnect", K::Router, 11, {{"gameId", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_windows", K::Sync, 11, {{"gameId", T::Text, true}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_profiles", K::Sync, 11, {}, kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_save", K::Sync, 11, {{"gameId", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_forget", K::Sync, 11, {{"id", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_connect", K::Sync, 11, {{"windowId", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_audience", K::Sync, 11, {{"gameId", T::Text, false}, {"windowId", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_audience_display", K::Sync, 11, {{"gameId", T::Text, false}, {"deviceName", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_resume", K::Sync, 11, {{"gameId", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_host", K::Sync, 11, {{"gameId", T::Text, false},
      {"rect", T::Record, true, "running_game_windows::Rect"}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_launch", K::Async, 11, {{"id", T::Text, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"running_game_park_audience", K::Async, 11, {{"gameId", T::Text, false}, {"parked", T::Boolean, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"game_display_status", K::Sync, 11, {},
     kCallingWindow, "", "object {supported, setupAvailable, adapterState, outputs}"},
    {"game_display_set_enabled", K::Async, 11, {{"enabled", T::Boolean, false}},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"game_display_setup", K::Async, 11, {}, kCallingWindow, "", "none: always rejected on this platform"},
    {"game_display_open_device_manager", K::Sync, 11, {},
     kCallingWindow, "", "none: always rejected on this platform"},
    {"local_game_choose", K::Async, 11, {}, kCallingWindow, "", "optional GameSummary"},
    {"local_game_open", K::Async, 11, {{"id", T::Text, false}},
     kCallingWindow, "", "object {id, title, producerUrl, viewerUrl}"},
    {"local_game_list", K::Sync, 11, {}, kCallingWindow, "", "list of GameSummary"},
    {"native_relpack_prepare", K::Async, 12, {{"token", T::Text, false}, {"releaseId", T::Text, false}},
     0, "", "JSON value"},
    {"native_relpack_commit", K::Sync, 12, {{"sessionId", T::Text, false}}, 0, "", "JSON value"},
    {"native_relpack_cancel", K::Sync, 12, {}, 0, "", "null"},
    {"native_media_export_package", K::Async, 12, {{"request", T::Record, false, "MediaPackageRequest"}},
     0, "", "JSON value"},
    {"native_media_import_package", K::Async, 12, {{"request", T::Value, true, "MediaPackageRequest"}},
     0, "", "JSON value"},
    {"native_save_game_backup", K::Async, 12, {{"filename", T::Text, false}, {"contents", T::Text, false}},
     kCallingWindow, "", "optional text"},
    {"native_save_design_recording", K::Async, 12, {{"filename", T::Text, false}, {"contents", T::Text, false}},
     kCallingWindow, "", "optional text"},
    {"native_save_performance_trace", K::Async, 12, {{"filename", T::Text, false}, {"contents", T::Text, false}},
     kCallingWindow, "", "optional text"},
    {"native_save_throngwire_transfer", K::Async, 12, {{"filename", T::Text, false}, {"contents", T::Text, false}},
     kCallingWindow, "", "optional text"},
    {"native_media_describe_source", K::Async, 13, {{"request", T::Record, false, "MediaBackupSourceRequest"}},
     0, "", "object {url, name, size, sha256}"},
    {"native_media_upload_cloud", K::Async, 13, {{"request", T::Record, false, "MediaCloudUploadRequest"}},
     0, "", "MediaResult"},
    {"native_prepare_cloud_transfer", K::Sync, 13, {}, 0, "", "text (the new transfer id)"},
    {"native_cancel_cloud_transfer", K::Sync, 13, {{"id", T::Text, false}}, 0, "", "null"},
    {"native_pick_replacement_media", K::Async, 13, {}, kCallingWindow, "", "optional object {url, name, size}"},
    {"native_transfer_prepare", K::Async, 13, {{"request", T::Record, false, "desktop_transfer::Prepare"}},
     0, "", "JSON value"},
    {"native_transfer_connect", K::Sync, 13, {}, 0, "", "object {status, message, port, code, url}"},
    {"native_transfer_status", K::Sync, 13, {}, 0, "", "JSON object (the transfer bridge status)"},
    {"native_transfer_disconnect", K::Sync, 13, {}, 0, "", "null"},
};

}  // namespace rows

using rows::kRows;

// The row of `name` (exact bytes), or null.
constexpr const Row* find(std::string_view name) {
  // A plain scan from the first row, so rows may be moved freely and no index has to be kept in
  // step. Being constexpr, it can also be evaluated at compile time for a name known there.
  for (const Row& row : kRows) {
    // Length and letter case both count: "native_media_opens" and "Native_media_open" do not find
    // the row native_media_open. The address is that of the table's own element, because the loop
    // variable is a reference; with a copy it would dangle after the return.
    if (row.name == name) return &row;
  }
  // An ordinary answer for an unknown name, not an error, so callers must test for it before
  // reading the row. disagreements() reports the name and moves on to the next.
  return nullptr;
}

// Every way the registered handlers and the table disagree, one sentence each: a registered name
// the table lacks, a row without a handler, a kind that differs. Empty when they agree.
std::vector<std::string> disagreements(const command::Catalogue& catalogue);

// Stops the program (std::logic_error, never caught) when disagreements() is not empty.
void check_catalogue(const command::Catalogue& catalogue);

}  // namespace corvanta::app::command_table

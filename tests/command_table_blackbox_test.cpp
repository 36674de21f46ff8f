// Every command of the command table, driven through the real program's headless shell: the name
// reaches its handler with a well-formed argument object and no other spelling does; each key is
// read in the table's order with the router's missing-key and wrong-type messages; a `request`
// record sent flat is refused; sync and router commands answer inside the router's call and async
// ones from their task; and the caller check refuses the other windows with the serving side's
// sentence.
//
// The program runs with CORVANTA_TEST_HOLD_ASYNC, so an async command's task waits until the
// router has finished the next call. Each probe is followed by a sync marker call: an answer
// before the marker's came from inside the router's call, one after it from a task.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "app/command_table.hpp"
#include "headless_driver.hpp"

namespace corvanta::testing {
namespace {

namespace table = app::command_table;
using table::Arg;
using table::Row;
using table::Type;
using command::Kind;

constexpr const char* kMarker = "native_replica_profile";
constexpr const char* kViewer = "viewer-1";
constexpr const char* kControls = "corva-controls-probe";
constexpr const char* kWindowsOnly = "Connecting a running game's Windows controls requires Corvanta for Windows.";
constexpr const char* kLocalGame = "Open the Local Game controls on the show computer.";
constexpr const char* kRunningGame = "Open the running game from the show computer.";
constexpr const char* kWifi = "Use the main Producer window.";
constexpr const char* kDiagnostics = "Open Diagnostics in the main window.";
constexpr const char* kChannel = "00000000-0000-0000-0000-000000000000";

// What one row needs beyond its types: the arguments of a call that reaches the handler and
// refuses harmlessly (empty: built from the types), the window its caller check refuses with its
// sentence (given inside a resolved envelope where the serving side answers so), for a command
// that never succeeds here what it answers the producer window, and the window the probes call
// from when a call from `main` would change more than a probe should.
struct Expect {
  Json args = nullptr;
  std::string refused_window = {};
  std::string refusal = {};
  std::string rejected = {};
  bool refusal_in_envelope = false;
  std::string window = "main";
};

const std::map<std::string_view, Expect>& expectations() {
  static const std::map<std::string_view, Expect> kExpect{
      // Local store service.
      {"native_local_entity_all", {Json{{"request", {{"entity", "Team"}}}}}},
      {"native_local_entity_query",
       {Json{{"request", {{"entity", "Team"}, {"field", "game_session_id"}, {"value", "show-1"}}}}}},
      {"native_local_entity_put", {Json{{"request", {{"entity", "Team"}, {"records", Json::array()}}}}}},
      {"native_local_entity_patch",
       {Json{{"request", {{"entity", "Team"}, {"id", "t-none"}, {"patch", Json::object()}}}}}},
      {"native_local_entity_compare_patch",
       {Json{{"request", {{"entity", "Team"}, {"where", {{"id", "t-none"}}}, {"patch", Json::object()}}}}}},
      {"native_local_entity_delete", {Json{{"request", {{"entity", "Team"}, {"ids", Json::array()}}}}}},
      {"native_local_entity_clear", {Json{{"request", {{"entity", "Team"}}}}}},
      {"native_local_store_open_show", {nullptr, kViewer, "Only Producer can open the local saving mode."}},
      {"native_local_store_set_live", {nullptr, kViewer, "Only Producer can change the local saving mode."}},
      {"native_local_store_repair",
       {Json{{"entity", "Team"}, {"fresh", false}}, kViewer, "Open Repair Local Data in the main Producer window.", "",
        true}},
      {"native_local_show_library", {nullptr, kViewer, kDiagnostics}},
      {"native_local_show_choices", {nullptr, kViewer, kDiagnostics}},
      {"native_local_show_manage",
       {Json{{"owner", "u"},
             {"selection", {{"show_id", "none"}, {"title", "None"}, {"fingerprint", "none"}}},
             {"operation", "archive"}},
        kViewer, kDiagnostics}},
      {"native_local_show_archive_all", {nullptr, kViewer, kDiagnostics}},
      // Rollback.
      {"native_local_store_export_rollback",
       {nullptr, kViewer, "Open rollback export in the Release Q Producer window."}},
      {"native_local_store_rehearse_rollback",
       {Json::parse(R"({"id":"probe","observed":{"marker":null,"pair":{"queue":null,"map":null}}})"),
        kViewer, kDiagnostics}},
      // Recovery: without a recovery broker the restart refuses harmlessly from `main`.
      {"native_recovery_restart", {nullptr, kViewer, "Restart from the main window."}},
      // A readback that still carries a marker is refused before the writer is retired.
      {"native_local_store_begin_recovery",
       {Json::parse(R"({"id":"probe","observed":{"marker":"probe","pair":{"queue":null,"map":null}}})"),
        kViewer, "Open recovery in the main window."}},
      {"native_local_store_finish_recovery",
       {Json::parse(R"({"observed":{"marker":null,"pair":{"queue":"[]","map":"{}"}}})"), kViewer,
        "Close other windows and open Diagnostics in the recovery library."}},
      {"native_recovery_open_target",
       {Json::parse(R"({"observed":{"marker":null,"pair":{"queue":null,"map":null}}})"), kViewer,
        "Open recovery in the main window."}},
      {"native_recovery_verify",
       {Json::parse(R"({"target":{"marker":null,"pair":{"queue":null,"map":null}},"prepare":false,"cleared":false})"),
        kViewer, "Wrong recovery window."}},
      {"native_recovery_plan", {nullptr, kViewer, "Recovery is not pending."}},
      {"native_recovery_target_finished", {nullptr, kViewer, "Wrong recovery window."}},
      // Windows.
      {"native_open_viewer", {Json{{"request", {{"label", "not a viewer"}, {"route", "/cast"}}}}}},
      {"native_apply_viewer", {Json{{"request", {{"label", "viewer-9"}, {"route", "/cast"}}}}}},
      {"native_move_viewer", {Json{{"request", {{"label", "viewer-9"}, {"route", "/cast"}}}}}},
      {"native_focus_viewer", {Json{{"label", "viewer-9"}}}},
      {"native_close_viewer", {Json{{"label", "viewer-9"}}}},
      {"native_return_to_producer", {nullptr, "main", "Native Viewer labels must begin with viewer-."}},
      {"native_open_controls", {nullptr, kControls, "Open controls from Producer or Host"}},
      {"native_drag_controls", {Json{{"channel", kChannel}}, "main", "Drag controls from their own window"}},
      {"native_open_external", {Json{{"url", "ftp://127.0.0.1/"}}}},
      // From `main` it would close the program; from a viewer its caller check refuses it.
      {"native_finish_producer_close",
       {Json{{"closeViewers", false}}, kViewer, "Only Producer can close Producer and Viewer windows", "", false,
        kViewer}},
      {"native_karaoke", {Json{{"action", "status"}}, kViewer, "Open Karaoke on the Producer computer."}},
      // Local Wi-Fi.
      {"native_lan_start", {Json{{"request", {{"sessionId", ""}, {"port", 0}}}}, kViewer, kWifi}},
      {"native_lan_stop", {nullptr, kViewer, kWifi}},
      {"native_lan_reply", {Json{{"request", {{"id", "none"}, {"status", 200}, {"data", 1}}}}, kViewer, kWifi}},
      {"native_lan_select_address", {Json{{"request", {{"address", "10.8.0.2"}}}}, kViewer, kWifi}},
      // Media library.
      {"native_media_resolve", {Json{{"request", {{"url", "/media/none.mp4"}}}}}},
      {"native_media_find_file", {Json{{"request", {{"url", "/media/none.mp4"}}}}}},
      {"native_media_open", {Json{{"request", {{"url", "/media/none.mp4"}}}}}},
      {"native_media_remove", {Json{{"request", {{"url", "/media/none.mp4"}}}}}},
      {"native_media_download", {Json{{"request", {{"url", "http://127.0.0.1:9/none.mp4"}}}}}},
      {"native_media_import", {Json{{"request", {{"sourcePath", "/nonexistent/none.mp3"}}}}}},
      {"native_media_write_chunk",
       {Json{{"request",
              {{"uploadId", "none"}, {"filename", "x"}, {"offset", 0}, {"total", 1}, {"bytes", Json::array()}}}}}},
      {"native_media_cancel_upload", {Json{{"request", {{"uploadId", "none"}}}}}},
      {"native_media_adopt_game_file",
       {Json{{"request", {{"relativePath", "none.mp4"}, {"sha256", std::string(64, '0')}}}}}},
      {"native_media_scan_game_folders", {Json{{"request", {{"slots", Json::array()}}}}}},
      {"native_media_initialize", {Json{{"request", {{"folders", Json::array()}}}}}},
      // Replica journal.
      {"native_replica_journal", {Json{{"request", {{"op", "snapshot"}}}}}},
      // Music.
      {"native_music_resolve", {Json{{"track", Json::object()}}}},
      // Local games.
      {"mac_local_permissions", {nullptr, kViewer, kLocalGame}},
      {"mac_local_open_privacy", {nullptr, kViewer, kLocalGame}},
      {"mac_local_request_permission", {nullptr, kViewer, kLocalGame}},
      {"mac_local_open_app", {Json{{"appPath", "/nonexistent/Probe.app"}, {"bundleId", "probe"}}, kViewer, kLocalGame}},
      {"mac_local_choose_app", {nullptr, kViewer, kLocalGame}},
      {"mac_local_windows", {nullptr, kViewer, kLocalGame}},
      {"mac_local_focus", {nullptr, kViewer, kLocalGame}},
      {"mac_local_close", {nullptr, kViewer, kLocalGame}},
      {"mac_local_select_audience", {nullptr, kViewer, "Choose the audience window in Producer."}},
      {"mac_local_forget_audience", {nullptr, kViewer, "Disconnect the game in Producer."}},
      {"running_game_output", {nullptr, "main", "Open the Corva Viewer."}},
      {"running_game_ready", {nullptr, kViewer, kRunningGame}},
      {"running_game_publish", {nullptr, kViewer, kRunningGame}},
      {"running_game_view", {nullptr, kControls, "Open the show's local Corva Viewer."}},
      {"running_game_target", {nullptr, kViewer, kRunningGame}},
      {"running_game_clear_show", {nullptr, kViewer, kRunningGame}},
      {"running_game_disconnect", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_windows", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_profiles", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_save", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_forget", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_connect", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_audience", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_audience_display", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_resume", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_host", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_launch", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"running_game_park_audience", {nullptr, kViewer, kRunningGame, kWindowsOnly}},
      {"game_display_status", {nullptr, kViewer, "Use the show computer to inspect game outputs."}},
      {"game_display_set_enabled",
       {nullptr, kViewer, "Use Local Game on the show computer to change the virtual display.",
        "The bundled virtual display is for 64-bit Windows."}},
      {"game_display_setup",
       {nullptr, kViewer, "Start display setup on the show computer.",
        "The bundled virtual display is for 64-bit Windows."}},
      {"game_display_open_device_manager",
       {nullptr, kViewer, "Open Device Manager from Local Game on the show computer.",
        "Device Manager is available on Windows."}},
      {"local_game_choose", {nullptr, kViewer, "Choose a game in Producer."}},
      {"local_game_open", {nullptr, kControls, "Open a local game from Producer or its Viewer."}},
      {"local_game_list", {nullptr, kViewer, "Open the game list in Producer."}},
      // Releases, packages and saved files.
      {"native_media_export_package", {Json{{"request", {{"items", Json::array()}}}}}},
      {"native_save_game_backup",
       {Json{{"filename", "Probe-Game.json"}, {"contents", "{}"}}, kViewer, "Save the game from Producer."}},
      {"native_save_design_recording", {nullptr, kViewer, "Export the recording from Producer."}},
      {"native_save_performance_trace", {nullptr, kViewer, "Export performance history from Producer."}},
      {"native_save_throngwire_transfer", {nullptr, kViewer, "Save the transfer from Producer."}},
      {"native_pick_replacement_media", {nullptr, kViewer, "Choose the replacement from Producer."}},
      // Cloud upload and desktop transfer: a missing file, an address no storage service has, an id
      // refused before any folder is made.
      {"native_media_describe_source", {Json::parse(R"({"request":{"url":"/media/none.mp4"}})")}},
      {"native_media_upload_cloud",
       {Json::parse(R"({"request":{"sourceUrl":"/media/none.mp4","uploadUrl":"http://127.0.0.1:9/none",)"
                    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
                    R"("bytes":1,"contentType":"video/mp4"}})")}},
      {"native_transfer_prepare",
       {Json::parse(R"({"request":{"scope":"show","items":[{"id":"../x"}],"scanManaged":false,"games":[]}})")}},
  };
  return kExpect;
}

// Commands handed the calling window that refuse no class of window: a viewer's placement reads
// the caller's display, the controls relay checks the sender against the channel's two sides, and
// a workshop document answers its owner only.
const std::set<std::string_view> kNoWindowClassCheck{
    "native_open_viewer", "native_controls_message", "workshop_stage", "workshop_open_output", "workshop_release",
};

const Expect& expect_of(std::string_view name) {
  static const Expect kNone;
  auto it = expectations().find(name);
  return it == expectations().end() ? kNone : it->second;
}

// A value of the argument's type that a reader accepts; records come from the expectations.
Json good_value(const Arg& arg) {
  switch (arg.type) {
    case Type::Text:
      return "probe";
    case Type::Boolean:
      return false;
    case Type::Number:
      return 1.0;
    case Type::Unsigned:
      return 0u;
    case Type::Value:
      return Json::object();
    case Type::Record:
      return Json::object();
    case Type::List:
      return Json::array();
  }
  return nullptr;
}

// A value of another JSON type than the argument's; none for a JSON-value argument.
std::optional<Json> wrong_value(const Arg& arg) {
  switch (arg.type) {
    case Type::Text:
      return 7;
    case Type::Boolean:
      return "yes";
    case Type::Number:
      return "one";
    case Type::Unsigned:
      return -1;
    case Type::Record:
    case Type::List:
      return 7;
    case Type::Value:
      return std::nullopt;
  }
  return std::nullopt;
}

Json well_formed(const Row& row) {
  const Expect& e = expect_of(row.name);
  if (!e.args.is_null()) return e.args;
  Json args = Json::object();
  for (const Arg& arg : row.arguments()) {
    if (!arg.optional) args[std::string(arg.key)] = good_value(arg);
  }
  return args;
}

// Whether a success value has the JSON shape of the row's reply: null, a boolean, an unsigned
// integer, a text, a list, or an object for a record; "optional X" also takes null; a JSON value
// takes anything.
bool fits_reply(std::string_view reply, const Json& value) {
  if (reply.starts_with("optional ")) return value.is_null() || fits_reply(reply.substr(9), value);
  if (reply == "null") return value.is_null();
  if (reply == "boolean") return value.is_boolean();
  if (reply == "unsigned integer") return value.is_number_unsigned();
  if (reply.starts_with("text")) return value.is_string();
  if (reply.starts_with("list of")) return value.is_array();
  if (reply.starts_with("JSON value")) return true;
  return value.is_object();
}

std::string fault(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

std::string missing(std::string_view command, std::string_view key) {
  return fault(command, key) + fmt::format("command {} missing required key {}", command, key);
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

struct Answer {
  Json line;
  bool inside_router_call = false;

  bool ok() const { return line.value("ok", false); }
  std::string error() const {
    const Json* e = line.is_object() && line.contains("error") ? &line["error"] : nullptr;
    return e && e->is_string() ? e->get<std::string>() : std::string();
  }
};

// One program in its own home, every async task held until the router's next call is done.
class Session {
 public:
  Session() {
    home_.set("CORVANTA_TEST_HOLD_ASYNC", "1");
    // Nothing may leave the machine: the content service is a closed loopback port.
    home_.set("CORVANTA_TEST_CONTENT_ORIGIN", "https://127.0.0.1:9");
    program_ = std::make_unique<Program>(home_);
  }
  bool start() {
    if (!program_->wait_ready()) return false;
    reopen_windows();
    // Every file chooser a probe opens is cancelled.
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json(std::vector<Json>(256, nullptr))}});
    return true;
  }
  Program& program() { return *program_; }
  // The windows the probes call from, again where a probe closed one (an existing one stays).
  void reopen_windows() {
    for (const char* label : {kViewer, kControls})
      program_->send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
  }

  Answer call(std::string_view cmd, const Json& args, std::string_view window = "main") {
    Json line{{"op", "invoke"}, {"window", window}, {"cmd", cmd}, {"args", args}};
    return send(std::move(line));
  }
  Answer call_bytes(std::string_view cmd, const std::string& base64, const Json& headers) {
    Json line{{"op", "invoke"}, {"window", "main"}, {"cmd", cmd}, {"bytes", base64}, {"headers", headers}};
    return send(std::move(line));
  }

 private:
  Answer send(Json line) {
    const int id = next_id_++;
    const int marker = next_id_++;
    line["id"] = id;
    program_->send(line);
    program_->send(
        Json{{"op", "invoke"}, {"id", marker}, {"window", "main"}, {"cmd", kMarker}, {"args", Json::object()}});
    Answer answer;
    bool marker_seen = false;
    bool answer_seen = false;
    while (!(marker_seen && answer_seen)) {
      auto next = program_->wait_for([&](const Json& j) {
        return j.is_object() && j.contains("id") && (j["id"] == id || j["id"] == marker);
      });
      if (!next) {
        answer.line = Json{{"timeout", true}};
        return answer;
      }
      if ((*next)["id"] == marker) {
        marker_seen = true;
      } else {
        answer.line = *next;
        answer.inside_router_call = !marker_seen;
        answer_seen = true;
      }
    }
    return answer;
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
  int next_id_ = 100000;
};

std::vector<const Row*> rows_of(int subsystem) {
  std::vector<const Row*> out;
  for (const Row& row : table::kRows) {
    if (row.subsystem == subsystem) out.push_back(&row);
  }
  return out;
}

// Spellings that differ from a name in letter case, white space at either end or one letter.
std::vector<std::string> other_spellings_of(std::string_view name) {
  const std::string exact(name);
  std::string upper = exact;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string first = exact;
  first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  return {upper, first, " " + exact, exact + " ", exact.substr(0, exact.size() - 1), exact + "s", exact + "\n"};
}

class CommandTableConformance : public ::testing::TestWithParam<int> {};

TEST_P(CommandTableConformance, EveryRowAsTheTableGivesIt) {
  Session session;
  ASSERT_TRUE(session.start()) << session.program().stderr_text();
  const std::vector<const Row*> rows = rows_of(GetParam());
  ASSERT_FALSE(rows.empty());
  for (const Row* row_ptr : rows) {
    const Row& row = *row_ptr;
    const std::string name(row.name);
    SCOPED_TRACE(name);
    session.reopen_windows();
    const Expect& e = expect_of(row.name);
    // A new row needs its probe data here before it can be held to the table.
    const bool needs_record = std::ranges::any_of(
        row.arguments(), [](const Arg& a) { return !a.optional && a.type == Type::Record; });
    if (needs_record && e.args.is_null()) {
      ADD_FAILURE() << "give this row a well-formed record in expectations()";
      continue;
    }
    if (row.takes_window() && e.refused_window.empty() && !kNoWindowClassCheck.contains(row.name)) {
      ADD_FAILURE() << "give this row the window its caller check refuses in expectations()";
    }
    const Json args = well_formed(row);
    const bool answers_inside = row.kind != Kind::Async;

    // The name with a well-formed argument object reaches its handler, on the kind's side of
    // the router's call.
    if (!row.takes_raw_body()) {
      const Answer reached = session.call(row.name, args, e.window);
      ASSERT_FALSE(reached.line.contains("timeout")) << "no answer";
      EXPECT_NE(reached.error(), not_found(row.name));
      EXPECT_EQ(reached.error().find("invalid args"), std::string::npos) << reached.line.dump();
      EXPECT_EQ(reached.inside_router_call, answers_inside) << reached.line.dump();
      if (reached.ok()) {
        EXPECT_TRUE(fits_reply(row.reply, reached.line["value"])) << row.reply << ": " << reached.line.dump();
      }
      if (row.always_rejected()) {
        EXPECT_FALSE(reached.ok()) << reached.line.dump();
        EXPECT_EQ(reached.error(), e.rejected.empty() ? std::string(kWindowsOnly) : e.rejected);
      }
    }

    // No other spelling is the command.
    for (const std::string& other : other_spellings_of(row.name)) {
      const Answer unknown = session.call(other, args, e.window);
      EXPECT_EQ(unknown.line, (Json{{"id", unknown.line["id"]}, {"ok", false}, {"error", not_found(other)}}))
          << "[" << other << "]";
      EXPECT_TRUE(unknown.inside_router_call);
    }

    // Keys are read in the table's order: with every key before k well-formed and k and every
    // key after it left out, the fault is k's; a wrong type at k is k's type fault; an optional
    // k sent as null reads as absent, so the fault is the next required key's.
    const auto keys = row.arguments();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Arg& arg = keys[k];
      SCOPED_TRACE(std::string(arg.key));
      Json before = Json::object();
      for (std::size_t j = 0; j < k; ++j) {
        const std::string key(keys[j].key);
        if (args.contains(key)) before[key] = args[key];
      }
      std::optional<std::string> next_required;
      for (std::size_t j = k + 1; j < keys.size(); ++j) {
        if (!keys[j].optional) {
          next_required = std::string(keys[j].key);
          break;
        }
      }
      if (!arg.optional) {
        const Answer absent = session.call(row.name, before, e.window);
        EXPECT_EQ(absent.error(), missing(row.name, arg.key));
        EXPECT_EQ(absent.inside_router_call, answers_inside);
      } else if (next_required) {
        Json with_null = before;
        with_null[std::string(arg.key)] = nullptr;
        EXPECT_EQ(session.call(row.name, with_null, e.window).error(), missing(row.name, *next_required));
      }
      // The type's edges: any number is a number, a fraction is no unsigned integer, and a list
      // is checked element by element.
      if (arg.type == Type::Number && next_required) {
        Json with_fraction = before;
        with_fraction[std::string(arg.key)] = -2.5;
        EXPECT_EQ(session.call(row.name, with_fraction, e.window).error(), missing(row.name, *next_required));
      }
      if (arg.type == Type::Unsigned || arg.type == Type::List) {
        Json with_edge = before;
        with_edge[std::string(arg.key)] = arg.type == Type::Unsigned ? Json(1.5) : Json::array({7});
        const std::string error = session.call(row.name, with_edge, e.window).error();
        EXPECT_EQ(error.rfind(fault(row.name, arg.key), 0), 0u) << error;
      }
      if (auto wrong = wrong_value(arg)) {
        Json with_wrong = before;
        with_wrong[std::string(arg.key)] = *wrong;
        const std::string error = session.call(row.name, with_wrong, e.window).error();
        EXPECT_EQ(error.rfind(fault(row.name, arg.key), 0), 0u) << error;
        EXPECT_NE(error, missing(row.name, arg.key));
      }
    }

    // A command whose only key is `request` takes the record under it, never flat.
    if (keys.size() == 1 && keys[0].key == "request" && !keys[0].optional && args["request"].is_object() &&
        !args["request"].empty()) {
      EXPECT_EQ(session.call(row.name, args["request"], e.window).error(), missing(row.name, "request"));
    }

    // The caller check refuses the other windows with the serving side's sentence.
    if (!e.refused_window.empty()) {
      const Answer refused = session.call(row.name, args, e.refused_window);
      if (e.refusal_in_envelope) {
        EXPECT_TRUE(refused.ok()) << refused.line.dump();
        EXPECT_EQ(refused.line["value"].value("error", Json()), e.refusal) << refused.line.dump();
      } else {
        EXPECT_FALSE(refused.ok()) << refused.line.dump();
        if (!e.refusal.empty()) {
          EXPECT_EQ(refused.error(), e.refusal);
        }
      }
      EXPECT_EQ(refused.inside_router_call, answers_inside);
      // Arguments are read before the window is checked: a refused window with a key missing
      // meets the argument fault, not the refusal.
      const auto first_required = std::ranges::find_if(keys, [](const Arg& a) { return !a.optional; });
      if (row.always_rejected() && first_required != keys.end()) {
        EXPECT_EQ(session.call(row.name, Json::object(), e.refused_window).error(),
                  missing(row.name, first_required->key));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Subsystems, CommandTableConformance,
                         ::testing::Values(1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13),
                         [](const auto& info) { return fmt::format("Subsystem{}", info.param); });

// The one command that reads no JSON key: its chunk is the raw body and its metadata the
// x-corva-upload header; it answers from its task.
TEST(CommandTableRawBody, TheChunkTravelsAsTheBodyAndItsMetadataAsTheHeader) {
  Session session;
  ASSERT_TRUE(session.start()) << session.program().stderr_text();
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const Json metadata{{"uploadId", id}, {"filename", "clip.bin"}, {"offset", 0}, {"total", 8}};
  const Answer first =
      session.call_bytes("native_media_write_bytes", "YWJjZA==", {{"x-corva-upload", metadata.dump()}});
  EXPECT_TRUE(first.ok()) << first.line.dump();
  EXPECT_FALSE(first.inside_router_call);
  EXPECT_EQ(first.line["value"].value("path", Json("?")), nullptr) << "not yet a whole file: " << first.line.dump();
  Json rest = metadata;
  rest["offset"] = 4;
  const Answer last = session.call_bytes("native_media_write_bytes", "ZWZnaA==", {{"x-corva-upload", rest.dump()}});
  EXPECT_TRUE(last.ok()) << last.line.dump();
  EXPECT_EQ(last.line["value"].value("ok", false), true) << last.line.dump();
  EXPECT_EQ(last.line["value"].value("bytes", Json()), 8) << last.line.dump();
  std::ifstream file(last.line["value"].value("path", std::string()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "abcdefgh");
  // Without the header, or with the chunk in a JSON argument object, nothing is written.
  EXPECT_EQ(session.call_bytes("native_media_write_bytes", "YWJjZA==", Json::object()).error(),
            "Missing import metadata.");
  EXPECT_FALSE(session.call("native_media_write_bytes", Json{{"request", metadata}}).ok());
}

// A missing request, a null one and a package request object all reach the import; with the
// file chooser cancelled each answers that it was cancelled.
TEST(CommandTableOptionalRequest, APackageImportTakesNoRequestANullOneOrAnObject) {
  Session session;
  ASSERT_TRUE(session.start()) << session.program().stderr_text();
  const std::vector<Json> calls{Json::object(), Json{{"request", nullptr}},
                                Json{{"request", {{"items", Json::array()}}}}};
  for (const Json& args : calls) {
    const Answer answer = session.call("native_media_import_package", args);
    EXPECT_EQ(answer.line.value("value", Json()), (Json{{"canceled", true}})) << args.dump() << answer.line.dump();
    EXPECT_FALSE(answer.inside_router_call);
  }
}

}  // namespace
}  // namespace corvanta::testing

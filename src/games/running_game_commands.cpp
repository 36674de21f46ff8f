/*
 * Answers commands whose real work needs Windows, while still treating arguments and callers as a
 * working command would. windows_only builds such a handler from a list of argument readers made
 * by required and optional, so a registration line states the command's whole argument contract.
 * The display commands have handlers of their own, because each refuses other windows in its own
 * words.
 */
#include "games/running_game_commands.hpp"

#include "games/producer_checks.hpp"
#include "games/running_game_records.hpp"

namespace corvanta::running_game_windows {

namespace {

using command::Call;
using command::Kind;

constexpr const char* kWindowsDisplay = "The bundled virtual display is for 64-bit Windows.";

// Arguments first (a bad one is the shell's refusal, whoever calls), then the window, then the
// sentence.
template <class... Reads>
command::Handler windows_only(Reads... reads) {
  return [=](Call& call) -> Result<Json> {
    // The fold runs the readers from left to right and keeps the first failure; once one fails,
    // the rest are not called. If "gameId" and "windowId" are both bad, the caller hears about
    // "gameId". With no readers the status stays ok.
    Status read = ok();
    ((read = read ? reads(call) : read), ...);
    if (!read) return fail(read.error());
    TRY(producer(call.window()));
    return fail(kWindowsOnly);
  };
}

template <class T>
auto required(const char* key) {
  // Only the pointer is captured, and the handler lives on in the catalogue, so the key must be a
  // string literal or otherwise outlast it. The value read is dropped; only whether it could be
  // read matters.
  return [key](Call& call) -> Status {
    TRY(call.arg<T>(key));
    return ok();
  };
}

template <class T>
auto optional(const char* key) {
  // A missing argument passes, but one that is present and cannot be read as T still fails the
  // call.
  return [key](Call& call) -> Status {
    TRY(call.opt<T>(key));
    return ok();
  };
}

// These are named constants because main_only takes the address of one as its template argument,
// and a string literal cannot be used there directly. Each address yields a separate function,
// which serves both as the handler's check and as the registered rule.
constexpr const char* kInspectHere = "Use the show computer to inspect game outputs.";
constexpr const char* kChangeHere = "Use Local Game on the show computer to change the virtual display.";
constexpr const char* kSetUpHere = "Start display setup on the show computer.";
constexpr const char* kDevicesHere = "Open Device Manager from Local Game on the show computer.";

// The producer window only, each command with its own sentence.
template <const char* const* Refusal>
Status main_only(std::string_view label) {
  if (label != "main") return fail(*Refusal);
  return ok();
}

Result<Json> display_status(Call& call) {
  TRY(main_only<&kInspectHere>(call.window()));
  // The one answer in these commands that is a success: a page can read that the display is
  // unsupported without handling an error.
  return Json{{"supported", false}, {"setupAvailable", false}, {"adapterState", "unsupported"}, {"outputs", Json::array()}};
}

Result<Json> display_set_enabled(Call& call) {
  // Read before the window check, so a missing or non-boolean "enabled" is reported first,
  // whichever window calls.
  TRY(call.arg<bool>("enabled"));
  TRY(main_only<&kChangeHere>(call.window()));
  return fail(kWindowsDisplay);
}

Result<Json> display_setup(Call& call) {
  TRY(main_only<&kSetUpHere>(call.window()));
  return fail(kWindowsDisplay);
}

Result<Json> display_device_manager(Call& call) {
  TRY(main_only<&kDevicesHere>(call.window()));
  return fail("Device Manager is available on Windows.");
}

}  // namespace

void register_commands(command::Catalogue& catalogue) {
  using S = std::string;
  // The game id may be left out here, whereas the other commands that take one require it.
  catalogue.add("running_game_windows", Kind::Sync, windows_only(optional<S>("gameId")), producer);
  catalogue.add("running_game_profiles", Kind::Sync, windows_only(), producer);
  catalogue.add("running_game_save", Kind::Sync, windows_only(required<S>("gameId")), producer);
  catalogue.add("running_game_forget", Kind::Sync, windows_only(required<S>("id")), producer);
  catalogue.add("running_game_connect", Kind::Sync, windows_only(required<S>("windowId")), producer);
  catalogue.add("running_game_audience", Kind::Sync, windows_only(required<S>("gameId"), required<S>("windowId")),
                producer);
  catalogue.add("running_game_audience_display", Kind::Sync,
                windows_only(required<S>("gameId"), required<S>("deviceName")), producer);
  catalogue.add("running_game_resume", Kind::Sync, windows_only(required<S>("gameId")), producer);
  // The placement is optional, but when sent it must pass Rect::read, so a malformed one is
  // reported ahead of the Windows sentence.
  catalogue.add("running_game_host", Kind::Sync, windows_only(required<S>("gameId"), optional<Rect>("rect")),
                producer);
  catalogue.add("running_game_launch", Kind::Async, windows_only(required<S>("id")), producer);
  catalogue.add("running_game_park_audience", Kind::Async,
                windows_only(required<S>("gameId"), required<bool>("parked")), producer);
  catalogue.add("game_display_status", Kind::Sync, display_status, main_only<&kInspectHere>);
  catalogue.add("game_display_set_enabled", Kind::Async, display_set_enabled, main_only<&kChangeHere>);
  catalogue.add("game_display_setup", Kind::Async, display_setup, main_only<&kSetUpHere>);
  catalogue.add("game_display_open_device_manager", Kind::Sync, display_device_manager,
                main_only<&kDevicesHere>);
}

}  // namespace corvanta::running_game_windows

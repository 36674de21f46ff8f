#pragma once
// The commands of the window subsystem, registered into the application's catalogue at assembly:
// audience viewers and displays, the producer's tool windows, the external-link opener, the
// producer close, workshop output windows, controls windows and their relay, and the karaoke
// panel. The pure rules live in the modules beside this one; these handlers drive the shell with
// their answers, in the order each command's steps are given.
//
// What the window subsystem needs from the layers around it comes in as callbacks, so it includes
// none of them: the window recovery configuration every new window passes through, the store's
// clean close and the stop of Local Wi-Fi.

#include <functional>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"
#include "windows/karaoke_panel.hpp"
#include "windows/producer_close.hpp"

namespace corvanta::windows {

struct Services {
  // Every new window's builder, right after it is made: back unchanged, with the recovery script
  // and data store, or a refusal that the command returns as its own error.
  std::function<Result<shell::WindowBuilder>(AppHandle&, shell::WindowBuilder)> configure;
  // The store's final flush and close; its message is the close's error, unchanged.
  std::function<Status(AppHandle&)> close_store;
  // Stops Local Wi-Fi if it runs and announces the new status; reports nothing.
  std::function<void(AppHandle&)> stop_local_wifi;
  // Where the karaoke service lives.
  karaoke::Service karaoke;
};

void register_commands(command::Catalogue& catalogue, Services services);

// The producer close's steps over this application's shell and services; the store closes on the
// calling thread.
producer_close::Steps close_steps(AppHandle& app, const Services& services);

// The kvworkshop: scheme's answer for a request path ("/<id>", query kept).
shell::SchemeResponse serve_workshop_document(std::string_view path);

// Registered by register_commands, one family each.
void register_viewer_commands(command::Catalogue& catalogue, const Services& services);
void register_tool_commands(command::Catalogue& catalogue, const Services& services);
void register_output_commands(command::Catalogue& catalogue, const Services& services);
void register_karaoke_commands(command::Catalogue& catalogue, const Services& services);

// Shell steps the families share.
namespace steps {
// Restores the window when it is minimised (a failing state read ends it too).
Status restore(shell::Shell& shell, std::string_view label);
// The re-route script of an open window.
Status route_existing_viewer(shell::Shell& shell, std::string_view label, std::string_view route);
}  // namespace steps

}  // namespace corvanta::windows

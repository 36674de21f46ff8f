/*
 * Turns the producer's calls into requests to the native app-control layer through system<T>,
 * which reads each reply as a typed value before it goes back to the page as JSON. A handler reads
 * its arguments first, then checks the calling window, and only then opens the dialog or reaches
 * the native layer, so a refused window sets nothing in motion. register_commands pairs every
 * handler here with the same producer rule that the handler applies itself.
 */
#include "games/mac_local_commands.hpp"

#include "games/native_bridge.hpp"
#include "games/producer_checks.hpp"
#include "games/running_game_capture.hpp"
#include "games/running_game_commands.hpp"
#include "native/native_reply.hpp"

namespace corvanta::mac_local_games {

namespace {

using command::Call;
using command::Kind;

constexpr const char* kChooserFailed = "macOS could not open the application chooser.";

// The shell's open dialog for one desktop entry; none when the operator cancelled.
Result<std::optional<AppChoice>> choose_app(shell::Shell& shell) {
  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::OpenFile;
  request.title = "Choose the Local Game application";
  request.filters = {{"Application", {"desktop"}}};
  request.parent = "main";
  auto answer = shell.dialog(request);
  if (!answer) return fail(kChooserFailed);
  // No answer, an empty list and an empty first path all count as a cancelled dialog, so none of
  // them reaches "inspect". Only the first path is used.
  if (!*answer || (*answer)->empty() || (**answer)[0].empty()) return std::optional<AppChoice>{};
  return std::optional<AppChoice>(TRY(system<AppChoice>("inspect", Json{{"appPath", (**answer)[0]}})));
}

Result<Json> choose(Call& call) {
  TRY(producer(call.window()));
  auto chosen = TRY(choose_app(call.app().shell()));
  // A cancelled dialog is a success that carries null, which lets the page tell it from a failed
  // one.
  return chosen ? chosen->to_json() : Json(nullptr);
}

Result<Json> open_app(Call& call) {
  const std::string path = TRY(call.arg<std::string>("appPath"));
  const std::string bundle = TRY(call.arg<std::string>("bundleId"));
  TRY(producer(call.window()));
  return TRY(system<AppChoice>("open", Json{{"appPath", path}, {"bundleId", bundle}})).to_json();
}

Result<Json> windows(Call& call) {
  TRY(producer(call.window()));
  auto list = TRY(system<std::vector<Json>>("windows", Json::object()));
  Json out = Json::array();
  // One entry that does not read as a WindowChoice fails the whole listing; it is not skipped.
  for (const Json& each : list) out.push_back(TRY(WindowChoice::read(each)).to_json());
  return out;
}

Result<Json> focus(Call& call) {
  const std::string id = TRY(call.arg<std::string>("id"));
  TRY(producer(call.window()));
  TRY(system<Nothing>("focus", Json{{"id", id}}));
  return command::nothing();
}

Result<Json> close(Call& call) {
  const std::string id = TRY(call.arg<std::string>("id"));
  const bool confirmed = TRY(call.arg<bool>("confirmed"));
  TRY(producer(call.window()));
  // An unconfirmed close ends here, before any request is made. Past this line the flag can only
  // be true, so the request carries the literal.
  if (!confirmed) return fail(native::kConfirmClose);
  TRY(system<Nothing>("close", Json{{"id", id}, {"confirmed", true}}));
  return command::nothing();
}

Result<Json> request_permission(Call& call) {
  const std::string permission = TRY(call.arg<std::string>("permission"));
  TRY(producer(call.window()));
  return TRY(system<Permissions>("request", Json{{"permission", permission}})).to_json();
}

}  // namespace

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("mac_local_choose_app", Kind::Async, choose, producer);
  catalogue.add("mac_local_open_app", Kind::Async, open_app, producer);
  catalogue.add("mac_local_windows", Kind::Async, windows, producer);
  catalogue.add("mac_local_focus", Kind::Async, focus, producer);
  catalogue.add("mac_local_close", Kind::Async, close, producer);
  catalogue.add("mac_local_request_permission", Kind::Async, request_permission, producer);
  // The running-game commands: the captured audience window, and those that this computer
  // answers with fixed sentences.
  running_game_windows::register_capture_commands(catalogue);
  // The namespace must stay: a plain register_commands here would name this very function and
  // recurse.
  running_game_windows::register_commands(catalogue);
}

}  // namespace corvanta::mac_local_games

// native_karaoke: the karaoke service's remote panel over the producer window, the viewers it
// hides while a session runs, and the room-audio hold it tells the producer, viewer and controls
// pages about.

#include <algorithm>

#include "windows/karaoke_panel.hpp"
#include "windows/karaoke_state.hpp"
#include "windows/viewer_rules.hpp"
#include "windows/window_commands.hpp"

namespace corvanta::windows {

namespace {

using command::Call;
using command::Kind;
using karaoke::kPanelLabel;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kEnterCode = "Enter the six-digit public remote code.";
constexpr std::string_view kOpenFirst = "Open the remote first.";

// The optionals stay empty when the call leaves them out. Opening and replacing need a code;
// opening and layout need bounds. The other actions use neither.
struct Request {
  std::string action;
  std::optional<std::string> code;
  std::optional<karaoke::PanelBounds> bounds;
};

// Every hold window learns the hold; the first failure stops it.
Status hold_audio(shell::Shell& shell, bool on) {
  for (const std::string& label : shell.windows())
    if (karaoke::is_hold_window(label)) TRY(shell.eval(label, karaoke::hold_script(on)));
  return ok();
}

Status place_panel(shell::Shell& shell, const karaoke::PanelRect& rect) {
  TRY(shell.set_position(kPanelLabel, rect.x, rect.y));
  return shell.set_size(kPanelLabel, rect.width, rect.height);
}

// The borderless child of the producer window on the service's remote page: it never takes the
// focus, goes only where the service's pages are, and opens no window of its own.
Status build_panel(AppHandle& app, const Services& services, const std::string& address) {
  shell::WindowConfig config;
  config.label = std::string(kPanelLabel);
  config.url = address;
  // The shared configuration comes first, so the settings below are laid over whatever it returns.
  shell::WindowBuilder builder = TRY(services.configure(app, shell::WindowBuilder::from(std::move(config))));
  builder.config.parent = "main";
  builder.config.title = std::string(karaoke::kPanelTitle);
  builder.config.resizable = false;
  // Created hidden, because open() places the panel before showing it.
  builder.config.visible = false;
  builder.config.decorations = false;
  builder.config.focus = false;
  builder.config.accept_focus = false;
  // The filter keeps its own copy of the service settings, as it can be called long after
  // `services` has gone out of scope here.
  builder.navigation_filter = [service = services.karaoke](std::string_view url) {
    return karaoke::permitted(url, service);
  };
  builder.refuse_new_windows = true;
  return app.shell().create_window(builder);
}

Result<Json> open(AppHandle& app, const Services& services, KaraokeState::Active& state, const Request& request,
                  const karaoke::PanelRect& rect) {
  auto& shell = app.shell();
  const std::string code = request.code.value_or("");
  if (!request.code || !karaoke::valid_code(code)) return fail(std::string(kEnterCode));
  // The same code is let through, so open can be repeated to bring back a hidden panel or to
  // finish an attempt that failed partway.
  if (!state.code.empty() && state.code != code)
    return fail("Return to Show before starting another karaoke session.");
  // An existing panel is reused without navigating, which leaves the remote on the page it was
  // showing.
  if (!shell.has_window(kPanelLabel)) {
    const std::string address = TRY(karaoke::remote_address(code, services.karaoke));
    TRY(build_panel(app, services, address));
  }
  TRY(place_panel(shell, rect));
  TRY(shell.show(kPanelLabel));
  // Stored once the panel is on screen but before the hold and the hiding. If one of those fails,
  // the session is already on record, so the same code can be tried again and close() goes through
  // its full course.
  state.code = code;
  TRY(hold_audio(shell, true));
  for (const std::string& label : shell.windows()) {
    if (!viewer::is_viewer_label(label)) continue;
    auto st = shell.window_state(label);
    // Viewers that were already out of sight are not recorded, so close() will not bring up a
    // window that this session did not hide.
    if (!st || !st->visible) continue;
    TRY(shell.hide(label));
    auto& hidden = state.hidden_viewers;
    // A viewer shown again during the session is hidden again by a second open, but its label must
    // stay in the list only once.
    if (std::find(hidden.begin(), hidden.end(), label) == hidden.end()) hidden.push_back(label);
  }
  return Json(state.code);
}

Result<Json> replace(AppHandle& app, const Services& services, KaraokeState::Active& state, const Request& request) {
  auto& shell = app.shell();
  const std::string code = request.code.value_or("");
  if (!request.code || !karaoke::valid_code(code)) return fail(std::string(kEnterCode));
  if (state.code.empty()) return fail("Start Karaoke before changing its code.");
  if (!shell.has_window(kPanelLabel)) return fail("Reconnect the remote first.");
  const std::string address = TRY(karaoke::remote_address(code, services.karaoke));
  // Navigation comes before the new code is stored, so a failure leaves the old code in force. The
  // hold and the hidden viewers stay as they are.
  TRY(shell.navigate(kPanelLabel, address));
  state.code = code;
  return Json(state.code);
}

Result<Json> refresh(AppHandle& app, const Services& services, KaraokeState::Active& state) {
  auto& shell = app.shell();
  if (!shell.has_window(kPanelLabel) || state.code.empty()) return fail(std::string(kOpenFirst));
  const std::string address = TRY(karaoke::remote_address(state.code, services.karaoke));
  // Goes to the address built from the stored code, wherever the panel has been navigated since.
  TRY(shell.navigate(kPanelLabel, address));
  return Json(state.code);
}

// Ends the session in every state, and may be repeated: a step that failed is done again.
Result<Json> close(AppHandle& app, KaraokeState::Active& state, const std::string& caller) {
  auto& shell = app.shell();
  if (shell.has_window(kPanelLabel)) TRY(shell.destroy(kPanelLabel));
  // Back in the reverse order of hiding; a viewer closed meanwhile is skipped.
  while (!state.hidden_viewers.empty()) {
    const std::string label = state.hidden_viewers.back();
    if (shell.has_window(label)) {
      TRY(shell.show(label));
      if (label == viewer::kMainViewer) TRY(shell.focus(label));
    }
    // The label is removed only after its window is back. With A and B hidden, B returns first; if
    // showing A then fails, the next close starts at A.
    state.hidden_viewers.pop_back();
  }
  // Without a running session the focus stays where it is.
  if (!state.code.empty()) TRY(shell.focus(caller));
  TRY(hold_audio(shell, false));
  // Cleared last, so if releasing the hold fails, status still reports the session and a repeated
  // close returns the focus and tries the release again.
  state.code.clear();
  return Json("");
}

Result<Json> karaoke_action(AppHandle& app, const Services& services, const std::string& caller,
                            const Request& request) {
  auto& shell = app.shell();
  auto& karaoke_state = app.state<KaraokeState>();
  // Permission is checked before the lock is taken, so a refused caller neither waits for a
  // running action nor touches the session.
  TRY(karaoke::caller_allowed(request.action, caller));
  if (request.action == "audio") {
    auto state = TRY(karaoke_state.active.lock(kPoisoned));
    // Only the calling page is told. The lock is held during the call, so open or close cannot
    // change the session between reading the code and sending the hold.
    TRY(shell.eval(caller, karaoke::hold_script(!state->code.empty())));
    return Json("");
  }
  // Held until the action returns, so the steps of two actions never interleave; a slow step makes
  // the next caller wait.
  auto locked = TRY(karaoke_state.active.lock(kPoisoned));
  KaraokeState::Active& state = *locked;
  const std::string& action = request.action;
  if (action == "status") return Json(state.code);
  if (action == "replace") return replace(app, services, state, request);
  if (action == "refresh") return refresh(app, services, state);
  if (action == "hide") {
    // Hides the panel alone. The code, the audio hold and the hidden viewers remain, so the
    // session goes on until close.
    if (shell.has_window(kPanelLabel)) TRY(shell.hide(kPanelLabel));
    return Json(state.code);
  }
  if (action == "close") return close(app, state, caller);
  // The actions above work without bounds; what follows needs them to compute the panel's place.
  // An unknown action sent without bounds therefore gets this message, not the last one.
  if (!request.bounds) return fail("Karaoke panel is unavailable.");
  const shell::WindowState producer = TRY(shell.window_state(caller));
  const karaoke::PanelRect rect =
      TRY(karaoke::panel_rect(producer.inner_x, producer.inner_y, producer.scale, *request.bounds));
  if (action == "layout") {
    // Layout before the panel exists is not an error: nothing is moved, and open computes its own
    // rectangle from the bounds it receives.
    if (shell.has_window(kPanelLabel)) TRY(place_panel(shell, rect));
    return Json(state.code);
  }
  if (action == "open") return open(app, services, state, request, rect);
  return fail("Unknown karaoke control.");
}

}  // namespace

void register_karaoke_commands(command::Catalogue& catalogue, const Services& services) {
  // `services` is captured by value, since the handler stays in the catalogue after this function
  // returns.
  catalogue.add("native_karaoke", Kind::Async, [services](Call& call) -> Result<Json> {
    Request request;
    request.action = TRY(call.arg<std::string>("action"));
    request.code = TRY(call.opt<std::string>("code"));
    request.bounds = TRY(call.opt<karaoke::PanelBounds>("bounds"));
    return karaoke_action(call.app(), services, call.window(), request);
  });
}

}  // namespace corvanta::windows

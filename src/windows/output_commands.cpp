// Workshop output windows with their kvworkshop: documents, and the controls windows with their
// message relay, through the shell.

#include <cmath>

#include "windows/controls_relay.hpp"
#include "windows/window_commands.hpp"
#include "windows/workshop_documents.hpp"

namespace corvanta::windows {

namespace {

using command::Call;
using command::Kind;
namespace workshop = workshop_output;
namespace controls = controls_window;

constexpr std::string_view kEntryPage = "index.html";

// --- workshop output ---------------------------------------------------------------------------

Result<Json> open_output(AppHandle& app, const Services& services, const std::string& caller, const std::string& id) {
  // The ownership check comes before the window lookup, so a call that fails it neither opens a
  // window nor raises one that is already there.
  auto& shell = app.shell();
  // The table's lock is let go before any window call.
  TRY(workshop::boards().check_owner(id, caller));
  const std::string label = workshop::output_label(id);
  // The label is derived from the id, so a second open finds the first window and brings it back.
  // It is restored before it is focused, and its document is not loaded again.
  if (shell.has_window(label)) {
    TRY(shell.unminimize(label));
    TRY(shell.focus(label));
    return command::nothing();
  }
  shell::WindowConfig config;
  config.label = label;
  config.url = std::string(workshop::kOutputPage);
  // configure runs first, so the assignments below win over whatever it put in those fields, while
  // the init script is appended to keep any already there.
  shell::WindowBuilder builder = TRY(services.configure(app, shell::WindowBuilder::from(std::move(config))));
  builder.config.title = std::string(workshop::kOutputTitle);
  builder.config.width = workshop::kOutputWidth;
  builder.config.height = workshop::kOutputHeight;
  builder.config.always_on_top = false;
  builder.config.focus = false;
  builder.init_scripts.push_back(workshop::output_init_script(id));
  TRY(shell.create_window(builder));
  // The window is built without focus and gets it here. A failure at this point is reported
  // although the window already exists.
  TRY(shell.focus(label));
  return command::nothing();
}

Result<Json> release_output(AppHandle& app, const std::string& caller, const std::string& id) {
  auto& shell = app.shell();
  // A false from release ends the command as a success with no window touched, and an error is
  // passed on. The window goes only after the release has succeeded, and one that is already
  // closed is no failure.
  if (!TRY(workshop::boards().release(id, caller))) return command::nothing();
  const std::string label = workshop::output_label(id);
  if (shell.has_window(label)) TRY(shell.destroy(label));
  return command::nothing();
}

// --- controls windows --------------------------------------------------------------------------

// The content size in logical points, set in the window's physical pixels.
Status set_logical_size(shell::Shell& shell, const std::string& label, const controls::Size& size) {
  // The scale is the window's own, so the window must exist by now. A width of 321 points at scale
  // 1.5 is 481.5 and becomes 482 pixels.
  const double scale = TRY(shell.window_state(label)).scale;
  auto px = [scale](double v) { return static_cast<uint32_t>(std::llround(v * scale)); };
  return shell.set_size(label, px(size.width), px(size.height));
}

// Opens the controls window of a channel or reuses the one that is open. The arguments are all
// read before any window work, so a malformed call changes nothing. resizeOnly matters only when
// the window exists; without one, a new window is created and focused all the same. For an
// existing window the kind is not looked at.
Result<Json> open_controls(Call& call, const Services& services) {
  const std::string channel = TRY(call.arg<std::string>("channel"));
  const double width = TRY(call.arg<double>("width"));
  const double height = TRY(call.arg<double>("height"));
  const std::optional<bool> resize_only = TRY(call.opt<bool>("resizeOnly"));
  const std::optional<std::string> kind_name = TRY(call.opt<std::string>("kind"));
  AppHandle& app = call.app();
  auto& shell = app.shell();
  // A controls window may not open further ones, whichever channel it names.
  if (controls::is_controls_label(call.window())) return fail("Open controls from Producer or Host");
  const std::string label = TRY(controls::channel_label(channel));
  const controls::Size size = controls::clamp_size(width, height);
  if (shell.has_window(label)) {
    // A resize leaves stacking and focus alone, so it does not pull the user away from another
    // window; the other branch leaves the size alone.
    if (resize_only.value_or(false)) {
      TRY(set_logical_size(shell, label, size));
    } else {
      TRY(shell.set_always_on_top(label, true));
      TRY(shell.focus(label));
    }
    return command::nothing();
  }
  const controls::Kind kind = controls::kind_for(kind_name);
  const std::string route = controls::route(kind, channel);
  shell::WindowConfig config;
  config.label = label;
  // Every controls window loads this same page. What sets them apart is the route, made from kind
  // and channel and handed to the init script.
  config.url = std::string(kEntryPage);
  shell::WindowBuilder builder = TRY(services.configure(app, shell::WindowBuilder::from(std::move(config))));
  builder.config.title = std::string(kind.title);
  builder.config.width = size.width;
  builder.config.height = size.height;
  builder.config.min_width = 320;
  builder.config.min_height = 120;
  builder.config.resizable = true;
  builder.config.decorations = kind.decorations;
  builder.config.always_on_top = true;
  builder.config.focus = true;
  builder.init_scripts.push_back(controls::init_script(route));
  TRY(shell.create_window(builder));
  return command::nothing();
}

// The channel comes from the page, so its label is compared with the calling window's and a window
// can drag only itself.
Result<Json> drag_controls(Call& call) {
  const std::string label = TRY(controls::channel_label(TRY(call.arg<std::string>("channel"))));
  if (call.window() != label) return fail("Drag controls from their own window");
  TRY(call.app().shell().start_drag(label));
  return command::nothing();
}

// Unlike closing, focusing a window that is gone is an error. The window is restored and shown
// before it is focused, and the first step that fails ends the sequence.
Result<Json> focus_controls(Call& call) {
  const std::string label = TRY(controls::channel_label(TRY(call.arg<std::string>("channel"))));
  auto& shell = call.app().shell();
  if (!shell.has_window(label)) return fail("Controls window is closed");
  TRY(shell.set_always_on_top(label, true));
  TRY(shell.unminimize(label));
  TRY(shell.show(label));
  TRY(shell.focus(label));
  return command::nothing();
}

// Sends a close request, which can be held, where release_output destroys its window outright. A
// window already closed counts as success.
Result<Json> close_controls(Call& call) {
  const std::string label = TRY(controls::channel_label(TRY(call.arg<std::string>("channel"))));
  auto& shell = call.app().shell();
  if (shell.has_window(label)) TRY(shell.request_close(label));
  return command::nothing();
}

Result<Json> relay(Call& call) {
  const std::string channel = TRY(call.arg<std::string>("channel"));
  const Json message = TRY(call.arg<Json>("message"));
  // The label itself is not needed; the call is here for its failure on a bad channel, before the
  // window is looked up.
  TRY(controls::channel_label(channel));
  auto& shell = call.app().shell();
  // The sender's label and address come from the call and the shell, not from the message, so a
  // page cannot state them for itself. check_message judges both and returns the event name, and
  // the message is then emitted unchanged.
  const std::string url = TRY(shell.window_state(call.window())).url;
  const std::string event = TRY(controls::check_message(channel, message, call.window(), url));
  TRY(shell.emit(event, message));
  return command::nothing();
}

}  // namespace

shell::SchemeResponse serve_workshop_document(std::string_view path) {
  workshop::DocumentResponse document = workshop::boards().serve(path);
  shell::SchemeResponse response;
  response.status = document.status;
  response.body = std::move(document.body);
  for (auto& [name, value] : document.headers) {
    // The shell's response has a field of its own for the content type, so this header goes there
    // and is not repeated in the list. The name is matched with exact case. The document is a
    // local value, so its strings can be moved out.
    if (name == "Content-Type") {
      response.content_type = std::move(value);
    } else {
      response.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return response;
}

// The two open commands capture services by value, because the handlers run after this function
// has returned. The commands that create or destroy windows directly are Async; the others are
// Sync.
void register_output_commands(command::Catalogue& catalogue, const Services& services) {
  catalogue.add("workshop_stage", Kind::Sync, [](Call& call) -> Result<Json> {
    std::string html = TRY(call.arg<std::string>("html"));
    // The calling window's label is stored along with the staged text's call, and open and release
    // pass their caller's label in the same way.
    return Json(TRY(workshop::boards().stage(std::move(html), call.window())));
  });
  catalogue.add("workshop_open_output", Kind::Async, [services](Call& call) -> Result<Json> {
    const std::string id = TRY(call.arg<std::string>("id"));
    return open_output(call.app(), services, call.window(), id);
  });
  catalogue.add("workshop_release", Kind::Async, [](Call& call) -> Result<Json> {
    const std::string id = TRY(call.arg<std::string>("id"));
    return release_output(call.app(), call.window(), id);
  });
  catalogue.add("native_open_controls", Kind::Async,
                [services](Call& call) { return open_controls(call, services); });
  catalogue.add("native_drag_controls", Kind::Sync, drag_controls);
  catalogue.add("native_focus_controls", Kind::Sync, focus_controls);
  catalogue.add("native_close_controls", Kind::Sync, close_controls);
  catalogue.add("native_controls_message", Kind::Sync, relay);
}

}  // namespace corvanta::windows

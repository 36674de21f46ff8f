#pragma once
// The desktop shell: GTK 3 windows hosting WebKit web views, for a Linux desktop. It offers what
// the headless shell offers, with real windows:
//
// - Windows by label. Sizes and positions of a new window (WindowConfig) are logical pixels;
//   everything reported or set later (WindowState, set_position, set_size, displays) is physical
//   pixels, the logical value times the display's scale factor. A child window is transient for
//   its parent and is destroyed with it, children first. Window events (moved, resized, close
//   requested, destroyed, focused, unfocused) reach Handlers::on_window_event on the main thread;
//   a close that the handler does not prevent destroys the window.
// - Pages: a window's url "index.html" (any relative path) loads corvanta://localhost/<path>,
//   served by Handlers::asset with its MIME type and the content-security policy as a response
//   header; asset://localhost/<absolute path> serves local files inside the asset scopes (byte
//   ranges honoured for media) to the app's own pages only, as data (platform/asset_answer.hpp);
//   every scheme in Handlers::schemes (kvworkshop) gets its handler.
// - The command channel and events (webkit_bridge.hpp) exist only in windows whose label has the
//   capability, and only for main-frame pages of the app origin. Initialization scripts run at
//   document start in the main frame. A named data store gives the window a web data store of its
//   own, one folder per name under <data folder>/webview/stores/.
// - Navigation: a window's main frame stays on pages of the origin it was opened on (never
//   about:blank, data:, blob: or file:); a page of another origin is refused before it is shown,
//   so none of its scripts runs. A web link, in place or in a new window, opens in the desktop's
//   browser instead, once for each refused load (xdg-open, spawned with an argument vector and no
//   shell). Pages cannot open windows of their own, and WebKit saves no file for any page: every
//   download is cancelled before it has a place (webkit_downloads.cpp). A window built
//   with a navigation filter (WindowBuilder::navigation_filter) goes, in every frame, only where
//   the filter allows, and nothing it refuses is sent to the browser; one built to refuse new
//   windows hands none of them to the browser either.
// - Displays are GDK's monitors in GDK's order: the output's model as the name (none when it has
//   none), geometry and work area in physical pixels. A window's display is the monitor holding
//   most of it. WindowState reports the frame's outer position and size beside the content's
//   inner position and size (the same when no window manager draws a frame).
// - open_external(), open_folder() and open_url() start xdg-open on their target and answer once
//   it runs, never waiting for it to end (platform/launch collects it); request_close() raises
//   the close request as the window manager's close button does, as a task of the loop.
// - Dialogs are GtkFileChooserNative; the caller's thread waits for the answer.
// - The loop ends only when an exit request passes Handlers::on_exit_request: closing every
//   window leaves the process running.
//
// Threads: GTK runs on the thread that built the shell and calls run(). A member called from
// another thread is carried out on the main loop, in the order of calling, and waits there when
// it must answer; once the loop has ended such calls fail with "The shell has stopped.".
//
// Test builds (CORVANTA_FAILPOINTS) only, for black-box tests of real windows:
//   CORVANTA_SHELL_TRACE=<file>  appends one JSON object per line for each window created,
//       page loaded, window destroyed, window event, exit request, event emitted, script
//       evaluated, call received and answer sent (webkit_test_hooks.hpp lists them);
//   CORVANTA_SHELL_CONTROL=stdin  reads control lines from standard input (eval, emit, close as
//       the window manager would, screenshot of the screen, window state, dialogs, ...).
// Release builds have neither: nothing here changes what a user sees.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace corvanta::shell {

struct WebKitShellOptions {
  std::string identifier;                 // the application identifier: window class, data folder
  std::optional<std::string> data_dir;    // web data lives below it; nothing kept when absent
  std::optional<std::string> asset_scope; // the configured scope ("$DOCUMENT/Corvanta/**/*")
};

// True when a desktop display can be opened; it then initialises GTK for this process. Call on
// the main thread, before any shell is made.
bool display_available();

class WebKitShell : public Shell {
 public:
  // Call on the main thread after display_available() answered true.
  explicit WebKitShell(WebKitShellOptions options);
  ~WebKitShell() override;
  WebKitShell(const WebKitShell&) = delete;
  WebKitShell& operator=(const WebKitShell&) = delete;

  // run(): setup failure prints "error while running Corvanta desktop: <message>" to stderr and
  // answers 1. open_url(): https and http links, and folders (an absolute path or a file: URL of
  // a folder). open_folder(): an absolute path of a folder.
  CORVANTA_SHELL_OVERRIDES

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shell for `identifier`: its data folder and the configured asset scope resolved from the
// environment as every desktop program resolves them.
std::unique_ptr<Shell> make_webkit_shell(std::string_view identifier, std::string_view asset_scope);

}  // namespace corvanta::shell

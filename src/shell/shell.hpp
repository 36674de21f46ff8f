#pragma once
// The shell owns windows, web views, the command channel, events, URL schemes, dialogs and the
// event loop. Everything else reaches them only through this interface, so the program is the
// same whichever shell runs it (the headless JSON-lines shell, or real windows on a desktop).
//
// Threads: run() drives the event loop on the main thread; handlers are called there. Every other
// member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native/surface_host.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::shell {

// A configured window, as the compiled-in configuration describes it. Sizes and positions are
// logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded web application ("index.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<std::string> parent;  // a child (transient) window of this label
  // False: neither the window nor its page ever takes the keyboard focus (a panel laid over
  // another window, which must leave the focus where the producer has it).
  bool accept_focus = true;
};

// What a window is made from: its configuration plus per-window initialization scripts and an
// optional isolated web data store.
struct WindowBuilder {
  WindowConfig config;
  std::vector<std::string> init_scripts;
  std::optional<std::string> data_store;  // name (UUID text) of an isolated web data store
  // Where the window's pages may go: called for every navigation (a link, a redirect, a script
  // setting the address, navigate()) with the address, on the main thread. A refused one is not
  // followed and the page stays. Unset: the shell's own rule (the main frame stays on the origin it
  // was opened on).
  std::function<bool(std::string_view url)> navigation_filter;
  // True: a page's request for another window is refused outright. False: a web link asked for in
  // a new window opens in the desktop's browser instead.
  bool refuse_new_windows = false;

  static WindowBuilder from(WindowConfig c) { return WindowBuilder{std::move(c), {}, {}, {}, false}; }
};

// What the shell reports for an existing window. Position and size are physical pixels: the
// outer position (frame included) and the inner size (content only), beside them the inner
// position and the outer size.
struct WindowState {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t inner_x = 0;
  int32_t inner_y = 0;
  uint32_t outer_width = 0;
  uint32_t outer_height = 0;
  double scale = 1.0;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool resizable = true;
  bool visible = true;
  bool focused = false;
  std::string url;                     // the page address currently shown
  std::optional<std::string> monitor;  // name of the display the window is on
};

// A rectangle of the desktop, physical pixels.
struct Area {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Area&) const = default;
};

struct Display {
  std::string name;  // empty when the platform gives the display no name
  int32_t x = 0;     // physical pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
  bool primary = false;
  // The part that system bars leave free; none when the platform does not say.
  std::optional<Area> work_area;
};

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool prevent_close = false;  // set by the handler to keep a window whose close was requested
};

// A request to end the process, from the user, a signal, end of input or request_exit().
struct ExitRequest {
  std::optional<int> code;
  bool prevent = false;  // set by the handler to hold the exit
};

// An exit with this code is a restart: once the loop has ended, the program executes itself again
// with the same arguments and environment.
inline constexpr int kRestartExitCode = 2147483647;

// Answered exactly once, from any thread. An invocation dropped unanswered is rejected, so a
// caller never waits forever. A second answer is a fault of the program: it is dropped and named
// on stderr. The shell may answer a call itself (the program is stopping, the calling page went
// away); the program's own answer that comes after that is then expected and dropped quietly.
// Out-of-line members are in replies.cpp, beside the table of calls not yet answered.
class Promise {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  // Runs once, after the answer has been handed to the sink (or the call was forgone), on the
  // thread that answered.
  using Settled = std::function<void()>;

  explicit Promise(Sink sink) : sink_(std::move(sink)) {}
  // `name` says which call this is in a diagnostic ("the command x (id 7) from window main").
  Promise(Sink sink, Settled settled, std::string name)
      : sink_(std::move(sink)), settled_(std::move(settled)), name_(std::move(name)) {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise();
  void resolve(const Json& value) { answer(true, value); }
  void reject(const Json& value) { answer(false, value); }
  // The shell's own rejection of a call the program has not answered yet; false when it had been
  // answered already.
  bool close(const Json& error);
  // The caller is never answered: the program is about to replace itself (a restart), and the
  // page that asked goes with it.
  void forgo();
  bool answered() const { return state_.load() != kOpen; }

 private:
  enum : int { kOpen, kAnswered, kClosed, kForgone };
  void answer(bool ok, const Json& value);
  bool settle(int to, bool ok, const Json& value);

  Sink sink_;
  Settled settled_;
  std::string name_;
  std::atomic<int> state_{kOpen};
};

using Bytes = std::string;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Invocation {
  std::string command;
  std::variant<Json, Bytes> payload = Json::object();
  Headers headers;
  std::string window;  // label of the calling window
  std::shared_ptr<Promise> promise;
};

// A response of a custom URL scheme handler (kvworkshop:, ...). `headers` go out as they are,
// beside the content type.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  Headers headers;
};
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

struct DialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, SaveFile } kind = Kind::OpenFile;
  std::string title;
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  std::optional<std::string> parent;                                      // window label
};

// An answer: the chosen paths (one for single choices), or none when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

struct Asset {
  std::string bytes;
  std::string mime;
};

// Everything the program hands the shell before its loop starts.
struct Handlers {
  // The command router; false when the name is unknown (the shell then rejects the call).
  std::function<bool(Invocation)> invoke;
  std::function<void(WindowEvent&)> on_window_event;
  std::function<void(ExitRequest&)> on_exit_request;
  // Called once on the main thread when the loop is ready; an error ends the process.
  std::function<Status()> setup;
  std::function<void(std::vector<std::string> argv, std::string cwd)> on_second_instance;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // Windows whose label this refuses get no command channel and no events.
  std::function<bool(std::string_view label)> has_capability;
  // What a call from such a window is told instead of the shell's refusal, when the program
  // knows the window and the command has its own sentence for it; none keeps the shell's.
  std::function<std::optional<std::string>(std::string_view command, std::string_view label)> caller_refusal;
  // The embedded web application: a path it does not hold answers its HTML entry page.
  std::function<Asset(std::string_view path)> asset;
  std::string content_security_policy;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop until an exit request passes; answers the exit code.
  virtual int run(Handlers handlers) = 0;
  // Runs `task` on the main thread, in posting order.
  virtual void post(std::function<void()> task) = 0;
  // A new exit request (no code for a signal or the user's quit); it reaches on_exit_request like
  // any other.
  virtual void request_exit(std::optional<int> code) = 0;
  // Ends the event loop after the running task, with no exit request that a handler could hold,
  // and makes run() answer kRestartExitCode: the program then starts itself again.
  virtual void restart() { request_exit(kRestartExitCode); }

  virtual Status create_window(const WindowBuilder& builder) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> windows() = 0;  // labels, in creation order
  virtual Result<WindowState> window_state(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_maximized(std::string_view label, bool on) = 0;
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  virtual Status set_position(std::string_view label, int32_t x, int32_t y) = 0;     // physical
  virtual Status set_size(std::string_view label, uint32_t width, uint32_t height) = 0;  // physical
  virtual Status set_decorations(std::string_view label, bool on) = 0;
  virtual Status set_resizable(std::string_view label, bool on) = 0;
  // Loads another address in the window's page (through its navigation filter, if any).
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  // Lets the pointer move the window while the mouse button is held (a frameless window's drag).
  virtual Status start_drag(std::string_view label) = 0;
  // Asks the window to close, as its close button would: the window-event handler sees the close
  // request (later, on the main thread) and may keep the window. Answers once the request is made.
  virtual Status request_close(std::string_view label) = 0;
  virtual Status destroy(std::string_view label) = 0;
  virtual std::vector<Display> displays() = 0;
  // The display the window is on, as displays() lists it; none when the shell cannot tell.
  virtual Result<std::optional<Display>> window_display(std::string_view label) = 0;

  // An event to every window that has the capability, or to one window.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual Status eval(std::string_view label, std::string_view script) = 0;

  // Blocks the calling thread (never the main thread) until the user answers.
  virtual Result<DialogAnswer> dialog(const DialogRequest& request) = 0;
  virtual Status open_url(std::string_view url) = 0;
  // Hands a web link to the desktop's handler for it. No shell runs the opener; the call answers
  // once the opener runs (or with its own text when it could not be started) and never waits for
  // it to finish, so any thread may call it, the main thread included.
  virtual Status open_external(std::string_view url) = 0;
  // Shows an existing folder in the desktop's file browser, started and answered as open_external.
  virtual Status open_folder(std::string_view path) = 0;
  // Widens the asset protocol's scope to one file, or to a folder and everything below it.
  virtual void allow_asset_path(std::string_view path, bool recursive) = 0;
  // The window's content area as a place for captured pictures (main thread only). Its bounds are
  // the window's content size in logical pixels, y growing downwards; its surfaces lie above the
  // page and let every mouse event through. Once the window is gone the host stays valid but has
  // no content, and its surfaces are gone with the window.
  virtual Result<std::shared_ptr<native::SurfaceHost>> surface_host(std::string_view label) = 0;
};

// Every shell class declares the whole interface with this one line, so the list of members is
// written once, here beside the interface, and a member added to Shell reaches each shell at once.
// Each shell's header says what its members do beyond what the interface above says.
#define CORVANTA_SHELL_OVERRIDES                                                                 \
  int run(Handlers handlers) override;                                                           \
  void post(std::function<void()> task) override;                                                \
  void request_exit(std::optional<int> code) override;                                           \
  void restart() override;                                                                       \
  Status create_window(const WindowBuilder& builder) override;                                   \
  bool has_window(std::string_view label) override;                                              \
  std::vector<std::string> windows() override;                                                   \
  Result<WindowState> window_state(std::string_view label) override;                             \
  Status show(std::string_view label) override;                                                  \
  Status hide(std::string_view label) override;                                                  \
  Status focus(std::string_view label) override;                                                 \
  Status minimize(std::string_view label) override;                                              \
  Status unminimize(std::string_view label) override;                                            \
  Status set_maximized(std::string_view label, bool on) override;                                \
  Status set_fullscreen(std::string_view label, bool on) override;                               \
  Status set_always_on_top(std::string_view label, bool on) override;                            \
  Status set_title(std::string_view label, std::string_view title) override;                     \
  Status set_position(std::string_view label, int32_t x, int32_t y) override;                    \
  Status set_size(std::string_view label, uint32_t width, uint32_t height) override;             \
  Status set_decorations(std::string_view label, bool on) override;                              \
  Status set_resizable(std::string_view label, bool on) override;                                \
  Status navigate(std::string_view label, std::string_view url) override;                        \
  Status start_drag(std::string_view label) override;                                            \
  Status request_close(std::string_view label) override;                                         \
  Status destroy(std::string_view label) override;                                               \
  std::vector<Display> displays() override;                                                      \
  Result<std::optional<Display>> window_display(std::string_view label) override;                \
  Status emit(std::string_view event, const Json& payload) override;                             \
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;  \
  Status eval(std::string_view label, std::string_view script) override;                         \
  Result<DialogAnswer> dialog(const DialogRequest& request) override;                            \
  Status open_url(std::string_view url) override;                                                \
  Status open_external(std::string_view url) override;                                           \
  Status open_folder(std::string_view path) override;                                            \
  void allow_asset_path(std::string_view path, bool recursive) override;                          \
  Result<std::shared_ptr<native::SurfaceHost>> surface_host(std::string_view label) override;

}  // namespace corvanta::shell

#pragma once
// Inside the headless shell: the window records, the output and the parts its source files share.
//
// The shell's source files, one idea each:
//   headless_shell.cpp     the protocol: the output lines, the reader thread, the main-thread loop
//                          and the input ops; events and scripts for the pages
//   headless_windows.cpp   the window records: creation, geometry, state, navigation, destruction
//   headless_dialogs.cpp   dialogs, and the addresses and folders handed to the desktop
//   headless_fetch.cpp     what a web view would get for an address
//   headless_protocol.cpp  reading the fields of the input lines
//   headless_surfaces.cpp  the places for captured pictures

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/surface_host.hpp"
#include "platform/asset_scope.hpp"
#include "platform/guarded.hpp"
#include "platform/json_value.hpp"
#include "shell/headless_shell.hpp"
#include "shell/headless_surfaces.hpp"
#include "shell/replies.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell::headless {

inline constexpr std::string_view kPoisoned = "The headless shell lock failed.";

// A line on stderr; the output stream holds protocol lines only.
void diagnose(std::string_view message);

// The output side, shared with promise sinks: a promise may be answered from another thread
// after the shell is gone, and then writes nothing.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // False when the value cannot be written as JSON text (a string that is not UTF-8).
  bool line(const Json& value) { return write(value, false); }
  // The exit line: nothing may follow it.
  void last(const Json& value) { write(value, true); }

 private:
  bool write(const Json& value, bool closing);

  int fd_;
  std::mutex mutex_;
  bool closed_ = false;
  bool broken_ = false;
};

struct WindowRecord {
  WindowBuilder builder;
  std::string title;
  bool always_on_top = false;
  bool decorations = true;
  WindowState state;
  std::shared_ptr<HeadlessSurfaceHost> host;
};

struct State {
  std::deque<std::function<void()>> queue;
  std::vector<WindowRecord> windows;  // creation order
  std::vector<Display> displays;
  std::deque<DialogAnswer> answers;
  std::shared_ptr<const Handlers> handlers;
  bool stopped = false;
};

inline Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

WindowRecord* find_window(State& s, std::string_view label);
// `label` takes the focus from every other window ("" from all of them).
void take_focus(State& s, std::string_view label);
std::optional<std::string> monitor_of(const State& s, const WindowState& w);
// The window's fields as its lines and the windows op give them.
Json window_fields(const WindowRecord& w);

}  // namespace corvanta::shell::headless

namespace corvanta::shell {

struct HeadlessShell::Impl {
  Impl(HeadlessShell& owner, int in_fd, int out_fd, ReplyLimits limits);
  ~Impl();

  HeadlessShell& shell;
  const int input_fd;
  std::shared_ptr<headless::Output> out;
  Guarded<headless::State> state;
  asset_scope::Scopes scopes;  // thread-safe on its own
  std::condition_variable changed;  // the queue, the dialog answers, stopping
  std::thread reader;
  std::atomic<std::thread::id> main_thread{};
  int wake[2] = {-1, -1};
  std::optional<int> exit_code;  // main thread only: set when an exit request passed
  // Set once the exit has passed: new calls are refused with the stopping error.
  std::atomic<bool> stopping{false};
  // After the queue and its lock, which its hook uses: it goes first.
  ReplyTable replies;

  std::shared_ptr<const Handlers> handlers() { return state.lock_anyway()->handlers; }

  // The queue and the reader (headless_shell.cpp).
  void push(std::function<void()> task);
  void stop_reader();
  void stop();
  void read_loop();
  void post_line(std::string line);
  void post_error(std::string message);
  void print_error(std::string_view message);

  // The main thread (headless_shell.cpp).
  int run(Handlers h);
  void finish_calls();
  void serve_while_calls_run(std::chrono::steady_clock::time_point deadline);
  void handle_exit(std::optional<int> code);
  void deliver(WindowEventKind kind, std::string label);

  // The input ops (headless_shell.cpp).
  using Op = Status (Impl::*)(const Json&);
  void handle_line(std::string_view line);
  Status op_invoke(const Json& line);
  Status op_pending(const Json&);
  Status op_window_event(const Json& line);
  Status op_set_window(const Json& line);
  Status op_exit_request(const Json& line);
  Status op_second_instance(const Json& line);
  Status op_dialog_answers(const Json& line);
  Status op_displays(const Json& line);
  Status op_windows(const Json&);
  Status op_surfaces(const Json&);
  Status op_create_window(const Json& line);
  Status op_fetch(const Json& line);
  Status op_navigate(const Json& line);
  Status op_new_window(const Json& line);

  // The window records (headless_windows.cpp).
  Status close_request(const std::string& label);
  std::optional<native::SurfaceRect> content_of(std::string_view label);
  Result<bool> navigation(std::string_view label, std::string_view url);
  Status destroy_windows(std::string_view label, bool deliver_now);
  template <class F>
  Status change(std::string_view label, F&& f);
  template <class Set>
  Status move_or_resize(std::string_view label, std::string_view what, Json values, Set set);
  template <class Set>
  Status switch_flag(std::string_view label, std::string_view what, bool on, Set set);
};

}  // namespace corvanta::shell

#pragma once
// Test builds only: a trace of what the desktop shell did and a control channel that stands in
// for the producer's mouse, so black-box tests can watch and drive real windows. Release builds
// compile both to nothing.
//
// Trace (CORVANTA_SHELL_TRACE=<file>): one compact JSON object per line, appended, "trace" naming
// the kind:
//   ready | setup-failed {error}
//   window-created {label,url,title,width,height (logical, as configured),parent,capability,
//                   dataStore}
//   page-loaded {label,url}   window-destroyed {label}
//   window-event {label,kind: moved|resized|close-requested|destroyed|focused|unfocused,
//                 prevented (close only)}
//   exit-request {code,prevented}   exit {code}   restart (the loop ends for a restart)
//   emit {event,to,windows:[labels reached]}   eval {label}
//   call {label,cmd,args|bytes (length),headers,accepted,reason (refused only)}
//   answer {label,cmd,ok,value|error}
//   navigation-refused {label,url}   open-url {url}
//   download-refused {label,url,how: response (an answer to be saved, dropped) | started (cancelled)}   control {op,ok,error?,...}  (the answer of each control line)
//
// Control (CORVANTA_SHELL_CONTROL=stdin): one JSON object per line on standard input, carried out
// on the reading thread through the shell's public members (so they take the cross-thread path)
// unless noted; each answers a "control" trace line that echoes the line's "id":
//   {"op":"eval","window":..,"script":..}        {"op":"emit","event":..,"payload":..,"to":label?}
//   {"op":"state","window":..}  -> state {...}     {"op":"displays"} -> displays [...]
//   {"op":"windows"} -> labels [...]              {"op":"create-window","label","url",...config}
//   {"op":"set-size"|"set-position","window",..}  {"op":"show"|"hide"|"focus"|"destroy","window"}
//   {"op":"close","window":..}   a close as the window manager sends it (delete event)
//   {"op":"screenshot","path":..}  the whole screen, PPM for ".ppm", else PNG
//   {"op":"dialog","request":{kind,title,defaultPath,filters,parent}} -> later {"op":"dialog",
//       answer} once answered;  {"op":"dialog-respond","paths":[..]|null} answers the open one
//       as the user would
//   {"op":"open-url","url":..}   {"op":"allow-asset","path":..,"recursive":..}
//   {"op":"exit-request","code":null|N}
//   {"op":"swap-at-open","open":..,"replace":..,"link":..}  at the next open of the path "open"
//       through the file seam, the path "replace" is renamed aside and becomes a link to "link"
//       (a link swapped in between a check and an open); {"op":"swapped"} -> swapped bool
//   {"op":"post-throw","message":..}  posts a main-thread task that throws (the program panics)
//
// The reader and the dialog waits it starts are threads of the ControlChannel that
// start_control answers; destroying it stops the reader and joins every one of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell::webkit {

// What the control channel needs beyond the public members; each runs on the main thread.
struct ControlHooks {
  std::function<Status(std::string label)> close_window;
  std::function<Status(std::string path)> screenshot;
  std::function<Status(std::optional<std::vector<std::string>> paths)> answer_dialog;
};

// Owns the control channel's threads. Destroy it once the shell's loop has stopped: by then
// every wait on the shell has returned, so each thread can be joined.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
};

#ifdef CORVANTA_FAILPOINTS

bool trace_enabled();
// Writes {"trace":kind, ...fields}.
void trace(std::string_view kind, Json fields);
// Starts reading control lines when CORVANTA_SHELL_CONTROL asks for it (else answers null).
// `main_thread` runs a task on the main thread and waits for it.
std::unique_ptr<ControlChannel> start_control(Shell& shell, ControlHooks hooks,
                                              std::function<Status(std::function<Status()>)> main_thread);

#else

inline bool trace_enabled() { return false; }
inline void trace(std::string_view, Json) {}
inline std::unique_ptr<ControlChannel> start_control(Shell&, ControlHooks,
                                                     std::function<Status(std::function<Status()>)>) {
  return nullptr;
}

#endif

}  // namespace corvanta::shell::webkit

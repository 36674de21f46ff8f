#pragma once
// The headless shell: windows are records, and the command channel, events and dialogs are JSON
// lines. It reads one JSON object per line from its input and writes one compact JSON object per
// line to its output; nothing else is ever written there (diagnostics go to stderr), so the
// program run with --headless can be driven by a script, by CI and by the black-box tests.
//
// A reader thread turns input lines into tasks of the main-thread queue, so lines and post()ed
// tasks run on the thread that called run(), in the order they arrived. An exception escaping
// one is a panic (async::panic, "main-thread task"), as on the async runtime. Output lines may come
// from any thread (promises are answered anywhere); a mutex keeps every line whole and each line
// is flushed as it is written. Once the exit line is out, nothing more is written.
//
// Input ops (one object per line, "op" names the op):
//   invoke          {"id":..,"window":"main","cmd":"name","args":{..}} or "bytes":"<base64>" in
//                   place of "args" (neither: an empty object); optional "headers":{"k":"v",..}.
//                   Answered {"id":..,"ok":true,"value":..} or {"id":..,"ok":false,"error":..};
//                   the id is echoed as given. A malformed invoke is rejected under its id, and so
//                   is a call from a window that is not there ("Unknown calling window <label>."),
//                   one the window may not make ("Command <cmd> not allowed for window <label>.",
//                   or the command's own sentence) and an unknown command ("Command <cmd> not
//                   found"). Each invoke is answered exactly once: a call the program drops
//                   unanswered gets "The command ended without an answer.", an answer that is
//                   not JSON text "The answer is not valid JSON text.". A window destroyed while
//                   its calls run does not end them: the script that sent them still reads their
//                   answers.
//   window-event    {"window":..,"event":"close-requested"|"destroyed"|"moved"|"resized"|
//                   "focused"|"unfocused"}. A close that the handler does not prevent destroys
//                   the window; "destroyed" removes it at once. "focused"/"unfocused" also
//                   update the focus state reported.
//   set-window      {"window":..,"state":{x,y,width,height,innerX,innerY,outerWidth,outerHeight,
//                   scale,fullscreen,maximized,minimized,resizable,visible,focused,url,monitor}}:
//                   what the desktop would report for the window, as if it had changed it. It sets
//                   exactly the keys it names (a new x, y, width or height keeps the frame's
//                   offsets unless innerX.. are named too); unknown keys are ignored; a bad value
//                   changes nothing and prints an error line; no other output. "monitor" (a display
//                   name, or null) is the display the window is on, for every rule that asks
//                   (window_display()): the listed display of that name (of several so named, the
//                   one holding the window's centre, else the first); none when it is null or names
//                   no listed display. The shell sets it itself, from the window's centre (else the
//                   primary display), when the program creates, moves or resizes a window and on
//                   a "displays" op.
//   exit-request    {"code":null|N}. End of input is the same with no code.
//   second-instance {"argv":[..],"cwd":".."}.
//   dialog-answers  {"answers":[path | [paths] | null,..]}: queued for the next dialogs, in order.
//   displays        {"displays":[{"name","x","y","width","height","scale","primary",
//                   "work":{"x","y","width","height"}},..]}: the displays from now on, in the
//                   platform's order (a null or missing name: a display the platform leaves
//                   unnamed; no "work": the whole display). Every window is placed on them again.
//                   At start: one primary display "Headless-1", 1920x1080 at 0,0.
//   windows         prints {"windows":[{<window fields>},..]} in creation order.
//   create-window   {"label":..,"url":..} (optional "title","width","height","parent"): a window
//                   as if the shell had built it; no handler runs.
//   fetch           {"url":".."} prints {"fetch":{"status":..,"contentType":..,"headers":{..},
//                   "body":..}} ("bodyBase64" in place of "body" when the body is not UTF-8 text):
//                   what a web view would get for the address (fetch() below).
//   navigate        {"window":..,"url":..}: the window's page asks to go there (a link, a script).
//                   Prints {"navigation":{"window","url","allowed"}}; the window's navigation filter
//                   decides, and an allowed address becomes the window's url.
//   new-window      {"window":..,"url":..}: the window's page asks for a window of its own. Prints
//                   {"new-window":{"window","url","refused"}}; no window is made: "refused" for a
//                   window built to refuse new windows, else an http(s) address then goes to the
//                   desktop's browser ({"open-url":..}).
//   surfaces        prints {"surfaces":[{"window","x","y","width","height","fill","frames",
//                   "frameWidth","frameHeight"},..]}: the places for captured pictures in every
//                   window (windows in creation order, each window's lowest first), their frames
//                   in the window's content area (logical pixels, y downwards), how many pictures
//                   each has shown and the size of the last one. A destroyed window's go with it.
//   pending         test builds: prints {"pending":[{"id","cmd","window","ageMs"},..]}, the calls
//                   not answered yet, in the order they came.
//   set-window, dialog-answers and displays print nothing: send {"op":"windows"} to wait for them.
//
// Output lines:
//   {"ready":true}                              setup() succeeded
//   {"window":"created",<window fields>}        <window fields> = label, url, title, x, y, width,
//                                               height, innerX, innerY, outerWidth, outerHeight,
//                                               scale, fullscreen, maximized, minimized, resizable,
//                                               visible, focused, monitor, parent, alwaysOnTop,
//                                               decorations, acceptFocus, navigationFilter,
//                                               refusesNewWindows, dataStore, initScripts
//   {"window":"destroyed","label":..}           children first, then their parent
//   {"window":"shown"|"hidden"|"focused"|"minimized"|"unminimized"|"drag"|"close-requested",
//    "label":..}
//   {"window":"maximized"|"fullscreen"|"always-on-top"|"decorations"|"resizable","label":..,"on":bool}
//   {"window":"moved","label":..,"x":..,"y":..}   {"window":"resized","label":..,"width":..,"height":..}
//   {"window":"titled","label":..,"title":..}
//   {"window":"navigated"|"navigation-refused","label":..,"url":..}   the program's navigate()
//   {"event":..,"to":"*"|label,"payload":..}    {"eval":{"window":..,"script":..}}
//   {"dialog":{"kind":"open-file"|"open-files"|"open-folder"|"save-file","title":..,
//              "defaultPath":..,"filters":[{"name":..,"extensions":[..]}],"parent":..}}
//   {"open-url":".."}  {"open-external":".."}  {"open-folder":"<path>"}   each answered as opened
//   {"error":"<sentence>"}                      a line that is not a JSON object, has no "op"
//                                               string, names no known op, is longer than 256 MiB
//                                               (refused whole), or whose op fails (a malformed
//                                               field, a window that is not there); also a close
//                                               request of the program that fails
//   {"exit":N} always last. Every invoke read before it has been answered by then: once the exit
//                   has passed, calls still running get a bounded time (ReplyLimits) and are
//                   then answered with "The shell has stopped.", as is any call read meanwhile.
//   {"restart":true}                            last in place of {"exit":..} when the program
//                                               restarts (an exit with code 2147483647 or a
//                                               restart()); the same process (same pid, same
//                                               pipes) then runs the program anew, which prints
//                                               {"ready":true} again. Input sent before that
//                                               new ready line may be lost.
// The windows, fetch, navigation, new-window, surfaces and pending lines are the answers of their
// ops above. A line holding text that is not UTF-8 is never written (stderr names it); an event,
// script, dialog or address that would make one is refused to the program instead.
//
// Calls made by the program (set_position, show, ...) change the record and print their line but
// raise no window event: in this shell, window events come only from the window-event op.
// Only one window holds the focus: a window that gains it (created with focus, focus(), the
// "focused" event) takes it from the others; set-window sets exactly the fields it names.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/replies.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell {

class HeadlessShell : public Shell {
 public:
  // The fds are borrowed: the caller keeps them open for the shell's lifetime and closes them.
  explicit HeadlessShell(int input_fd = 0, int output_fd = 1, ReplyLimits limits = ReplyLimits::program());
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // run(): call once. Setup failure prints "error while running Corvanta desktop: <message>" to
  // stderr and {"exit":1}, and answers 1. dialog(): never from the main thread (that thread reads
  // the answers): it answers an error there.
  CORVANTA_SHELL_OVERRIDES

  // What a web view would get for `url`:
  //   "<scheme>://<host><path>"  the registered scheme handler, given "<path>" (query included,
  //                              "/" when empty); an unregistered scheme answers 404
  //   "asset://localhost/<percent-encoded absolute path>"  a local file inside the allowed
  //                              scopes, checked and opened by asset_scope::Scopes (403 outside
  //                              them, 404 when it is no regular file that can be read)
  //   an address with no scheme (a relative or "/"-rooted path, or one whose text before the
  //                              first ":" is no scheme, as a web view reads it)  the embedded web
  //                              application: Handlers::asset gets the path without its leading
  //                              "/", query or fragment ("index.html")
  SchemeResponse fetch(std::string_view url);
  // Whether this absolute path, every link in it resolved, lies inside an allowed scope.
  bool asset_path_allowed(std::string_view path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::shell

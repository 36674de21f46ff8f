#pragma once
// What both shells do alike with what reaches them, written once so that a page, a script and a
// log see the same words whichever shell runs the program:
//
// - a call from a page: its payload read ("args" or "bytes", and "headers"), the capability
//   refusal "Command <cmd> not allowed for window <label>.", the router, and "Command <name> not
//   found" for a name the router does not know;
// - a task of the main-thread queue: an exception escaping it is a panic ("main-thread task");
// - setup, whose failure is printed to stderr as "error while running Corvanta desktop: <message>";
// - window events and exit requests, handed to the program's handlers;
// - the sentences every shell answers (a window that is not there, a stopped shell, ...).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell::dispatch {

// --- windows and the events sent to them ---------------------------------------------------
inline constexpr std::string_view kNeedsLabel = "A window needs a label.";
// "A window with the label <label> already exists."
std::string label_taken(std::string_view label);
// "No window with the label <label>."
std::string no_window(std::string_view label);
// "The window <label> may not receive events."
std::string no_events(std::string_view label);
inline constexpr std::string_view kPayloadNotJson = "The event payload is not valid JSON text.";

// --- members that wait on the main thread -------------------------------------------------
inline constexpr std::string_view kStopped = "The shell has stopped.";
// A call whose window closed before its answer came.
inline constexpr std::string_view kCallerClosed = "The calling window was closed.";
inline constexpr std::string_view kDialogOnMainThread = "A dialog cannot wait on the main thread.";

// --- answers to pages: a call's answer, a scheme request -------------------------------------
inline constexpr std::string_view kAnswerNotJson = "The answer is not valid JSON text.";
inline constexpr std::string_view kSchemeHandlerFailed = "The scheme handler failed.";
// "No handler for the scheme <scheme>."
std::string no_scheme_handler(std::string_view scheme);

// --- calls -------------------------------------------------------------------------------------

// Whether a window may call commands and receive events; every window may when the program
// installed no rule (or no handlers yet).
bool has_capability(const Handlers* handlers, std::string_view label);

// What a malformed payload is told, in the words of the channel it came on.
struct PayloadTexts {
  std::string_view args_and_bytes;  // both "args" and "bytes"
  std::string_view bytes_not_text;  // "bytes" is not a string
  std::string_view bad_base64;      // put before the decoder's own message ("" for none)
  std::string_view bad_headers;     // "headers" is not an object of strings
};

struct Payload {
  std::variant<Json, Bytes> body = Json::object();  // an empty object when neither is sent
  Headers headers;
};

// The "args" or "bytes" (base64) member of a call and its "headers". A member sent twice counts
// once, the last one (json::member).
Result<Payload> read_payload(const Json& call, const PayloadTexts& texts);

// The refusal of a call from a window without the capability (the command's own sentence where
// Handlers::caller_refusal gives one), or nothing when it may call.
std::optional<std::string> refusal(const Handlers* handlers, std::string_view command, std::string_view window);

// Hands a call that passed every check to the router; a name it does not know is rejected.
// An exception from the router goes on to the caller.
void route(const Handlers* handlers, Invocation invocation);

// --- the main thread ---------------------------------------------------------------------------

// Runs one task of a main-thread queue. An exception escaping it is a panic, as on the async
// runtime: carrying on would leave whatever the task was changing half done, with nobody told.
void run_task(const std::function<void()>& task);

// Runs Handlers::setup (an exception is its failure); a failure is printed to stderr.
Status run_setup(const Handlers* handlers);

// The event or request as the program's handler leaves it (prevented or not).
WindowEvent window_event(const Handlers* handlers, WindowEventKind kind, std::string label);
ExitRequest exit_request(const Handlers* handlers, std::optional<int> code);

}  // namespace corvanta::shell::dispatch

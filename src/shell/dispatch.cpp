/*
 * Holds the steps between a shell and the program's handlers: it reads a call's payload, decides
 * whether a window may send a command, hands the invocation on and runs setup, tasks and event
 * callbacks. The handlers may be null, and so may each callback in them; every function here has
 * an answer for that case. Failures come back as texts or statuses, reject the call's promise, or
 * go to async::panic when a task throws.
 */
#include "shell/dispatch.hpp"

#include <unistd.h>

#include <exception>

#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace corvanta::shell::dispatch {

namespace {

constexpr std::string_view kMainThreadTask = "main-thread task";

}  // namespace

std::string no_window(std::string_view label) { return fmt::format("No window with the label {}.", label); }

std::string label_taken(std::string_view label) {
  return fmt::format("A window with the label {} already exists.", label);
}

std::string no_events(std::string_view label) { return fmt::format("The window {} may not receive events.", label); }

std::string no_scheme_handler(std::string_view scheme) {
  return fmt::format("No handler for the scheme {}.", scheme);
}

// Without handlers or without a rule of their own, every window has the capability; a check
// applies only once a callback is set.
bool has_capability(const Handlers* handlers, std::string_view label) {
  return !handlers || !handlers->has_capability || handlers->has_capability(label);
}

// A call carries args or bytes, never both; with neither, the body stays as Payload constructs it.
// The fault texts come from the caller, so that each can keep its own wording.
Result<Payload> read_payload(const Json& call, const PayloadTexts& texts) {
  Payload p;
  const Json* args = json::member(call, "args");
  const Json* bytes = json::member(call, "bytes");
  if (args && bytes) return fail(std::string(texts.args_and_bytes));
  if (args) p.body = *args;
  if (bytes) {
    if (!bytes->is_string()) return fail(std::string(texts.bytes_not_text));
    auto decoded = base64::decode(bytes->get_ref<const std::string&>());
    if (!decoded) return fail(std::string(texts.bad_base64) + decoded.error());
    p.body = Bytes(std::move(*decoded));
  }
  if (const Json* headers = json::member(call, "headers")) {
    if (!headers->is_object()) return fail(std::string(texts.bad_headers));
    // One value that is not a string fails the whole call: {"a":"1"} gives the pair a and 1, while
    // {"a":1} is refused.
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return fail(std::string(texts.bad_headers));
      p.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return p;
}

// Gives nothing when the command may go ahead. For a window without the capability, the command's
// own sentence comes first and the general one is used only when it has none.
std::optional<std::string> refusal(const Handlers* handlers, std::string_view command, std::string_view window) {
  if (has_capability(handlers, window)) return std::nullopt;
  if (handlers && handlers->caller_refusal)
    if (auto own = handlers->caller_refusal(command, window)) return own;
  return fmt::format("Command {} not allowed for window {}.", command, window);
}

void route(const Handlers* handlers, Invocation invocation) {
  // Kept apart: the invocation is gone once the router has it.
  const std::shared_ptr<Promise> promise = invocation.promise;
  const std::string command = invocation.command;
  // A missing callback and one that returns false end alike, with "not found". Once it returns
  // true, answering the promise is the callee's task.
  const bool found = handlers && handlers->invoke && handlers->invoke(std::move(invocation));
  if (!found && promise) promise->reject(Json("Command " + command + " not found"));
}

// No exception leaves this function, so a throwing task does not unwind into the loop that runs
// it.
void run_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    async::panic(kMainThreadTask, e.what());
  } catch (...) {
    async::panic(kMainThreadTask, "an exception that is not a std::exception");
  }
}

Status run_setup(const Handlers* handlers) {
  Status setup = ok();
  if (handlers && handlers->setup) {
    try {
      setup = handlers->setup();
    } catch (const std::exception& e) {
      // A std::exception becomes a failed status, so a setup that throws and one that returns an
      // error share the report below.
      setup = fail(e.what());
    }
  }
  if (!setup) {
    // One write, so the line stays whole beside other threads' diagnostics.
    std::string text = fmt::format("error while running Corvanta desktop: {}\n", setup.error());
    (void)!::write(2, text.data(), text.size());
  }
  return setup;
}

// The event is returned after the callback has run, so the caller gets it back only once the
// program has been told.
WindowEvent window_event(const Handlers* handlers, WindowEventKind kind, std::string label) {
  WindowEvent event{kind, std::move(label)};
  if (handlers && handlers->on_window_event) handlers->on_window_event(event);
  return event;
}

// The request is handed back to the caller in the same way; without a callback it returns just as
// it was built from the code.
ExitRequest exit_request(const Handlers* handlers, std::optional<int> code) {
  ExitRequest request{code};
  if (handlers && handlers->on_exit_request) handlers->on_exit_request(request);
  return request;
}

}  // namespace corvanta::shell::dispatch

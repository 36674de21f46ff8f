#pragma once
// Named commands of the web application. Each subsystem registers the commands it serves in the
// catalogue at start-up; the router (app/router) looks a name up by exact equality and runs the
// handler at once on the main thread (sync, router) or as a task of the async runtime (async;
// on its blocking pool when the command blocks).
//
// A handler reads its inputs one by one, in its parameter order, through Call; the first fault
// ends the call with the router's argument-fault text and the handler does not go on.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::command {

enum class Kind { Sync, Async, Router };

// A record type reads itself with `static Result<T> read(const Json&)`; other types use the
// JSON layer's typed reader.
template <class T>
Result<T> read_value(const Json& v) {
  if constexpr (requires { { T::read(v) } -> std::same_as<Result<T>>; }) {
    return T::read(v);
  } else {
    return json::read<T>(v);
  }
}

std::string argument_fault(std::string_view command, std::string_view key, std::string_view reason);

class Call {
 public:
  Call(AppHandle& app, shell::Invocation invocation)
      : app_(app), invocation_(std::move(invocation)) {}

  AppHandle& app() { return app_; }
  const std::string& name() const { return invocation_.command; }
  // The label of the calling window.
  const std::string& window() const { return invocation_.window; }
  const shell::Headers& headers() const { return invocation_.headers; }
  // The raw body of a bytes payload, or null for a JSON payload.
  const shell::Bytes* bytes() const { return std::get_if<shell::Bytes>(&invocation_.payload); }
  shell::Promise& promise() { return *invocation_.promise; }

  // A required argument. Only a JSON-value argument (T = Json) accepts null.
  template <class T>
  Result<T> arg(std::string_view key) {
    const Json* v = TRY(lookup(key));
    if (!v) return fail(argument_fault(name(), key, missing_reason(key)));
    auto r = read_value<T>(*v);
    if (!r) return fail(argument_fault(name(), key, r.error()));
    return std::move(*r);
  }

  // An optional argument: missing and null both read as absent.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) {
    const Json* v = TRY(lookup(key));
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = read_value<T>(*v);
    if (!r) return fail(argument_fault(name(), key, r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  // The value under `key`, null when the key is missing; a bytes payload is a fault for every key.
  Result<const Json*> lookup(std::string_view key) const;
  std::string missing_reason(std::string_view key) const;

  AppHandle& app_;
  shell::Invocation invocation_;
};

using Handler = std::function<Result<Json>(Call&)>;

// Which windows a command serves, as its handler checks them: ok, or the command's own sentence
// for that window. Registered beside a handler that checks its caller, so that a window the
// shell gives no command channel is told the same sentence as any other window the command
// refuses.
using CallerRule = std::function<Status(std::string_view label)>;

struct Command {
  std::string name;
  Kind kind;
  Handler handler;
  CallerRule caller;  // empty: the command serves every window, or checks more than the label
  // An async command whose handler blocks (files, the store) from its first step: its task runs
  // on the runtime's blocking pool, so the work is not handed on a second time.
  bool blocks = false;
};

class Catalogue {
 public:
  // A name registered twice is a programming error and stops the program at start-up.
  void add(std::string name, Kind kind, Handler handler, CallerRule caller = {});
  // An async command that blocks (Command::blocks).
  void add_blocking(std::string name, Handler handler, CallerRule caller = {});
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The "value" of a handler that returns nothing.
inline Result<Json> nothing() { return Json(nullptr); }

}  // namespace corvanta::command

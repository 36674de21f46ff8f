/*
 * Reads single arguments out of a call's payload and keeps the commands by exact name. The typed
 * readers in the header go through lookup, which tells a fault (a bytes payload) from a missing
 * key (a null pointer); a required argument turns that null into a fault, an optional one into an
 * absent value.
 */
#include "shell/command.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace corvanta::command {

std::string argument_fault(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<const Json*> Call::lookup(std::string_view key) const {
  if (std::holds_alternative<shell::Bytes>(invocation_.payload)) {
    return fail(argument_fault(
        name(), key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    name(), key)));
  }
  // Held by reference, because the pointer returned below must lead into the payload this Call
  // owns.
  const Json& payload = std::get<Json>(invocation_.payload);
  // A payload that is not an object names no keys: every argument is missing.
  if (!payload.is_object()) return static_cast<const Json*>(nullptr);
  return json::member(payload, key);
}

std::string Call::missing_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", name(), key);
}

void Catalogue::add(std::string name, Kind kind, Handler handler, CallerRule caller) {
  if (commands_.contains(name)) throw std::logic_error("command registered twice: " + name);
  // The key is a copy of its own: name is moved into the Command within the same call.
  std::string key = name;
  commands_.emplace(std::move(key), Command{std::move(name), kind, std::move(handler), std::move(caller)});
}

void Catalogue::add_blocking(std::string name, Handler handler, CallerRule caller) {
  // The name is copied, not moved, since the next line looks it up again. A duplicate throws here,
  // before the registered command could be marked as blocking.
  add(name, Kind::Async, std::move(handler), std::move(caller));
  commands_.find(name)->second.blocks = true;
}

const Command* Catalogue::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalogue::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace corvanta::command

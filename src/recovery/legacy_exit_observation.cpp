#include "recovery/legacy_exit_observation.hpp"

#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace corvanta::legacy_exit {

namespace {

// Null is absent; a string is taken as it is; nothing else is a readback.
Result<std::optional<std::string>> readback_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(std::string(kInvalidReadback));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

Result<Legacy> read_pair(const Json& value) {
  // A key given twice is one member too many: the parser keeps both.
  const Json* queue = json::member(value, "queue");
  const Json* map = json::member(value, "map");
  if (!value.is_object() || value.size() != 2 || !queue || !map)
    return fail(std::string(kIncompleteReadback));
  Legacy pair;
  pair.queue = TRY(readback_text(*queue));
  pair.map = TRY(readback_text(*map));
  return pair;
}

// The marker must be given, null or a text; the pair has its own reader and messages.
constexpr auto json_fields(std::type_identity<Observation>) {
  return json::fields<Observation>(
      "Observation", {.allow_array = true, .deny_unknown = true}, json::field("marker", &Observation::marker),
      json::field("pair", &Observation::pair).read_with(read_pair).write_with(store_replica_journal::to_json));
}

Result<Observation> Observation::read(const Json& value) { return json::read_record<Observation>(value); }

Status require_original(const Legacy& observed, const Legacy& original) {
  if (observed != original) return fail(std::string(kLegacyDataChanged));
  return ok();
}

Json to_json(const Observation& observation) { return json::record_value(observation); }

}  // namespace corvanta::legacy_exit

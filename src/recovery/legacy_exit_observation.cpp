#include "recovery/legacy_exit_observation.hpp"

#include "platform/json.hpp"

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

Result<Observation> Observation::read(const Json& value) {
  auto reader = TRY(json::RecordReader::open(value, "Observation", {"marker", "pair"},
                                             {.allow_array = true, .deny_unknown = true}));
  Observation observation;
  observation.marker = TRY(reader.required<std::optional<std::string>>("marker"));
  observation.pair = TRY(read_pair(TRY(reader.required<Json>("pair"))));
  return observation;
}

Status require_original(const Legacy& observed, const Legacy& original) {
  if (observed != original) return fail(std::string(kLegacyDataChanged));
  return ok();
}

Json to_json(const Observation& observation) {
  Json out = Json::object();
  out["marker"] = observation.marker ? Json(*observation.marker) : Json(nullptr);
  out["pair"] = store_replica_journal::to_json(observation.pair);
  return out;
}

}  // namespace corvanta::legacy_exit

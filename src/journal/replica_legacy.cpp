#include "journal/replica_legacy.hpp"

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace corvanta::store_replica_journal {

Result<Legacy> Legacy::read(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Legacy"));
  auto reader = TRY(json::RecordReader::open(value, "Legacy", {"queue", "map"}));
  Legacy out;
  out.queue = TRY(reader.optional<std::string>("queue"));
  out.map = TRY(reader.optional<std::string>("map"));
  return out;
}

Result<Legacy> Legacy::parse(std::string_view bytes) {
  const Json value = TRY(json::parse(bytes));
  return read(value);
}

Json to_json(const Legacy& legacy) {
  Json out = Json::object();
  out["queue"] = legacy.queue ? Json(*legacy.queue) : Json(nullptr);
  out["map"] = legacy.map ? Json(*legacy.map) : Json(nullptr);
  return out;
}

std::string encode(const Legacy& legacy) { return json::compact(to_json(legacy)); }

bool confirmed_id(std::string_view text) {
  if (text.empty()) return false;
  if (utf8::trim_white_space(text).size() != text.size()) return false;
  return !text.starts_with("local:") && !text.starts_with("lan:");
}

}  // namespace corvanta::store_replica_journal

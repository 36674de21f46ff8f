#include "journal/replica_legacy.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/utf8.hpp"

namespace corvanta::store_replica_journal {

// Both texts are null when absent; other members are ignored on reading.
constexpr auto json_fields(std::type_identity<Legacy>) {
  return json::fields<Legacy>("Legacy", {}, json::field("queue", &Legacy::queue, json::kOptional),
                              json::field("map", &Legacy::map, json::kOptional));
}

Result<Legacy> Legacy::read(const Json& value) { return json::read_record<Legacy>(value); }

Result<Legacy> Legacy::parse(std::string_view bytes) {
  const Json value = TRY(json::parse(bytes));
  return read(value);
}

Json to_json(const Legacy& legacy) { return json::record_value(legacy); }

std::string encode(const Legacy& legacy) { return json::record_text(legacy); }

namespace {

// Whether white space begins or ends `text`. Plain ASCII, as cloud identifiers are, needs only
// its two end bytes looked at; anything else is decoded.
bool white_space_at_an_end(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return utf8::trim_white_space(text).size() != text.size();
  return utf8::is_white_space(static_cast<unsigned char>(text.front())) ||
         utf8::is_white_space(static_cast<unsigned char>(text.back()));
}

}  // namespace

bool confirmed_id(std::string_view text) {
  if (text.empty()) return false;
  if (white_space_at_an_end(text)) return false;
  return !text.starts_with("local:") && !text.starts_with("lan:");
}

}  // namespace corvanta::store_replica_journal

/*
 * Maps the shared records to and from JSON through field tables: Rect is only read, the other two
 * are only written. The readers flag and viewport handle values whose JSON form differs from the
 * member's type.
 */
#include "games/running_game_records.hpp"

#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace corvanta::running_game_windows {

namespace {

// A flag a page may also send as null: null reads as not set.
Result<bool> flag(const Json& v) {
  if (v.is_null()) return false;
  return json::read<bool>(v);
}

Result<std::optional<std::pair<double, double>>> viewport(const Json& v) {
  // Read as a list first so that the length can be checked here: [1600, 900] becomes a pair,
  // [1600] fails with "invalid length 1", and null means no viewport.
  auto sizes = TRY(json::read<std::optional<std::vector<double>>>(v));
  if (!sizes) return std::optional<std::pair<double, double>>{};
  if (sizes->size() != 2)
    return fail("invalid length " + std::to_string(sizes->size()) + ", expected a tuple of size 2");
  return std::optional(std::pair((*sizes)[0], (*sizes)[1]));
}

}  // namespace

// The order of the fields is part of the format, since an array is matched by position. Five are
// required and three optional, so new optional fields belong at the end.
constexpr auto json_fields(std::type_identity<Rect>) {
  return json::fields<Rect>("Rect", {.allow_array = true}, json::field("x", &Rect::x), json::field("y", &Rect::y),
                            json::field("width", &Rect::width), json::field("height", &Rect::height),
                            json::field("scale", &Rect::scale),
                            json::field("pinned", &Rect::pinned, json::kOptional).read_with(flag),
                            json::field("fill", &Rect::fill, json::kOptional).read_with(flag),
                            json::field("viewport", &Rect::viewport, json::kOptional).read_with(viewport));
}

constexpr auto json_fields(std::type_identity<Dimensions>) {
  return json::fields<Dimensions>("Dimensions", {}, json::field("width", &Dimensions::width),
                                  json::field("height", &Dimensions::height));
}

constexpr auto json_fields(std::type_identity<AudienceOutput>) {
  return json::fields<AudienceOutput>("AudienceOutput", {}, json::field("gameId", &AudienceOutput::game_id),
                                      json::field("sessionId", &AudienceOutput::session_id));
}

// Checks form only: zero or negative sizes and a missing viewport pass here and are refused later
// by bounds_of.
Result<Rect> Rect::read(const Json& v) { return json::read_record<Rect>(v); }

Json Dimensions::to_json() const { return json::record_value(*this); }

Json AudienceOutput::to_json() const { return json::record_value(*this); }

}  // namespace corvanta::running_game_windows

#pragma once
// The fixed catalogue of the store's 120 entities and the pure rules that turn rows into files.
//
// Every entity is one named collection of JSON records with a string `id`. Its `Scope` says
// whether its rows belong to shows, and through which field; a row that names no show (the field
// missing, null or "") lives in the entity's global part. Entity names and show ids become file
// and folder names, so they are held to a portable alphabet here, and a show's folder is the hex
// of its id ("abc" -> "s-616263") so that ids differing only in case never share a folder on a
// case-insensitive file system. Nothing here touches a file or shared state.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_row.hpp"

namespace corvanta::store_split_scopes {

// A row without a usable record id stops the migration plan, wherever the rows are read.
inline constexpr std::string_view kBadRecordId = "Missing or invalid record id; no migration planned.";

// Stored as one byte; the values are part of the on-disk manifest format.
enum class Scope : std::uint8_t {
  Global = 0,                    // one global part, whatever the rows hold
  ByGameSession = 1,             // the show named by `game_session_id`
  BySession = 2,                 // the show named by `session_id`
  ByBoth = 3,                    // both fields; they must agree when both name a show
  ByGameSessionElseSession = 4,  // `game_session_id`, else `session_id` when that names no show
};

// Entity name -> scope, in ascending byte order of the name.
using ScopeTable = std::map<std::string, Scope>;

// The catalogue: exactly 120 names (66 ByGameSession, 1 ByGameSessionElseSession, 53 Global).
// Built anew on each call.
ScopeTable scopes();

// 1 to 96 bytes of [A-Za-z0-9_-], and not a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, in any case).
bool portable_component(std::string_view name);

// "s-" + lower-case hex of every byte, or "Invalid logical show identifier.". The id is 1 to 96
// bytes of [A-Za-z0-9_:-]; an id without ':' must also be a portable component.
Result<std::string> show_folder(std::string_view show_id);

// The row's `id` (a non-empty string, used as stored), or
// "Missing or invalid record id; no migration planned.".
Result<std::string> row_id(const Json& row);

// The show a row names through `field`: nullopt for no show (not an object, member missing,
// null or ""), the id when it is a string valid for show_folder, else
// "Invalid show identifier in <field>.".
Result<std::optional<std::string>> show_field(const Json& row, std::string_view field);

// The key of one part: the global part of an entity (no show id) or one show's part of it.
// Every global part sorts before every show part; global parts by entity; show parts by show id,
// then entity; strings byte by byte.
struct Partition {
  std::optional<std::string> show_id;  // nullopt: the global part
  std::string entity;

  static Partition global(std::string entity) { return {std::nullopt, std::move(entity)}; }
  static Partition show(std::string show_id, std::string entity) {
    return {std::move(show_id), std::move(entity)};
  }
  bool is_global() const { return !show_id.has_value(); }

  // Member order makes the defaulted comparison the order above (nullopt sorts first).
  friend auto operator<=>(const Partition&, const Partition&) = default;
  friend bool operator==(const Partition&, const Partition&) = default;
};

// The part `row` of `entity` belongs to under `scope`, or the first message met
// (an invalid show field, or "Conflicting show identifiers; no migration planned." for ByBoth).
Result<Partition> partition(std::string_view entity, Scope scope, const Json& row);
// The same for a stored row, its show fields read from its bytes.
Result<std::optional<std::string>> show_field(const store_row::StoredRow& row,
                                              std::string_view field);
Result<Partition> partition(std::string_view entity, Scope scope,
                            const store_row::StoredRow& row);

// ASCII-lower-cased name -> the name as first registered.
using Registry = std::map<std::string, std::string>;

// Registers `name`; the same name again is a no-op, another name folding to the same key is
// "Case-insensitive path collision; no migration planned.".
Status register_component(Registry& registry, std::string_view name);

}  // namespace corvanta::store_split_scopes

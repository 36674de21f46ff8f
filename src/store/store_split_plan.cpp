#include "store/store_split_plan.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_plan {

namespace {

using store_split_scopes::partition;
using store_split_scopes::portable_component;
using store_split_scopes::register_component;
using store_split_scopes::Registry;

constexpr std::string_view kGameSession = "GameSession";
constexpr std::string_view kMismatch =
    "Staged split does not exactly match the original rows and partitions.";

// A table set value that is not an array holds no records with ids.
Status require_rows(const Json& rows) {
  if (!rows.is_array()) return fail(std::string(store_split_scopes::kBadRecordId));
  return ok();
}

using ShowIds = std::set<std::string, std::less<>>;

// The split's every check, row by row; with `out` the rows are placed in their parts as well
// (with `only`, just the parts of those shows).
Status walk(const TableSet& tables, const ScopeTable& scope_table, Plan* out,
            const ShowIds* only = nullptr) {
  // Without GameSession in the scope table there is no notion of a known show to check against.
  const bool check_known = scope_table.contains(std::string(kGameSession));
  Registry show_names;
  Registry entity_names;
  std::set<std::string> known_shows;

  if (auto it = tables.find(std::string(kGameSession)); it != tables.end()) {
    TRY(require_rows(it->second));
    for (const Json& row : it->second) {
      std::string id = TRY(row_id(row));
      TRY(show_folder(id));
      TRY(register_component(show_names, id));
      if (!known_shows.insert(id).second) return fail("Duplicate GameSession ID.");
    }
  }

  for (const auto& [entity, rows] : tables) {
    if (!portable_component(entity)) return fail("Invalid entity path component.");
    TRY(register_component(entity_names, entity));
    auto scope_it = scope_table.find(entity);
    if (scope_it == scope_table.end()) return fail(fmt::format("Unclassified entity: {}.", entity));
    const Scope scope = scope_it->second;
    if (entity == kGameSession && scope != Scope::Global)
      return fail("GameSession must stay a single global file.");
    TRY(require_rows(rows));
    // A global entity is always one file, even an empty one; a show part exists only with rows.
    if (out && !only && scope == Scope::Global) out->try_emplace(Partition::global(entity), Json::array());

    std::set<std::string> ids;
    for (const Json& row : rows) {
      std::string id = TRY(row_id(row));
      if (!ids.insert(std::move(id)).second)
        return fail(fmt::format("Duplicate record id in {}.", entity));
      Partition part = TRY(partition(entity, scope, row));
      if (!part.is_global()) {
        // Registered even when the show is unknown: the id still names a row's show and may
        // become a folder later, so it must not collide by case with another show.
        TRY(register_component(show_names, *part.show_id));
        if (check_known && !known_shows.contains(*part.show_id))
          part = Partition::global(entity);
      }
      if (!out || (only && (part.is_global() || !only->contains(*part.show_id)))) continue;
      auto [slot, inserted] = out->try_emplace(std::move(part), Json::array());
      slot->second.push_back(row);
    }
  }
  return ok();
}

}  // namespace

Result<Plan> plan(const TableSet& tables, const ScopeTable& scope_table) {
  Plan out;
  TRY(walk(tables, scope_table, &out));
  return out;
}

Status check(const TableSet& tables, const ScopeTable& scope_table) {
  return walk(tables, scope_table, nullptr);
}

Result<Plan> plan_of_shows(const TableSet& tables, const ScopeTable& scope_table,
                           const std::set<std::string, std::less<>>& shows) {
  Plan out;
  TRY(walk(tables, scope_table, &out, &shows));
  return out;
}

Status verify_readback(const TableSet& tables, const ScopeTable& scope_table, const Plan& staged) {
  const Plan expected = TRY(plan(tables, scope_table));
  if (expected.size() != staged.size()) return fail(std::string(kMismatch));
  for (auto e = expected.begin(), s = staged.begin(); e != expected.end(); ++e, ++s) {
    if (e->first != s->first) return fail(std::string(kMismatch));
    const Json& want = e->second;
    const Json& got = s->second;
    if (!got.is_array() || want.size() != got.size()) return fail(std::string(kMismatch));
    for (std::size_t k = 0; k < want.size(); ++k)
      if (!json::equal(want[k], got[k])) return fail(std::string(kMismatch));
  }
  return ok();
}

}  // namespace corvanta::store_split_plan

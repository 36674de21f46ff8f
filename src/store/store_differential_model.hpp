#pragma once
// A reference model of what the store writer holds and writes, for the differential test: each
// entity's records as plain values with the mutation rules applied one call at a time, and what
// the files of either layout must then hold. It shares no code with the writer; it leans only on
// the JSON layer (canonical form, semantic equality, compact bytes) and on the pure partition
// rules (show folders, the split plan), which the writer is held to.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_writer::differential {

// A record's id as the writer keys it: a string holding something other than white space, kept
// untrimmed. The generator never makes ids of other Unicode white space.
inline std::optional<std::string> model_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json* m = json::member(record, "id");
  if (!m || !m->is_string()) return std::nullopt;
  const std::string& text = m->get_ref<const std::string&>();
  if (text.find_first_not_of(" \t\n\r") == std::string::npos) return std::nullopt;
  return text;
}

struct Table {
  std::vector<Json> rows;  // canonical records, in stored order
  bool written = false;    // a mutation has reached the entity's file
  // Show-scoped entities on the partitioned layout: the GameSession records as they were when
  // the entity was last written. Its parts follow the shows known then, until its next write.
  std::vector<Json> planned_with;
};

class Model {
 public:
  std::map<std::string, Table> tables;

  const std::vector<Json>& rows(const std::string& entity) const {
    static const std::vector<Json> none;
    auto it = tables.find(entity);
    return it == tables.end() ? none : it->second.rows;
  }

  // Applies one mutation; the writer's message when it must be refused (nothing changes then).
  std::optional<std::string> apply(const std::string& entity, const Mutation& mutation) {
    Table& table = tables[entity];
    std::optional<std::string> refused = std::visit(
        [&](const auto& form) -> std::optional<std::string> {
          using Form = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<Form, Mutation::Put>) return put(entity, table, form.records);
          else if constexpr (std::is_same_v<Form, Mutation::Patch>) return patch(entity, table, form);
          else if constexpr (std::is_same_v<Form, Mutation::ComparePatch>) return compare_patch(table, form);
          else if constexpr (std::is_same_v<Form, Mutation::Delete>) {
            const std::set<std::string> gone(form.ids.begin(), form.ids.end());
            std::erase_if(table.rows, [&](const Json& r) {
              auto rid = model_id(r);
              return rid && gone.contains(*rid);
            });
            return std::nullopt;
          } else {
            table.rows.clear();
            return std::nullopt;
          }
        },
        mutation.form);
    if (refused) return refused;
    table.written = true;
    table.planned_with = this->rows("GameSession");
    return std::nullopt;
  }

  // The bytes of a single-file entity: its compact array.
  static std::string file_bytes(const std::vector<Json>& rows) {
    std::string out = "[";
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k) out += ',';
      out += json::compact(rows[k]);
    }
    return out + "]";
  }

  // The parts a show-scoped entity's files must hold, in partition order, none empty.
  Result<std::vector<std::pair<store_split_scopes::Partition, Json>>> parts(
      const std::string& entity) const {
    const Table& table = tables.at(entity);
    store_split_plan::TableSet set;
    set["GameSession"] = array_of(table.planned_with);
    set[entity] = array_of(table.rows);
    auto plan = TRY(store_split_plan::plan(set, store_split_scopes::scopes()));
    std::vector<std::pair<store_split_scopes::Partition, Json>> out;
    for (auto& [key, rows] : plan)
      if (key.entity == entity && !rows.empty()) out.emplace_back(key, std::move(rows));
    return out;
  }

  static Json array_of(const std::vector<Json>& rows) {
    Json out = Json::array();
    for (const Json& r : rows) out.push_back(r);
    return out;
  }

 private:
  static std::optional<std::size_t> last_slot(const std::vector<Json>& rows, const std::string& rid) {
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (model_id(rows[k]) == rid) found = k;
    return found;
  }

  // QuickpickGame keeps a copy linked to its studio game over an unlinked one, and a newer
  // revision over an older one.
  static bool linked(const Json& v) {
    const Json* m = json::member(v, "studio_game_id");
    return m && m->is_string() && !m->get_ref<const std::string&>().empty();
  }
  static std::uint64_t revision(const Json& v) {
    const Json* m = json::member(v, "revision");
    if (!m) return 0;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return 0;
  }
  static bool keeps(const Json& current, const Json& incoming) {
    if (linked(current) != linked(incoming)) return linked(current);
    return revision(current) > revision(incoming);
  }

  static Json patched(const Json& target, const Json& patch) {
    Json out = target;
    for (const auto& [key, value] : patch.items())
      if (key != "id") out[key] = value;
    return json::canonical(std::move(out));
  }

  // Every record of one put is judged against the records as they were before the put: a
  // repeated id overwrites what an earlier record of the same put set, except that a record
  // equal to the stored one changes nothing.
  std::optional<std::string> put(const std::string& entity, Table& table,
                                 const std::vector<Json>& records) {
    const std::vector<Json>& before = table.rows;
    std::map<std::size_t, Json> staged;
    std::map<std::string, std::size_t> fresh;
    std::size_t next = before.size();
    for (const Json& record : records) {
      Json incoming = json::canonical(record);
      auto rid = model_id(incoming);
      if (!rid) continue;
      std::size_t pos;
      if (auto at = last_slot(before, *rid)) pos = *at;
      else if (auto f = fresh.find(*rid); f != fresh.end()) pos = f->second;
      else fresh.emplace(*rid, pos = next++);
      const Json* existing = pos < before.size() ? &before[pos] : nullptr;
      if (entity == "QuickpickGame") {
        auto earlier = staged.find(pos);
        const Json* current = earlier != staged.end() ? &earlier->second : existing;
        if (current && keeps(*current, incoming)) continue;
      }
      if (existing && json::equal(*existing, incoming)) continue;
      staged.insert_or_assign(pos, std::move(incoming));
    }
    if (entity == "GameSession") {
      store_split_scopes::Registry names;
      for (const Json& r : before)
        if (auto rid = model_id(r)) (void)store_split_scopes::register_component(names, *rid);
      for (const auto& [pos, value] : staged) {
        if (pos < before.size()) continue;
        const std::string rid = *model_id(value);
        if (auto folder = store_split_scopes::show_folder(rid); !folder) return folder.error();
        if (auto reg = store_split_scopes::register_component(names, rid); !reg) return reg.error();
      }
    }
    std::vector<Json> after = before;
    for (auto& [pos, value] : staged) {
      if (pos < after.size()) after[pos] = std::move(value);
      else after.push_back(std::move(value));
    }
    table.rows = std::move(after);
    return std::nullopt;
  }

  std::optional<std::string> patch(const std::string& entity, Table& table,
                                   const Mutation::Patch& p) {
    if (!p.patch.is_object()) return "Invalid patch";
    for (Json& row : table.rows) {
      if (model_id(row) != p.id) continue;
      Json next = patched(row, p.patch);
      if (entity == "QuickpickGame" && keeps(row, next)) next = row;
      row = std::move(next);
      return std::nullopt;
    }
    return "Record unavailable";
  }

  static std::optional<std::string> compare_patch(Table& table, const Mutation::ComparePatch& cp) {
    if (!cp.where.is_object()) return "Invalid conditions";
    if (!cp.patch.is_object()) return "Invalid patch";
    for (Json& row : table.rows) {
      if (!row.is_object()) continue;
      bool all = true;
      for (const auto& [key, value] : cp.where.items()) {
        const Json* m = json::member(row, key);
        if (!m || !json::equal(*m, value)) {
          all = false;
          break;
        }
      }
      if (all) row = patched(row, cp.patch);
    }
    return std::nullopt;
  }
};

}  // namespace corvanta::store_writer::differential

#include "storage/active_layout.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"
#include "storage/stage_support.hpp"

namespace corvanta::store_split_stage {

namespace {

using detail::join;

// The entity names are a set in memory and an ascending list in the file; a name listed twice
// counts once.
Json entity_list(const std::set<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

Result<std::set<std::string>> entity_set(const Json& v) {
  std::set<std::string> out;
  for (std::string& name : TRY(json::read<std::vector<std::string>>(v))) out.insert(std::move(name));
  return out;
}

bool valid_backup_name(std::string_view name) {
  // The name is joined to the data folder, so it must be one plain component before anything
  // else; the UUID test then refuses every other spelling of a path.
  if (!detail::plain_component(name) || !name.starts_with(kBackupPrefix)) return false;
  return uuid::parse(name.substr(kBackupPrefix.size())).has_value();
}

}  // namespace

// The marker's members in the order of both forms; the hash form's bytes identify the layout, so
// this order is fixed for good.
constexpr auto json_fields(std::type_identity<ActiveLayout>) {
  return json::fields<ActiveLayout>(
      "ActiveLayout", {}, json::field("version", &ActiveLayout::version), json::field("state", &ActiveLayout::state),
      json::field("backup_folder", &ActiveLayout::backup_folder),
      json::field("initial_entities", &ActiveLayout::initial_entities).read_with(entity_set).write_with(entity_list));
}

std::string file_form(const ActiveLayout& layout) { return json::pretty(json::record_value(layout)); }

std::string hash_form(const ActiveLayout& layout) { return json::record_text(layout); }

std::string layout_hash(const ActiveLayout& layout) {
  json::CompactHasher hasher;
  hasher.raw(hash_form(layout));
  return hasher.finish();
}

Result<ActiveLayout> parse_layout(std::string_view text) {
  Json v = TRY(json::parse(text));
  return json::read_record<ActiveLayout>(v);
}

Result<ActiveLayout> active_marker(const std::string& root) {
  // The marker is read where it lies, never through a link: a link could make a copy of another
  // store's marker vouch for this one. A FIFO, device or folder in its place, or a file far larger
  // than any marker, is no marker either (and must neither hang nor exhaust the opening).
  auto bytes = fs::read_kept(join(root, kLayoutFile));
  if (!bytes) return fail("Partitioned storage has no valid activation marker.");
  ActiveLayout layout = TRY(parse_layout(*bytes));
  if (layout.version != 2 || layout.state != "active" || !valid_backup_name(layout.backup_folder))
    return fail("Invalid active storage marker.");
  return layout;
}

Result<std::set<std::string>> required_entities(const std::string& root) {
  auto st = fs::current().stat(join(root, kLayoutFile));
  if (!st || !st->exists) return std::set<std::string>();
  return TRY(active_marker(root)).initial_entities;
}

Status ensure_required(const std::string& root, std::string_view entity, Scope scope,
                       const std::set<std::string>& required) {
  if (!required.contains(std::string(entity))) return ok();
  const std::string file = std::string(entity) + ".json";
  const std::string path = join(join(root, scope == Scope::Global ? "global" : "index"), file);
  auto st = fs::current().stat(path);
  if (!st || st->kind != fs::Kind::file)
    return fail(fmt::format("Saved data {} is missing from the active partitioned layout.", entity));
  return ok();
}

std::string staging_marker(const StagingCounts& counts) {
  Json v = Json::object();
  v["entityCount"] = counts.entities;
  v["partitionCount"] = counts.partitions;
  v["rowCount"] = counts.rows;
  v["state"] = "verified-staging-not-active";
  v["version"] = 2u;
  return json::pretty(v);
}

}  // namespace corvanta::store_split_stage

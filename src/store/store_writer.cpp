// The writer's state, its lock discipline, loading an entity into the cache, snapshots, the
// health report, closing and the maintenance gate.

#include "store/store_writer.hpp"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/json_scan.hpp"
#include "store/store_files.hpp"
#include "store/store_writer_rows.hpp"

namespace corvanta::store_writer {

namespace {

constexpr std::string_view kShowUsed = "Quit and reopen Release Q. Use Diagnostics before opening a show.";
constexpr std::string_view kNotIdle = "Local saves are busy or incomplete. Check storage and retry.";

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::now();
  }
};

Options with_clock(Options options) {
  if (!options.clock) options.clock = std::make_shared<SystemClock>();
  return options;
}

// A string token equal to `value`, decoded only when it has escapes.
bool string_equals(std::string_view token, std::string_view value) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == value;
  return json_scan::string_value(token) == value;
}

bool is_candidate(const StoredRow& row, std::string_view field, std::string_view value) {
  auto member = row.member(field);
  const bool is_string = member && member->front() == '"';
  if (is_string && string_equals(*member, value)) return true;
  if (field == "id") return !is_string;
  return member && !is_string && *member != "null";
}

// What store_files::read_cached reads, with the rows split from the bytes instead of parsed into
// one tree: the backing keeps the file's bytes and its backup's, the rows are held once, in
// `rows`.
Result<CachedFile> read_entity_file(const std::string& path, const store_files::CachedRead& rules,
                                    Rows& rows) {
  CachedFile cached;
  auto bytes = TRY(store_files::read_optional(path));
  if (!bytes) {
    if (TRY(store_files::missing_needs_repair(path, rules.known_traces)))
      return fail(store_files::missing_with_traces(path));
    return cached;
  }
  // The rows view the bytes the cache keeps anyway.
  auto text = std::make_shared<const std::string>(std::move(*bytes));
  if (auto split = store_row::rows_of_text(text)) {
    rows = std::move(*split);
  } else {
    // The parser words the failure; should it accept what the scanner refused, its tree serves.
    rows = store_row::to_rows(TRY(store_files::parse(*text, path)));
  }
  cached.current_bytes = store_files::SharedBytes(std::move(text));
  // A backup we cannot use is no checkpoint; the next checkpoint overwrites it. One equal to the
  // file needs no second scan and is held once.
  auto bak = store_files::read_optional(paths::with_extension(path, "json.bak"));
  if (bak && *bak && cached.current_bytes == **bak)
    cached.checkpoint_bytes = cached.current_bytes;
  else if (bak && *bak && json_scan::split_array(**bak))
    cached.checkpoint_bytes = std::move(**bak);
  return cached;
}

}  // namespace

// ---- rows ----

std::optional<std::string> id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json* it = json::member(record, "id");
  if (!it || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!store_row::names_record(text)) return std::nullopt;
  return text;
}

std::optional<std::string> id(const StoredRow& record) {
  if (auto rid = record.id()) return std::string(*rid);
  return std::nullopt;
}

namespace detail {

KnownShows show_ids(const Rows& rows) {
  auto ids = std::make_shared<std::set<std::string>>();
  for (const Row& row : rows)
    if (auto rid = row->id()) ids->emplace(*rid);
  return ids;
}

}  // namespace detail

// ---- reports ----

constexpr auto json_fields(std::type_identity<Health>) {
  return json::fields<Health>("Health", {}, json::field("revision", &Health::revision),
                              json::field("pendingEntities", &Health::pending_entities),
                              json::field("lastFlushAt", &Health::last_flush_at),
                              json::field("lastError", &Health::last_error),
                              json::field("consecutiveFailures", &Health::consecutive_failures),
                              json::field("liveShow", &Health::live_show));
}

constexpr auto json_fields(std::type_identity<Change>) {
  return json::fields<Change>("Change", {}, json::field("entity", &Change::entity),
                              json::field("action", &Change::action), json::field("records", &Change::records),
                              json::field("ids", &Change::ids), json::field("source", &Change::source),
                              json::field("revision", &Change::revision));
}

Json to_json(const Health& health) { return json::record_value(health); }

Json to_json(const Change& change) { return json::record_value(change); }

Health health(const Data& data) {
  Health out = data.health;
  out.pending_entities.clear();
  // The map is ordered by std::string, which compares bytes unsigned: "Team" before "team".
  for (const auto& [name, entry] : data.entries)
    if (entry.pending) out.pending_entities.push_back(name);
  return out;
}

// ---- construction ----

Store::Store(std::string root, Options options)
    : layout_(Layout::flat), root_(std::move(root)), options_(with_clock(std::move(options))) {}

Store::Store(std::string root, ScopeTable scopes, std::set<std::string> required, Options options)
    : layout_(Layout::partitioned),
      root_(std::move(root)),
      scopes_(std::move(scopes)),
      required_(std::move(required)),
      options_(with_clock(std::move(options))) {}

std::shared_ptr<Store> Store::flat(std::string root, Options options) {
  return std::make_shared<Store>(std::move(root), std::move(options));
}

std::shared_ptr<Store> Store::partitioned(std::string root, ScopeTable scopes,
                                          std::set<std::string> required, Options options) {
  return std::make_shared<Store>(std::move(root), std::move(scopes), std::move(required),
                                 std::move(options));
}

void Store::hook(std::string_view point) const {
  if (options_.hook) options_.hook(point);
}

std::chrono::steady_clock::time_point Store::monotonic() const {
  return options_.clock->monotonic();
}

// ---- lock ----

Result<Store::Guard> Store::lock() {
  auto guard = data_.lock(kLockFailed);
  if (!guard) return fail(std::move(guard).error());
  if ((*guard)->retired) return fail(std::string(kRetired));
  return guard;
}

Status Store::wait(Guard& guard) {
  while (guard->busy) {
    hook("wait");
    writes_done_.wait(guard.native());
    if (data_.poisoned()) return fail(std::string(kLockFailed));
  }
  if (guard->retired) return fail(std::string(kRetired));
  return ok();
}

Result<Health> Store::status() {
  auto guard = TRY(lock());
  if (guard->health.revision != std::numeric_limits<std::uint64_t>::max()) ++guard->health.revision;
  return health(*guard);
}

// ---- entities ----

Result<std::optional<Scope>> Store::scope(std::string_view entity) const {
  if (layout_ == Layout::flat) return std::optional<Scope>();
  auto it = scopes_.find(std::string(entity));
  if (it == scopes_.end()) return fail("Unclassified local entity: " + std::string(entity) + ".");
  return std::optional<Scope>(it->second);
}

Result<std::string> Store::entity_path(std::string_view entity) const {
  std::optional<Scope> kind = TRY(scope(entity));
  const std::string file = std::string(entity) + ".json";
  if (!kind) return detail::join(root_, file);
  if (*kind == Scope::Global) return detail::join(detail::join(root_, "global"), file);
  return detail::join(detail::join(root_, "index"), file);
}

Status Store::verify_required(std::string_view entity) const {
  if (!required_.contains(std::string(entity))) return ok();
  const std::string path = TRY(entity_path(entity));
  fs::Stat st = TRY(fs::stat(path));
  if (!st.exists || st.kind != fs::Kind::file)
    return fail("Saved data " + std::string(entity) +
                " is missing from the active partitioned layout.");
  return ok();
}

// Rows from which a load hands the memory it freed back to the system.
constexpr std::size_t kLargeEntity = 100'000;

Result<Entry*> Store::load(Data& data, std::string_view entity) {
  auto cached = data.entries.find(entity);
  if (cached == data.entries.end()) {
    // Show-scoped rows are partitioned by the known shows, so the shows come first.
    if (layout_ == Layout::partitioned && entity != "GameSession") TRY(load(data, "GameSession"));
    TRY(verify_required(entity));
    std::optional<Scope> kind = TRY(scope(entity));
    Entry entry;
    if (kind && *kind != Scope::Global) {
      Disk::LoadedRows loaded = TRY(Disk::load_rows(root_, entity, *kind));
      entry.rows = std::move(loaded.rows);
      entry.backing = std::move(loaded.disk);
    } else {
      const std::string path = TRY(entity_path(entity));
      store_files::CachedRead rules;
      // Only what the files beside it held when this writer first read them tells whether a
      // missing show file was lost: rows put since are this writer's own.
      if (entity == "GameSession")
        for (const auto& [name, was_trace] : data.show_traces)
          if (auto kind = scope(name); kind && kind->value_or(Scope::Global) == Scope::Global)
            rules.known_traces.emplace(name + ".json", was_trace);
      CachedFile file;
      {
        auto file_lock = TRY(store_files::lock(path));
        file = TRY(read_entity_file(path, rules, entry.rows.edit()));
      }
      data.show_traces.try_emplace(
          std::string(entity),
          store_files::is_show_trace(std::string(entity) + ".json",
                                     file.current_bytes ? &entry.rows.rows() : nullptr));
      entry.backing = std::move(file);
    }
    if (auto it = data.revisions.find(entity); it != data.revisions.end())
      entry.revision = it->second;
    if (entity == "GameSession") data.known_shows = detail::show_ids(entry.rows);
    // Reading a large entity freed as much as it keeps (a manifest's backup, the parts' texts
    // before they were checked, the lists the rows were gathered in). The allocator would keep
    // those pages for later; they are handed back now, so the loaded entity holds only itself.
    const bool large = entry.rows.size() >= kLargeEntity;
    cached = data.entries.emplace(std::string(entity), std::move(entry)).first;
    if (large) ::malloc_trim(0);
  }
  if (const Disk* disk = std::get_if<Disk>(&cached->second.backing)) TRY(disk->ensure_healthy());
  return &cached->second;
}

Result<Snapshot> Store::read_snapshot(std::string_view entity) {
  auto guard = TRY(lock());
  Entry* entry = TRY(load(*guard, entity));
  return Snapshot{entry->rows, entry->revision};
}

Result<Snapshot> Store::read_candidates_snapshot(std::string_view entity, std::string_view field,
                                                 std::string_view value) {
  if ((field != "game_session_id" && field != "session_id" && field != "id") || value.empty())
    return fail(std::string(store_split_disk::kInvalidScopedQuery));
  auto filter = [&](const Entry& entry) {
    Rows rows;
    for (const Row& row : entry.rows)
      if (is_candidate(*row, field, value)) rows.push_back(row);
    return Snapshot{std::move(rows), entry.revision};
  };
  auto guard = TRY(lock());
  if (auto it = guard->entries.find(entity); it != guard->entries.end()) return filter(it->second);
  TRY(verify_required(entity));
  std::optional<Scope> kind = TRY(scope(entity));
  if (kind && *kind != Scope::Global) {
    // One show's part answers the common question without loading the whole entity.
    Snapshot out;
    out.rows = TRY(Disk::read_candidate_rows(root_, entity, *kind, field, value));
    if (auto it = guard->revisions.find(entity); it != guard->revisions.end())
      out.revision = it->second;
    return out;
  }
  Entry* entry = TRY(load(*guard, entity));
  return filter(*entry);
}

// ---- lifecycle ----

Result<Health> Store::close() {
  {
    auto guard = data_.lock(kLockFailed);
    if (!guard) return fail(std::move(guard).error());
    while ((*guard)->busy) {
      hook("wait");
      writes_done_.wait(guard->native());
      if (data_.poisoned()) return fail(std::string(kLockFailed));
    }
    Data& data = **guard;
    if (data.retired) return health(data);
    const bool pending = std::any_of(data.entries.begin(), data.entries.end(),
                                     [](const auto& e) { return e.second.pending; });
    if (data.closing && !pending) return health(data);
    data.closing = true;
  }
  auto flushed = flush_all(true, true);
  if (flushed) return flushed;
  auto guard = TRY(lock());
  guard->closing = false;
  // The flush counted the failure; the report now says what the person can do about it.
  std::string message = std::string(kUnsavedAtClose) + flushed.error();
  guard->health.last_error = message;
  return fail(std::move(message));
}

Status Store::require_active() const {
  if (retired_.load()) return fail(std::string(kRetired));
  return ok();
}

Result<bool> Store::retired() {
  auto guard = data_.lock(kLockFailed);
  if (!guard) return fail(std::move(guard).error());
  return (*guard)->retired;
}

Status Store::admit_maintenance(Data& data, Layout needed, bool retires) {
  if (layout_ != needed || data.show_used || data.open_show || data.health.live_show)
    return fail(std::string(kShowUsed));
  const bool pending = std::any_of(data.entries.begin(), data.entries.end(),
                                   [](const auto& e) { return e.second.pending; });
  if (data.busy || data.forced_flush || data.closing || data.health.last_error || pending)
    return fail(std::string(kNotIdle));
  if (retires) {
    // Before the work: a work that fails half-way must still leave the writer retired.
    data.retired = true;
    retired_.store(true);
  }
  return ok();
}

// ---- bookkeeping ----

void Store::success(Data& data) const {
  auto since_epoch = options_.clock->wall().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  data.health.last_flush_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const bool pending = std::any_of(data.entries.begin(), data.entries.end(),
                                   [](const auto& e) { return e.second.pending; });
  // A partial success must not hide an earlier failure.
  if (!pending) {
    data.health.last_error.reset();
    data.health.consecutive_failures = 0;
  }
}

void Store::failure(Data& data, std::string message) {
  data.health.last_error = std::move(message);
  if (data.health.consecutive_failures != std::numeric_limits<std::uint32_t>::max())
    ++data.health.consecutive_failures;
}

}  // namespace corvanta::store_writer

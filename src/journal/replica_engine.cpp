#include "journal/replica_engine.hpp"

#include <cerrno>
#include <limits>

#include "platform/fork_join.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "storage/stage_support.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_replica_journal {

namespace {

using paths::join;
using store_split_stage::installed_directory;
using store_split_stage::installed_marker;
using store_split_stage::record_installation;

// Legacy texts are whatever the older release kept in the browser; the bound only stops a link
// to a device from exhausting memory.
constexpr std::size_t kLegacyLimit = std::size_t{1} << 30;

constexpr std::string_view kConflictMark = "Cloud retry revision conflict";

// A missing or duplicated "op", as the record readers word it.
Result<std::string> read_tag(const Json& value) {
  const Json* tag = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "op") continue;
    if (tag) return fail("duplicate field `op`");
    tag = &it.value();
  }
  if (!tag) return fail("missing field `op`");
  static constexpr std::string_view kVariants = "`open`, `snapshot`, `commit`, `acknowledge`";
  if (!tag->is_string()) return fail(json::invalid_type(*tag, "a variant tag"));
  const std::string& name = tag->get_ref<const std::string&>();
  if (name != "open" && name != "snapshot" && name != "commit" && name != "acknowledge")
    return fail("unknown variant `" + name + "`, expected one of " + std::string(kVariants));
  return name;
}

Json canonical_or_none(std::optional<Json> value) {
  return value ? json::canonical(std::move(*value)) : Json();
}

// Part of the probe of every request but an open: anything but a regular file (not followed
// through a final link) means the journal was moved, swapped or lost behind this process's back.
Status regular_or(const std::string& path, std::string_view message) {
  auto st = fs::lstat(path);
  if (!st || !st->exists || st->kind != fs::Kind::file) return fail(std::string(message));
  return ok();
}

// The probe of an open: a failed probe (a missing file included) is the system's text.
Status probe_for_open(const std::string& path) {
  const fs::Stat st = TRY(fs::lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::file) return fail(std::string(kRedirected));
  return ok();
}

// map[entity][local] of a map in byte order (every map the engine holds or reads is one).
const Json* lookup(const Json& map, const std::string& entity, const std::string& local) {
  const Json* bucket = ordered_member(map, entity);
  return bucket && bucket->is_object() ? ordered_member(*bucket, local) : nullptr;
}

// Every entry of the stored map is still in the new one, unchanged.
Status keeps_entries(const Json& stored, const Json& next_map) {
  std::optional<Json> storage, next_storage;
  const Json& sorted = byte_ordered(stored, storage);
  const Json& next = byte_ordered(next_map, next_storage);
  if (!sorted.is_object()) return ok();
  for (const auto& [entity, bucket] : sorted.items()) {
    if (!bucket.is_object()) continue;
    for (const auto& [local, cloud] : bucket.items()) {
      const Json* kept = lookup(next, entity, local);
      if (!kept || !json::equal(*kept, cloud)) return fail(std::string(kIdChanged));
    }
  }
  return ok();
}

Result<Verified> open_files(const std::string& root, const Legacy& legacy) {
  fs::FileLock migration = TRY(store_files::lock(join(root, kMigrationLock)));
  const std::string dir = journal_dir(root);
  if (TRY(installed_directory(dir))) {
    TRY(probe_for_open(legacy_path(root)));
    TRY(probe_for_open(journal_path(root)));
    const std::string kept = TRY(fs::read_kept(legacy_path(root), {.max_bytes = kLegacyLimit}));
    if (kept != encode(legacy)) return fail(std::string(kLegacyChanged));
    Verified journal = TRY(snapshot_verified(journal_path(root)));
    // A first open that stopped after its rename left the folder without identity; it is
    // recorded here, and verified on every open.
    TRY(record_installation(dir));
    return journal;
  }

  const Seed seed = TRY(legacy_seed(legacy));
  // A new folder every time: one a stopped open left behind is never trusted or reused.
  const std::string staging = join(root, std::string(kStagingPrefix) + uuid::new_v4());
  TRY(store_split_stage::detail::make_dir_new(staging));
  const std::string staged_legacy = join(staging, kLegacyFile);
  TRY(store_files::install(staged_legacy, encode(legacy)));
  const std::string back = TRY(fs::read_kept(staged_legacy, {.max_bytes = kLegacyLimit}));
  if (TRY(Legacy::parse(back)) != legacy) return fail(std::string(kLegacyBackupFailed));
  const ReplicaImage migrated = TRY(migrate(join(staging, kJournalFile), seed.queue, seed.id_map));
  TRY(store_split_stage::detail::rename_noreplace(staging, dir));
  TRY(fs::sync_dir(root));
  if (!(TRY(snapshot(journal_path(root))) == migrated)) return fail(std::string(kMigratedFailed));
  TRY(record_installation(dir));
  return verified(migrated);
}

// The open of either form: the verified journal with the bytes a cache keeps.
Result<Verified> open_verified(const std::string& root, const Legacy& legacy) {
  if (!TRY(installed_directory(root))) return fail(std::string(kMissingRoot));
  return open_files(root, legacy);
}

Result<ReplicaImage> acknowledge_files(const std::string& path, const AcknowledgeRequest& ack) {
  fs::FileLock lock = TRY(store_files::lock(path));
  ReplicaImage image = TRY(current_locked(path, ack.expected));
  const Json& stored = image.id_map;
  Reduced reduced = TRY(reduce_ack(image.queue, ack.sent, ack.created_id, ack.follow_up,
                                   [&stored](const std::string& local, const std::string& cloud) {
                                     return check_alias(stored, local, cloud);
                                   }));
  if (!reduced.write) return image;
  image.queue = std::move(reduced.queue);
  if (reduced.link) add_link(image.id_map, *reduced.link);
  return finish_locked(path, std::move(image));
}

// A commit against the cache; `queue` is the request's queue, copied or handed over by the
// caller. The usual commit keeps the map (it sends none, or sends the cached one back), so its
// file is the new queue before the cached map's bytes. The digest of that file is the long step:
// it is worked out on a thread of its own from the start, beside the checks, and the file is
// staged, and on its way to the disk, as soon as they pass, so only the digest's frame is written
// after it. Neither side has an effect before the checks pass, and they are judged in the order
// they always had, so a request that fails gets the same first error and writes nothing. A map
// that differs takes the checked path of Cache::commit.
Status commit_cached(Cache& cache, const std::string& path, const CommitRequest& commit, Json queue) {
  if (commit.expected != cache.image.revision) return fail(std::string(kConflict));
  const bool exhausted = cache.image.revision == std::numeric_limits<std::uint64_t>::max();
  const std::string queue_bytes = canonical_bytes(queue);
  // Never staged nor hashed when the revisions are exhausted.
  const FilePieces file = file_pieces(cache.image.revision + 1, queue_bytes, cache.id_map_bytes);
  Status checked = ok();
  bool same_map = true;
  std::optional<Result<store_files::StagedInstall>> staged;
  std::string digest;
  fork_join::each_at_once(exhausted ? 1 : 2, [&](std::size_t share) {
    if (share == 1) {
      digest = file.digest();
      return;
    }
    checked = validate_queue(queue);
    if (!checked) return;
    // A map sent back as cached keeps every entry and passed the index's checks when it was
    // cached, so it is neither checked nor copied again.
    same_map = !commit.id_map || same_value(*commit.id_map, cache.image.id_map);
    if (same_map && !exhausted) staged.emplace(store_files::StagedInstall::begin(path, file.body()));
  });
  TRY(checked);
  if (!same_map) {
    TRY(keeps_entries(cache.image.id_map, *commit.id_map));
    (void)TRY(Aliases::build(*commit.id_map));
    (void)TRY(cache.commit(path, std::move(queue), commit.id_map, std::nullopt));
    return ok();
  }
  if (exhausted) return fail(std::string(kExhausted));
  store_files::StagedInstall install = TRY(std::move(*staged));
  // The cache's queue is replaced whatever happens now: by the new one once the file is
  // installed, or with the whole cache by the caller when the write fails. So the old one (a
  // long queue takes a while) is freed while the file is flushed and read back.
  Json old_queue = std::move(cache.image.queue);
  Status installed = ok();
  fork_join::each_at_once(2, [&](std::size_t share) {
    if (share == 0) installed = install.finish(FilePieces::tail(digest));
    else old_queue = Json();
  });
  TRY(installed);
  ++cache.image.revision;
  cache.image.queue = std::move(queue);
  cache.file_bytes = file.size();
  return ok();
}

Status acknowledge_cached(Cache& cache, const std::string& path, const AcknowledgeRequest& ack) {
  if (ack.expected != cache.image.revision) return fail(std::string(kConflict));
  const Aliases& aliases = cache.aliases;
  Reduced reduced = TRY(reduce_ack(cache.image.queue, ack.sent, ack.created_id, ack.follow_up,
                                   [&aliases](const std::string& local, const std::string& cloud) {
                                     return aliases.check(local, cloud);
                                   }));
  TRY(validate_queue(reduced.queue));
  if (!reduced.write) return ok();
  (void)TRY(cache.commit(path, std::move(reduced.queue), std::nullopt, reduced.link));
  return ok();
}

}  // namespace

// The write of the cached form: the new file is built beside the cache and the cache takes it
// only once it is installed, so a failed write never leaves a revision in memory that is not on
// disk.
Result<std::uint64_t> Cache::commit(const std::string& path, Json queue, std::optional<Json> new_map,
                                    const std::optional<Link>& link) {
  Cache& cache = *this;
  if (cache.image.revision == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kExhausted));
  const std::uint64_t revision = cache.image.revision + 1;
  bool changed = new_map && !same_value(*new_map, cache.image.id_map);
  std::optional<Json> next_map;
  if (changed) {
    // Held in byte order, so lookups halve and the next encoding needs no sorting.
    next_map = in_byte_order(*new_map) ? std::move(*new_map) : json::canonical(std::move(*new_map));
  }
  if (link) {
    const Json* held = lookup(next_map ? *next_map : cache.image.id_map, link->entity, link->local_id);
    if (!held || !held->is_string() || held->get_ref<const std::string&>() != link->cloud_id) {
      if (!next_map) next_map = cache.image.id_map;
      add_link(*next_map, *link);
      changed = true;
    }
  }
  std::optional<std::string> next_bytes;
  if (changed) next_bytes = canonical_bytes(*next_map);
  const std::string bytes = encode_parts(revision, queue, next_bytes ? *next_bytes : cache.id_map_bytes);
  TRY(store_files::install(path, bytes));

  cache.image.revision = revision;
  cache.image.queue = std::move(queue);
  cache.file_bytes = bytes.size();
  if (changed) {
    cache.image.id_map = std::move(*next_map);
    cache.id_map_bytes = std::move(*next_bytes);
    cache.id_map_revision = revision;
    if (new_map) {
      // Checked before the write; a fresh index keeps it equal to the map it indexes.
      cache.aliases = TRY(Aliases::build(cache.image.id_map));
    } else {
      cache.aliases.insert(link->local_id, link->cloud_id);
    }
  }
  return cache.file_bytes;
}

std::string journal_dir(const std::string& root) { return join(root, kJournalFolder); }
std::string journal_path(const std::string& root) { return join(journal_dir(root), kJournalFile); }
std::string legacy_path(const std::string& root) { return join(journal_dir(root), kLegacyFile); }

Result<Request> Request::read(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "internally tagged enum Request"));
  const std::string tag = TRY(read_tag(value));
  const json::RecordOptions strict{.deny_unknown = true};
  if (tag == "snapshot") return Request{SnapshotRequest{}};
  if (tag == "open") {
    auto reader = TRY(json::RecordReader::open(value, "Open", {"op", "legacy"}, strict));
    if (!reader.has("legacy")) return fail("missing field `legacy`");
    return Request{OpenRequest{TRY(Legacy::read(*json::member(value, "legacy")))}};
  }
  if (tag == "commit") {
    auto reader = TRY(json::RecordReader::open(value, "Commit", {"op", "expected", "queue", "id_map"}, strict));
    CommitRequest commit;
    commit.expected = TRY(reader.required<std::uint64_t>("expected"));
    commit.queue = json::canonical(Json(TRY(reader.required<std::vector<Json>>("queue"))));
    if (auto map = TRY(reader.optional<Json>("id_map"))) commit.id_map = json::canonical(std::move(*map));
    return Request{std::move(commit)};
  }
  auto reader = TRY(json::RecordReader::open(value, "Acknowledge",
                                             {"op", "expected", "sent", "created_id", "follow_up"}, strict));
  AcknowledgeRequest ack;
  ack.expected = TRY(reader.required<std::uint64_t>("expected"));
  ack.sent = json::canonical(TRY(reader.required<Json>("sent")));
  ack.created_id = TRY(reader.optional<std::string>("created_id"));
  if (auto follow = TRY(reader.optional<Json>("follow_up"))) ack.follow_up = canonical_or_none(std::move(follow));
  return Request{std::move(ack)};
}

Json reply(const Cache& cache, std::optional<std::uint64_t> known_map_revision) {
  Json out = Json::object();
  out["revision"] = cache.image.revision;
  out["queue"] = cache.image.queue;
  out["fileBytes"] = cache.file_bytes;
  out["idMapRevision"] = cache.id_map_revision;
  if (!known_map_revision || *known_map_revision != cache.id_map_revision) out["id_map"] = cache.image.id_map;
  return out;
}

Result<Seed> legacy_seed(const Legacy& legacy) {
  auto queue = json::parse(legacy.queue.value_or("[]"));
  if (!queue || !queue->is_array()) return fail("Unreadable legacy cloud retry queue.");
  for (Json& item : *queue) {
    if (!item.is_object()) return fail("Malformed legacy cloud retry item.");
    if (!json::member(item, "mutationId")) item["mutationId"] = uuid::new_v4();
    if (!json::member(item, "revision")) item["revision"] = 0u;
  }
  auto map = json::parse(legacy.map.value_or("{}"));
  if (!map) return fail("Unreadable legacy cloud ID map.");
  return Seed{json::canonical(std::move(*queue)), json::canonical(std::move(*map))};
}

Result<ReplicaImage> migrate(const std::string& path, const Json& queue, const Json& id_map) {
  fs::FileLock lock = TRY(store_files::lock(path));
  if (auto existing = TRY(read(path))) return std::move(*existing);
  ReplicaImage image{.revision = 1, .queue = queue, .id_map = id_map};
  TRY(persist(path, image));
  return image;
}

Result<ReplicaImage> current_locked(const std::string& path, std::uint64_t expected) {
  auto image = TRY(read(path));
  if (!image) return fail(std::string(kNotMigrated));
  if (image->revision != expected) return fail(std::string(kConflict));
  return std::move(*image);
}

Result<ReplicaImage> finish_locked(const std::string& path, ReplicaImage image) {
  if (image.revision == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kExhausted));
  ++image.revision;
  TRY(persist(path, image));
  return image;
}

Result<ReplicaImage> compare_swap(const std::string& path, std::uint64_t expected, Json queue,
                                  std::optional<Json> id_map) {
  fs::FileLock lock = TRY(store_files::lock(path));
  ReplicaImage image = TRY(current_locked(path, expected));
  image.queue = std::move(queue);
  if (id_map) image.id_map = std::move(*id_map);
  return finish_locked(path, std::move(image));
}

Result<ReplicaImage> commit_mapped(const std::string& path, std::uint64_t expected, Json queue, Json id_map) {
  fs::FileLock lock = TRY(store_files::lock(path));
  ReplicaImage image = TRY(current_locked(path, expected));
  if (!json::equal(id_map, image.id_map)) {
    TRY(keeps_entries(image.id_map, id_map));
    if (!id_map.is_object()) return fail(std::string(kInvalidMap));
    std::optional<Json> storage;
    const Json& sorted = byte_ordered(id_map, storage);
    for (const auto& [entity, bucket] : sorted.items()) {
      if (!bucket.is_object()) return fail(std::string(kInvalidBucket));
      for (const auto& [local, cloud] : bucket.items()) {
        const Json* stored = lookup(image.id_map, entity, local);
        if (stored && json::equal(*stored, cloud)) continue;
        if (!cloud.is_string()) return fail(std::string(kInvalidRemote));
        TRY(check_alias(sorted, local, cloud.get<std::string>()));
      }
    }
  }
  image.queue = std::move(queue);
  image.id_map = std::move(id_map);
  return finish_locked(path, std::move(image));
}

Result<ReplicaImage> execute(const std::string& root, const Request& request) {
  if (!TRY(installed_directory(root))) return fail(std::string(kMissingRoot));
  if (const auto* open = std::get_if<OpenRequest>(&request.op)) {
    Verified journal = TRY(open_files(root, open->legacy));
    return std::move(journal.image);
  }

  if (!TRY(installed_directory(journal_dir(root)))) return fail(std::string(kOpenFirst));
  TRY(regular_or(TRY(installed_marker(journal_dir(root))), kRedirectedReopen));
  TRY(regular_or(legacy_path(root), kRedirectedReopen));
  TRY(regular_or(journal_path(root), kRedirectedReopen));

  const std::string path = journal_path(root);
  if (std::holds_alternative<SnapshotRequest>(request.op)) return snapshot(path);
  if (const auto* commit = std::get_if<CommitRequest>(&request.op)) {
    if (commit->id_map) return commit_mapped(path, commit->expected, commit->queue, *commit->id_map);
    return compare_swap(path, commit->expected, commit->queue, std::nullopt);
  }
  return acknowledge_files(path, std::get<AcknowledgeRequest>(request.op));
}

namespace {

// The request handling of both overloads; `queue`, when given, is the commit's queue handed
// over, so a large queue is moved into the cache instead of copied.
Status handle_request(const std::string& root, const Request& request, Json* queue, std::optional<Cache>& cache) {
  if (std::holds_alternative<OpenRequest>(request.op)) {
    cache.reset();
    // Verifying the file already encoded the map canonically and sized the canonical file, so
    // neither is done again here.
    Verified journal = TRY(open_verified(root, std::get<OpenRequest>(request.op).legacy));
    Aliases aliases = TRY(Aliases::build(journal.image.id_map));
    const std::uint64_t revision = journal.image.revision;
    cache = Cache{.image = std::move(journal.image),
                  .id_map_bytes = std::move(journal.id_map_bytes),
                  .aliases = std::move(aliases),
                  .id_map_revision = revision,
                  .file_bytes = journal.file_bytes};
    return ok();
  }
  if (!cache) return fail(std::string(kOpenFirst));
  if (std::holds_alternative<SnapshotRequest>(request.op)) return ok();

  const std::string path = journal_path(root);
  Status outcome = ok();
  if (const auto* commit = std::get_if<CommitRequest>(&request.op))
    outcome = commit_cached(*cache, path, *commit, queue ? std::move(*queue) : commit->queue);
  else
    outcome = acknowledge_cached(*cache, path, std::get<AcknowledgeRequest>(request.op));
  // Anything but a conflict may mean the file and the cache no longer agree: the next request
  // must be an open, which reads and verifies the file again.
  if (!outcome && outcome.error().find(kConflictMark) == std::string::npos) cache.reset();
  return outcome;
}

}  // namespace

Status handle(const std::string& root, const Request& request, std::optional<Cache>& cache) {
  return handle_request(root, request, nullptr, cache);
}

Status handle(const std::string& root, Request&& request, std::optional<Cache>& cache) {
  auto* commit = std::get_if<CommitRequest>(&request.op);
  return handle_request(root, request, commit ? &commit->queue : nullptr, cache);
}

}  // namespace corvanta::store_replica_journal

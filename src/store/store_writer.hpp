#pragma once
// The one writer of the local store. Every read and write of entity records in the process goes
// through `Store`: it caches each entity's records after their first use, counts a revision per
// entity, knows which entities hold changes that are not on disk yet, keeps the health report
// the web application shows, and carries the lifecycle marks (closing, retired) that the close,
// exit and maintenance paths rely on.
//
// Locking: one mutex over `Data` and one condition variable (`writes_done`). A flush writes
// outside the mutex with `busy` set; whoever must not overlap a write-back (close, set_live, an
// immediate write, maintenance) waits on the condition variable. The writer's mutex is always
// taken before any advisory file lock (`.locks/`), never the other way round. An exception that
// unwinds through a held lock poisons it; every later call then answers "Local store lock
// failed".
//
// Persistence: on the flat layout an entity is `<root>/<Entity>.json`; on the partitioned layout
// a global entity is `<root>/global/<Entity>.json` and a show-scoped one the manifest
// `<root>/index/<Entity>.json` with its generation files (store_split_manifest.hpp). Records are
// held in canonical form (members in ascending byte order), so the bytes written are the compact
// form of what is held. A taken-live show also gets a full copy of the cache, written by
// set_live:
//   <parent of root>/local-first-checkpoints/<uuid>/<Entity>.json   one per cached entity
//   <parent of root>/local-first-checkpoints/<uuid>/checkpoint.json
//       {"entities":[names in write order],"showId":<show>,"version":1}, written last.
//
// Repair of one entity (done elsewhere) attaches through the public surface: lock(), wait(),
// load(), scope(), entity_path() and the fields of Data (entries, revisions).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_checkpoint.hpp"
#include "store/store_row.hpp"
#include "store/store_row_list.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_writer {

using store_files::CachedFile;
using store_split_disk::Disk;
using store_split_scopes::Scope;
using store_split_scopes::ScopeTable;

inline constexpr std::string_view kLockFailed = "Local store lock failed";
// An entity's revision counter is at its largest value and cannot count another change.
inline constexpr std::string_view kRevisionExhausted = "Local store revision exhausted";
inline constexpr std::string_view kRetired =
    "Local maintenance stopped this writer. Quit and restart Corvanta.";
// A close fails only while accepted changes cannot be written; this says so and what to do,
// followed by the write's own message.
inline constexpr std::string_view kUnsavedAtClose =
    "Unsaved changes could not be written, so Corvanta stays open to keep them. Free disk space "
    "or make the data folder writable, then quit again. Cause: ";

enum class Layout { flat, partitioned };

// One record, shared: snapshots and write-backs hold the same rows the cache holds, never copies.
// A held row is never changed in place; a change puts a new row in its slot.
using Row = store_row::Row;
using Rows = store_row::Rows;
using store_row::RowList;
using store_row::StoredRow;

// A record's id: the string `id` of an object when it holds a character that is not white space;
// used as stored, untrimmed ("  " has none, " a " is " a ").
std::optional<std::string> id(const Json& record);
// The same rule read from a held row's cached id.
std::optional<std::string> id(const StoredRow& record);

// The compact JSON array of the rows, the bytes an entity file holds.
using store_row::serialise;
// The rows as one JSON array of trees, for callers that need a plain value.
using store_row::to_array;

struct Health {
  std::uint64_t revision = 0;  // health reports counted by status()
  std::vector<std::string> pending_entities;  // ascending byte order; computed per report
  std::optional<std::uint64_t> last_flush_at;  // Unix ms of the last successful write
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> live_show;

  friend bool operator==(const Health&, const Health&) = default;
};

// {"revision","pendingEntities","lastFlushAt","lastError","consecutiveFailures","liveShow"}, in
// this order, absent values as null.
Json to_json(const Health& health);

// How a cached entity is persisted: one array file (its cached bytes and backup checkpoint
// state), or the partitions of a show-scoped entity.
using Backing = std::variant<CachedFile, Disk>;

struct Entry {
  RowList rows;
  Backing backing;
  std::uint64_t revision = 0;
  std::set<std::string> touched;  // ids changed or removed since the entity was last written
  bool pending = false;           // changes exist that are not on disk yet

  // Derived lookup, id -> first and last position holding it, kept up to date as rows are
  // appended. Whoever changes `rows` other than through Store::mutate sets `index_stale`.
  using Slots = store_row::IdIndex::Slots;
  store_row::IdIndex index;
  bool index_stale = true;
};

using KnownShows = std::shared_ptr<const std::set<std::string>>;

struct Data {
  Health health;  // its pending_entities is not kept here
  std::optional<std::string> open_show;
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, std::uint64_t, std::less<>> revisions;  // outlive a dropped entry
  // Single-file entity -> whether its file was a trace of shows when this writer first read it
  // (store_files::is_show_trace). A missing GameSession file is judged by these, never by rows
  // this writer accepted itself; they too outlive a dropped entry.
  std::map<std::string, bool, std::less<>> show_traces;
  // Replaced as a whole, never changed in place: a write-back outside the lock keeps the set it
  // started with.
  KnownShows known_shows = std::make_shared<const std::set<std::string>>();
  // A flush is writing outside the lock. Meanwhile the single-file backings of the entries it
  // writes are lent to it: everything that writes an entity (immediate writes, set_live, repair,
  // maintenance) waits for `busy` to clear first.
  bool busy = false;
  bool forced_flush = false;  // ... and it is a forced one
  bool closing = false;
  bool show_used = false;  // a show was opened or made live in this process; never cleared
  bool retired = false;
};

// The health report of `data`, counting nothing.
Health health(const Data& data);

struct Mutation {
  struct Put {
    std::vector<Json> records;
  };
  struct Patch {
    std::string id;
    Json patch;
  };
  struct ComparePatch {
    Json where;
    Json patch;
  };
  struct Delete {
    std::vector<std::string> ids;
  };
  struct Clear {};

  std::variant<Put, Patch, ComparePatch, Delete, Clear> form;
};

// The notice of one applied change.
struct Change {
  std::string entity;
  std::string action;           // "put" (put, patch, compare-patch), "delete", "clear", "reload"
  Json records = Json::array();  // the new content of every changed record, in stored order
  std::vector<std::string> ids;  // ids of the removed records, in stored order
  std::optional<std::string> source;
  std::uint64_t revision = 0;
};

// {"entity","action","records","ids","source","revision"}, in this order.
Json to_json(const Change& change);

// Called with the writer's lock held, so that notices leave in revision order; it must not call
// back into the writer.
using Notifier = std::function<void(const Change&)>;

struct WriteOutcome {
  Json value;
  std::uint64_t revision = 0;
  bool durable = false;  // the change was on disk before mutate returned
};

struct Snapshot {
  RowList rows;  // shares the cache's list until the cache changes
  std::uint64_t revision = 0;
};

// Time as the writer sees it; tests move it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
};

struct Options {
  std::shared_ptr<const Clock> clock;  // none: the system clocks
  // Named points for tests that must hold a thread at one step: "flush.write_back" (busy set,
  // lock released, nothing written yet) and "wait" (about to sleep on writes_done, lock held).
  std::function<void(std::string_view point)> hook;
};

class Store {
 public:
  using Guard = Guarded<Data>::Lock;

  // A flat writer over `root`: nothing is read until an entity is asked for; cannot fail.
  explicit Store(std::string root, Options options = {});
  // A partitioned writer over the active layout root with its catalogue and the entities whose
  // files the layout must hold.
  Store(std::string root, ScopeTable scopes, std::set<std::string> required, Options options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static std::shared_ptr<Store> flat(std::string root, Options options = {});
  static std::shared_ptr<Store> partitioned(std::string root, ScopeTable scopes,
                                            std::set<std::string> required, Options options = {});

  Layout layout() const { return layout_; }
  const std::string& root() const { return root_; }
  const ScopeTable& scopes() const { return scopes_; }
  const std::set<std::string>& required() const { return required_; }

  // ---- records, health and lifecycle ----

  // The locked state; "Local store lock failed" when poisoned, the retirement message once
  // maintenance has taken the writer over.
  Result<Guard> lock();
  // Sleeps while a flush is writing, then checks retirement again.
  Status wait(Guard& guard);
  // Counts one health report and returns it.
  Result<Health> status();
  // The cached entry of `entity`, loading it on first use; the caller holds the lock. On the
  // partitioned layout GameSession is loaded first, so that the shows are known.
  Result<Entry*> load(Data& data, std::string_view entity);
  Result<Snapshot> read_snapshot(std::string_view entity);
  // The records that may have `field` == `value` (field "id", "session_id" or
  // "game_session_id"); an uncached show-scoped entity is answered from its parts, uncached.
  Result<Snapshot> read_candidates_snapshot(std::string_view entity, std::string_view field,
                                            std::string_view value);
  Status verify_required(std::string_view entity) const;
  // None on the flat layout; "Unclassified local entity: <entity>." for an unknown name.
  Result<std::optional<Scope>> scope(std::string_view entity) const;
  Result<std::string> entity_path(std::string_view entity) const;
  // Waits out a running write-back, marks the writer closing and runs a forced flush. It fails
  // only when accepted changes could not be written (kUnsavedAtClose, also in lastError); what
  // holds nothing unsaved never holds a close: a saved file that cannot be loaded is passed
  // over, and a clean entity whose backups cannot be rotated leaves the cache.
  Result<Health> close();
  // Reads the atomic mark only: usable by callers that must not take the writer's lock.
  Status require_active() const;
  Result<bool> retired();

  // Runs `work(Data&)` under the writer's lock when no show was used in this process, the
  // layout is `needed`, and nothing is busy or unsaved; `retires` marks the writer retired before
  // the work starts (and it stays retired whatever the work returns). The work must not call
  // back into the writer.
  template <class Work>
  auto maintenance_kind(Layout needed, bool retires, Work&& work)
      -> std::invoke_result_t<Work&, Data&> {
    auto guard = lock();
    if (!guard) return fail(std::move(guard).error());
    if (Status admitted = admit_maintenance(**guard, needed, retires); !admitted)
      return fail(std::move(admitted).error());
    return work(**guard);
  }

  // ---- mutations ----

  // Applies one change to the cached records, raises the entity's revision, writes it at once or
  // leaves it for the flush (store_durable_keys.hpp) and hands `notify` the notice, with the
  // lock held. A failed immediate write puts records, revision, pending and touched ids back and
  // sends no notice. When it failed after the file or manifest was already replaced, the
  // backing is marked unconfirmed: the next forced flush drops a clean entity from the cache,
  // and the next write of a pending one writes what memory holds.
  //
  // A new GameSession id must be one the partition plan can turn into a folder: one it would
  // refuse ("Invalid logical show identifier.", "Case-insensitive path collision; no migration
  // planned.") is refused here, before anything changes. Stored ids are never checked.
  Result<WriteOutcome> mutate(std::string_view entity, const Mutation& mutation, bool durable,
                              std::optional<std::string> source, const Notifier& notify);

  // ---- flush and write-back ----

  // Writes every pending entity. A forced flush also brings every saved entity into the cache
  // and rotates the backups of all of them; when a saved file cannot be loaded it still writes
  // every pending entity, then fails with the load's message. A clean entity whose backups
  // cannot be rotated, or whose disk state is unconfirmed, leaves the cache (nothing of it is
  // unsaved; its next use reads it again) instead of becoming pending.
  Result<Health> flush(bool forced);
  // Writes one entity's rows through `backing` (changed in place). Takes no writer lock; takes
  // the file's or manifest's advisory lock for the write. An unconfirmed Disk is loaded again
  // first, so accepted changes reach the disk once it works again.
  Status write_backing(std::string_view entity, const Rows& rows, Backing& backing,
                       const std::set<std::string>& touched, const KnownShows& known);

  // ---- live show ----

  // Takes `show_id` live (flush, write what became pending, live checkpoint) or off air.
  Result<Health> set_live(const std::string& show_id, bool live);

  // The bookkeeping of a successful or failed write.
  void success(Data& data) const;
  static void failure(Data& data, std::string message);

 private:
  struct FlushItem;

  Status admit_maintenance(Data& data, Layout needed, bool retires);
  void hook(std::string_view point) const;
  std::chrono::steady_clock::time_point monotonic() const;

  struct FlushBatch;

  // `closing`: the close's flush, which fails only for unwritten changes. Its steps: collect
  // (under the lock: what to write, the single-file backings lent), write back (busy set, lock
  // released), settle (under the lock again: results handed back, waiters woken).
  Result<Health> flush_all(bool forced, bool closing);
  FlushBatch collect_flush(Data& data, bool forced, bool closing);
  void write_back(FlushBatch& batch);
  Result<Health> settle_flush(FlushBatch& batch, bool closing);
  void abandon_flush(std::vector<FlushItem>& items);
  Status checkpoint_item(std::string_view entity, Backing& backing);
  // `rotations` (a close): single-file entities not in the cache whose backups are rotated from
  // their files' bytes, without loading them.
  Status preload_all(Data& data, bool lenient, std::vector<std::string>* rotations = nullptr);
  Status rotate_from_disk(std::string_view entity);
  Status write_live_checkpoint(const Data& data, const std::string& show_id);

  const Layout layout_;
  const std::string root_;
  const ScopeTable scopes_;
  const std::set<std::string> required_;
  const Options options_;

  Guarded<Data> data_;
  std::condition_variable writes_done_;
  std::atomic<bool> retired_{false};
};

}  // namespace corvanta::store_writer

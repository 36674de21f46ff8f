#pragma once
// One show-scoped entity of the partitioned layout, loaded (`Disk`), and the commit that writes
// its next state. File names and formats are in store_split_manifest.hpp.
//
// Loading verifies everything: every part the manifest names is read, hashed against its
// `sha256` and checked against its `ids`, ids are unique across parts, `order` names each row
// once, and every row of a show part belongs to that show. A missing manifest beside generation
// files is damage, never an empty entity. The scoped query reads the manifest, the global part
// and one show's part only (or, for an id, only the parts that list it).
//
// A commit makes a new state visible in one step: new generation files for the changed parts
// (created new, flushed with their folders), then the manifest through the durable install, and
// only after that the deletion of generation files that neither the manifest nor either backup
// manifest names. A crash anywhere leaves the old or the new manifest, each with all of its
// files; at worst unnamed generation files or a staged manifest copy remain. All of a commit's
// file work runs under the manifest's advisory lock; the checkpoints it may run take that lock
// themselves, so they run before it.
//
// The rows are the writer's stored rows, shared and never copied: a part file is its rows' bytes
// joined, the manifest is assembled from each part's entry held as bytes and the rows' ids, and a
// commit of touched ids recognises every other row by identity with the last commit's rows, so
// it costs the rows it changes plus the bytes it writes. A part's file is written from where its
// rows' bytes lie when they lie in a few runs (the rows of a loaded file), else joined by a few
// threads for a large part; what needs no disk (a large part's digest, its list of rows) is made
// on a second thread while the file is flushed, and taken on only once the manifest is in place.
//
// A failed manifest install may still have renamed the new manifest into place (the folder flush
// comes after the rename), so the Disk marks itself unconfirmed and refuses every later use until
// the entity is loaded again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json_value.hpp"
#include "store/store_row.hpp"
#include "platform/result.hpp"
#include "store/store_checkpoint.hpp"
#include "store/store_split_manifest.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_disk {

using store_files::CachedFile;
using Clock = std::chrono::steady_clock;

// A part's rows: the very stored rows the writer holds, shared between copies of a Disk and
// never changed in place. Iterating reads each row as a tree, for callers that want values.
class PartRows {
 public:
  class const_iterator {
   public:
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    explicit const_iterator(store_row::Rows::const_iterator it) : it_(it) {}
    Json operator*() const { return (*it_)->tree(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    store_row::Rows::const_iterator it_;
  };
  using iterator = const_iterator;

  PartRows() = default;
  explicit PartRows(store_row::Rows rows) : rows_(std::move(rows)) {}

  const store_row::Rows& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return const_iterator(rows_.begin()); }
  const_iterator end() const { return const_iterator(rows_.end()); }

  // The same records, element by element, as a JSON array of them.
  friend bool operator==(const PartRows& a, const Json& b);

 private:
  store_row::Rows rows_;
};

using SharedRows = std::shared_ptr<const PartRows>;
using LoadedParts = std::map<Partition, SharedRows>;
using ChangedParts = std::map<Partition, Json>;

// Row id -> the part that holds it, for the rows of the parts it was given. Parts are numbered
// once per Disk (a number is never reused for another part). The index holds each part's rows
// (shared with the Disk) and no copy of an id: a slot is a 32-bit position among those rows and
// one byte of the id's hash, and the id is read from the row the position names. A part's rows
// take a fresh run of positions each time they are assigned, so assigning one part moves no
// other part's slots.
class IdIndex {
 public:
  using Number = std::uint32_t;
  static constexpr Number kNone = ~Number{0};
  // Positions are held plus one in 32 bits.
  static constexpr std::uint64_t kPositions = std::uint64_t{0xFFFFFFFF} - 1;

  // `positions`: how many positions runs are taken from before they start again (a smaller
  // number only lets a test reach that point).
  explicit IdIndex(std::uint64_t positions = kPositions) : positions_(positions) {}

  const Partition& at(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != kNone; }
  Number find(std::string_view id) const;
  std::size_t size() const { return used_; }

  // The number of `key`, registering it when new.
  Number number(const Partition& key);
  // kNone when `key` was never registered.
  Number number_of(const Partition& key) const;
  const Partition& key(Number n) const { return keys_[n]; }
  std::size_t parts() const { return keys_.size(); }

  // Part `n` holds `rows` from now on (none: no rows): the ids of the rows it held leave the index
  // and those of `rows` enter it. False when an id of `rows` was already indexed, by another part
  // or by an earlier row of `rows`; it then names the later row. A row without an id is not indexed.
  // `same_ids_as`: when they are the rows part n holds and `rows` hold the same ids in the same
  // order, `rows` take their positions and no id is looked up.
  bool assign(Number n, std::shared_ptr<const PartRows> rows,
              const PartRows* same_ids_as = nullptr);
  // Room for `ids` ids without growing.
  void reserve(std::size_t ids);

  // Where the row of `id` lies among the rows assigned, or kNone; a fresh index places the rows
  // it is given at 0, 1, ... in the order they are assigned. The row at such a position.
  std::uint32_t position(std::string_view id) const;
  const store_row::Row& row(std::uint32_t position) const;

 private:
  struct Run {
    std::uint32_t base;  // the position of the part's first row
    Number part;
    const PartRows* rows;  // while a part is reassigned, its old and new rows both have a run
  };
  using Key = std::optional<std::string_view>;
  static Key key_of(const store_row::StoredRow& row, std::string& scratch);
  const Run& run_of(std::uint32_t position) const;
  const store_row::StoredRow& row_at(std::uint32_t position) const;
  Key key_at(std::uint32_t position, std::string& scratch) const;
  // The slot holding `id`, or the empty slot that ends its search; `free`, when given, is set to
  // the first slot on the way that an insertion may take.
  std::size_t probe(std::string_view id, std::size_t hash, std::size_t* free = nullptr) const;
  // Places `id` at `position`; whether it was not indexed before.
  bool insert(std::string_view id, std::uint32_t position);
  void erase_slot(std::size_t slot);
  void grow(std::size_t slots);
  void rebase();
  // The steps of assign: the ids of part n's rows (at `base`) leave, except those `kept`.
  void erase_rows(const PartRows& rows, std::uint32_t base, const std::vector<bool>* kept);
  bool add_rows(Number n, std::shared_ptr<const PartRows> rows, const PartRows* old,
                std::vector<bool>* kept);

  std::vector<Partition> keys_;
  std::map<Partition, Number> numbers_;
  std::vector<std::shared_ptr<const PartRows>> rows_;  // by number
  std::vector<std::uint32_t> bases_;                   // by number
  std::vector<Run> runs_;                              // of the parts with rows, by base
  std::uint64_t positions_;
  std::uint64_t next_base_ = 0;
  std::vector<std::uint32_t> table_;  // position + 1; 0: empty; all ones: removed
  std::vector<std::uint8_t> tags_;    // a byte of each slot's hash
  std::size_t used_ = 0;
  std::size_t removed_ = 0;  // slots marked removed
};

// A row of the last writer's commit with its part and a hash of its id, so that the next commit
// recognises the rows it did not touch by identity alone.
struct RowPlacement {
  static constexpr std::uint32_t kSlot = 0x80000000u;  // while planned: a slot of the new parts
  const store_row::StoredRow* row;
  std::uint32_t part;
  std::uint32_t id_hash;
};

std::uint32_t id_hash(std::string_view id);

struct Validated {
  LoadedParts parts;
  Json rows = Json::array();  // the entity's rows in manifest order
};

struct ValidatedRows {
  LoadedParts parts;
  store_row::Rows rows;  // the entity's rows in manifest order
  std::shared_ptr<IdIndex> index;
};

// Loads every part of `manifest` and checks it against the manifest and the scope; the rows stay
// the bytes the files hold (an element not in canonical form is made canonical).
Result<ValidatedRows> validate_parts(const std::string& root, std::string_view entity, Scope scope,
                                     const Manifest& manifest);

// The same for a manifest's parts with their ids and order held apart.
Result<ValidatedRows> validate_lists(const std::string& root, std::string_view entity, Scope scope,
                                     const std::vector<Part>& manifest_parts,
                                     const std::vector<IdList>& part_ids, const IdList& order);

// Loads every part of `manifest` and checks it against the manifest and the scope.
Result<Validated> validate_manifest(const std::string& root, std::string_view entity, Scope scope,
                                    const Manifest& manifest);

// A commit as decided before any file is touched: every refusal of the commit that depends on
// its rows comes from this plan, so a bad row never leaves a stray generation file behind.
struct CommitPlan {
  struct NewPart {
    Partition key;
    Part part;  // a fresh generation, the hash of `bytes`, the ids in file order
    std::string path;
    std::string bytes;  // the canonical compact rows, unless held as `pieces`
    // The part's rows; a writer's commit leaves them to be made from `source` while the file is
    // written, as the rows at `positions` among the writer's rows (which outlive the commit).
    SharedRows rows;
    const store_row::Rows* source = nullptr;
    std::vector<std::uint32_t> positions;
    std::string share;  // the part's entry of the manifest, compact
    // The part's rows before, when `rows` hold the same ids in the same order.
    const PartRows* same_ids_as = nullptr;
    // When not empty, the file's bytes (and `bytes` is empty): runs of the bytes of `rows`, where
    // they lie, and the separators between them, or the `texts` the rows were joined into;
    // written and hashed without being joined into one. Moving the plan moves no text.
    std::vector<std::string_view> pieces;
    std::vector<std::string> texts;
  };
  std::vector<NewPart> written;  // the generation files to create, in partition order
  std::set<Partition> removed;   // parts the next manifest leaves out
  std::vector<Part> superseded;  // parts of the current manifest replaced or left out
  Manifest next;                 // the manifest to install; the current one: nothing to write

  // The writer's commit assembles the manifest from bytes already held instead of `next` (whose
  // part ids and order it leaves empty) and changes the id index only where ids moved.
  struct Assembled {
    std::string manifest;  // the bytes to install
    bool unchanged = false;
    std::deque<std::string> spill;  // decoded ids that the views here name
    std::vector<std::string_view> order;  // the rows' ids, in row order
    std::vector<Partition> index_parts;  // the parts the placed rows go to, by slot
    std::vector<RowPlacement> placements;
    // When every row lies where the last commit placed it: only the placements that change, by
    // position, for the Disk's own (and `placements` is empty).
    bool in_place = false;
    std::vector<std::pair<std::uint32_t, RowPlacement>> changes;
    // The next manifest's parts as `manifest` lists them, each with where its entry lies there.
    struct Entry {
      static constexpr std::uint32_t kNone = ~std::uint32_t{0};
      std::uint32_t held;     // the part of the current manifest it keeps or replaces, or kNone
      std::uint32_t written;  // its new part in `written`, or kNone: the held part as it is
      std::size_t offset;
      std::size_t size;
    };
    std::vector<Entry> entries;
    std::size_t order_offset = 0;  // where kManifestOrderHead starts in `manifest`
  };
  std::optional<Assembled> assembled;
};

// A run of bytes kept alive by the bytes it lies in.
struct Share {
  store_files::SharedBytes bytes;
  std::size_t offset = 0;
  std::size_t size = 0;

  static Share whole(std::string text) {
    Share out{store_files::SharedBytes(std::move(text)), 0, 0};
    out.size = out.bytes->size();
    return out;
  }
  std::string_view view() const { return std::string_view(*bytes).substr(offset, size); }
};

// The shows a writer's commit was given, held as the writer shares them: a set that is never
// changed once made, so that the next commit given the same set knows it by identity alone.
class HeldShows {
 public:
  using Set = std::set<std::string>;
  HeldShows() = default;
  explicit HeldShows(std::shared_ptr<const Set> shows) : shows_(std::move(shows)) {}

  explicit operator bool() const { return shows_ != nullptr; }
  const Set& operator*() const { return *shows_; }
  const Set* operator->() const { return shows_.get(); }
  const std::shared_ptr<const Set>& shared() const { return shows_; }
  // Whether these are `shows`, the very same set or one holding the same ids.
  bool same_as(const Set& shows) const { return shows_ && (shows_.get() == &shows || *shows_ == shows); }

  friend bool operator==(const HeldShows& a, const Set& b) { return a.same_as(b); }

 private:
  std::shared_ptr<const Set> shows_;
};

struct Disk {
  struct Loaded;
  struct LoadedRows;

  std::string root;
  std::string entity;
  Scope scope = Scope::ByGameSession;
  // The parts (show, generation, hash) of the manifest on disk. Its part ids and order are held
  // too unless `ids_in_rows`: then the rows, `shares` and the cached manifest bytes are where they
  // live, and full_manifest() reads them back.
  Manifest manifest;
  bool ids_in_rows = false;
  CachedFile manifest_cache;  // of R/index/E.json; its rows are not kept
  std::optional<Manifest> backup;    // from E.json.bak
  std::optional<Manifest> backup_1;  // from E.json.bak.1
  std::set<std::string> protected_generations;  // named by either backup
  LoadedParts parts;
  std::shared_ptr<const IdIndex> id_index = std::make_shared<IdIndex>();
  // Each part's entry of the manifest as compact bytes, filled when a part is loaded or written:
  // a span of the manifest bytes that hold it (the cached ones, once the manifest is installed).
  // One for each of the manifest's parts, in the same order, so that a commit finds a part's
  // entry by its place and changes only the entries of the parts it writes or removes.
  std::vector<std::pair<Partition, Share>> shares;
  // The rows of the last writer's commit in row order; every row named is held by `parts`.
  std::vector<RowPlacement> placements;
  // For each part number of `id_index`, where its rows lie among `placements`, in row order
  // (none: no rows). A commit that finds the rows where they were replaces only the lists of the
  // parts it writes; the lists are shared, so that a copy of the Disk copies none of them.
  using Positions = std::shared_ptr<const std::vector<std::uint32_t>>;
  std::vector<Positions> part_positions;
  // Where kManifestOrderHead starts in the cached manifest bytes, when this Disk assembled them.
  std::optional<std::size_t> order_offset;
  Clock::time_point last_checkpoint_time{};
  HeldShows known_shows;  // none after a load
  bool unconfirmed = false;

  // The entity as the files hold it, with its rows in manifest order. Creates R/index. The rows
  // are the part files' bytes; the Disk shares them and does not hold the manifest's ids twice.
  static Result<LoadedRows> load_rows(const std::string& root, std::string_view entity,
                                      Scope scope);
  // The same as trees, with the manifest held whole.
  static Result<Loaded> load(const std::string& root, std::string_view entity, Scope scope);

  // The rows of E that may have `field` == `value` ("id", "session_id" or "game_session_id"),
  // in manifest order, reading only the parts that can hold them.
  static Result<store_row::Rows> read_candidate_rows(const std::string& root,
                                                     std::string_view entity, Scope scope,
                                                     std::string_view field,
                                                     std::string_view value);
  static Result<Json> read_candidates_from_disk(const std::string& root, std::string_view entity,
                                                Scope scope, std::string_view field,
                                                std::string_view value);

  // "Partition commit could not be confirmed; close and reopen before using this entity." once
  // a commit could not confirm its manifest.
  Status ensure_healthy() const;

  // The manifest with its part ids and order, as on disk.
  Result<Manifest> full_manifest() const;

  // Where `manifest` lists the part `key`; manifest.parts.size() when it does not.
  std::size_t part_at(const Partition& key) const;
  // The entry of the manifest's part at `k`: the one held, else made from the part.
  std::string_view share_at(std::size_t k, std::string& scratch) const;

  // Rotates the manifest's two backups from memory and deletes the generation files that drop
  // out of the older one. Takes the manifest's lock.
  Status checkpoint();

  // Deletes the files of `expired` unless the manifest or a backup manifest still names their
  // generation. A file already gone is fine.
  Status prune_expired(const std::vector<Part>& expired);

  // Writes `rows` (the entity's complete new rows) as its next state, re-partitioned with the
  // partition plan (the known shows come from R/global/GameSession.json). Refuses with
  // "Partition manifest changed; reopen store before saving." when the manifest on disk is no
  // longer the one this Disk holds.
  Status commit(const Json& rows);

  // The writer's commit: `rows` are the complete new rows, `touched` the ids changed or removed
  // since the last write, `known_shows` the writer's GameSession ids. Only the touched rows are
  // placed anew and only the parts they can affect are compared and written, unless the known
  // shows differ from the last commit's; a part's file is its rows' bytes joined.
  Status commit_touched(const store_row::Rows& rows, const std::set<std::string>& touched,
                        const std::set<std::string>& known_shows);
  // The same with the writer's shared set, which must not change once made: given the set the
  // last commit was given, the shows are known the same without comparing them.
  Status commit_touched(const store_row::Rows& rows, const std::set<std::string>& touched,
                        std::shared_ptr<const std::set<std::string>> known_shows);
  Status commit_touched(const Json& rows, const std::set<std::string>& touched,
                        const std::set<std::string>& known_shows);

  // The shared end: writes `changed` (partition -> its new rows) and drops `removed`.
  Status commit_parts(const Json& rows, const ChangedParts& changed,
                      const std::set<Partition>& removed);

  // The plan of commit_parts against the manifest this Disk holds; reads and writes no file.
  // Refuses "Invalid partition row id." and "Duplicate ID across partitions." for `rows`, and the
  // row id and path refusals of the parts to write.
  Result<CommitPlan> plan_commit(const Json& rows, ChangedParts changed,
                                 const std::set<Partition>& removed) const;

 private:
  // `recheck_manifest`: compare the manifest on disk with ours again under the lock, so that a
  // commit of another process since our unlocked read is caught too.
  Status commit_planned(CommitPlan plan, bool recheck_manifest);
  // `known_changed`: the known shows differ from the last commit's, so every row is placed anew.
  Result<CommitPlan> plan_touched(const store_row::Rows& rows,
                                  const std::set<std::string>& touched,
                                  const std::set<std::string>& known, bool known_changed) const;
  Result<bool> manifest_on_disk_is_ours(const std::string& path) const;
  // Holds the manifest's ids again, for the forms that plan from the manifest itself.
  Status hold_full_manifest();
  // The steps of a commit after its plan: the first manifest of the entity (with its backup),
  // the generation files and the manifest under the lock, then the new state taken on.
  Status install_first_manifest(const std::string& path);
  Result<std::string> write_plan(CommitPlan& plan, const std::string& path);
  // The new state taken on; the rows of the parts it replaced or left out are handed back, for
  // the caller to let go of where that costs it no time.
  std::vector<SharedRows> adopt(CommitPlan& plan, std::string installed);
  void adopt_next(CommitPlan& plan, std::string installed);
  void adopt_entries(CommitPlan& plan);
  void adopt_placements(CommitPlan& plan, const std::vector<IdIndex::Number>& numbers);
  // The index's changes for the parts `plan` writes and removes; the numbers of `slots`.
  std::vector<IdIndex::Number> index_written(const CommitPlan& plan,
                                             const std::vector<Partition>& slots);
  // The index, copied first when another Disk shares it.
  IdIndex& writable_index();
  // Points `shares` into the cached manifest bytes where they hold each part's entry as
  // share_bytes writes it (the manifest's part ids are needed); any other entry is held apart.
  void point_shares();
  // The same at a load, from the manifest as read.
  void hold_shares(const ManifestIds& read);
};

struct Disk::Loaded {
  Disk disk;
  Json rows = Json::array();
};

struct Disk::LoadedRows {
  Disk disk;
  store_row::Rows rows;
};

}  // namespace corvanta::store_split_disk

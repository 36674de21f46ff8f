// The partitioned commit: new generation files for the changed parts, then the manifest in one
// atomic replacement, then the deletion of generation files nothing names any more.
//
// Failpoints (crash tests end the process at each):
//   disk.commit.empty_manifest   the first manifest of the entity is installed, not yet backed up
//   disk.commit.locked           the manifest's lock is held, nothing of this commit written
//   disk.commit.part_written     after each new generation file (with its folder) is flushed
//   disk.commit.parts_written    every new generation file is durable, the old manifest in place
//   store.install.*              inside the manifest's durable install
//   disk.commit.manifest_installed  the new manifest is in place and flushed
//   disk.prune.before_unlink     before each deletion of a superseded generation file
//   disk.commit.pruned           every deletion done, the lock still held

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "platform/failpoint.hpp"
#include "platform/fork_join.hpp"
#include "platform/large_pages.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_plan.hpp"

namespace corvanta::store_split_disk {

namespace {

constexpr std::string_view kChanged = "Partition manifest changed; reopen store before saving.";

bool same_rows(const LoadedParts& loaded, const Partition& key, const Json& rows) {
  auto it = loaded.find(key);
  if (it == loaded.end()) return false;
  return *it->second == rows;
}

// Some of a writer's rows, in order: those at `at` among `rows`.
struct RowsAt {
  const store_row::Rows& rows;
  const std::vector<std::uint32_t>& at;
  std::size_t size() const { return at.size(); }
  bool empty() const { return at.empty(); }
  const store_row::Row& operator[](std::size_t k) const { return rows[at[k]]; }
};

// Rows the same records as a part holds: the same stored rows, or rows with the same bytes.
bool same_rows(const LoadedParts& loaded, const Partition& key, const RowsAt& rows) {
  auto it = loaded.find(key);
  if (it == loaded.end()) return false;
  const store_row::Rows& old = it->second->rows();
  if (old.size() != rows.size()) return false;
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (old[k] != rows[k] && old[k]->bytes() != rows[k]->bytes()) return false;
  return true;
}

using paths::join;

// A large part's digest is taken on a second thread while its bytes go to disk, since the file
// does not depend on it and hashing costs about as much as the write. The plan holds this text in
// the digest's place (in the part, its manifest entry and the manifest) until write_plan fills it
// in, before the manifest is installed. It is no digest (not hexadecimal), so it never mistakes
// one, and of a digest's length, so filling it in moves nothing.
constexpr std::string_view kPendingDigest =
    "pending-digest-pending-digest-pending-digest-pending-digest-pend";
static_assert(kPendingDigest.size() == 64);
constexpr std::size_t kHashAside = std::size_t{1} << 20;
constexpr std::string_view kDigestMember = "\"sha256\":\"";

// The file's bytes of a new part, wherever they are held.
std::string sha256_of(const CommitPlan::NewPart& np) {
  if (np.pieces.empty()) return hash::sha256_hex(np.bytes);
  hash::Sha256 digest;
  for (std::string_view piece : np.pieces) digest.update(piece);
  return digest.hex();
}

std::string digest_now_or_pending(const CommitPlan::NewPart& np, std::size_t size) {
  return size >= kHashAside ? std::string(kPendingDigest) : sha256_of(np);
}

// At most this many pieces: one writev. A part with more (rows made one by one, which lie apart)
// is joined into a few texts instead, which write faster than that many small pieces.
constexpr std::size_t kMaxPieces = 1024;
// A part of at least this many rows is joined by a few threads at once.
constexpr std::size_t kJoinAtOnceRows = 8192;
constexpr std::size_t kJoinShares = 4;
// A commit's work that needs no disk goes to a second thread from this many rows on.
constexpr std::size_t kAsideRows = 8192;

// The rows' bytes joined as store_row::serialise joins them ('[', the rows with ',' between
// them, ']'), as texts to be written one after another: a large part is joined by a few threads
// at once, each counting and copying a run of rows into a text of its own, since the copy is
// most of what planning such a part costs.
std::vector<std::string> joined(const RowsAt& rows) {
  const std::size_t shares = rows.size() >= kJoinAtOnceRows ? kJoinShares : 1;
  std::vector<std::string> texts(shares);
  fork_join::each_at_once(shares, [&](std::size_t share) {
    const std::size_t first = rows.size() * share / shares;
    const std::size_t end = rows.size() * (share + 1) / shares;
    const bool opens = share == 0, closes = share + 1 == shares;
    std::size_t size = std::size_t{opens} + std::size_t{closes};
    for (std::size_t k = first; k < end; ++k) size += rows[k]->bytes().size() + (k ? 1 : 0);
    texts[share].resize_and_overwrite(size, [&](char* data, std::size_t n) {
      large_pages::advise(data, n);
      char* at = data;
      if (opens) *at++ = '[';
      for (std::size_t k = first; k < end; ++k) {
        if (k) *at++ = ',';
        const std::string_view bytes = rows[k]->bytes();
        std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
      }
      if (closes) *at++ = ']';
      return n;
    });
  });
  return texts;
}

// The same text as the pieces where its bytes already lie: rows that follow each other in one
// text with a single ',' between them, as the rows read from one file do, are one piece. None
// when that takes more than kMaxPieces.
std::optional<std::vector<std::string_view>> pieces_of(const RowsAt& rows) {
  std::vector<std::string_view> pieces;
  pieces.push_back("[");
  std::string_view run;
  auto end_run = [&] {
    if (run.empty()) return;
    if (pieces.size() > 1) pieces.push_back(",");
    pieces.push_back(run);
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::string_view bytes = rows[k]->bytes();
    // Only a byte of the text that holds both can lie between two rows' bytes.
    const auto run_end = reinterpret_cast<std::uintptr_t>(run.data()) + run.size();
    if (!run.empty() && reinterpret_cast<std::uintptr_t>(bytes.data()) == run_end + 1 &&
        run.data()[run.size()] == ',') {
      run = std::string_view(run.data(), run.size() + 1 + bytes.size());
      continue;
    }
    end_run();
    if (pieces.size() + 3 > kMaxPieces) return std::nullopt;  // with this run, its ',' and ']'
    run = bytes;
  }
  end_run();
  pieces.push_back("]");
  return pieces;
}

// Writes `digest` over the first pending digest at or after `from` in `text`; the position after
// it, or npos when no digest is pending there. Inside a JSON string a quote is always escaped, so
// the member text below is found only where the member itself is.
std::size_t fill_pending_digest(std::string& text, std::size_t from, std::string_view digest) {
  for (std::size_t at = text.find(kDigestMember, from); at != std::string::npos;
       at = text.find(kDigestMember, at + 1)) {
    const std::size_t value = at + kDigestMember.size();
    if (std::string_view(text).substr(value, kPendingDigest.size()) != kPendingDigest) continue;
    text.replace(value, digest.size(), digest);
    return value + digest.size();
  }
  return std::string::npos;
}

}  // namespace

IdIndex& Disk::writable_index() {
  if (id_index.use_count() != 1) id_index = std::make_shared<IdIndex>(*id_index);
  // Every index is made as a mutable object; only this Disk holds this one now.
  return const_cast<IdIndex&>(*id_index);
}

Result<bool> Disk::manifest_on_disk_is_ours(const std::string& path) const {
  Manifest on_disk = TRY(read_manifest(path, entity));
  return on_disk == TRY(full_manifest());
}

Status Disk::commit(const Json& rows) {
  // An unconfirmed Disk no longer knows which manifest is on disk; say so rather than "changed".
  TRY(ensure_healthy());
  const std::string path = manifest_file(root, entity);
  if (!TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
  TRY(hold_full_manifest());

  store_split_plan::TableSet tables;
  tables.emplace(entity, rows);
  store_split_scopes::ScopeTable scope_table;
  scope_table.emplace(entity, scope);
  const std::string global = join(root, "global");
  fs::Stat g = TRY(fs::stat(global));
  // With the shows present, rows naming a show without a GameSession record stay global.
  if (g.exists && g.kind == fs::Kind::dir && entity != "GameSession") {
    tables.emplace("GameSession", TRY(store_files::read(join(global, "GameSession.json"))));
    scope_table.emplace("GameSession", Scope::Global);
  }
  store_split_plan::Plan plan = TRY(store_split_plan::plan(tables, scope_table));
  if (entity != "GameSession") plan.erase(Partition::global("GameSession"));

  ChangedParts changed;
  std::set<Partition> removed;
  for (auto& [key, new_rows] : plan)
    if (!same_rows(parts, key, new_rows)) changed.emplace(key, std::move(new_rows));
  for (const auto& [key, old_rows] : parts)
    if (!plan.contains(key)) removed.insert(key);
  TRY(ensure_healthy());
  return commit_planned(TRY(plan_commit(rows, std::move(changed), removed)), true);
}

Status Disk::commit_touched(const Json& rows, const std::set<std::string>& touched,
                            const std::set<std::string>& known) {
  TRY(ensure_healthy());
  if (!rows.is_array()) return fail(std::string(kInvalidRowId));
  Status st = commit_touched(store_row::to_rows(rows), touched, known);
  // The placements name the rows by address, and the rows made here go when this call ends
  // (only the parts it rewrote keep theirs): the next commit must not take them for its own.
  placements.clear();
  part_positions.clear();
  return st;
}

Status Disk::commit_touched(const store_row::Rows& rows, const std::set<std::string>& touched,
                            const std::set<std::string>& known) {
  // The shows are copied only when they changed.
  return commit_touched(rows, touched,
                        known_shows.same_as(known)
                            ? known_shows.shared()
                            : std::make_shared<const std::set<std::string>>(known));
}

Status Disk::commit_touched(const store_row::Rows& rows, const std::set<std::string>& touched,
                            std::shared_ptr<const std::set<std::string>> known) {
  TRY(ensure_healthy());
  // Compared only when they are another set than the last commit's.
  const bool known_changed = !known_shows.same_as(*known);
  TRY(commit_planned(TRY(plan_touched(rows, touched, *known, known_changed)), false));
  known_shows = HeldShows(std::move(known));
  return ok();
}

std::uint32_t id_hash(std::string_view id) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

namespace {

// The ids a commit was told changed, asked of every row: a few are compared directly.
class TouchedIds {
 public:
  explicit TouchedIds(const std::set<std::string>& touched) {
    for (const std::string& t : touched) {
      views_.push_back(t);
      hashes_.push_back(id_hash(t));
    }
    if (views_.size() > 8) {
      set_.insert(views_.begin(), views_.end());
      hash_set_.insert(hashes_.begin(), hashes_.end());
    }
  }
  bool contains(std::string_view id) const {
    if (views_.size() > 8) return set_.contains(id);
    for (std::string_view t : views_)
      if (t == id) return true;
    return false;
  }
  // Whether an id with this hash may be touched.
  bool may_contain(std::uint32_t hash) const {
    if (views_.size() > 8) return hash_set_.contains(hash);
    for (std::uint32_t h : hashes_)
      if (h == hash) return true;
    return false;
  }
  const std::vector<std::string_view>& all() const { return views_; }
  const std::vector<std::uint32_t>& hashes() const { return hashes_; }

 private:
  std::vector<std::string_view> views_;
  std::vector<std::uint32_t> hashes_;
  std::unordered_set<std::string_view> set_;
  std::unordered_set<std::uint32_t> hash_set_;
};

constexpr std::string_view kMissingMembership = "Missing partition membership.";

// Whether two of `count` ids are the same, `id_of(i)` giving the i-th: a table of their indices,
// so that a commit of many rows holds no node or copy per id.
template <class IdOf>
bool any_repeated(std::size_t count, IdOf id_of) {
  std::size_t size = 16;
  while (size < count * 2) size *= 2;
  std::vector<std::uint32_t> table(size, 0);  // index + 1; 0: empty
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view row_id = id_of(i);
    for (std::size_t at = std::hash<std::string_view>{}(row_id) & mask;; at = (at + 1) & mask) {
      if (table[at] == 0) {
        table[at] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (id_of(table[at] - 1) == row_id) return true;
    }
  }
  return false;
}

// The plan of a touched commit, in the order it is decided: the parts a touched row can affect,
// where each row goes, the refusals that keep the next state loadable, the part files to write,
// the manifest's bytes and the id index's changes. No step touches a file or the Disk.
class TouchedPlanner {
 public:
  TouchedPlanner(const Disk& disk, const store_row::Rows& rows,
                 const std::set<std::string>& touched, const std::set<std::string>& known,
                 bool known_changed)
      : disk_(disk),
        rows_(rows),
        known_(known),
        all_touched_(known_changed),
        index_(*disk.id_index),
        n_(rows.size()),
        as_(plan_.assembled.emplace()),
        touched_ids_(all_touched_ ? no_ids() : touched),
        last_(all_touched_ ? no_placements() : disk.placements) {}

  Result<CommitPlan> run() {
    mark_touched_parts();
    if (!TRY(place_in_place())) {
      TRY(place_rows());
      TRY(assign_rows());
    }
    TRY(check_ids());
    TRY(plan_parts());
    mark_superseded();
    TRY(assemble_manifest());
    return std::move(plan_);
  }

 private:
  // An in-scope part's rows in row order, as their positions among the writer's rows: the list
  // of the rows themselves is made only for a part that is written, while its file is.
  struct Assigned {
    std::vector<std::uint32_t> positions;
  };

  static const std::set<std::string>& no_ids() {
    static const std::set<std::string> none;
    return none;
  }
  static const std::vector<RowPlacement>& no_placements() {
    static const std::vector<RowPlacement> none;
    return none;
  }

  // The parts a touched row left; every other part keeps its rows unless a row joins it.
  void mark_touched_parts() {
    number_in_scope_.assign(index_.parts(), 0);
    if (all_touched_) {
      for (const auto& [key, old_rows] : disk_.parts) in_scope_.insert(key);
      number_in_scope_.assign(index_.parts(), 1);
      return;
    }
    for (std::string_view row_id : touched_ids_.all())
      if (IdIndex::Number p = index_.find(row_id); p != IdIndex::kNone) {
        in_scope_.insert(index_.key(p));
        number_in_scope_[p] = 1;
      }
  }

  // Each row: the one the last commit placed at the cursor (the same object, so the same id and
  // part), or one read and, when touched, placed anew. An id is read only where it is needed.
  Status place_rows() {
    as_.placements.resize(n_);
    aligned_ = n_ == last_.size();
    std::size_t j = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      const store_row::StoredRow* row = rows_[k].get();
      bool is_touched = false;
      if (advance_to(row, j))
        is_touched = TRY(take_last_placement(k, *row, j));
      else
        is_touched = TRY(read_new_row(k, *row));
      if (is_touched) as_.placements[k].part = TRY(place_anew(k, *row));
    }
    return ok();
  }

  // Whether the last commit's row at the cursor is `row`. Rows of the last commit whose ids were
  // touched are gone, replaced or moved: a touched row is placed anew wherever it is, so the
  // cursor passes them for good.
  bool advance_to(const store_row::StoredRow* row, std::size_t& j) const {
    if (j < last_.size() && last_[j].row == row) return true;
    if (j >= last_.size()) return false;
    while (j < last_.size() && last_[j].row != row && touched_ids_.may_contain(last_[j].id_hash))
      ++j;
    return j < last_.size() && last_[j].row == row;
  }

  // Row k is the last commit's row at the cursor: it keeps that placement, and is touched only
  // when its id is.
  Result<bool> take_last_placement(std::size_t k, const store_row::StoredRow& row,
                                   std::size_t& j) {
    std::vector<RowPlacement>& next = as_.placements;
    aligned_ = aligned_ && j == k;
    next[k] = last_[j++];
    if (all_touched_ || !touched_ids_.may_contain(next[k].id_hash)) return all_touched_;
    return touched_ids_.contains(TRY(id(row, as_.spill)));
  }

  // Row k is new to the cursor: its id is read, and the order stays the last commit's only while
  // each row has the id the last commit had at its position.
  Result<bool> read_new_row(std::size_t k, const store_row::StoredRow& row) {
    const std::string_view row_id = TRY(id(row, as_.spill));
    as_.placements[k] = {&row, IdIndex::kNone, id_hash(row_id)};
    if (aligned_) {
      std::string_view before = k < last_.size() ? TRY(id(*last_[k].row, as_.spill)) : "";
      aligned_ = k < last_.size() && before == row_id;
    }
    return all_touched_ || touched_ids_.contains(row_id);
  }

  // A touched row goes to the part its scope gives it; a show nobody knows keeps it global. Its
  // placement's part: the slot of that part.
  Result<std::uint32_t> place_anew(std::size_t k, const store_row::StoredRow& row) {
    Partition key = TRY(store_split_scopes::partition(disk_.entity, disk_.scope, row));
    if (key.show_id && !known_.contains(*key.show_id)) key = Partition::global(disk_.entity);
    auto [slot, inserted] =
        slots_.try_emplace(key, static_cast<std::uint32_t>(as_.index_parts.size()));
    if (inserted) {
      as_.index_parts.push_back(key);
      if (IdIndex::Number p = index_.number_of(key); p != IdIndex::kNone) number_in_scope_[p] = 1;
      in_scope_.insert(std::move(key));
    }
    placed_.push_back(static_cast<std::uint32_t>(k));
    return RowPlacement::kSlot | slot->second;
  }

  // The common commit: the rows lie where the last commit placed them, the same objects but for
  // a few with the same ids. Only those few and the rows of touched ids are looked at, and each
  // in-scope part's rows are the positions it had with theirs taken out or put in; the plan then
  // holds only the placements that change. False, having changed nothing, for any other list,
  // which the full placement handles with the same outcome.
  Result<bool> place_in_place() {
    if (all_touched_ || last_.empty() || n_ != last_.size() ||
        disk_.part_positions.size() != index_.parts())
      return false;
    const std::vector<std::uint32_t> odd = rows_to_look_at();
    if (odd.size() * 4 > n_) return false;
    for (std::uint32_t k : odd) {
      if (rows_[k].get() == last_[k].row) continue;
      auto now = id_at(k);
      auto before = id(*last_[k].row, as_.spill);
      if (!now || !before || *now != *before) return false;
    }
    as_.in_place = true;
    aligned_ = true;  // every row has the id the last commit had at its position
    untouched_ = n_;
    bool missing = false;
    for (std::uint32_t k : odd) {
      RowPlacement now = last_[k];
      if (TRY(place_looked_at(k, now, missing))) as_.changes.emplace_back(k, now);
    }
    // After every row's own refusal, as assign_rows would have it.
    if (missing) return fail(std::string(kMissingMembership));
    untouched_ -= placed_.size();
    for (const Partition& key : in_scope_) assign_in_place(key);
    return true;
  }

  // The rows the last commit had elsewhere (another object) and those whose id hash a touched id
  // may have, in row order: a table of the touched ids' hashes keeps the rest to one comparison.
  std::vector<std::uint32_t> rows_to_look_at() const {
    constexpr std::uint32_t kBits = 4096;
    std::array<std::uint64_t, kBits / 64> hashes{};
    for (std::uint32_t h : touched_ids_.hashes()) hashes[h % kBits / 64] |= 1ull << (h % 64);
    std::vector<std::uint32_t> odd;
    // Held in locals, so that the loop reads each row and placement once and nothing else.
    const store_row::Row* rows = rows_.data();
    const RowPlacement* last = last_.data();
    const std::size_t n = n_;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t h = last[k].id_hash;
      if (rows[k].get() != last[k].row || (hashes[h % kBits / 64] >> (h % 64) & 1))
        odd.push_back(static_cast<std::uint32_t>(k));
    }
    return odd;
  }

  // Row k of those looked at, `now` its last placement: as take_last_placement or read_new_row
  // and place_anew would place it. Whether its placement changes; `missing` when its id is in no
  // part.
  Result<bool> place_looked_at(std::uint32_t k, RowPlacement& now, bool& missing) {
    const store_row::StoredRow& row = *rows_[k];
    if (&row == now.row) {
      if (!touched_ids_.may_contain(now.id_hash) || !touched_ids_.contains(TRY(id(row, as_.spill))))
        return false;
      now.part = TRY(place_anew(k, row));
      return true;
    }
    const std::string_view row_id = TRY(id_at(k));
    now = {&row, IdIndex::kNone, id_hash(row_id)};
    if (touched_ids_.contains(row_id)) now.part = TRY(place_anew(k, row));
    else if ((now.part = index_.find(row_id)) == IdIndex::kNone) missing = true;
    return true;
  }

  // An in-scope part's rows: the positions it had, less those looked at that now go elsewhere,
  // with those looked at that now go to it, in row order.
  void assign_in_place(const Partition& key) {
    const IdIndex::Number number = index_.number_of(key);
    auto slot = slots_.find(key);
    auto goes_here = [&](std::uint32_t part) {
      if (part & RowPlacement::kSlot)
        return slot != slots_.end() && (part & ~RowPlacement::kSlot) == slot->second;
      return number != IdIndex::kNone && part == number;
    };
    static const std::vector<std::uint32_t> kNoRows;
    const Disk::Positions* held = number != IdIndex::kNone ? &disk_.part_positions[number] : nullptr;
    const std::vector<std::uint32_t>& had = held && *held ? **held : kNoRows;
    const auto& changes = as_.changes;
    std::vector<std::uint32_t> positions;
    positions.reserve(had.size() + changes.size());
    std::size_t i = 0, m = 0;
    while (i < had.size() || m < changes.size()) {
      if (m == changes.size() || (i < had.size() && had[i] < changes[m].first)) {
        positions.push_back(had[i++]);
        continue;
      }
      if (i < had.size() && had[i] == changes[m].first) ++i;
      if (goes_here(changes[m].second.part)) positions.push_back(changes[m].first);
      ++m;
    }
    if (!positions.empty()) assigned_[key].positions = std::move(positions);
  }

  // Each in-scope part's rows in row order; an untouched row stays in the part the index names.
  Status assign_rows() {
    std::vector<RowPlacement>& next = as_.placements;
    std::vector<Assigned*> by_slot(as_.index_parts.size());
    std::vector<Assigned*> by_number(index_.parts(), nullptr);
    for (std::size_t k = 0; k < n_; ++k) {
      Assigned* into = nullptr;
      const std::uint32_t part = next[k].part;
      if (part != IdIndex::kNone && (part & RowPlacement::kSlot)) {
        Assigned*& slot = by_slot[part & ~RowPlacement::kSlot];
        if (!slot) slot = &assigned_[as_.index_parts[part & ~RowPlacement::kSlot]];
        into = slot;
      } else {
        IdIndex::Number p = part;
        if (p == IdIndex::kNone) {
          p = index_.find(id_of(k));
          if (p == IdIndex::kNone) return fail(std::string(kMissingMembership));
          next[k].part = p;
        }
        ++untouched_;
        if (!number_in_scope_[p]) continue;
        Assigned*& slot = by_number[p];
        if (!slot) slot = &assigned_[index_.key(p)];
        into = slot;
      }
      into->positions.push_back(static_cast<std::uint32_t>(k));
    }
    return ok();
  }

  // Two rows with one id would commit a state that no longer loads. An id nobody touched is held
  // by the one row it was held by, so only touched ids can repeat.
  Status check_ids() {
    {
      if (any_repeated(placed_.size(), [&](std::size_t i) { return id_of(placed_[i]); }))
        return fail(std::string(kDuplicateId));
    }
    if (all_touched_) return ok();
    // Every id the index holds and nobody touched is held by exactly one untouched row: more rows
    // repeat an id, fewer lost a record without saying so; either would write a state that no
    // longer loads.
    std::size_t kept_ids = index_.size();
    for (std::string_view row_id : touched_ids_.all()) kept_ids -= index_.contains(row_id);
    if (untouched_ > kept_ids) return fail(std::string(kDuplicateId));
    if (untouched_ < kept_ids) return fail(std::string(kMissingMembership));
    return ok();
  }

  // Ids are read from the rows whenever they are needed (a view into the row, as cheap as a held
  // copy), so a commit holds no list of them.
  Result<std::string_view> id_at(std::size_t k) { return id(*rows_[k], as_.spill); }
  // Row k's id, where a read above has already accepted it.
  std::string_view id_of(std::size_t k) {
    auto row_id = id_at(k);
    return row_id ? *row_id : std::string_view();
  }

  // Every in-scope part whose rows changed gets a new generation file; one left without rows
  // leaves the manifest.
  Status plan_parts() {
    for (const Partition& key : in_scope_) {
      auto it = assigned_.find(key);
      if (it == assigned_.end()) {
        if (disk_.parts.contains(key)) plan_.removed.insert(key);
        continue;
      }
      if (same_rows(disk_.parts, key, RowsAt{rows_, it->second.positions})) continue;
      const std::size_t held = disk_.part_at(key);
      plan_.written.push_back(TRY(new_part(key, held, it->second)));
      held_of_written_.push_back(held);
    }
    return ok();
  }

  // `held`: where the current manifest lists the part.
  Result<CommitPlan::NewPart> new_part(const Partition& key, std::size_t held_at, Assigned& a) {
    CommitPlan::NewPart np{key, {}, {}, {}, {}, {}};
    std::size_t size = 0;
    const RowsAt rows{rows_, a.positions};
    if (auto pieces = pieces_of(rows)) {
      np.pieces = std::move(*pieces);
      for (std::string_view piece : np.pieces) size += piece.size();
    } else {
      np.texts = joined(rows);
      for (const std::string& text : np.texts) {
        np.pieces.push_back(text);
        size += text.size();
      }
    }
    np.part.show_id = key.show_id;
    np.part.generation = uuid::new_v4();
    np.part.sha256 = digest_now_or_pending(np, size);
    np.path = TRY(file(disk_.root, disk_.entity, np.part));
    const bool listed = held_at < disk_.manifest.parts.size();
    auto held = disk_.parts.find(key);
    bool same_part_ids = listed && disk_.shares.size() == disk_.manifest.parts.size() &&
                         held != disk_.parts.end();
    if (same_part_ids) same_part_ids = TRY(keeps_ids(held->second->rows(), a));
    // With the rows keeping their ids, the part's ids are copied from the bytes held.
    if (same_part_ids) {
      const Part& old_part = disk_.manifest.parts[held_at];
      std::string scratch;
      np.share = share_prefix(np.part);
      np.share.append(disk_.share_at(held_at, scratch).substr(share_prefix(old_part).size()));
      if (!disk_.ids_in_rows) np.part.ids = old_part.ids;
    } else {
      std::vector<std::string_view> part_ids;
      part_ids.reserve(a.positions.size());
      for (std::size_t k : a.positions) part_ids.push_back(TRY(id_at(k)));
      np.share = share_bytes(np.part, part_ids);
      if (!disk_.ids_in_rows) np.part.ids.assign(part_ids.begin(), part_ids.end());
    }
    np.source = &rows_;
    np.positions = std::move(a.positions);
    if (same_part_ids) np.same_ids_as = held->second.get();
    return np;
  }

  // The rows the part held, one by one: the same object, or one with the same id.
  Result<bool> keeps_ids(const store_row::Rows& before, const Assigned& a) {
    bool same = before.size() == a.positions.size();
    for (std::size_t i = 0; same && i < before.size(); ++i)
      if (before[i] != rows_[a.positions[i]])
        same = TRY(id(*before[i], as_.spill)) == TRY(id_at(a.positions[i]));
    return same;
  }

  // The current manifest's parts that are rewritten or removed, in its order.
  void mark_superseded() {
    std::vector<std::size_t> at;
    for (std::size_t held : held_of_written_)
      if (held < disk_.manifest.parts.size()) at.push_back(held);
    for (const Partition& key : plan_.removed)
      if (std::size_t held = disk_.part_at(key); held < disk_.manifest.parts.size())
        at.push_back(held);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (std::size_t k : at) plan_.superseded.push_back(disk_.manifest.parts[k]);
  }

  // The manifest: the parts in partition order, each from its bytes, then the rows' ids. With
  // every row where a row of its id was, the order is the last commit's: its bytes are copied,
  // not written again.
  Status assemble_manifest() {
    const std::string_view current_bytes = disk_.manifest_cache.current_bytes
                                               ? std::string_view(*disk_.manifest_cache.current_bytes)
                                               : "";
    const bool same_ids = aligned_ && !all_touched_ && disk_.order_offset &&
                          *disk_.order_offset <= current_bytes.size() &&
                          current_bytes.substr(*disk_.order_offset).starts_with(kManifestOrderHead);
    std::string_view old_order;
    if (same_ids) old_order = current_bytes.substr(*disk_.order_offset);
    std::string& out = as_.manifest;
    out.reserve(TRY(manifest_size(old_order, same_ids)));
    out += manifest_head(disk_.manifest);
    append_shares(out);
    as_.order_offset = out.size();
    if (same_ids) {
      out += old_order;
    } else {
      out += kManifestOrderHead;
      for (std::size_t k = 0; k < n_; ++k) {
        if (k) out.push_back(',');
        append_json_string(out, id_of(k));
      }
      out += kManifestTail;
    }
    // Compared in place: the cached manifest may be large.
    if (plan_.written.empty() && plan_.removed.empty())
      as_.unchanged = disk_.manifest_cache.current_bytes
                          ? out == *disk_.manifest_cache.current_bytes
                          : out == manifest_bytes(disk_.manifest);
    if (!disk_.ids_in_rows && !same_ids)
      for (std::size_t k = 0; k < n_; ++k)
        as_.order.push_back(id_of(k));  // the held manifest's order, set on success
    return ok();
  }

  Result<std::size_t> manifest_size(std::string_view old_order, bool same_ids) {
    std::size_t size = 64 + disk_.entity.size() + old_order.size();
    for (const auto& [key, share] : disk_.shares) size += share.size + 1;
    for (const CommitPlan::NewPart& np : plan_.written) size += np.share.size() + 1;
    if (!same_ids)
      for (std::size_t k = 0; k < n_; ++k) size += TRY(id_at(k)).size() + 3;
    return size;
  }

  // The parts' entries in partition order: a new part's in its place, a held part's as held.
  // Held entries that follow one another with a ',' between them in the bytes that hold them (the
  // last manifest's) are copied as one run.
  void append_shares(std::string& out) {
    using Entry = CommitPlan::Assembled::Entry;
    std::string_view run;  // held entries not yet copied, as they lie
    auto add = [&](std::size_t held, std::size_t written, std::string_view share, bool joins) {
      const auto h = static_cast<std::uint32_t>(held), w = static_cast<std::uint32_t>(written);
      // Only a byte of the text that holds both can lie between two entries.
      if (joins && !run.empty() && share.data() == run.data() + run.size() + 1 &&
          run.data()[run.size()] == ',') {
        as_.entries.push_back({h, w, out.size() + run.size() + 1, share.size()});
        run = std::string_view(run.data(), run.size() + 1 + share.size());
        return;
      }
      out += run;
      run = {};
      if (!as_.entries.empty()) out.push_back(',');
      as_.entries.push_back({h, w, out.size(), share.size()});
      if (joins) run = share;
      else out += share;
    };
    const std::vector<Part>& parts = disk_.manifest.parts;
    const std::vector<CommitPlan::NewPart>& written = plan_.written;
    as_.entries.reserve(parts.size() + written.size());
    std::size_t w = 0;
    std::string scratch;
    // An entry made into `scratch` is copied at once, before the next one is made there.
    const bool held_in_place = disk_.shares.size() == parts.size();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      for (; w < written.size() && compare_key(disk_.entity, parts[k], written[w].key) > 0; ++w)
        add(Entry::kNone, w, written[w].share, false);
      if (w < written.size() && compare_key(disk_.entity, parts[k], written[w].key) == 0) {
        add(k, w, written[w].share, false);
        ++w;
        continue;
      }
      if (!plan_.removed.empty() && plan_.removed.contains(part_key(disk_.entity, parts[k])))
        continue;
      add(k, Entry::kNone, disk_.share_at(k, scratch), held_in_place);
    }
    for (; w < written.size(); ++w) add(Entry::kNone, w, written[w].share, false);
    out += run;
  }

  const Disk& disk_;
  const store_row::Rows& rows_;
  const std::set<std::string>& known_;
  const bool all_touched_;
  const IdIndex& index_;
  const std::size_t n_;
  CommitPlan plan_;
  CommitPlan::Assembled& as_;
  const TouchedIds touched_ids_;
  const std::vector<RowPlacement>& last_;

  std::set<Partition> in_scope_;
  std::vector<char> number_in_scope_;
  std::vector<std::uint32_t> placed_;  // the rows placed anew
  std::map<Partition, std::uint32_t> slots_;
  bool aligned_ = false;  // every row where the last commit had a row of its id
  std::map<Partition, Assigned> assigned_;
  std::size_t untouched_ = 0;
  std::vector<std::size_t> held_of_written_;  // where the current manifest lists each written part
};

}  // namespace

Result<CommitPlan> Disk::plan_touched(const store_row::Rows& rows,
                                      const std::set<std::string>& touched,
                                      const std::set<std::string>& known,
                                      bool known_changed) const {
  return TouchedPlanner(*this, rows, touched, known, known_changed).run();
}

Status Disk::commit_parts(const Json& rows, const ChangedParts& changed,
                          const std::set<Partition>& removed) {
  TRY(ensure_healthy());
  TRY(hold_full_manifest());
  return commit_planned(TRY(plan_commit(rows, changed, removed)), false);
}

Status Disk::commit_planned(CommitPlan plan, bool recheck_manifest) {
  TRY(ensure_healthy());
  // Everything that can be refused was decided by the plan before the first byte is written, so
  // a bad row leaves no stray generation file behind.
  const std::string path = manifest_file(root, entity);
  if (!manifest_cache.current_bytes) TRY(install_first_manifest(path));
  if (Clock::now() - last_checkpoint_time >= std::chrono::seconds(60)) TRY(checkpoint());

  auto guard = TRY(store_files::lock(path));
  failpoint::hit("disk.commit.locked");
  if (recheck_manifest && !TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
  if (plan.assembled ? plan.assembled->unchanged : plan.next == manifest) return ok();
  std::string bytes = TRY(write_plan(plan, path));
  std::vector<SharedRows> retired = adopt(plan, std::move(bytes));

  // The commit has succeeded; a file that could not be deleted is only an unnamed leftover. Many
  // rows let go of are released on a second thread meanwhile (a row's count is safe to change
  // from any thread, and nothing else here reads them).
  std::size_t retired_rows = 0;
  for (const SharedRows& rows : retired) retired_rows += rows->size();
  fork_join::each_at_once(retired_rows >= kAsideRows ? 2 : 1, [&](std::size_t share) {
    if (share == 0) (void)prune_expired(plan.superseded);
    else retired.clear();
  });
  failpoint::hit("disk.commit.pruned");
  return ok();
}

Result<CommitPlan> Disk::plan_commit(const Json& rows, ChangedParts changed,
                                     const std::set<Partition>& removed) const {
  if (!rows.is_array()) return fail(std::string(kInvalidRowId));
  Manifest full;
  const Manifest* current = &manifest;
  if (ids_in_rows) {
    full = TRY(full_manifest());
    current = &full;
  }
  CommitPlan plan;
  plan.removed = removed;
  std::vector<std::string> order;
  order.reserve(rows.size());
  {
    std::unordered_set<std::string> seen;
    for (const Json& row : rows) {
      order.push_back(TRY(id(row)));
      // Two rows with one id would commit a state that no longer loads.
      if (!seen.insert(order.back()).second) return fail(std::string(kDuplicateId));
    }
  }
  for (auto& [key, new_rows] : changed) {
    if (new_rows.empty()) {
      plan.removed.insert(key);  // a part without rows is never listed
      continue;
    }
    CommitPlan::NewPart np{key, {}, {}, json::canonical_compact(new_rows), {}, {}};
    np.part.show_id = key.show_id;
    np.part.generation = uuid::new_v4();
    np.part.sha256 = hash::sha256_hex(np.bytes);
    for (const Json& row : new_rows) np.part.ids.push_back(TRY(id(row)));
    np.path = TRY(file(root, entity, np.part));
    np.share = share_bytes(np.part);
    np.rows = std::make_shared<const PartRows>(store_row::to_rows(std::move(new_rows)));
    plan.written.push_back(std::move(np));
  }

  std::map<Partition, Part> next;
  for (const Part& part : current->parts) next.emplace(part_key(entity, part), part);
  for (const Partition& key : plan.removed) next.erase(key);
  for (const CommitPlan::NewPart& np : plan.written) next.insert_or_assign(np.key, np.part);
  plan.next = empty_manifest(entity);
  for (auto& [key, part] : next) plan.next.parts.push_back(std::move(part));
  plan.next.order = std::move(order);

  for (const Part& part : current->parts)
    if (plan.removed.contains(part_key(entity, part)) || changed.contains(part_key(entity, part)))
      plan.superseded.push_back(part);
  return plan;
}

// The entity's first manifest, and its backup, exist before any part does: from now on a
// generation file without a manifest can only be damage.
Status Disk::install_first_manifest(const std::string& path) {
  std::string bytes = manifest_bytes(manifest);
  {
    auto guard = TRY(store_files::lock(path));
    fs::Stat st = TRY(fs::lstat(path));
    if (st.exists && !TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
    TRY(store_files::install(path, bytes));
  }
  manifest_cache.current_bytes = std::move(bytes);
  failpoint::hit("disk.commit.empty_manifest");
  return checkpoint();
}

namespace {

// The list of a writer's part's rows, unless the plan holds it already.
void make_rows(CommitPlan::NewPart& np) {
  if (np.rows) return;
  store_row::Rows rows;
  rows.reserve(np.positions.size());
  for (std::uint32_t k : np.positions) rows.push_back((*np.source)[k]);
  np.rows = std::make_shared<const PartRows>(std::move(rows));
}

}  // namespace

Result<std::string> Disk::write_plan(CommitPlan& plan, const std::string& path) {
  std::vector<CommitPlan::NewPart*> pending;
  for (CommitPlan::NewPart& np : plan.written)
    if (np.part.sha256 == kPendingDigest) pending.push_back(&np);
  std::vector<std::string> digests(pending.size());
  std::size_t rows_to_make = 0;
  for (const CommitPlan::NewPart& np : plan.written)
    if (!np.rows) rows_to_make += np.positions.size();
  auto write_parts = [&]() -> Status {
    for (const CommitPlan::NewPart& np : plan.written) {
      const std::string dir = fs::parent_dir(np.path);
      if (np.path.find('/') == std::string::npos) return fail("Missing partition directory.");
      TRY(fs::make_dirs(dir));
      if (np.pieces.empty()) TRY(store_files::install_generation(np.path, np.bytes));
      else TRY(store_files::install_generation(np.path, std::span(np.pieces)));
      failpoint::hit("disk.commit.part_written");
    }
    return ok();
  };
  // What needs no disk is done on a second thread while the files are written and flushed: the
  // digests of large parts, which the files do not depend on, and the lists of the written parts'
  // rows. Both threads are joined before anything else happens, on failure too: what the second
  // one reads belongs to the plan, and nothing it makes is taken on unless the commit succeeds.
  Status written = ok();
  const bool aside = !pending.empty() || rows_to_make >= kAsideRows;
  fork_join::each_at_once(aside ? 2 : 1, [&](std::size_t share) {
    if (share == 0) {
      written = write_parts();
      return;
    }
    for (std::size_t k = 0; k < pending.size(); ++k) digests[k] = sha256_of(*pending[k]);
    for (CommitPlan::NewPart& np : plan.written) make_rows(np);
  });
  TRY(std::move(written));
  if (!aside)
    for (CommitPlan::NewPart& np : plan.written) make_rows(np);
  // The parts' entries and the assembled manifest list the pending parts in this same order.
  std::size_t from = 0;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    CommitPlan::NewPart& np = *pending[k];
    np.part.sha256 = digests[k];
    if (fill_pending_digest(np.share, 0, digests[k]) == std::string::npos ||
        (plan.assembled &&
         (from = fill_pending_digest(plan.assembled->manifest, from, digests[k])) == std::string::npos))
      return fail("Partition digest could not be placed in its manifest.");
  }
  failpoint::hit("disk.commit.parts_written");

  std::string bytes =
      plan.assembled ? std::move(plan.assembled->manifest) : manifest_bytes(plan.next);
  if (Status installed = store_files::install(path, bytes); !installed) {
    // The rename may have happened before the failure: which manifest is on disk is unknown.
    unconfirmed = true;
    return fail(std::move(installed).error());
  }
  failpoint::hit("disk.commit.manifest_installed");
  return bytes;
}

// The index follows the parts: a removed part's ids leave it, a written part's rows replace the
// ones it held. An id that moved between parts may be met in either order (assign lets the later
// row have it and never takes it from a part that holds it now).
std::vector<IdIndex::Number> Disk::index_written(const CommitPlan& plan,
                                                 const std::vector<Partition>& slots) {
  std::vector<IdIndex::Number> numbers;
  if (plan.removed.empty() && plan.written.empty() && slots.empty()) return numbers;
  IdIndex& index = writable_index();
  for (const Partition& key : plan.removed)
    if (IdIndex::Number n = index.number_of(key); n != IdIndex::kNone) (void)index.assign(n, nullptr);
  for (const CommitPlan::NewPart& np : plan.written)
    (void)index.assign(index.number(np.key), np.rows, np.same_ids_as);
  numbers.reserve(slots.size());
  for (const Partition& key : slots) numbers.push_back(index.number(key));
  return numbers;
}

std::vector<SharedRows> Disk::adopt(CommitPlan& plan, std::string installed) {
  if (!plan.assembled) {
    adopt_next(plan, std::move(installed));
    return {};
  }
  std::vector<SharedRows> retired;
  CommitPlan::Assembled& as = *plan.assembled;
  const std::vector<IdIndex::Number> numbers = index_written(plan, as.index_parts);
  for (const Partition& key : plan.removed)
    if (auto it = parts.find(key); it != parts.end()) {
      retired.push_back(std::move(it->second));
      parts.erase(it);
    }
  for (CommitPlan::NewPart& np : plan.written) {
    SharedRows& held = parts[np.key];
    if (held) retired.push_back(std::move(held));
    held = std::move(np.rows);
  }
  adopt_entries(plan);
  if (!ids_in_rows && !as.order.empty()) manifest.order.assign(as.order.begin(), as.order.end());
  if (!ids_in_rows && as.order.empty() && as.placements.empty() && !as.in_place)
    manifest.order.clear();
  adopt_placements(plan, numbers);
  order_offset = as.order_offset;
  manifest_cache.current_bytes = std::move(installed);
  // The last checkpoint's manifest is read back from its backup when the next checkpoint needs
  // it, so a large entity holds one manifest, not two.
  store_files::release_checkpoint(manifest_cache);
  // Every part's entry is where the assembly put it in the bytes now cached.
  for (std::size_t k = 0; k < shares.size(); ++k)
    shares[k].second = Share{manifest_cache.current_bytes, as.entries[k].offset, as.entries[k].size};
  return retired;
}

// The rows' placements and each part's positions among them, from the plan.
void Disk::adopt_placements(CommitPlan& plan, const std::vector<IdIndex::Number>& numbers) {
  CommitPlan::Assembled& as = *plan.assembled;
  auto numbered = [&](RowPlacement p) {
    if (p.part & RowPlacement::kSlot) p.part = numbers[p.part & ~RowPlacement::kSlot];
    return p;
  };
  if (as.in_place) {
    for (const auto& [k, p] : as.changes) placements[k] = numbered(p);
    part_positions.resize(id_index->parts());
    for (const Partition& key : plan.removed)
      if (IdIndex::Number n = id_index->number_of(key); n != IdIndex::kNone)
        part_positions[n].reset();
    for (CommitPlan::NewPart& np : plan.written)
      part_positions[id_index->number_of(np.key)] =
          std::make_shared<const std::vector<std::uint32_t>>(std::move(np.positions));
    return;
  }
  for (RowPlacement& p : as.placements) p = numbered(p);
  placements = std::move(as.placements);
  std::vector<std::vector<std::uint32_t>> lists(id_index->parts());
  for (std::size_t k = 0; k < placements.size(); ++k)
    lists[placements[k].part].push_back(static_cast<std::uint32_t>(k));
  part_positions.assign(lists.size(), nullptr);
  for (std::size_t n = 0; n < lists.size(); ++n)
    if (!lists[n].empty())
      part_positions[n] = std::make_shared<const std::vector<std::uint32_t>>(std::move(lists[n]));
}

// The manifest's parts and their entries become those the assembled bytes list, in that order.
// When every part keeps its place (parts rewritten, none added or removed), only the rewritten
// ones change; else both lists are made again from the parts they held, which are moved.
void Disk::adopt_entries(CommitPlan& plan) {
  const std::vector<CommitPlan::Assembled::Entry>& entries = plan.assembled->entries;
  bool in_place = entries.size() == manifest.parts.size() && shares.size() == manifest.parts.size();
  for (std::size_t k = 0; in_place && k < entries.size(); ++k) in_place = entries[k].held == k;
  if (in_place) {
    for (std::size_t k = 0; k < entries.size(); ++k)
      if (entries[k].written != CommitPlan::Assembled::Entry::kNone)
        manifest.parts[k] = std::move(plan.written[entries[k].written].part);
    return;
  }
  const bool keyed = shares.size() == manifest.parts.size();
  std::vector<Part> next_parts;
  std::vector<std::pair<Partition, Share>> next_shares;
  next_parts.reserve(entries.size());
  next_shares.reserve(entries.size());
  for (const CommitPlan::Assembled::Entry& e : entries) {
    if (e.written != CommitPlan::Assembled::Entry::kNone) {
      CommitPlan::NewPart& np = plan.written[e.written];
      next_shares.emplace_back(np.key, Share{});
      next_parts.push_back(std::move(np.part));
      continue;
    }
    next_shares.emplace_back(keyed ? std::move(shares[e.held].first)
                                   : part_key(entity, manifest.parts[e.held]),
                             Share{});
    next_parts.push_back(std::move(manifest.parts[e.held]));
  }
  manifest.parts = std::move(next_parts);
  shares = std::move(next_shares);
}

void Disk::adopt_next(CommitPlan& plan, std::string installed) {
  (void)index_written(plan, {});
  for (const Partition& key : plan.removed) parts.erase(key);
  for (CommitPlan::NewPart& np : plan.written) parts.insert_or_assign(np.key, std::move(np.rows));
  manifest = std::move(plan.next);
  ids_in_rows = false;
  placements.clear();
  part_positions.clear();
  order_offset.reset();
  manifest_cache.current_bytes = std::move(installed);
  store_files::release_checkpoint(manifest_cache);
  point_shares();
}

}  // namespace corvanta::store_split_disk

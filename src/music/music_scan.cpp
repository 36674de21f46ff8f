#include "music/music_scan.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "music/music_extensions.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::music_library {

namespace {

// Reads at `offset` until `buffer` is full or the file ends; answers the bytes read.
Result<std::size_t> read_block(const fs::File& file, std::span<char> buffer, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = TRY(fs::current().pread(file, buffer.subspan(got), offset + got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::string path_text(std::string_view bytes) {
  std::string out = text::lossy_utf8(bytes);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Valid UTF-8 without a backslash passes unchanged; everything else is escaped behind a
// backslash, which therefore never stands for itself.
std::string path_key(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const int n = utf8::sequence_length(bytes, at);
    if (n > 0 && bytes[at] != '\\') {
      out.append(bytes.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (bytes[at] == '\\') {
      out += "\\\\";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(bytes[at]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
    ++at;
  }
  return out;
}

std::uint64_t whole_ms(std::int64_t ns) { return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1000000); }

// The quick fingerprint of a file the scan found, remembered across scans (below).
Result<std::string> scan_fingerprint(const std::string& path, std::span<char> buffer);

struct ScanRun {
  const std::string& root;
  const std::string& library_id;
  std::vector<Track>& out;
  std::size_t max_tracks;
  std::vector<char> buffer = std::vector<char>(kFingerprintBlock);

  Status folder(const std::string& dir, int depth) {
    if (depth > kMaxScanDepth || out.size() > max_tracks) return fail(std::string(kScanLimit));
    if (!TRY(fs::lstat(dir)).exists) return fail(fs::errno_message(dir, ENOENT));
    const auto names = TRY(fs::list_dir(dir));
    if (depth == 0) failpoint::pause("music.scan.root_listed");
    for (const std::string& name : names) {
      const std::string path = paths::join(dir, name);
      const fs::Stat st = TRY(fs::lstat(path));
      // Listed a moment ago and gone now: the folder is moving or going away under the walk.
      if (!st.exists) return fail(fs::errno_message(path, ENOENT));
      if (st.kind == fs::Kind::dir) {
        TRY(folder(path, depth + 1));
        continue;
      }
      // Links are not followed; FIFOs, sockets and devices are never opened.
      if (st.kind != fs::Kind::file || !is_media_name(name)) continue;
      TRY(add(path, name, st));
    }
    return ok();
  }

  Status add(const std::string& path, const std::string& name, const fs::Stat& st) {
    if (!fs::path_within(path, root) || path.size() == root.size()) return fail("prefix not found");
    if (out.size() >= max_tracks) return fail(std::string(kScanLimit));
    const std::string_view below =
        root == "/" ? std::string_view(path).substr(1) : std::string_view(path).substr(root.size() + 1);
    Track t;
    t.relative_path = path_text(below);
    t.id = scan_id(library_id, below);
    const std::size_t dot = name.rfind('.');
    t.title = (dot == std::string::npos || dot == 0) ? std::string() : text::lossy_utf8(name.substr(0, dot));
    t.source = std::string(kSource);
    t.file_name = text::lossy_utf8(name);
    t.library_id = library_id;
    t.file_size = st.size;
    t.modified_ms = whole_ms(st.mtime_ns);
    auto digest = scan_fingerprint(path, buffer);
    if (digest) {
      t.fingerprint = std::move(*digest);
      t.availability = std::string(availability::ready);
    } else {
      // A file that is there but cannot be read is "unreadable"; one that is gone went with its
      // folder, as far as the walk can tell.
      if (!TRY(fs::lstat(path)).exists) return fail(fs::errno_message(path, ENOENT));
      t.availability = std::string(availability::unreadable);
    }
    t.local_path = text::lossy_utf8(path);
    out.push_back(std::move(t));
    return ok();
  }
};

// An open-addressing table of positions, keyed by a precomputed hash; the caller's `same`
// compares the keys of two positions. No node per entry: reconciliation indexes hundreds of
// thousands of tracks and probes each once.
class FlatIndex {
 public:
  explicit FlatIndex(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty});
    mask_ = cap - 1;
  }
  // The position stored for the key of `hash` that `same(position)` recognises, or kEmpty.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same same) const {
    for (std::size_t k = hash & mask_;; k = (k + 1) & mask_) {
      const Slot& slot = slots_[k];
      if (slot.pos == kEmpty) return kEmpty;
      if (slot.hash == hash && same(slot.pos)) return slot.pos;
    }
  }
  // Stores `pos` under its key unless one is there; answers the slot's position.
  template <class Same>
  std::uint32_t& find_or_insert(std::uint64_t hash, std::uint32_t pos, Same same) {
    for (std::size_t k = hash & mask_;; k = (k + 1) & mask_) {
      Slot& slot = slots_[k];
      if (slot.pos == kEmpty) {
        slot = Slot{hash, pos};
        return slot.pos;
      }
      if (slot.hash == hash && same(slot.pos)) return slot.pos;
    }
  }
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t pos;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

std::uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>()(s); }
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  a ^= b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2);
  a ^= a >> 33;
  a *= 0xff51afd7ed558ccdull;
  return a ^ (a >> 33);
}

constexpr std::uint32_t kEnd = UINT32_MAX;
constexpr std::size_t kLargeLibrary = 10000;

// A stable sort by relative path (as bytes) that moves each track once and holds no second array
// of tracks: the order is found on positions, then the tracks are permuted in place.
void sort_by_path(std::vector<Track>& tracks) {
  std::vector<std::uint32_t> order(tracks.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return tracks[a].relative_path < tracks[b].relative_path;
  });
  // Position k takes the track at order[k]; each cycle of the permutation is walked once.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Track held = std::move(tracks[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      tracks[at] = std::move(tracks[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    tracks[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
}

}  // namespace

namespace {

Result<std::string> digest_open(fs::OpenedRegular& opened, bool full, std::span<char> buffer) {
  const std::uint64_t size = opened.stat.size;
  hash::Sha256 sha;
  if (full) {
    for (;;) {
      const std::size_t n = TRY(fs::current().read(opened.file, buffer));
      if (n == 0) break;
      sha.update(std::string_view(buffer.data(), n));
    }
  } else {
    char le[8];
    for (int k = 0; k < 8; ++k) le[k] = static_cast<char>((size >> (8 * k)) & 0xFF);
    sha.update(std::string_view(le, 8));
    const std::size_t head = TRY(read_block(opened.file, buffer, 0));
    sha.update(std::string_view(buffer.data(), head));
    if (size > kFingerprintBlock) {
      const std::size_t tail = TRY(read_block(opened.file, buffer, size - kFingerprintBlock));
      sha.update(std::string_view(buffer.data(), tail));
    }
  }
  TRY(opened.file.close());
  return sha.hex();
}

// Quick fingerprints of files the scan has read, by the file's identity and change stamps, so a
// rescan of an unchanged folder reads no content. The change time cannot be set from outside
// and moves with every write; a file changed within the last seconds is not remembered, since a
// second write inside one tick of the file system's clock would leave its stamps as they were.
struct Stamp {
  std::uint64_t dev, ino, size;
  std::int64_t mtime_ns, ctime_ns;
  bool operator==(const Stamp&) const = default;
};
struct StampHash {
  std::size_t operator()(const Stamp& s) const {
    return mix(mix(mix(s.dev, s.ino), s.size), mix(static_cast<std::uint64_t>(s.mtime_ns),
                                                   static_cast<std::uint64_t>(s.ctime_ns)));
  }
};
std::atomic<std::int64_t> settled_ns{std::int64_t{2} * 1000 * 1000 * 1000};
constexpr std::size_t kRememberedFiles = 2 * kMaxTracks;
Guarded<std::unordered_map<Stamp, std::string, StampHash>> QUICK_DIGESTS;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> scan_fingerprint(const std::string& path, std::span<char> buffer) {
  auto opened = TRY(fs::open_regular(path, /*follow_final_link=*/false));
  const fs::Stat& st = opened.stat;
  const Stamp stamp{st.dev, st.ino, st.size, st.mtime_ns, st.ctime_ns};
  {
    auto digests = QUICK_DIGESTS.lock_anyway();
    if (auto it = digests->find(stamp); it != digests->end()) return it->second;
  }
  std::string digest = TRY(digest_open(opened, false, buffer));
  if (now_ns() - std::max(st.ctime_ns, st.mtime_ns) >= settled_ns.load()) {
    auto digests = QUICK_DIGESTS.lock_anyway();
    if (digests->size() >= kRememberedFiles) digests->clear();
    digests->emplace(stamp, digest);
  }
  return digest;
}

}  // namespace

void set_fingerprint_settle_time(std::chrono::nanoseconds settle) { settled_ns.store(settle.count()); }

Result<std::string> fingerprint(const std::string& path, bool full, std::span<char> buffer) {
  if (!paths::names_a_file(path)) return fail(fs::errno_message(path, ENOENT));
  auto opened = TRY(fs::open_regular(path, /*follow_final_link=*/true));
  return digest_open(opened, full, buffer);
}

Result<std::string> fingerprint(const std::string& path, bool full) {
  std::vector<char> buffer(kFingerprintBlock);
  return fingerprint(path, full, buffer);
}

Status scan(const std::string& root, const std::string& library_id, const std::string& folder,
            std::vector<Track>& out, int depth, std::size_t max_tracks) {
  ScanRun run{root, library_id, out, max_tracks};
  return run.folder(folder, depth);
}

bool is_folder(const std::string& root) {
  if (!paths::names_a_file(root) || root.empty()) return false;
  auto st = fs::stat(root);
  return st && st->exists && st->kind == fs::Kind::dir;
}

std::string scan_id(std::string_view library_id, std::string_view below) {
  std::string id(library_id);
  id += ':';
  id += path_key(below);
  return id;
}

std::string rebased_scan_id(std::string_view id, std::string_view from, std::string_view to) {
  std::string out(to);
  out += id.substr(std::min(from.size(), id.size()));
  return out;
}

Result<std::optional<std::string>> refresh(Library& library) {
  library.online = is_folder(library.root);
  if (!library.online) {
    for (Track& t : library.tracks) t.availability = std::string(availability::drive_offline);
    return std::optional<std::string>{};
  }
  const std::string root = TRY(fs::canonical_path(library.root));
  const fs::Stat before = TRY(fs::stat(root));
  // Whether `root` still names the folder the scan started from.
  auto same_root = [&] {
    auto now = fs::stat(root);
    return now && now->exists && now->kind == fs::Kind::dir && now->dev == before.dev && now->ino == before.ino;
  };
  std::vector<Track> fresh;
  // A rescan finds about the tracks it found before: one array of that size, not a doubling one
  // that holds half as much again while it moves.
  fresh.reserve(library.tracks.size());
  if (auto scanned = scan(root, library.id, root, fresh, 0); !scanned) {
    if (!same_root()) return fail(std::string(kDriveOffline));
    return fail(std::move(scanned).error());
  }
  if (!same_root()) return fail(std::string(kDriveOffline));
  if (!library.forgotten.empty()) {
    const std::unordered_set<std::string_view> forgotten(library.forgotten.begin(), library.forgotten.end());
    std::erase_if(fresh, [&](const Track& t) { return forgotten.contains(t.relative_path); });
  }
  reconcile_tracks(library.tracks, fresh);
  // The previous tracks are done with. A large library's many small blocks are handed back to
  // the system now: kept by the allocator they could not serve the list's text and its read-back
  // when the list is written, and the process would hold both at once.
  const bool large = library.tracks.size() >= kLargeLibrary;
  std::vector<Track>().swap(library.tracks);
  if (large) ::malloc_trim(0);
  sort_by_path(fresh);
  library.tracks = std::move(fresh);
  return std::optional<std::string>(root);
}

bool refused_root(std::string_view canonical_root, std::string_view app_data_dir) {
  static constexpr std::array<std::string_view, 8> kSystemFolders{"/proc", "/sys", "/dev",  "/etc",
                                                                  "/usr",  "/boot", "/run", "/var"};
  if (canonical_root == "/" || canonical_root.empty()) return true;
  for (std::string_view system : kSystemFolders)
    if (fs::path_within(canonical_root, system)) return true;
  return !app_data_dir.empty() &&
         (fs::path_within(canonical_root, app_data_dir) || fs::path_within(app_data_dir, canonical_root));
}

bool expected_match(const Track& expected, const Track& candidate) {
  if (expected.file_size != 0 && expected.file_size != candidate.file_size) return false;
  if (!expected.fingerprint.empty()) return candidate.fingerprint == expected.fingerprint;
  return expected.relative_path == candidate.relative_path;
}

void reconcile_tracks(const std::vector<Track>& previous, std::vector<Track>& fresh) {
  const std::size_t n = fresh.size();
  // Chains of fresh positions in list order: by path (every track), and by (fingerprint, size)
  // for ready tracks with a fingerprint, the only ones a moved file can be.
  FlatIndex by_path(n), by_content(n);
  std::vector<std::uint32_t> next_path(n, kEnd), next_content(n, kEnd);
  for (std::size_t k = n; k-- > 0;) {
    const Track& f = fresh[k];
    const auto pos = static_cast<std::uint32_t>(k);
    std::uint32_t& head = by_path.find_or_insert(text_hash(f.relative_path), pos, [&](std::uint32_t other) {
      return fresh[other].relative_path == f.relative_path;
    });
    if (head != pos) {
      next_path[k] = head;
      head = pos;
    }
    if (f.availability == availability::ready && !f.fingerprint.empty()) {
      std::uint32_t& first = by_content.find_or_insert(
          mix(text_hash(f.fingerprint), f.file_size), pos, [&](std::uint32_t other) {
            return fresh[other].file_size == f.file_size && fresh[other].fingerprint == f.fingerprint;
          });
      if (first != pos) {
        next_content[k] = first;
        first = pos;
      }
    }
  }

  FlatIndex seen(previous.size());
  std::vector<Track> kept;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const Track& p = previous[i];
    const std::uint64_t path_hash = text_hash(p.relative_path);
    const std::uint64_t fp_hash = text_hash(p.fingerprint);
    const auto pos = static_cast<std::uint32_t>(i);
    const std::uint32_t earlier = seen.find_or_insert(mix(path_hash ^ (fp_hash << 1), p.file_size), pos,
                                                      [&](std::uint32_t other) {
                                                        const Track& o = previous[other];
                                                        return o.file_size == p.file_size &&
                                                               o.relative_path == p.relative_path &&
                                                               o.fingerprint == p.fingerprint;
                                                      });
    if (earlier != pos) continue;
    const std::uint32_t place = by_path.find(path_hash, [&](std::uint32_t other) {
      return fresh[other].relative_path == p.relative_path;
    });
    if (place != kEnd) {
      std::uint32_t hit = kEnd;
      bool unreadable_here = false;
      for (std::uint32_t k = place; k != kEnd; k = next_path[k]) {
        const Track& f = fresh[k];
        if (hit == kEnd && f.availability == availability::ready && expected_match(p, f)) hit = k;
        if (f.availability == availability::unreadable) unreadable_here = true;
      }
      if (hit != kEnd) {
        fresh[hit].id = p.id;
        continue;
      }
      if (unreadable_here) continue;
    }
    if (!p.fingerprint.empty()) {
      const std::uint32_t same = by_content.find(mix(fp_hash, p.file_size), [&](std::uint32_t other) {
        return fresh[other].file_size == p.file_size && fresh[other].fingerprint == p.fingerprint;
      });
      if (same != kEnd && next_content[same] == kEnd) {
        fresh[same].id = p.id;
        continue;
      }
    }
    Track missing = p;
    missing.availability = std::string(availability::missing);
    kept.push_back(std::move(missing));
  }
  // Appended only now: the chains above are positions in the fresh list as it was.
  fresh.reserve(n + kept.size());
  for (Track& t : kept) fresh.push_back(std::move(t));
}

}  // namespace corvanta::music_library

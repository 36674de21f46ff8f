#include "music/music_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "music/music_extensions.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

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

std::uint64_t whole_ms(std::int64_t ns) { return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1000000); }

struct ScanRun {
  const std::string& root;
  const std::string& library_id;
  std::vector<Track>& out;
  std::size_t max_tracks;
  std::vector<char> buffer = std::vector<char>(kFingerprintBlock);

  Status folder(const std::string& dir, int depth) {
    if (depth > kMaxScanDepth || out.size() > max_tracks) return fail(std::string(kScanLimit));
    const auto names = TRY(fs::list_dir(dir));
    for (const std::string& name : names) {
      const std::string path = paths::join(dir, name);
      const fs::Stat st = TRY(fs::lstat(path));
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
    t.id = library_id + ":" + t.relative_path;
    const std::size_t dot = name.rfind('.');
    t.title = (dot == std::string::npos || dot == 0) ? std::string() : text::lossy_utf8(name.substr(0, dot));
    t.source = std::string(kSource);
    t.file_name = text::lossy_utf8(name);
    t.library_id = library_id;
    t.file_size = st.size;
    t.modified_ms = whole_ms(st.mtime_ns);
    auto digest = fingerprint(path, false, buffer);
    if (digest) {
      t.fingerprint = std::move(*digest);
      t.availability = std::string(availability::ready);
    } else {
      t.availability = std::string(availability::unreadable);
    }
    t.local_path = text::lossy_utf8(path);
    out.push_back(std::move(t));
    return ok();
  }
};

struct PairKey {
  std::string_view fingerprint;
  std::uint64_t size;
  bool operator==(const PairKey&) const = default;
};
struct PairHash {
  std::size_t operator()(const PairKey& k) const {
    return std::hash<std::string_view>()(k.fingerprint) ^ (k.size * 0x9E3779B97F4A7C15ull);
  }
};
struct TripleKey {
  std::string_view path, fingerprint;
  std::uint64_t size;
  bool operator==(const TripleKey&) const = default;
};
struct TripleHash {
  std::size_t operator()(const TripleKey& k) const {
    return std::hash<std::string_view>()(k.path) * 31 ^ PairHash()({k.fingerprint, k.size});
  }
};

constexpr std::uint32_t kEnd = UINT32_MAX;

}  // namespace

Result<std::string> fingerprint(const std::string& path, bool full, std::span<char> buffer) {
  if (!paths::names_a_file(path)) return fail(fs::errno_message(path, ENOENT));
  auto opened = TRY(fs::open_regular(path, /*follow_final_link=*/true));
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

Result<std::optional<std::string>> refresh(Library& library) {
  library.online = is_folder(library.root);
  if (!library.online) {
    for (Track& t : library.tracks) t.availability = std::string(availability::drive_offline);
    return std::optional<std::string>{};
  }
  const std::string root = TRY(fs::canonical_path(library.root));
  std::vector<Track> fresh;
  TRY(scan(root, library.id, root, fresh, 0));
  if (!library.forgotten.empty()) {
    const std::unordered_set<std::string_view> forgotten(library.forgotten.begin(), library.forgotten.end());
    std::erase_if(fresh, [&](const Track& t) { return forgotten.contains(t.relative_path); });
  }
  reconcile_tracks(library.tracks, fresh);
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Track& a, const Track& b) { return a.relative_path < b.relative_path; });
  library.tracks = std::move(fresh);
  return std::optional<std::string>(root);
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
  std::unordered_map<std::string_view, std::uint32_t> by_path;
  std::unordered_map<PairKey, std::uint32_t, PairHash> by_content;
  std::vector<std::uint32_t> next_path(n, kEnd), next_content(n, kEnd);
  by_path.reserve(n);
  by_content.reserve(n);
  for (std::size_t k = n; k-- > 0;) {
    const Track& f = fresh[k];
    auto [p, added] = by_path.try_emplace(f.relative_path, static_cast<std::uint32_t>(k));
    if (!added) {
      next_path[k] = p->second;
      p->second = static_cast<std::uint32_t>(k);
    }
    if (f.availability == availability::ready && !f.fingerprint.empty()) {
      auto [c, fresh_key] = by_content.try_emplace(PairKey{f.fingerprint, f.file_size}, static_cast<std::uint32_t>(k));
      if (!fresh_key) {
        next_content[k] = c->second;
        c->second = static_cast<std::uint32_t>(k);
      }
    }
  }

  std::unordered_set<TripleKey, TripleHash> seen;
  seen.reserve(previous.size());
  std::vector<Track> kept;
  for (const Track& p : previous) {
    if (!seen.insert(TripleKey{p.relative_path, p.fingerprint, p.file_size}).second) continue;
    const auto place = by_path.find(p.relative_path);
    if (place != by_path.end()) {
      std::uint32_t hit = kEnd;
      bool unreadable_here = false;
      for (std::uint32_t k = place->second; k != kEnd; k = next_path[k]) {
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
      const auto same = by_content.find(PairKey{p.fingerprint, p.file_size});
      if (same != by_content.end() && next_content[same->second] == kEnd) {
        fresh[same->second].id = p.id;
        continue;
      }
    }
    Track missing = p;
    missing.availability = std::string(availability::missing);
    kept.push_back(std::move(missing));
  }
  // Appended only now: the chains above hold views into `fresh`.
  fresh.reserve(n + kept.size());
  for (Track& t : kept) fresh.push_back(std::move(t));
}

}  // namespace corvanta::music_library

/*
 * Decides whether a chosen set of tracks belongs to a saved library, and whether any candidate is
 * an expected track. Both compare through hash sets of borrowed text, so the track lists must
 * outlive each call's sets.
 */
#include "music/library_match.hpp"

#include <string_view>
#include <unordered_set>

#include "music/music_scan.hpp"
#include "platform/fs.hpp"

namespace corvanta::music_library::library_match {

namespace {

struct View {
  std::uint64_t size;
  std::string_view text;
  bool operator==(const View&) const = default;
};
struct ViewHash {
  std::size_t operator()(const View& v) const {
    return std::hash<std::string_view>()(v.text) ^ (v.size * 0x9E3779B97F4A7C15ull);
  }
};
using ViewSet = std::unordered_set<View, ViewHash>;

// True for an empty list, so the caller rules out empty lists first. One track without a
// fingerprint fails the whole list.
bool all_fingerprinted_within(const std::vector<View>& pairs, const ViewSet& set) {
  for (const View& p : pairs)
    if (p.text.empty() || !set.contains(p)) return false;
  return true;
}

}  // namespace

LibraryIdentity identity_of(const Library& saved, const std::string& chosen_canonical) {
  LibraryIdentity id;
  id.pairs.reserve(saved.tracks.size());
  for (const Track& t : saved.tracks) id.pairs.emplace_back(t.file_size, t.fingerprint);
  auto root = fs::canonical_path(saved.root);
  // A saved root that cannot be resolved counts as a different one.
  id.same_root = root && *root == chosen_canonical;
  return id;
}

std::vector<std::size_t> reconnect_index(const std::vector<LibraryIdentity>& saved,
                                         const std::vector<Track>& chosen) {
  std::vector<View> chosen_pairs;
  ViewSet chosen_set;
  for (const Track& t : chosen) {
    chosen_pairs.push_back({t.file_size, t.fingerprint});
    if (!t.fingerprint.empty()) chosen_set.insert({t.file_size, t.fingerprint});
  }
  std::vector<std::size_t> accepted;
  if (chosen_pairs.empty()) return accepted;
  for (std::size_t k = 0; k < saved.size(); ++k) {
    if (saved[k].pairs.empty()) continue;
    std::vector<View> pairs;
    ViewSet set;
    for (const auto& [size, fp] : saved[k].pairs) {
      pairs.push_back({size, fp});
      if (!fp.empty()) set.insert({size, fp});
    }
    // Either side may contain the other: saved {A, B} matches chosen {A, B, C} or {A}, but not {A,
    // C}, where each side has a track the other lacks.
    if (all_fingerprinted_within(pairs, chosen_set) || all_fingerprinted_within(chosen_pairs, set))
      accepted.push_back(k);
  }
  return accepted;
}

bool any_expected_match(const std::vector<Track>& expected, const std::vector<Track>& candidates) {
  // expected_match split by what it compares: the fingerprint (with the size, or any size when
  // the expected size is 0), else the path (the same way).
  ViewSet by_fp_sized, by_path_sized;
  std::unordered_set<std::string_view> by_fp_any, by_path_any;
  for (const Track& e : expected) {
    const bool fp = !e.fingerprint.empty();
    const std::string_view key = fp ? std::string_view(e.fingerprint) : std::string_view(e.relative_path);
    // Size 0 means unknown: such a track matches on its key at any size, while one of size 5 needs
    // a candidate of size 5.
    if (e.file_size == 0) (fp ? by_fp_any : by_path_any).insert(key);
    else (fp ? by_fp_sized : by_path_sized).insert({e.file_size, key});
  }
  for (const Track& c : candidates) {
    if (c.availability != availability::ready) continue;
    // The fingerprint sets hold no empty key, so a candidate without a fingerprint can match only
    // by path, and only an expected track that has none either.
    if (by_fp_any.contains(c.fingerprint) || by_fp_sized.contains({c.file_size, c.fingerprint}) ||
        by_path_any.contains(c.relative_path) || by_path_sized.contains({c.file_size, c.relative_path}))
      return true;
  }
  return false;
}

}  // namespace corvanta::music_library::library_match

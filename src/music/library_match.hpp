#pragma once
// Recognising a music folder by what it holds: a drive that comes back under another path is the
// saved library whose files (size and quick fingerprint) it holds, or whose files it all is.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "music/music_library.hpp"

namespace corvanta::music_library::library_match {

using Pair = std::pair<std::uint64_t, std::string>;  // file_size, fingerprint

struct LibraryIdentity {
  std::vector<Pair> pairs;  // every track in stored order, unreadable ones (no fingerprint) too
  bool same_root = false;   // the saved root, canonicalised, is the chosen folder
};

LibraryIdentity identity_of(const Library& saved, const std::string& chosen_canonical);

// The positions of the saved libraries the chosen folder's tracks identify, in list order: both
// sides have tracks, and either every saved pair is fingerprinted and found in the folder, or
// every pair of the folder is fingerprinted and found among the saved library's.
std::vector<std::size_t> reconnect_index(const std::vector<LibraryIdentity>& saved,
                                         const std::vector<Track>& chosen);

// Whether some "ready" candidate satisfies expected_match with some expected track.
bool any_expected_match(const std::vector<Track>& expected, const std::vector<Track>& candidates);

}  // namespace corvanta::music_library::library_match

/*
 * Builds and compares the index entries that tie a media file to the source it was verified for.
 * An entry stores a stamp taken from the file system, and the checks take a fresh stamp and
 * compare the two as text, so no file content is read here. The functions change only the map they
 * are handed; saving it is left to the caller.
 */
#include "media/media_provenance.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace corvanta::media_provenance {

namespace {

// `verified-source::` is no prefix of `verified-source-alias::`, as they part right after
// `verified-source`, so a key belongs to one family only.
constexpr std::string_view kSource = "verified-source::";
constexpr std::string_view kFile = "verified-file::";
constexpr std::string_view kAlias = "verified-source-alias::";

std::string key(std::string_view family, std::string_view relative) {
  std::string out(family);
  out += relative;
  return out;
}

// The view points into the map's own string, so it holds only until that entry is erased or
// reassigned.
std::optional<std::string_view> value_of(const media::IndexMap& index, const std::string& k) {
  auto it = index.find(k);
  if (it == index.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::optional<std::string> stamp(const std::string& path) {
  auto st = fs::stat(path);
  if (!st || !st->exists || st->kind != fs::Kind::file || st->size == 0 || st->mtime_ns < 0) return std::nullopt;
  return fmt::format("{}:{}", st->size, st->mtime_ns);
}

bool is_record_key(std::string_view key) {
  return key.starts_with(kSource) || key.starts_with(kFile) || key.starts_with(kAlias);
}

std::string alias_key(std::string_view relative, std::string_view source) {
  return fmt::format("{}{}::{}", kAlias, relative, source);
}

void record(media::IndexMap& index, std::string_view relative, std::string_view source, const std::string& path) {
  std::string prefix = fmt::format("{}{}::", kAlias, relative);
  // Keys sharing the prefix are neighbours in the sorted map, so the walk stops at the first other
  // key.
  auto it = index.lower_bound(prefix);
  while (it != index.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = index.erase(it);
  index.insert_or_assign(key(kSource, relative), std::string(source));
  if (auto s = stamp(path)) index.insert_or_assign(key(kFile, relative), std::move(*s));
}

void record_verified_alias(media::IndexMap& index, std::string_view relative, std::string_view source,
                           const std::string& path) {
  if (auto s = stamp(path)) index.insert_or_assign(alias_key(relative, source), std::move(*s));
}

bool matches(const media::IndexMap& index, std::string_view relative, std::string_view source,
             const std::string& path) {
  auto s = stamp(path);
  if (!s || index.empty()) return false;
  // A missing entry gives an empty optional, which equals no source and no stamp.
  if (value_of(index, key(kSource, relative)) == source && value_of(index, key(kFile, relative)) == *s) return true;
  return value_of(index, alias_key(relative, source)) == *s;
}

bool unchanged(const media::IndexMap& index, std::string_view relative, const std::string& path) {
  auto recorded = value_of(index, key(kFile, relative));
  auto now = stamp(path);
  if (!recorded || !now) return !recorded && !now;
  return *recorded == *now;
}

}  // namespace corvanta::media_provenance

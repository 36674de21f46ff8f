/*
 * Puts staged files into a media folder and works out whether they fit there. install_at checks
 * both paths, then tries the target and its numbered alternates in turn until one is free or
 * already holds the same bytes; find_installed walks the same chain read-only, so the two must
 * build their candidates alike. A free place goes to install_new, which tries a hard link and
 * otherwise checks space, copies under a hidden name and renames. Each step returns its error as a
 * sentence, and TRY passes it straight up. df_available_bytes works on text alone.
 */
#include "releases/media_package_install.hpp"

#include <fcntl.h>

#include <cerrno>

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "releases/media_package_digest.hpp"
#include "releases/media_package_path.hpp"

namespace corvanta::media_package {
namespace {

// Compares the split paths, not their text, so spellings that split alike count as one folder.
bool same_components(std::string_view a, std::string_view b) {
  return paths::components(a) == paths::components(b);
}

// Every folder from `candidate`'s parent up to (not including) `root` that exists must not be a
// link: a link inside the media folder could lead a write anywhere.
Status refuse_linked_folders(const std::string& root, const std::string& candidate) {
  // Starts at the parent, so the candidate itself is left to install_at. Folders that do not exist
  // yet pass, as they are created later.
  for (auto folder = paths::parent_of(candidate); folder; folder = paths::parent_of(*folder)) {
    // Stops before looking at the root itself, which is why a media folder that is a link is
    // accepted.
    if (same_components(*folder, root)) break;
    auto st = fs::lstat(*folder);
    if (st && st->exists && st->kind == fs::Kind::symlink) return fail(std::string(kLinkedDestination));
    if (*folder == "/") break;
  }
  return ok();
}

// Copies in chunks until a read returns no bytes, then syncs, so the contents are on disk before
// install_new gives them their final name.
Status copy_into(const std::string& source, const fs::File& out) {
  fs::Fs& f = fs::current();
  fs::File in = TRY(f.open(source, O_RDONLY));
  std::string chunk(kDigestChunk, '\0');
  for (;;) {
    const std::size_t n = TRY(f.read(in, chunk));
    if (n == 0) break;
    TRY(f.write_all(out, std::string_view(chunk.data(), n)));
  }
  return f.fsync(out);
}

// An unsigned decimal with at most one leading "+".
std::optional<std::uint64_t> plain_number(std::string_view s, std::uint64_t max) {
  // from_chars takes no plus sign, so one is stripped here; "++5" leaves "+5", which it then
  // rejects.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters: "60x" stops at the x and gives nothing.
  if (error != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// "<folder of target>/Alternate Copies/<n>/<name of target>".
Result<std::string> alternate_copy(const std::string& target, std::uint64_t n) {
  // Built from the original target each time, never from the previous candidate, so numbered
  // folders do not nest.
  auto parent = paths::parent_of(target);
  if (!parent) return fail(std::string(kMissingParent));
  auto name = paths::file_name(target);
  if (!name) return fail(std::string(kMissingFilename));
  return paths::join(paths::join(paths::join(*parent, kAlternateCopies), std::to_string(n)), *name);
}

}  // namespace

std::string space_message(std::uint64_t needed, std::string_view folder, std::uint64_t available) {
  return fmt::format("Portable show needs {} free bytes on {}. Only {} are available.", needed, folder,
                     available);
}

Result<std::uint64_t> df_available_bytes(std::string_view output) {
  // Must outlive the loops below: the line and its fields are views into this string.
  const std::string decoded = text::lossy_utf8(output);
  std::string_view rest = decoded;
  std::string_view line;
  // Without a newline there is no line after the header; the field list stays empty and the call
  // fails at the end.
  if (auto first = rest.find('\n'); first != std::string_view::npos) {
    rest.remove_prefix(first + 1);
    line = rest.substr(0, rest.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::vector<std::string_view> fields;
  for (std::size_t k = 0; k < line.size();) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\v' || line[k] == '\f' ||
                               line[k] == '\r'))
      ++k;
    const std::size_t start = k;
    while (k < line.size() && !(line[k] == ' ' || line[k] == '\t' || line[k] == '\v' || line[k] == '\f' ||
                                line[k] == '\r'))
      ++k;
    if (k > start) fields.push_back(line.substr(start, k - start));
  }
  // Searches for the pair instead of counting columns, because a device name may contain spaces:
  // in "/dev/my disk 100 40 +60 +40%" the match is "+60" before "+40%", giving 60 * 1024 = 61440.
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    std::string_view percent = fields[i + 1];
    if (!percent.ends_with('%')) continue;
    percent.remove_suffix(1);
    if (!plain_number(percent, std::numeric_limits<std::uint32_t>::max())) continue;
    auto blocks = plain_number(fields[i], std::numeric_limits<std::uint64_t>::max());
    if (!blocks) continue;
    // 2^54 blocks of 2^10 bytes make 2^64, one more than 64 bits hold; 2^54 - 1 is the largest
    // count accepted.
    if (*blocks >= (std::uint64_t{1} << 54)) break;
    return *blocks * 1024;
  }
  return fail(std::string(kSpaceUnknown));
}

Status check_space(const std::string& directory, std::uint64_t needed) {
  std::string probe = directory;
  // Climbs from a path that may not exist yet, such as a file about to be installed, to the first
  // folder that does.
  for (;;) {
    auto st = fs::stat(probe);
    if (st && st->exists && st->kind == fs::Kind::dir) break;
    auto parent = paths::parent_of(probe);
    // A path that is its own parent is the top; without this test the climb would never end.
    if (!parent || *parent == probe) return fail(std::string(kMissingDirectory));
    probe = *parent;
  }
  auto space = fs::current().statvfs(probe);
  if (!space) return fail(std::string(kSpaceUnreadable));
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(space->available_blocks, space->block_size, &available))
    return fail(std::string(kSpaceUnknown));
  // An exact fit passes, and the message names the folder measured, not the one asked about.
  if (available < needed) return fail(space_message(needed, probe, available));
  return ok();
}

Status install_new(const std::string& source, const std::string& destination) {
  const std::string folder = fs::parent_dir(destination);
  // A link never replaces an existing name. It shares the staged file's data, so a later write in
  // place to either would change both. Any link failure falls through to the copy.
  if (fs::hard_link(source, destination)) return fs::sync_dir(folder);
  const fs::Stat st = TRY(fs::stat(source));
  TRY(check_space(destination, st.size));
  // Nothing may be replaced: anything at all there (a dangling link too) refuses the copy.
  const fs::Stat there = TRY(fs::lstat(destination));
  if (there.exists) return fail(fs::errno_message(destination, EEXIST));
  // The copy is made under a hidden name and moved in whole, so a crash never leaves a
  // partial file under the destination's name (only a hidden leftover, which blocks nothing).
  const std::string name = paths::file_name(destination).value_or("file");
  // Sits in the destination's own folder so that the final rename stays on one volume.
  const std::string partial = paths::join(folder, fs::name_with_tail("." + name, "." + uuid::new_v4() + ".part"));
  fs::Fs& f = fs::current();
  fs::File out = TRY(f.open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only));
  Status placed = copy_into(source, out);
  // Closing can still report a failed write, so its result counts when the copy succeeded;
  // otherwise the earlier error is kept.
  if (placed) placed = f.close(out);
  else (void)f.close(out);
  // The destination may have appeared since the check above, so the rename itself must also refuse
  // to replace.
  if (placed) placed = fs::rename_noreplace(partial, destination);
  if (!placed) {
    (void)f.unlink(partial);
    return placed;
  }
  return fs::sync_dir(folder);
}

Result<Installed> install_at(const std::string& stage, const std::string& root, const Entry& entry,
                             std::string_view destination) {
  const std::string relative = TRY(safe_path(entry.relative_path));
  const std::string accepted = TRY(safe_path(destination));
  const std::string source = paths::join(stage, disk_path(relative));
  const std::string target = paths::join(root, disk_path(accepted));
  std::string candidate = target;
  std::uint64_t n = 2;  // 64-bit: a folder full of differing copies cannot wrap it
  for (;;) {
    TRY(refuse_linked_folders(root, candidate));
    // This stat follows links, so a dangling one looks free here; install_new's own lstat then
    // refuses it.
    auto followed = fs::stat(candidate);
    if (!followed || !followed->exists) {
      auto parent = paths::parent_of(candidate);
      if (!parent) return fail(std::string(kMissingParent));
      TRY(fs::make_dirs(*parent));
      // Resolved only once the parent exists. The root is resolved too, so a media folder reached
      // through a link still contains its own files.
      const std::string real_parent = TRY(fs::canonical_path(*parent));
      const std::string real_root = TRY(fs::canonical_path(root));
      if (!fs::path_within(real_parent, real_root)) return fail(std::string(kOutsideMedia));
      TRY(install_new(source, candidate));
      return Installed{.path = candidate, .reused = false};
    }
    const fs::Stat own = TRY(fs::lstat(candidate));
    if (own.kind == fs::Kind::symlink) return fail(std::string(kLinkedDestination));
    // A file of another size cannot be the same content: no need to read it.
    if (own.size == entry.bytes) {
      // A file that cannot be read counts as different and the search moves on. The byte count is
      // compared again because the file may have changed since lstat.
      auto d = digest(candidate);
      if (d && d->bytes == entry.bytes && d->sha256 == entry.sha256)
        return Installed{.path = candidate, .reused = true};
    }
    candidate = TRY(alternate_copy(target, n));
    ++n;
  }
}

Result<std::optional<std::string>> find_installed(const std::string& root, const Entry& entry,
                                                  std::string_view destination) {
  const std::string target = paths::join(root, disk_path(TRY(safe_path(destination))));
  std::string candidate = target;
  for (std::uint64_t n = 2;; ++n) {
    // lstat makes a link count as occupied; not being a plain file, it is passed over without
    // being read.
    const fs::Stat own = TRY(fs::lstat(candidate));
    // install_at takes the first free place of the chain: nothing lies beyond a free one.
    if (!own.exists) return std::optional<std::string>();
    if (own.kind == fs::Kind::file && own.size == entry.bytes) {
      auto d = digest(candidate);
      if (d && d->bytes == entry.bytes && d->sha256 == entry.sha256) return std::optional<std::string>(candidate);
    }
    candidate = TRY(alternate_copy(target, n));
  }
}

}  // namespace corvanta::media_package

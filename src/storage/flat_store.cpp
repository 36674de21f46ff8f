/*
 * Lists, verifies and loads a flat store folder. The sorted names from inventory drive the rest:
 * verify_backup holds both folders to one list before it compares contents, and load_flat reads
 * the listed entity files, then reads the remaining known entities to catch data the list lacks.
 * backup_for ties the steps together, taking the folder name from the active marker.
 */
#include "storage/flat_store.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "storage/active_layout.hpp"
#include "storage/stage_support.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_split_stage {

namespace {

using detail::join;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kChanged =
    "The flat store changed or the backup is incomplete; migration stopped.";
constexpr std::string_view kMismatch = "Flat-store backup byte verification failed; migration stopped.";

// Fills `buffer` completely; false when the file ended first.
Result<bool> read_exact(fs::Fs& f, const fs::File& file, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // A read may return less than was asked for: if 40000 of 65536 bytes arrive, the next call
    // asks for the remaining 25536 at the offset reached.
    std::size_t n = TRY(f.read(file, buffer.subspan(got)));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

Result<bool> at_end(fs::Fs& f, const fs::File& file) {
  char byte = 0;
  return TRY(f.read(file, std::span<char>(&byte, 1))) == 0;
}

// The caller lends both buffers so that one pair serves all files; each must hold at least kChunk
// bytes.
Status same_bytes(const std::string& a_path, const std::string& b_path, std::vector<char>& a_buf,
                  std::vector<char>& b_buf) {
  fs::Fs& f = fs::current();
  fs::OpenedRegular a_file = TRY(fs::open_regular(a_path));
  fs::OpenedRegular b_file = TRY(fs::open_regular(b_path));
  fs::File& a = a_file.file;
  fs::File& b = b_file.file;
  const std::uint64_t size = a_file.stat.size;
  if (b_file.stat.size != size) return fail(std::string(kMismatch));
  for (std::uint64_t left = size; left > 0;) {
    // A file of 150000 bytes is compared as 65536, 65536 and 18928. The last chunk leaves old
    // bytes at the end of the buffers, so only the first n are compared.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    // A file that shrank while being compared is a difference, not a read error.
    if (!TRY(read_exact(f, a, std::span<char>(a_buf.data(), n))) ||
        !TRY(read_exact(f, b, std::span<char>(b_buf.data(), n))) ||
        !std::equal(a_buf.begin(), a_buf.begin() + static_cast<std::ptrdiff_t>(n), b_buf.begin()))
      return fail(std::string(kMismatch));
    left -= n;
  }
  // The loop stops at the size seen when the files were opened, so bytes appended since then show
  // up only here. For two empty files this is the whole comparison.
  if (!TRY(at_end(f, a)) || !TRY(at_end(f, b))) return fail(std::string(kMismatch));
  TRY(a.close());
  return b.close();
}

}  // namespace

Result<Inventory> inventory(const std::string& dir) {
  Inventory out;
  for (const std::string& name : TRY(fs::current().list_dir(dir))) {
    fs::Stat st = TRY(fs::current().lstat(join(dir, name)));
    // Name and kind must both match. A folder with the lock file's name is refused below, while a
    // regular file named .locks is listed like any other.
    if (name == ".corvanta-instance.lock" && st.kind == fs::Kind::file) continue;
    if (name == ".locks" && st.kind == fs::Kind::dir) continue;
    if (st.kind != fs::Kind::file)
      return fail("Unexpected directory or link in the flat store; refusing migration.");
    out.insert(name);
  }
  return out;
}

Inventory expected_files(const TableSet& tables) {
  Inventory out;
  for (const auto& [entity, rows] : tables) out.insert(entity + ".json");
  return out;
}

Status verify_backup(const std::string& flat_dir, const std::string& backup_dir,
                     const Inventory& expected) {
  // Names are settled on both sides before any content is read, so a missing or extra file is
  // reported as a change and not as a byte mismatch.
  if (TRY(inventory(flat_dir)) != expected) return fail(std::string(kChanged));
  if (TRY(inventory(backup_dir)) != expected) return fail(std::string(kChanged));
  std::vector<char> a(kChunk), b(kChunk);
  for (const std::string& name : expected) TRY(same_bytes(join(flat_dir, name), join(backup_dir, name), a, b));
  return ok();
}

Result<std::string> backup_for(const std::string& flat_dir, const std::string& root) {
  const ActiveLayout layout = TRY(active_marker(root));
  auto data = detail::parent_of(flat_dir);
  if (!data) return fail(std::string(kNoDataParent));
  // active_marker has held backup_folder to one plain component of a fixed shape.
  const std::string backup = join(*data, layout.backup_folder);
  // The backup's own listing serves as the expected set, so the flat store must hold exactly the
  // files the backup holds.
  const Inventory files = TRY(inventory(backup));
  TRY(verify_backup(flat_dir, backup, files));
  return backup;
}

Result<TableSet> load_flat(const std::string& dir, const Inventory& files, const ScopeTable& scopes,
                           std::optional<std::size_t> max_file_bytes) {
  auto read = [&](const std::string& path) {
    return max_file_bytes ? store_files::read_kept(path, *max_file_bytes) : store_files::read(path);
  };
  TableSet tables;
  for (const std::string& name : files) {
    auto [stem, extension] = detail::split_name(name);
    if (!extension) continue;
    if (*extension != "json") {
      // Team.JSON is refused rather than skipped, since skipping it would silently leave a table
      // out; Team.bak is simply passed over.
      if (text::iequals_ascii(*extension, "json"))
        return fail("Noncanonical flat JSON filename; refusing migration.");
      continue;  // backup rotations and staged leftovers are never tables
    }
    if (stem.empty() || !utf8::valid(stem)) return fail("Invalid flat entity filename.");
    if (!scopes.contains(std::string(stem)))
      return fail(fmt::format("Unclassified flat entity: {}.", stem));
    tables.emplace(std::string(stem), TRY(read(join(dir, name))));
  }
  // Looks for entities that the inventory did not name. One that reads as empty stays out of the
  // result instead of becoming an empty table, and one with rows stops the load.
  for (const auto& [entity, scope] : scopes) {
    if (tables.contains(entity)) continue;
    Json rows = TRY(read(join(dir, entity + ".json")));
    if (!rows.empty()) return fail("Flat store inventory changed.");
  }
  return tables;
}

}  // namespace corvanta::store_split_stage

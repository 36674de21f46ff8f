#include "recovery/storage_identity.hpp"

#include <fcntl.h>

#include <array>

#include "platform/uuid.hpp"
#include "recovery/stage_support.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_split_stage {

namespace {

using detail::join;

constexpr std::size_t kIdentitySize = 36;

}  // namespace

Result<std::optional<fs::Stat>> optional_metadata(const std::string& path) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return std::optional<fs::Stat>();
  return std::optional<fs::Stat>(st);
}

Result<std::string> installed_marker(const std::string& dir) {
  auto name = detail::file_name(dir);
  auto where = detail::parent(dir);
  if (!name || !where) return fail(std::string(kMissingOrRedirected));
  return join(*where, *name + ".installed");
}

Result<std::optional<std::string>> installation_id(const std::string& path) {
  auto st = TRY(optional_metadata(path));
  if (!st) return std::optional<std::string>();
  if (st->kind != fs::Kind::file || st->size != kIdentitySize) return fail(std::string(kDamagedIdentity));

  // Read through a descriptor that cannot follow a link swapped in since the probe, and look one
  // byte past the end so a file that grew meanwhile is not taken as valid.
  fs::Fs& f = fs::current();
  fs::File file = TRY(f.open(path, O_RDONLY | O_NOFOLLOW));
  std::array<char, kIdentitySize + 1> buffer{};
  std::size_t got = 0;
  for (;;) {
    std::size_t n = TRY(f.read(file, std::span<char>(buffer.data() + got, buffer.size() - got)));
    if (n == 0) break;
    got += n;
    if (got == buffer.size()) break;
  }
  TRY(file.close());
  if (got != kIdentitySize) return fail(std::string(kDamagedIdentity));
  std::string text(buffer.data(), got);
  if (!detail::valid_utf8(text)) return fail(path + ": stream did not contain valid UTF-8");
  auto parsed = uuid::parse(text);
  if (!parsed || parsed->str() != text) return fail(std::string(kInvalidIdentity));
  return std::optional<std::string>(std::move(text));
}

Result<bool> installed_directory(const std::string& dir) {
  const std::string marker_path = TRY(installed_marker(dir));
  auto marker = TRY(installation_id(marker_path));
  auto st = TRY(optional_metadata(dir));
  if (!st) {
    if (marker) return fail(std::string(kMissingOrRedirected));
    return false;
  }
  if (st->kind != fs::Kind::dir) return fail(std::string(kMissingOrRedirected));
  // A folder without its marker was being recorded when the process stopped; it counts as
  // installed and record_installation completes it.
  if (!marker) return true;
  auto inner = TRY(installation_id(join(dir, kIdentityFile)));
  if (!inner || *inner != *marker) return fail(std::string(kIdentityChanged));
  return true;
}

Status record_installation(const std::string& dir) {
  const std::string marker_path = TRY(installed_marker(dir));
  const std::string inner_path = join(dir, kIdentityFile);
  if (!TRY(optional_metadata(marker_path))) {
    if (!TRY(installation_id(inner_path))) TRY(store_files::install(inner_path, uuid::new_v4()));
    // The marker copies what the folder holds, never the UUID just drawn: an inner identity that
    // was already there is kept.
    auto inner = TRY(installation_id(inner_path));
    if (!inner) return fail("Missing storage identity.");
    TRY(store_files::install(marker_path, *inner));
  }
  if (!TRY(installation_id(marker_path))) return fail("Storage identity readback failed.");
  if (!TRY(installed_directory(dir))) return fail("Storage identity readback failed.");
  return ok();
}

Status sync_dir(const std::string& dir) { return fs::sync_dir(dir); }

Status sync_tree(const std::string& dir) {
  for (const std::string& name : TRY(fs::current().list_dir(dir))) {
    const std::string path = join(dir, name);
    fs::Stat st = TRY(fs::current().lstat(path));
    if (st.kind == fs::Kind::dir) TRY(sync_tree(path));
  }
  return sync_dir(dir);
}

}  // namespace corvanta::store_split_stage

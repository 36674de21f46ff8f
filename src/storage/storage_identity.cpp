#include "storage/storage_identity.hpp"
#include "platform/utf8.hpp"

#include <cerrno>

#include "platform/uuid.hpp"
#include "storage/stage_support.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_split_stage {

namespace {

constexpr std::string_view kReadbackFailed = "Storage identity readback failed.";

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
  auto where = detail::parent_of(dir);
  if (!name || !where) return fail(std::string(kMissingOrRedirected));
  return join(*where, *name + ".installed");
}

Result<std::optional<std::string>> installation_id(const std::string& path) {
  auto st = TRY(optional_metadata(path));
  if (!st) return std::optional<std::string>();
  if (st->kind != fs::Kind::file || st->size != kIdentitySize) return fail(std::string(kDamagedIdentity));

  // The probe above names the common faults; the read is what makes them safe: it cannot follow
  // a link or block on a FIFO swapped in since the probe, and refuses a file that grew past an
  // identity meanwhile.
  auto bytes = fs::read_kept_if_exists(path, {.max_bytes = kIdentitySize});
  if (!bytes) {
    const std::string& error = bytes.error();
    if (fs::is_kept_refusal(error, path))
      return fail(std::string(kDamagedIdentity));
    return fail(error);
  }
  if (!*bytes) return std::optional<std::string>();
  if ((*bytes)->size() != kIdentitySize) return fail(std::string(kDamagedIdentity));
  std::string text = std::move(**bytes);
  if (!utf8::valid(text)) return fail(path + ": stream did not contain valid UTF-8");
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
  if (!TRY(installation_id(marker_path))) return fail(std::string(kReadbackFailed));
  if (!TRY(installed_directory(dir))) return fail(std::string(kReadbackFailed));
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

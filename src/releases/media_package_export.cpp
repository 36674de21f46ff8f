#include "releases/media_package_export.hpp"

#include <fcntl.h>

#include <optional>
#include <set>
#include <thread>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "releases/media_package_digest.hpp"
#include "releases/media_package_install.hpp"
#include "releases/media_package_path.hpp"
#include "releases/media_package_zip_writer.hpp"

namespace corvanta::media_package {
namespace {

// The first reading of a source, on its own thread, so that it runs while the source before it
// is copied. Taking the result joins the thread; so does dropping it.
class DigestAhead {
 public:
  explicit DigestAhead(std::string path) : thread_([this, path = std::move(path)] { result_ = digest(path); }) {}
  Result<Digest> take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<Digest>> result_;
  std::jthread thread_;  // after result_, so it is joined before result_ goes
};

// One member: headed from the first reading, copied and checked in the second.
Status add_source(ZipWriter& zip, const Source& source, const Digest& first) {
  fs::Fs& f = fs::current();
  fs::File in = TRY(f.open(source.path, O_RDONLY | O_CLOEXEC));
  hash::Sha256 sha;
  auto copied = zip.add_copy(std::string(kPortableRoot) + source.relative_path, in, first.bytes, first.crc32,
                             kCopyChunk, [&sha](std::string_view bytes) { sha.update(bytes); });
  if (!copied) {
    if (copied.error() == kFileChanged) return fail(std::string(kMediaChanged));
    return fail(std::move(copied).error());
  }
  const fs::Stat after = TRY(f.fstat(in));
  (void)f.close(in);
  if (sha.hex() != first.sha256 || after.size != first.bytes || after.mtime_ns != first.mtime_ns)
    return fail(std::string(kMediaChanged));
  return ok();
}

// Whether a source will get as far as its first reading: its path is safe and not yet taken.
bool reaches_digest(const Source& source, const std::set<std::string, std::less<>>& taken) {
  return safe_path(source.relative_path) && !taken.contains(text::lower(source.relative_path));
}

Result<Manifest> write_archive(const fs::File& out, const std::vector<Source>& sources,
                               const std::vector<std::string>& missing, const std::optional<Json>& show_setup,
                               const Progress& progress) {
  Manifest manifest{.format = std::string(kFormat), .files = {}, .missing = missing, .show_setup = show_setup};
  ZipWriter zip(out);
  std::set<std::string, std::less<>> taken;
  // The first reading of the next source, started while this one is copied. Its result (an error
  // included) is only used when the loop reaches that source, so every failure is still the one
  // of the first source that fails, in order.
  std::optional<DigestAhead> ahead;
  const std::uint64_t total = sources.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const Source& source = sources[i];
    if (progress) progress(kCreatingZip, i, total, source.relative_path);
    TRY(safe_path(source.relative_path));
    if (!taken.insert(text::lower(source.relative_path)).second) return fail(std::string(kSamePortablePath));
    const Digest first = ahead ? TRY(ahead->take()) : TRY(digest(source.path));
    ahead.reset();
    if (i + 1 < total && reaches_digest(sources[i + 1], taken)) ahead.emplace(sources[i + 1].path);
    TRY(add_source(zip, source, first));
    manifest.files.push_back(Entry{source.relative_path, first.sha256, first.bytes, source.references});
  }
  const std::string inventory = write_manifest(manifest);
  if (inventory.size() > kInventoryLimit) return fail(std::string(kInventoryTooLarge));
  TRY(zip.add(kInventoryMember, inventory));
  TRY(zip.finish());
  TRY(fs::current().fsync(out));
  return manifest;
}

}  // namespace

std::string part_path(std::string_view target, std::string_view uuid) {
  const std::string folder = fs::parent_dir(target);
  const std::string name = paths::file_name(target).value_or("");
  const auto parts = paths::split_name(name);
  const std::string stem = parts.extension ? std::string(parts.stem) : name;
  return paths::join(folder, stem + "." + std::string(uuid) + ".part");
}

Status move_into_place(const std::string& part, const std::string& target) {
  const std::string folder = fs::parent_dir(target);
  if (fs::hard_link(part, target)) {
    (void)fs::unlink(part);
    return fs::sync_dir(folder);
  }
  // exFAT and FAT have no hard links; a no-replace rename moves the finished file in whole there,
  // without a second copy of what may be gigabytes.
  if (fs::rename_noreplace(part, target)) return fs::sync_dir(folder);
  TRY(install_new(part, target));
  (void)fs::unlink(part);
  return ok();
}

Result<Manifest> export_with_setup(const std::string& target, const std::vector<Source>& sources,
                                   const std::vector<std::string>& missing, const std::optional<Json>& show_setup,
                                   const Progress& progress) {
  const fs::Stat there = TRY(fs::lstat(target));
  if (there.exists) return fail(std::string(kTargetExists));
  const std::string part = part_path(target, uuid::new_v4());
  fs::Fs& f = fs::current();
  fs::File out = TRY(f.open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  Result<Manifest> written = write_archive(out, sources, missing, show_setup, progress);
  Status closed = f.close(out);
  if (written && !closed) written = fail(std::move(closed).error());
  if (written) {
    if (auto placed = move_into_place(part, target); !placed) written = fail(std::move(placed).error());
  }
  (void)fs::unlink(part);  // gone already after a link or rename; a failure here is no failure
  return written;
}

}  // namespace corvanta::media_package

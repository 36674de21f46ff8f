/*
 * Replaces a list file while keeping its predecessor as a backup, and reads it back, turning to
 * the siblings only when the file itself is absent.
 */
#include "music/kept_list_file.hpp"

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace corvanta::music_library {

namespace {

// A write killed before its rename leaves a staged copy as large as the list.
void sweep(const std::string& dir, const std::string& path) {
  if (auto name = paths::file_name(path)) (void)fs::sweep_staged(dir, *name);
}

}  // namespace

Status replace_kept_list(const std::string& path, const KeptList& names, std::string_view bytes) {
  const std::string dir = fs::parent_dir(path);
  sweep(dir, path);
  auto current = TRY(fs::lstat(path));
  if (current.exists) {
    const std::string bak = paths::join(dir, names.bak_name);
    const std::string stage = bak + ".new";
    // A hard link cannot be made over an existing name, so a stage left by an interrupted run goes
    // first.
    if (TRY(fs::lstat(stage)).exists) TRY(fs::unlink(stage));
    TRY(fs::hard_link(path, stage));
    TRY(fs::rename(stage, bak));
  }
  return fs::durable_write(path, bytes);
}

Result<std::optional<std::string>> read_kept_list(const std::string& path, const KeptList& names,
                                                  const std::function<bool(std::string_view)>& parses) {
  sweep(fs::parent_dir(path), path);
  // A failed read ends here, and text that is present is returned without `parses`; damaged
  // content does not lead to the backup.
  auto text = TRY(fs::read_kept_if_exists(path, {.max_bytes = names.max_bytes}));
  if (text) return text;
  const std::string dir = fs::parent_dir(path);
  for (std::string_view sibling : {names.tmp_name, names.bak_name}) {
    auto kept = fs::read_kept_if_exists(paths::join(dir, sibling), {.max_bytes = names.max_bytes});
    // An unreadable or unparsable sibling is passed over, so a broken `tmp_name` still lets
    // `bak_name` be tried.
    if (kept && *kept && parses(**kept)) return std::move(*kept);
  }
  return std::optional<std::string>();
}

}  // namespace corvanta::music_library

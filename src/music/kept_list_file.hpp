#pragma once
// The replacement and the reading of the list files the music code keeps for itself
// (libraries.json, catalog.json), one rule for both.
//
// Replacing, so that a crash at any moment leaves the old or the new list:
//   1. the current file, when there is one, is hard-linked as `<bak>` (a staged link
//      `<bak>.new` renamed over the old backup), so the backup is the list before the latest
//      write and costs no copy;
//   2. the new bytes replace the file with fs::durable_write (staged, synced, read back,
//      renamed, folder synced).
// Reading and replacing first sweep the staged copies that a killed write left (fs::sweep_staged).
// Reading treats only "no such file" as absence. A file left missing by an interrupted write of
// an older release (which deleted the list before renaming `<tmp>` into place) is read from
// `<tmp>` when it parses, else from `<bak>`.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::music_library {

struct KeptList {
  std::string_view tmp_name;  // beside the file
  std::string_view bak_name;
  std::size_t max_bytes;
};

Status replace_kept_list(const std::string& path, const KeptList& names, std::string_view bytes);

// The file's text; when it is absent, the first sibling whose text `parses` accepts; nullopt when
// there is none of them (the empty list).
Result<std::optional<std::string>> read_kept_list(const std::string& path, const KeptList& names,
                                                  const std::function<bool(std::string_view)>& parses);

}  // namespace corvanta::music_library

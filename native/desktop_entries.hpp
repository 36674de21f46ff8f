#pragma once
// Game applications on this desktop are desktop entries (`*.desktop` files of Type=Application).
// An entry is described only when its Exec program is an executable regular file; the program's
// own entry is never described, so it can neither offer nor launch itself.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::native {

// The desktop-file id of this program's own entry.
inline constexpr const char* kOwnDesktopId = "com.corvanta.desktop.desktop";

struct DesktopEntry {
  std::string path;        // canonical path of the .desktop file
  std::string id;          // desktop-file id (name relative to its applications folder, / as -)
  std::string name;        // Name, else the file stem
  std::vector<std::string> argv;  // Exec split, field codes dropped, argv[0] the resolved program
  std::string program;     // canonical path of the Exec program
};

// The Exec value split as the desktop-entry format quotes it, with field codes (%f, %U, ...)
// dropped and "%%" kept as "%". None when the quoting is broken or nothing is left.
std::optional<std::vector<std::string>> split_exec(const std::string& exec);

// The entry at `path` (absolute), or none when it is not a usable application entry.
std::optional<DesktopEntry> describe_entry(const std::string& path);

// Every folder that holds application entries, most important first ($XDG_DATA_HOME, then
// $XDG_DATA_DIRS, each with "/applications").
std::vector<std::string> application_dirs();

// The usable entry whose Exec program is `program` (canonical path), searched in every
// applications folder; the first in folder order wins.
std::optional<DesktopEntry> entry_for_program(const std::string& program);

}  // namespace corvanta::native

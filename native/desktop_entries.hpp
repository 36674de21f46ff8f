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

// The environment variable, as "NAME=value", that tells a process which entry it was started
// from. The session's launcher sets it, and so does this program for each entry it launches.
std::string launched_from(const DesktopEntry& entry);

// Whether the process was started from the entry: its environment names the entry, or its whole
// argument list is the entry's Exec with the field codes dropped (argv[0] naming the same program).
// The program a process runs says nothing on its own: the games of one interpreter or launcher
// (python3 game.py, java -jar, wine, flatpak run, env, sh -c) all run that one program.
bool started_from(const DesktopEntry& entry, int32_t pid);

// The entry the process was started from: the usable entry its environment names, else the first
// usable entry, in folder order, whose Exec is its argument list; none for any other process.
std::optional<DesktopEntry> entry_of_process(int32_t pid);

// Whether a live process was started from the entry.
bool entry_running(const DesktopEntry& entry);

}  // namespace corvanta::native

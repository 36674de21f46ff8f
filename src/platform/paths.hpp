#pragma once
// The desktop folders of the user, found from the environment as every Linux desktop program
// finds them (HOME and the XDG base-directory variables), so tests can point them at temporary
// folders. Nothing here creates a folder except runtime_dir(), whose fallback must exist with
// safe permissions before anyone puts a socket or a lock in it.
//
// Errors are whole sentences for the user ("The home folder is unknown: set HOME.").

#include <string>
#include <string_view>

#include "platform/path_text.hpp"  // join, parent_of, file_name, ...: paths as text
#include "platform/result.hpp"

namespace corvanta::paths {

// $HOME when it is an absolute path, else the password database's entry for our uid.
Result<std::string> home();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
Result<std::string> data_home();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
Result<std::string> config_home();
// data_home()/identifier. Not created. The identifier must be one plain folder name.
Result<std::string> app_data_dir(std::string_view identifier);
// $XDG_DOCUMENTS_DIR when absolute, else the XDG_DOCUMENTS_DIR line of
// config_home()/user-dirs.dirs ("$HOME/..." or an absolute path), else ~/Documents.
Result<std::string> documents_dir();
// $XDG_RUNTIME_DIR when absolute and an existing folder. Else <tmp>/corvanta-<uid>, where <tmp>
// is $TMPDIR when absolute and /tmp otherwise: created 0700 when missing, and refused unless it is
// a real folder (not a symlink) owned by us; a group or world bit left on it is removed.
Result<std::string> runtime_dir();

// Whether a text from outside (a request, a file we read, the environment) can name a file at all.
// The system calls read a path only up to its first NUL byte, so a text holding U+0000 would reach
// another file than the one it spells: it names none, and is never opened, stored or granted.
bool names_a_file(std::string_view text);

}  // namespace corvanta::paths

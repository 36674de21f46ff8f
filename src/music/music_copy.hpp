#pragma once
// Copying a chosen file into a music folder or the media folder, for repair and import.

#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/result.hpp"

namespace corvanta::music_library {

struct CopyRules {
  // Created with this mode (before the file-creation mask) and never over anything (O_EXCL).
  fs::Mode create_mode = fs::owner_only;
  // Gives the copy the source's permission bits, without set-user-id, set-group-id and sticky:
  // a copy must not become a privileged program because its source was one.
  bool keep_permissions = true;
  bool sync = false;
  // Fed every byte written to the copy, so a caller that needs the copy's digest does not read
  // the copy back.
  hash::Sha256* digest = nullptr;
};

// Copies the content of the regular file `from` (links followed; O_NONBLOCK, so a FIFO is refused
// with "<path>: Not a regular file" instead of waiting) into the new file `to`. On a failure a
// partly written `to` stays for the caller to delete. Errors are the system's text.
Status copy_file(const std::string& from, const std::string& to, CopyRules rules = {});

}  // namespace corvanta::music_library

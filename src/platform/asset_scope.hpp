#pragma once
// The asset protocol's scope: which local files a web view may read as
// asset://localhost/<absolute path>, and the one way such a file is opened. Both shells serve
// local files only through open() below, so they answer every request alike.
//
// A grant is a folder (with everything below it) or a single path. It is resolved (every link
// followed) when it is made, so a granted file or folder that is later replaced by a link still
// means what was granted; a grant of a path that does not exist yet (the media folder before it
// is set up) is resolved at each check instead, so it covers the folder once it is made.
//
// A request is served only when, in this order:
//   1. the requested path, with every link in it resolved, lies inside a resolved grant
//      (else 403: a link inside the media folder never hands out a file outside it);
//   2. what it resolves to is a regular file (else 404: folders, FIFOs, devices, missing files);
//   3. the resolved path, opened with O_NOFOLLOW and O_NONBLOCK through fs::current(), is that
//      same file, device and inode as checked in step 2 (else 404): a link swapped in between
//      the check and the open is never followed, and a FIFO swapped in never hangs the reader.
// Resolution reads the file system through fs::current() as well (lstat and readlink), so the
// file seam sees every call the asset protocol makes.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/result.hpp"

namespace corvanta::asset_scope {

inline constexpr std::string_view kOutside = "The path is outside the allowed scope.";
inline constexpr std::string_view kUnreadable = "The file could not be read.";

struct Refusal {
  int status = 404;  // 403: outside every grant; 404: inside one, but no readable regular file
  std::string_view message;
};

struct Opened {
  fs::File file;
  std::uint64_t size = 0;
  std::string resolved;  // the path that was checked and opened
};

// Thread-safe: the shells read it on their serving thread while commands widen it anywhere.
class Scopes {
 public:
  // A relative path, or one holding NUL, is ignored: it names no fixed file.
  void grant(std::string_view path, bool recursive);
  // Whether the path, resolved, lies inside a grant (it need not exist).
  bool inside(std::string_view path) const;
  // Steps 1 to 3 above.
  std::expected<Opened, Refusal> open(std::string_view path) const;

 private:
  struct Grant {
    std::string path;  // resolved, or as written (lexically normal) while it does not exist
    bool recursive = false;
    bool fixed = false;  // resolved when granted
  };
  bool covered(const std::string& resolved) const;

  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

// Every byte of an opened file, read through fs::current().
Result<std::string> read_all(Opened& opened);

// For tests of open(): a file seam that, at the next open of exactly `open_path`, first renames
// `replace` aside (to `replace` + ".swapped") and puts a link to `link_to` in its place. That is a
// link swapped in between the check and the open, at the one moment it would do harm.
class SwapAtOpen : public fs::FaultFs {
 public:
  void arm(std::string open_path, std::string replace, std::string link_to);
  // Whether the armed swap has been made.
  bool swapped() const;

  Result<fs::File> open(const std::string& path, int flags, fs::Mode mode = fs::owner_only) override;

 private:
  struct Swap {
    std::string open_path, replace, link_to;
  };
  mutable std::mutex swap_mutex_;
  std::optional<Swap> armed_;
  bool swapped_ = false;
};

}  // namespace corvanta::asset_scope

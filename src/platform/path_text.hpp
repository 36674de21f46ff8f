#pragma once
// Paths as text: joining, splitting and naming, without touching the disk. Every module that
// builds or takes apart a path uses these, so there is one answer for each edge ("", "/", ".",
// a bare name, a trailing slash). The file seam (platform/fs) stands on them too, which is why
// they live apart from the desktop folders in platform/paths (those read the disk through fs).
//
// Only '/' separates. A trailing slash is ignored ("a/b/" is "a/b"); repeated slashes inside a
// path are left as written, since the kernel reads them as one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::paths {

// a + "/" + b with exactly one slash between them. b is appended even when it starts with '/':
// joining never escapes a. An empty side gives the other side unchanged.
std::string join(std::string_view a, std::string_view b);

// The last component of a path; none for "", "/", "." and "..", which name no file.
std::optional<std::string> file_name(std::string_view path);

// The folder a path lies in, as a path that can be opened, listed and synced as it is: "." for a
// bare name (the working folder), "/" for "/x". None for "", "/", "." and "..": they name no file,
// and so no folder holding one (the folder above "." is not known without asking the disk).
std::optional<std::string> parent_of(std::string_view path);

// A file name split at its last dot. A leading dot starts no extension (".locks", ".json" are all
// stem), nor does "..". A final dot gives an empty extension ("a." is "a" + "").
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // without its dot
};
NameParts split_name(std::string_view name);

// The path with its file name's last extension replaced by `ext`, or `ext` appended when there is
// none ("Team.json", "json.bak" -> "Team.json.bak"). A path naming no file is returned unchanged.
std::string with_extension(std::string_view path, std::string_view ext);

// The components between slashes, empty ones dropped: "/a//b/" -> {"a", "b"}. "." and ".." are
// kept; resolving them is the caller's business.
std::vector<std::string> components(std::string_view path);

// The path as an absolute one with "." and ".." applied as written, touching no file: components
// joined under "/" ("a/../b" and "/a/../b" are both "/b"; ".." at the root stays there).
std::string lexically_absolute(std::string_view path);

// Whether `text` can stand as one path component as it is: not empty, not "." or "..", no '/' and
// no NUL. Texts from outside are held to this before they are joined to a folder, so they cannot
// point outside it.
bool plain_component(std::string_view text);

}  // namespace corvanta::paths

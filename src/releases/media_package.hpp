#pragma once
// The inventory of a portable media package, and the reading and writing of it.
//
// A portable package is a ZIP whose files lie under "Corvanta/" and whose last member,
// "Corvanta/media-package.json", is this inventory: one compact JSON object, keys in this order,
//   {"format":"corvanta-media/1","files":[Entry...],"missing":[text...],"showSetup":<any>}
// with each Entry {"relativePath":..,"sha256":..,"bytes":u64,"references":[text...]}.
// `showSetup` is left out when the package carries no saved show. A Studio package's own manifest
// is turned into the same record (media_package_studio.hpp), so everything after extraction
// handles one inventory type.
//
// Reading is strict where a hand-edited or hostile file could mislead: a key given twice is
// refused, the required keys must be there, `bytes` must be an unsigned 64-bit integer, and
// nothing but white space may follow the object. Other keys are ignored. Every refusal is the
// JSON reader's own wording with the line and column where it was found.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media_package {

inline constexpr std::string_view kFormat = "corvanta-media/1";
inline constexpr std::string_view kPortableRoot = "Corvanta/";
inline constexpr std::string_view kInventoryMember = "Corvanta/media-package.json";
// The inventory, the Studio manifests and the companions are read to at most this many bytes.
inline constexpr std::uint64_t kInventoryLimit = 16'777'216;

struct Entry {
  std::string relative_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::vector<std::string> references;
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string format;
  std::vector<Entry> files;
  std::vector<std::string> missing;
  std::optional<Json> show_setup;
};

// The inventory text as a Manifest; a `showSetup` of null reads as none.
Result<Manifest> read_manifest(std::string_view text);

// The compact form in the fixed key order.
std::string write_manifest(const Manifest& manifest);

}  // namespace corvanta::media_package

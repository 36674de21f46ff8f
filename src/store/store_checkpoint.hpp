#pragma once
// The cached view of one store file and its rotating backup checkpoint.
//
// The writer keeps a CachedFile for every entity stored as a single file, and a loaded
// show-scoped entity keeps one for its manifest. It remembers the bytes last read from or written
// to the file and the bytes the last checkpoint put into `.json.bak`, so that a checkpoint writes
// both backups from memory instead of reading the file again (once the writer has let go of the
// backup's bytes, `.json.bak.1` comes from `.json.bak` read back and matched against them):
//   <stem>.json.bak.1   <- the bytes of the previous checkpoint (when there was one)
//   <stem>.json.bak     <- the file's current bytes
// each through the durable install, `.json.bak.1` first, so a crash between the two leaves
// `.json.bak.1` with the older content and `.json.bak` untouched or complete; the next checkpoint
// repeats the pair. Callers hold the file's advisory lock around both calls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_files {

// The bytes of a file as the cache remembers them, or none: immutable and shared, so that the
// bytes a checkpoint wrote to `.json.bak` and the file's own bytes are held once when they are
// the same. Reads as an optional string.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullopt_t) {}
  SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}
  SharedBytes(std::optional<std::string> bytes) {
    if (bytes) bytes_ = std::make_shared<const std::string>(std::move(*bytes));
  }
  // Bytes already shared, say with the rows that view them.
  explicit SharedBytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *bytes_; }
  const std::string* operator->() const { return bytes_.get(); }
  void reset() { bytes_.reset(); }
  // Whether both hold the very same bytes object (then they are equal without a comparison).
  bool shares(const SharedBytes& other) const { return bytes_ && bytes_ == other.bytes_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.bytes_ == b.bytes_) return true;
    return a && b && *a == *b;
  }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a && *a == b; }
  friend bool operator==(const SharedBytes& a, const char* b) { return a && *a == b; }
  friend bool operator==(const SharedBytes& a, const std::optional<std::string>& b) {
    return b ? a == *b : !a;
  }
  friend bool operator==(const SharedBytes& a, std::nullopt_t) { return !a; }
  friend void PrintTo(const SharedBytes& a, std::ostream* out) {
    if (a)
      *out << '"' << *a << '"';
    else
      *out << "nullopt";
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct CachedFile {
  // The array read_cached read from the file (empty when missing); the writer keeps an entity
  // file's rows in its cache entry instead and leaves this empty.
  Json rows = Json::array();
  SharedBytes current_bytes;  // none when the file does not exist
  // What the last checkpoint wrote to `.json.bak`; at read, the existing `.json.bak` when it
  // parses as a JSON array.
  SharedBytes checkpoint_bytes;
  std::optional<std::chrono::steady_clock::time_point> checkpoint_time;  // none until the first
  // Set by release_checkpoint: `checkpoint_bytes` were let go once the file moved on, and these
  // are their length and hash. The next checkpoint reads `.json.bak` back for `.json.bak.1` and
  // uses it only when it still holds exactly those bytes.
  struct Fingerprint {
    std::size_t size = 0;
    std::size_t hash = 0;
  };
  std::optional<Fingerprint> checkpoint_on_disk;
  // A failed install may have replaced the file after all (its folder flush comes after the
  // rename): what the file holds is unknown until the next successful install. `current_bytes`
  // is then none, so that nothing is skipped as already written.
  bool unconfirmed = false;
};

struct CachedRead {
  // A small file the store keeps for itself (a manifest): read with the kept-file reader and at
  // most this many bytes, its backup too. None: an entity file, which may be large.
  std::optional<std::size_t> kept_limit;
  // False: the bytes are not parsed here (`rows` stays empty); the caller reads them and words
  // their faults itself.
  bool parse_rows = true;
  // For a missing GameSession.json: what the writer knows of the files beside it.
  KnownTraces known_traces;
};

// Reads `path` with its backup state. A missing file reads as empty, unless recovery files show
// that it existed: "Saved data <path> is missing and recovery files exist.". Unparsable bytes
// give the parse message of store_files::parse. A damaged or unreadable `.json.bak` is simply no
// checkpoint.
Result<CachedFile> read_cached(const std::string& path, const CachedRead& rules = {});

// Lets go of the checkpoint's bytes when they are no longer the file's own (a large entity then
// holds one copy of its bytes, not two); the next checkpoint reads them back from `.json.bak`.
void release_checkpoint(CachedFile& cached);

// Rotates the two backups of `path` from `cached` (see the top of this file); a file that does
// not exist has nothing to keep. On a failure `cached` is left as it was.
Status checkpoint_cached(const std::string& path, CachedFile& cached);

}  // namespace corvanta::store_files

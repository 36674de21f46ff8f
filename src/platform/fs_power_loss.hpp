#pragma once
// The power-loss model behind FaultFs's power-loss mode (what it takes back, and when, is told in
// fs_fault.hpp): each folder entry change and each file's bytes at its last fsync are held until
// a sync makes them durable, and a crash undoes what is still held, newest first. FaultFs's own;
// nothing outside fs_fault.cpp uses it.

#include <sys/types.h>

#include <atomic>
#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_fault.hpp"

namespace corvanta::fs {

namespace power_loss {

// A file or folder by identity, so renames do not lose track of it.
struct Key {
  ::dev_t dev = 0;
  ::ino_t ino = 0;
  auto operator<=>(const Key&) const = default;
};

}  // namespace power_loss

class FaultFs::PowerLoss {
 public:
  using Key = power_loss::Key;

  ~PowerLoss();

  bool on() const { return on_.load(std::memory_order_acquire); }
  void set(bool on, std::string stash_parent);

  // Each change runs `call` (the inner file system's) and, while the mode is on, holds what a
  // power cut would take back of it.
  Result<File> open(const std::string& path, int flags, const std::function<Result<File>()>& call);
  // write_all and truncate: the bytes at the last fsync are kept before the first change.
  Status change_data(const File& file, const std::function<Status()>& call);
  Status fsync(const File& file, const std::function<Status()>& call);
  Status rename(const std::string& from, const std::string& to, bool noreplace,
                const std::function<Status()>& call);
  // link and symlink: a new name.
  Status add_name(const std::string& path, const std::function<Status()>& call);
  Status mkdir(const std::string& path, const std::function<Status()>& call);
  Status unlink(const std::string& path, const std::function<Status()>& call);
  Status rmdir(const std::string& path, const std::function<Status()>& call);

  [[noreturn]] void crash(int exit_code);

 private:
  enum class Kind { created, made_dir, removed, removed_dir, renamed };

  // One folder entry change not yet made durable.
  struct Change {
    Kind kind;
    Key synced_by;             // the folder whose fsync makes it survive
    Key dir;                   // where the entry is (renamed: where it came from)
    std::string name;
    Key to_dir;                // renamed: where it went
    std::string to_name;
    std::string stash;         // removed, renamed: the name in the stash of what the call took away
    ::dev_t stash_dev = 0;
    bool replaced_dir = false;  // renamed over an empty folder
    ::mode_t mode = 0;          // removed_dir, replaced_dir: the folder's permission bits
    Key removed;                // removed_dir: the folder itself
  };

  // A file changed since its last fsync and the bytes it held then.
  struct Content {
    int handle;
    std::string synced;
  };

  struct Stash {
    int fd;
    std::string path;
    unsigned next = 0;
  };

  std::mutex mutex_;
  std::atomic<bool> on_{false};
  std::string stash_parent_;
  std::map<::dev_t, Stash> stashes_;
  std::map<Key, int> folders_;  // O_PATH handles of the folders named by changes_
  std::map<Key, Content> contents_;
  std::vector<Change> changes_;

  Status add(const std::string& path, Kind kind, const std::function<Status()>& call);
  // Handles survive renames of the folder and keep its inode number from being reused.
  std::optional<Key> folder(const std::string& dir);
  int folder_fd(Key key) const;
  Status track(int fd, const std::string& path, const std::string* synced);
  // Every change the folder has seen is on disk now; what a removal took away is gone for good.
  void folder_synced(Key key);

  Result<Stash*> stash_on(::dev_t dev, const std::string& path);
  // Links the entry into the stash before a call takes it away.
  Result<std::string> stash_entry(Key dir, const std::string& name, const std::string& path);
  void drop_stashed(::dev_t dev, const std::string& stashed);
  void remove_stashes();

  void undo(const Change& c);
  // As if everything had been synced.
  void forget();
};

}  // namespace corvanta::fs

#include "music/music_copy.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/paths.hpp"

namespace corvanta::music_library {

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

// Feeds pieces to a digest on a thread of its own, one piece at a time, so the digest of a copy
// costs no time beside the copy's reads and writes. A piece handed over stays untouched by the
// caller until the next hand-over or finish() has returned.
class DigestThread {
 public:
  explicit DigestThread(hash::Sha256& digest)
      : digest_(digest), worker_([this](std::stop_token) { run(); }) {}
  DigestThread(const DigestThread&) = delete;
  DigestThread& operator=(const DigestThread&) = delete;
  ~DigestThread() { finish(); }

  // Waits for the previous piece to be digested, then hands `piece` over.
  void feed(std::string_view piece) {
    auto s = state_.lock_anyway();
    changed_.wait(s.native(), [&] { return !s->pending; });
    s->piece = piece;
    s->pending = true;
    changed_.notify_all();
  }

  // Waits until every piece handed over is digested and ends the thread.
  void finish() {
    {
      auto s = state_.lock_anyway();
      changed_.wait(s.native(), [&] { return !s->pending; });
      s->done = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  struct State {
    std::string_view piece;
    bool pending = false;
    bool done = false;
  };

  void run() {
    for (;;) {
      std::string_view piece;
      {
        auto s = state_.lock_anyway();
        changed_.wait(s.native(), [&] { return s->pending || s->done; });
        if (!s->pending) return;
        piece = s->piece;
      }
      digest_.update(piece);
      auto s = state_.lock_anyway();
      s->pending = false;
      changed_.notify_all();
    }
  }

  hash::Sha256& digest_;
  Guarded<State> state_;
  std::condition_variable changed_;
  std::jthread worker_;
};

}  // namespace

Status copy_file(const std::string& from, const std::string& to, CopyRules rules) {
  fs::Fs& fs = fs::current();
  // A text holding NUL would reach the file named by its start.
  for (const std::string* path : {&from, &to})
    if (!paths::names_a_file(*path)) return fail(fs::errno_message(*path, ENOENT));
  auto source = TRY(fs::open_regular(from, /*follow_final_link=*/true));
  fs::File target = TRY(fs.open(to, O_WRONLY | O_CREAT | O_EXCL, rules.create_mode));
  // A copy to be synced is sent on its way to the drive as it is written, so the sync at the end
  // waits for the last pieces only.
  std::uint64_t written = 0;
  auto put = [&](std::string_view piece) -> Status {
    TRY(fs.write_all(target, piece));
    if (rules.sync) fs.start_writeback(target, written, piece.size());
    written += piece.size();
    return ok();
  };
  if (rules.digest) {
    // Two buffers: one is read and written while the digest thread works on the other.
    std::array<std::vector<char>, 2> buffers{std::vector<char>(kCopyBlock), std::vector<char>(kCopyBlock)};
    DigestThread digest(*rules.digest);
    for (std::size_t k = 0;; ++k) {
      std::vector<char>& buffer = buffers[k % 2];
      const std::size_t n = TRY(fs.read(source.file, buffer));
      if (n == 0) break;
      const std::string_view piece(buffer.data(), n);
      digest.feed(piece);
      TRY(put(piece));
    }
    digest.finish();
  } else {
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
      const std::size_t n = TRY(fs.read(source.file, buffer));
      if (n == 0) break;
      TRY(put(std::string_view(buffer.data(), n)));
    }
  }
  if (rules.keep_permissions) TRY(fs.chmod(to, source.stat.mode & 0777));
  if (rules.sync) TRY(fs.fsync(target));
  return target.close();
}

}  // namespace corvanta::music_library

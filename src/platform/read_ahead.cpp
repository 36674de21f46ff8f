#include "platform/read_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::read_ahead {

namespace {

// Pieces in flight: one being handled, one read, one being read.
constexpr std::size_t kSlots = 3;

struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// The hand-over between the reading thread and the caller: filled pieces in order, and the ones
// the caller has finished with.
class Pipe {
 public:
  explicit Pipe(std::size_t chunk) {
    for (std::size_t k = 0; k < kSlots; ++k) free_.push_back(Piece{std::make_unique<char[]>(chunk), 0});
  }

  // Reader side. Empty when the caller has stopped.
  std::optional<Piece> take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return std::nullopt;
    Piece p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void put_filled(Piece p) {
    std::lock_guard lock(mutex_);
    filled_.push_back(std::move(p));
    changed_.notify_all();
  }
  void finish(Status end) {
    std::lock_guard lock(mutex_);
    end_ = std::move(end);
    changed_.notify_all();
  }

  // Caller side. Empty once the reader has finished and every filled piece was taken.
  std::optional<Piece> take_filled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || end_.has_value(); });
    if (filled_.empty()) return std::nullopt;
    Piece p = std::move(filled_.front());
    filled_.erase(filled_.begin());
    return p;
  }
  void give_back(Piece p) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(p));
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  Status end() {
    std::lock_guard lock(mutex_);
    return end_ ? *end_ : ok();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> free_;
  std::vector<Piece> filled_;
  std::optional<Status> end_;
  bool stopped_ = false;
};

// Fills one piece: one read, or reads of `read_size` until the piece is full or the file ends.
// Answers whether the file has more after it.
Result<bool> fill(fs::Fs& f, const fs::File& file, std::size_t chunk, std::size_t read_size, Piece& piece) {
  piece.size = 0;
  const std::size_t step = read_size ? read_size : chunk;
  while (piece.size < chunk) {
    const std::size_t want = std::min(step, chunk - piece.size);
    const std::size_t n = TRY(f.read(file, std::span<char>(piece.bytes.get() + piece.size, want)));
    if (n == 0) return false;
    piece.size += n;
    if (!read_size) break;
  }
  return true;
}

void read_all(fs::Fs& f, const fs::File& file, std::size_t chunk, std::size_t read_size, Pipe& pipe) {
  for (;;) {
    std::optional<Piece> piece = pipe.take_free();
    if (!piece) return pipe.finish(ok());
    auto more = fill(f, file, chunk, read_size, *piece);
    if (!more) {
      if (piece->size) pipe.put_filled(std::move(*piece));
      return pipe.finish(fail(std::move(more).error()));
    }
    if (piece->size) pipe.put_filled(std::move(*piece));
    if (!*more) return pipe.finish(ok());
  }
}

}  // namespace

Status each_piece(const fs::File& file, std::size_t chunk, const std::function<Status(std::string_view)>& each,
                  std::size_t read_size) {
  fs::Fs& f = fs::current();
  Pipe pipe(chunk);
  std::jthread reader([&] { read_all(f, file, chunk, read_size, pipe); });
  Status handled = ok();
  while (std::optional<Piece> piece = pipe.take_filled()) {
    handled = each(std::string_view(piece->bytes.get(), piece->size));
    if (!handled) break;
    pipe.give_back(std::move(*piece));
  }
  pipe.stop();
  reader.join();
  if (!handled) return handled;
  return pipe.end();
}

Status each_read(const fs::File& file, std::uint64_t size, std::size_t read_size, std::size_t piece,
                 const std::function<Status(std::string_view)>& each) {
  if (size >= kWorthFrom) return each_piece(file, piece, each, read_size);
  fs::Fs& f = fs::current();
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(read_size);
  for (;;) {
    const std::size_t n = TRY(f.read(file, std::span<char>(buffer.get(), read_size)));
    if (n == 0) return ok();
    TRY(each(std::string_view(buffer.get(), n)));
  }
}

}  // namespace corvanta::read_ahead

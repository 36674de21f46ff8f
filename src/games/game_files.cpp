/*
 * Serves one folder over loopback HTTP. GameFiles::bind opens the folder, starts the HTTP server
 * and then the threads: the receiver moves requests into a bounded Queue, and a Worker takes each
 * one out, checks it and answers from an open file. The threads share folder, queue and server
 * through shared pointers, so the detached workers can finish after the GameFiles object is gone.
 * Stopping closes the server, then joins the receiver, which closes the queue on its way out.
 */
#include "games/game_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "games/game_asset.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/web_text.hpp"

namespace corvanta::local_games {

namespace hs = http_server;

namespace {

// An unsigned decimal of at most 64 bits with an optional leading "+" and nothing else.
std::optional<std::uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the result would wrap. At n = 1844674407370955161 a digit 5
    // gives the limit 1844674407370955161 and passes as UINT64_MAX; a digit 6 gives the limit
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Nine attempts have eight pauses between them, so a port that stays held costs at least 160 ms.
constexpr auto kBindPause = std::chrono::milliseconds(20);
constexpr int kBindAttempts = 9;
constexpr auto kReceiveWait = std::chrono::seconds(1);

// The limits that keep a slow or greedy local client from holding workers or memory: a GET has
// no body worth reading, a peer idle between requests goes after 15 s, one that stops reading an
// answer after the write deadline, and the connections one process may open are capped.
hs::Limits game_limits() {
  hs::Limits l;
  l.max_header_bytes = 16 * 1024;
  l.idle_timeout = std::chrono::seconds(15);
  l.header_timeout = std::chrono::seconds(10);
  l.body_timeout = std::chrono::seconds(10);
  l.write_timeout = std::chrono::seconds(10);
  l.max_body_bytes = 16 * 1024;
  // More than the 4 + 32 requests that workers and queue hold together, so a further client can
  // still connect and be told 503.
  l.max_connections = 128;
  return l;
}

// Waiting requests between the receiving thread (the only sender) and the workers.
class Queue {
 public:
  enum class Offer { queued, full, closed };

  // Moves from the exchange only when it returns queued; after full the caller still has it and
  // can answer 503. It does not wait for room.
  Offer offer(hs::Exchange& exchange) {
    std::unique_lock lock(mutex_);
    if (closed_) return Offer::closed;
    if (items_.size() >= kQueueRoom) return Offer::full;
    items_.push_back(std::move(exchange));
    lock.unlock();
    ready_.notify_one();
    return Offer::queued;
  }

  // The next request; nothing once the queue is closed and empty.
  std::optional<hs::Exchange> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Empty at this point means closed, so requests queued before close are still handed out.
    if (items_.empty()) return std::nullopt;
    hs::Exchange e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

  // The flag changes under the mutex so that a worker about to sleep cannot miss the wake-up. All
  // are woken because each of them has to end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<hs::Exchange> items_;
  bool closed_ = false;
};

// Held by shared pointer, so the descriptor closes when the last worker ends; a copied Folder
// would close the same descriptor twice.
struct Folder {
  std::string path;  // canonical
  int fd = -1;       // opened once at bind; every file is opened beneath it
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

hs::Headers file_headers(std::string_view content_type) {
  hs::Headers h;
  // Seven headers here and room for the Content-Range of a partial answer.
  h.reserve(8);
  h.emplace_back("Content-Type", std::string(content_type));
  h.emplace_back("Accept-Ranges", "bytes");
  h.emplace_back("Content-Security-Policy", game_page_policy());
  h.emplace_back("Referrer-Policy", "no-referrer");
  h.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  h.emplace_back("X-Content-Type-Options", "nosniff");
  h.emplace_back("Cache-Control", "no-cache");
  return h;
}

struct Worker {
  std::shared_ptr<const Folder> folder;
  std::string host;  // "127.0.0.1:<port>"
  std::shared_ptr<Queue> queue;
  // Held until the worker ends, so that the server's I/O thread is still there to finish the
  // file answers that were in progress when the server was stopped.
  std::shared_ptr<hs::Server> server;

  void run() {
    while (auto exchange = queue->take()) handle(*exchange);
  }

  // The first failing check decides the status: Host and peer 403, method 405, path 404. HEAD
  // takes the same way as GET, which keeps their headers alike.
  void handle(hs::Exchange& ex) {
    const hs::Request& r = ex.request();
    auto empty = [&](std::uint16_t status) { ex.answer(hs::Response{status, {}, {}}); };
    const std::string* host_header = r.header("Host");
    if (!host_header || *host_header != host) return empty(403);
    if (!loopback_peer(r.peer)) return empty(403);
    if (r.method != "GET" && r.method != "HEAD") return empty(405);
    std::string_view target = r.target;
    // The query goes before decoding, so an encoded "%3F" stays part of the file name.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/')) return empty(404);
    target.remove_prefix(1);
    auto decoded = decode_path(target);
    // Tested on the decoded bytes: "%FF" is plain ASCII before decoding and invalid UTF-8 after
    // it.
    if (!decoded || !utf8::valid(*decoded)) return empty(404);
    auto path = game_asset(folder->path, *decoded);
    if (!path) return empty(404);
    // For the folder "/g/game" the path "/g/game/sub/a.js" loses 7 + 1 characters and "sub/a.js"
    // remains. The root folder is its own slash, so its prefix is empty and only 1 is dropped.
    const std::string_view prefix = folder->path == "/" ? std::string_view() : std::string_view(folder->path);
    if (path->size() <= prefix.size() + 1) return empty(404);
    const int fd = open_beneath(folder->fd, path->substr(prefix.size() + 1));
    if (fd < 0) return empty(404);
    // Kind and size come from the open descriptor, so they belong to the file being sent even if
    // its name has since passed to another.
    struct ::stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return empty(404);
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    hs::Headers headers = file_headers(mime(*path));
    const std::string* range_header = r.header("Range");
    std::uint64_t first = 0, count = length;
    std::uint16_t status = 200;
    if (range_header) {
      const auto range = byte_range(*range_header, length);
      if (!range) {
        ::close(fd);
        return ex.answer(hs::Response{416, {{"Content-Range", fmt::format("bytes */{}", length)}}, {}});
      }
      if (::lseek(fd, static_cast<off_t>(range->first), SEEK_SET) < 0) {
        ::close(fd);
        return empty(500);
      }
      first = range->first;
      // Both ends are inclusive: 10-19 is 19 - 10 + 1 = 10 bytes.
      count = range->second - range->first + 1;
      status = 206;
      headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, length));
    }
    // Waiting here is what limits the server to four answers at once; a peer that goes away or
    // stops reading ends the wait (the answer's own write deadline), and is otherwise ignored.
    ex.answer_file(hs::Response{status, std::move(headers), {}}, fd, first, count).wait();
  }
};

}  // namespace

int open_beneath(int folder_fd, const std::string& relative) {
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  // EAGAIN means that a race during the lookup kept the kernel from ruling out an escape; like
  // EINTR it calls for another try.
  do {
    fd = ::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

std::string_view mime(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  std::string extension;
  // A leading dot starts no extension: ".css" has none, ".x.css" has "css" and "archive.tar.gz"
  // has "gz".
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = name.substr(dot + 1);
    if (utf8::valid(ext)) extension = text::ascii_lower(ext);
  }
  // Game pages are UTF-8 text: every text type says so.
  return web_text::content_type_of(extension, true, web_text::Server::games).value_or(web_text::kOctetStream);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view value, std::uint64_t length) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Must come before any length - 1, which would wrap for an empty file.
  if (length == 0) return std::nullopt;
  const std::string_view first_part = value.substr(0, dash), second_part = value.substr(dash + 1);
  if (first_part.empty()) {
    const auto n = range_number(second_part);
    if (!n || *n == 0) return std::nullopt;
    // A suffix counts from the end: "bytes=-100" of 1000 gives 900-999, and "bytes=-5000" gives
    // the whole file, 0-999.
    return std::pair{*n >= length ? 0 : length - *n, length - 1};
  }
  const auto first = range_number(first_part);
  if (!first) return std::nullopt;
  std::uint64_t last = length - 1;
  if (!second_part.empty()) {
    const auto second = range_number(second_part);
    if (!second) return std::nullopt;
    // An end past the file is cut: "500-99999" of 1000 gives 500-999. A start past it, as in
    // "1000-", exceeds the last byte 999 and fails below.
    last = std::min(*second, length - 1);
  }
  if (*first > last) return std::nullopt;
  return std::pair{*first, last};
}

std::optional<std::string> decode_path(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // In "a%2" the sign is at 1, and 1 + 2 reaches the size 3: a digit is lacking.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = text::hex_value(encoded[i + 1]), lo = text::hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Steps over the digits and never decodes twice: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// An unknown peer is refused, and so is an IPv4 address written in IPv6 form, since only the exact
// text "::1" passes there.
bool loopback_peer(const std::optional<hs::Peer>& peer) {
  if (!peer) return false;
  if (peer->v4) return peer->address.starts_with("127.");
  return peer->address == "::1";
}

const std::string& game_page_policy() {
  static const std::string policy =
      "default-src 'self' data: blob:; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'self' data: blob:; frame-src 'self' blob:; "
      "object-src 'none'; form-action 'self'; base-uri 'self'; frame-ancestors 'self' "
      "corvanta://localhost http://corvanta.localhost https://corvanta.localhost http://127.0.0.1:5173";
  return policy;
}

struct GameFiles::Shared {
  std::atomic<bool> running{true};
  std::shared_ptr<hs::Server> server;
  std::shared_ptr<Queue> queue;
};

Result<std::unique_ptr<GameFiles>> GameFiles::bind(const std::string& folder, std::uint16_t port) {
  auto dir = std::make_shared<Folder>();
  dir->path = folder;
  // O_PATH yields a handle that serves as the starting point of lookups, which is what
  // open_beneath needs.
  dir->fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir->fd < 0) return fail(fmt::format("{}: {}", folder, std::strerror(errno)));

  hs::Options options{"127.0.0.1", port, game_limits()};
  Result<std::unique_ptr<hs::Server>> started = fail("");
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kBindPause);  // the retry pause itself
    started = hs::Server::start(options);
    if (started) break;
  }
  if (!started)
    return fail(fmt::format("Could not open this game's local port {}: {}. Close the other program using it and retry.",
                            port, started.error()));

  std::unique_ptr<GameFiles> files(new GameFiles());
  auto shared = std::make_shared<Shared>();
  shared->server = std::shared_ptr<hs::Server>(std::move(*started));
  shared->queue = std::make_shared<Queue>();
  // Read back because port 0 lets the system choose, and the Host check needs the real number.
  files->port_ = shared->server->port();
  const std::string host = fmt::format("127.0.0.1:{}", files->port_);
  try {
    for (int i = 0; i < kWorkers; ++i)
      std::thread([w = Worker{dir, host, shared->queue, shared->server}]() mutable { w.run(); }).detach();
    files->receiver_ = std::thread([shared] {
      auto& server = *shared->server;
      while (shared->running.load()) {
        auto received = server.receive(kReceiveWait);
        if (!received) break;
        if (!*received) continue;
        switch (shared->queue->offer(**received)) {
          case Queue::Offer::queued:
            break;
          case Queue::Offer::full:
            (*received)->answer(hs::Response{503, {}, {}});
            break;
          case Queue::Offer::closed:
            shared->queue->close();
            return;  // the request is dropped: 500
        }
      }
      shared->queue->close();
    });
  } catch (const std::system_error& e) {
    // A thread could not be created. The receiver is started last, so it is not running, and the
    // queue must be closed here for the workers already started to end.
    shared->running.store(false);
    shared->server->close();
    shared->queue->close();
    return fail(e.what());
  }
  files->shared_ = std::move(shared);
  return files;
}

GameFiles::~GameFiles() { stop(); }

// After the join the queue is closed, and the workers drain it without being waited for. Dropping
// shared_ makes a second call return at once.
void GameFiles::stop() {
  if (!shared_) return;
  shared_->running.store(false);
  shared_->server->close();
  if (receiver_.joinable()) receiver_.join();
  shared_.reset();
}

std::size_t GameFiles::queued() const { return shared_ ? shared_->queue->size() : 0; }

}  // namespace corvanta::local_games

#pragma once
// The loopback file server of the active folder game: it serves the game's folder over plain HTTP
// on 127.0.0.1 so that the producer and viewer windows load the game's pages as ordinary web
// pages. Any local process can reach it, so every request is checked (Host, peer, method, path)
// and confined to the folder; files are streamed from disk, never read whole.
//
// One receiving thread takes requests from the HTTP server into a queue of 32; four workers
// answer them, each waiting until its file answer has been written, so four slow downloads hold
// the four workers and a full queue refuses at once with 503.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http_server.hpp"
#include "platform/result.hpp"

namespace corvanta::local_games {

// The content type served for a file, from the extension of its name (ASCII case ignored).
std::string_view mime(std::string_view path);

// The first and last byte (inclusive) of a "Range" value for a file of `length` bytes, or nothing
// when the range is unusable (only one "bytes=" range is understood).
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view value, std::uint64_t length);

// Strict percent decoding of a request path: "%" must be followed by two hex digits; "+" stays.
std::optional<std::string> decode_path(std::string_view encoded);

// Whether a request came from this computer: IPv4 127.0.0.0/8 or IPv6 ::1.
bool loopback_peer(const std::optional<http_server::Peer>& peer);

// Opens the file at `relative` (a path checked and resolved already, so it holds no link)
// beneath the open folder `folder_fd`, for reading: any link on the way, or any way out of the
// folder, fails, so a component swapped for a link after the check cannot lead elsewhere.
// O_NONBLOCK keeps a FIFO put in a file's place from hanging the caller. -1 and errno on failure.
int open_beneath(int folder_fd, const std::string& relative);

// The Content-Security-Policy value of every game file.
const std::string& game_page_policy();

// How many waiting requests the queue holds, and how many requests are handled at once.
inline constexpr std::size_t kQueueRoom = 32;
inline constexpr int kWorkers = 4;

class GameFiles {
 public:
  // Serves `folder` (an absolute canonical path) on 127.0.0.1:`port` (0: any free port). A port
  // still held is tried 9 times 20 ms apart before it fails with "Could not open this game's
  // local port <port>: <error>. Close the other program using it and retry.". Returns once the
  // socket listens and every thread runs.
  static Result<std::unique_ptr<GameFiles>> bind(const std::string& folder, std::uint16_t port);

  ~GameFiles();  // stop()
  GameFiles(const GameFiles&) = delete;
  GameFiles& operator=(const GameFiles&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops the server: new connections are refused at once, requests already taken and file
  // answers in progress are finished by the workers, which then end by themselves. Idempotent.
  void stop();

  // Requests waiting for a worker right now (tests).
  std::size_t queued() const;

  struct Shared;

 private:
  GameFiles() = default;
  std::shared_ptr<Shared> shared_;
  std::thread receiver_;
  std::uint16_t port_ = 0;
};

}  // namespace corvanta::local_games

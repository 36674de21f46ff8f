/*
 * Runs an HTTP server on a thread of its own and plays the game's side of the handshake. The loop
 * thread takes in each exchange, records its challenge and request under a mutex, gets an answer
 * from the script or the honest default, and holds it until it is due. Meanwhile the test thread
 * can read copies of the records and build a descriptor or signed body from the same key and port.
 * The server must be up before the thread starts, and the thread is joined before any member is
 * destroyed.
 */
#pragma once
// Test-only: an installed game as the tests need it, on the program's own HTTP server. It signs
// with the first key of RFC 8032's test vectors, answers the handshake at once or after a delay,
// and can be scripted to misbehave; every challenge it was sent is recorded.

#include <sodium.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "games/installed_game.hpp"
#include "platform/base64.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace corvanta::testing {

inline const std::string kProducerPage = "/app/producer.html";
inline const std::string kViewerPage = "/app/viewer.html";

// The text a game signs, written out here on its own so that the program's version is checked
// against it rather than against itself.
inline std::string game_signed_text(std::string_view challenge, std::uint16_t port, std::string_view producer,
                                    std::string_view viewer) {
  // Five fields joined by single newlines, with the port in decimal and no newline at the end. The
  // signature covers these exact bytes, so a changed order or separator gives a different
  // signature.
  return "Corva local game v1\n" + std::string(challenge) + "\n" + std::to_string(port) + "\n" +
         std::string(producer) + "\n" + std::string(viewer);
}

// Reads two digits at a time in base 16, so "9d" becomes the byte 0x9D. The k + 1 bound drops an
// odd last digit and gives an empty string for empty input; std::stoi throws on a pair that does
// not begin with a number.
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, TEST 1.
struct TestKey {
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

  TestKey() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and many keys can be made in one process.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    const std::string seed = hex_bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The call takes no length and reads exactly 32 bytes, which is what the 64 hex digits above
    // decode to.
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), reinterpret_cast<const unsigned char*>(seed.data()));
  }
  std::string public_base64() const {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  }
  std::string sign(std::string_view text) const {
    std::array<unsigned char, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret_key.data());
    // A raw signature can contain zero bytes, so the string is built with an explicit length.
    return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
  }
};

struct GameAnswer {
  int status = 200;
  http_server::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
};

class FakeGame {
 public:
  // What the game answers to one challenge; the default is the honest handshake.
  using Script = std::function<GameAnswer(const FakeGame& game, const std::string& challenge)>;

  // The thread starts last, in the constructor's body, so the loop finds every member initialised
  // and server_ set. port() is therefore usable as soon as the constructor returns.
  explicit FakeGame(Script script = {}) : script_(std::move(script)) {
    auto started = http_server::Server::start({});
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    thread_ = std::thread([this] { loop(); });
  }
  // The loop sees the flag after its current pass, whose wait for a request is 10 ms. Answers
  // still held at that point are dropped without being sent.
  ~FakeGame() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  const TestKey& key() const { return key_; }
  local_games::InstalledDescriptor connection(std::string title = "Quiz Night") const {
    return {"installed", 1, std::move(title), port(), key_.public_base64()};
  }
  // The body an honest game sends for these pages.
  std::string signed_body(const std::string& challenge, std::string_view producer = kProducerPage,
                          std::string_view viewer = kViewerPage) const {
    // The signature binds the challenge, port and both pages together, so a script can pass
    // another challenge or page here and get a body that is correctly signed for the wrong values.
    const std::string signature = key_.sign(game_signed_text(challenge, port(), producer, viewer));
    return json::compact(Json{{"producer", std::string(producer)},
                               {"viewer", std::string(viewer)},
                               {"signature", base64::encode(signature)}});
  }
  // Returns a copy made under the lock, because the loop thread may append while the test reads.
  std::vector<std::string> challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }
  std::vector<http_server::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // An exchange parked with its finished response, so a delayed answer does not stop the loop from
  // taking further requests.
  struct Held {
    http_server::Exchange exchange;
    std::chrono::steady_clock::time_point due;
    http_server::Response response;
  };

  void loop() {
    std::vector<Held> held;
    while (!stop_) {
      // The short wait lets held answers go out and stop_ be noticed even when no request comes. A
      // failed receive ends the loop; a result without an exchange just goes on to the held
      // answers.
      auto next = server_->receive(std::chrono::milliseconds(10));
      if (!next) return;
      if (*next) take(std::move(**next), held);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = held.begin(); it != held.end();) {
        if (it->due <= now) {
          it->exchange.answer(std::move(it->response));
          // erase returns the next element, so this branch must not advance the iterator as well.
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void take(http_server::Exchange exchange, std::vector<Held>& held) {
    const std::string& target = exchange.request().target;
    const std::string prefix = "/.well-known/corva-game?challenge=";
    // The rest of the target is taken as it stands, without decoding. A target without the prefix
    // is recorded as an empty challenge and still answered.
    const std::string challenge = target.starts_with(prefix) ? target.substr(prefix.size()) : "";
    {
      std::lock_guard lock(mutex_);
      challenges_.push_back(challenge);
      requests_.push_back(exchange.request());
    }
    // The script runs after the lock is released, so it may call challenges() or requests()
    // without deadlock, and the current challenge is already the last entry.
    GameAnswer answer = script_ ? script_(*this, challenge) : GameAnswer{200, {}, signed_body(challenge)};
    http_server::Response response{static_cast<uint16_t>(answer.status), std::move(answer.headers),
                                   std::move(answer.body)};
    held.push_back({std::move(exchange), std::chrono::steady_clock::now() + answer.delay, std::move(response)});
  }

  TestKey key_;
  Script script_;
  std::unique_ptr<http_server::Server> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> challenges_;
  std::vector<http_server::Request> requests_;
  // Atomic because the destroying thread sets it while the loop thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvanta::testing

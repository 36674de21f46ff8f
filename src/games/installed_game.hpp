#pragma once
// Installed local games: a program of its own on this computer that serves its pages on a
// loopback port and exports a connection file naming its title, that port and its Ed25519 public
// key. Before its pages are shown the program proves it holds the matching private key: we send
// a fresh challenge to the port and accept the page paths only with a valid signature over
//
//   Corva local game v1\n<challenge>\n<port>\n<producer path>\n<viewer path>
//
// (no final line feed), so another program that happens to listen on the port is never shown.
// The key always comes from the user's connection file; nothing here keeps state.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::local_games {

// A game connection that cannot be read, is too large or is not the record: the same sentences
// for the user's connection file and for the running game's answer.
inline constexpr std::string_view kConnectionUnreadable = "Could not read the game connection.";
inline constexpr std::string_view kConnectionTooLarge = "The game connection message is too large.";
inline constexpr std::string_view kConnectionFormat = "Invalid game connection format.";

// The connection file's record, members by name (or an array of the five in this order).
struct InstalledDescriptor {
  std::string kind;
  std::uint8_t version = 0;
  std::string title;
  std::uint16_t port = 0;
  std::string public_key;  // "publicKey": standard Base64 of 32 bytes

  static Result<InstalledDescriptor> read(const Json& value);
  // The decoded public key, or the sentence for the user.
  Result<std::array<unsigned char, 32>> validate() const;
};

// A page path on the game's own server: "/" then plain names of letters, digits and "-._~",
// no empty, "." or ".." segment, at most 1024 bytes.
bool valid_surface(std::string_view path);

}  // namespace corvanta::local_games

namespace corvanta::installed_game {

struct Resolved {
  std::string title;  // trimmed
  std::string producer_url;
  std::string viewer_url;
};

// The text the game signs and we verify.
std::string signed_text(std::string_view challenge, std::uint16_t port, std::string_view producer,
                        std::string_view viewer);

// How long the game has for each phase of its reply; tests shorten them.
struct Limits {
  std::chrono::milliseconds head{3000};  // from the request to the reply's head
  std::chrono::milliseconds body{3000};  // from the head to the end of the body
};

// The signed handshake. Blocks for one exchange with the game (the head limit to its reply's
// head, the body limit more for its body at most): never on the main thread.
Result<Resolved> resolve(const local_games::InstalledDescriptor& connection, const Limits& limits = {});

}  // namespace corvanta::installed_game

#pragma once
// The video-service player bridge: a fixed page that hosts the service's embeddable player,
// served over plain HTTP on 127.0.0.1 so that a frame of a web-application window can load it
// from an ordinary web origin. The embedding window passes `token`, `video` and `start` in the
// page's query string and then drives the player through window messages on the channel
// "corva-youtube".
//
// The server starts on the first request for its address and lives until the process ends; a
// start that failed is never retried, so every later request gets the same error text. It sits
// on platform/http_server, which hands over only complete requests and cuts each connection at
// its own deadlines: a frame that opens a connection and sends nothing, or sends its request a
// byte at a time, never holds up the answer to another frame.

#include <string>
#include <string_view>

#include "platform/http_server.hpp"
#include "platform/result.hpp"
#include "shell/command.hpp"

namespace corvanta::media {

// The page's bytes, as served.
std::string_view youtube_player_page();

// The answer to one request: the page for a GET whose raw target begins with
// "/youtube-player.html" (query or further characters allowed), "Not found" with 404 otherwise.
http_server::Response youtube_bridge_answer(const http_server::Request& request);

// "http://127.0.0.1:<port>/youtube-player.html", starting the server on the first call; every
// call answers from that first outcome, concurrent first calls included.
Result<std::string> youtube_bridge_url();

// native_youtube_bridge_url, synchronous and without arguments.
void register_bridge_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media

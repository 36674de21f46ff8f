/*
 * Serves an embedded YouTube player page from a small HTTP server on the local machine and hands
 * out its address. The first request for the address starts the server and a detached thread, and
 * the outcome is kept for later calls. That thread takes requests one at a time and answers them
 * through youtube_bridge_answer, which depends on nothing but the request. Once loaded, the page
 * passes player events and commands between YouTube's iframe API and the embedding window as
 * posted messages, marked with a channel name and the token from its query.
 */
#include "media/media_bridge.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/web_text.hpp"

namespace corvanta::media {

namespace {

// Used both to build the address handed out and to recognise requests for it, so the two cannot
// drift apart.
constexpr std::string_view kPagePath = "/youtube-player.html";

// The page reports to its embedding window and takes commands from it only; it never reloads
// itself, so every failure it meets ends as one "error" or "blocked" message.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="strict-origin-when-cross-origin">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Corvanta YouTube Player</title>
<style>html,body,#player{width:100%;height:100%;margin:0;padding:0;background:#000;overflow:hidden}</style>
</head>
<body>
<div id="player"></div>
<script>
(function () {
  "use strict";
  var CHANNEL = "corva-youtube";
  var query = new URLSearchParams(window.location.search);
  var token = query.get("token") || "";
  var video = query.get("video") || "";
  var player = null;
  var started = false;
  var blocked = false;
  var watchdog = null;

  function send(type, extra) {
    var message = { channel: CHANNEL, token: token, type: type };
    if (extra) for (var key in extra) message[key] = extra[key];
    window.parent.postMessage(message, "*");
  }
  function cancelWatchdog() {
    if (watchdog !== null) { clearTimeout(watchdog); watchdog = null; }
  }
  function reportBlocked() {
    if (blocked) return;
    blocked = true;
    send("blocked");
  }
  function startSeconds() {
    var n = Math.trunc(Number(query.get("start")));
    return isFinite(n) && n > 0 ? n : 0;
  }

  window.onYouTubeIframeAPIReady = function () {
    if (!/^[\w-]{11}$/.test(video) || !token) { send("error", { code: 2 }); return; }
    player = new YT.Player("player", {
      videoId: video,
      width: "100%",
      height: "100%",
      playerVars: { origin: window.location.origin, autoplay: 1, start: startSeconds(),
                    controls: 1, rel: 0, playsinline: 1 },
      events: {
        onReady: function (event) {
          var frame = event.target.getIframe();
          frame.setAttribute("allow", "autoplay; encrypted-media; picture-in-picture; fullscreen");
          frame.setAttribute("referrerpolicy", "strict-origin-when-cross-origin");
          send("ready");
          event.target.playVideo();
          cancelWatchdog();
          watchdog = setTimeout(function () { watchdog = null; reportBlocked(); }, 4000);
        },
        onStateChange: function (event) {
          if (event.data === YT.PlayerState.PLAYING) {
            started = true;
            blocked = false;
            cancelWatchdog();
            send("playing");
          } else if (event.data === YT.PlayerState.PAUSED) {
            if (started) send("paused");
          } else if (event.data === YT.PlayerState.ENDED) {
            send("ended");
          }
        },
        onAutoplayBlocked: reportBlocked,
        onError: function (event) {
          cancelWatchdog();
          send("error", { code: event.data });
        }
      }
    });
  };

  setInterval(function () {
    if (!player || typeof player.getCurrentTime !== "function") return;
    send("clock", { time: player.getCurrentTime(), duration: player.getDuration() });
  }, 250);

  window.addEventListener("message", function (event) {
    var data = event.data;
    if (event.source !== window.parent || !data || data.channel !== CHANNEL) return;
    if (data.token !== token || !player) return;
    try {
      var value = Number(data.value);
      switch (data.command) {
        case "play": player.playVideo(); break;
        case "pause": player.pauseVideo(); break;
        case "stop": player.stopVideo(); break;
        case "volume": if (isFinite(value)) player.setVolume(Math.min(1, Math.max(0, value)) * 100); break;
        case "seek": if (isFinite(value)) player.seekTo(Math.max(0, value), true); break;
      }
    } catch (ignored) {
      // A player that is not ready yet throws; the command is simply lost.
    }
  });

  var api = document.createElement("script");
  api.src = "https://www.youtube.com/iframe_api";
  api.onerror = function () { send("error", { code: "bridge" }); };
  document.head.appendChild(api);
})();
</script>
</body>
</html>
)page";

// Requests are answered in arrival order by this one thread. It owns the server and never
// waits on anything but the next complete request: the server keeps slow peers to itself.
void serve(std::unique_ptr<http_server::Server> server) {
  // There are two layers to the result: a failure means the server is over, while a success
  // holding nothing means that no request came within the hour, and the loop simply waits again.
  for (;;) {
    auto got = server->receive(std::chrono::hours(1));
    if (!got) return;  // the server has ended; the address handed out stays as it was
    if (!*got) continue;
    // Moved out of the result so that the exchange belongs to this turn of the loop and is gone
    // before the next receive.
    http_server::Exchange exchange = std::move(**got);
    exchange.answer(youtube_bridge_answer(exchange.request()));
  }
}

Result<std::string> start_bridge() {
  // Port 0 lets the system pick a free port, so a fixed number cannot clash with another program.
  // The loopback address keeps the server unreachable from other machines.
  auto server = TRY(http_server::Server::start(http_server::Options{"127.0.0.1", 0, {}}));
  // Read now, because the next step moves the server into the thread and leaves this pointer
  // empty.
  const uint16_t port = server->port();
  try {
    // Nothing joins this thread: it runs until the server ends or the process does. The
    // constructor throws when the system cannot start a thread, and that becomes an ordinary
    // failure for the caller.
    std::thread(serve, std::move(server)).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kPagePath);
}

}  // namespace

// The view refers to a constant of the program, so it stays valid for the whole run. The page
// takes its settings from the query: a token, a video id of eleven word characters or hyphens, and
// an optional start in seconds. A missing token or malformed id is reported as error code 2; a
// start that is negative or not a number counts as 0.
std::string_view youtube_player_page() { return kPage; }

http_server::Response youtube_bridge_answer(const http_server::Request& request) {
  // A prefix is compared because the target carries the page's query: /youtube-player.html?token=t
  // still matches. The method must be exactly GET, so a HEAD request for the same path gets the
  // 404 below.
  if (request.method == "GET" && request.target.starts_with(kPagePath))
    return {200, {{"Content-Type", std::string(web_text::kHtmlUtf8)}}, std::string(kPage)};
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found"};
}

Result<std::string> youtube_bridge_url() {
  // Started under the once-only guard of a local static: concurrent first callers wait for it.
  static const Result<std::string> outcome = start_bridge();
  // Returned as a copy of the kept outcome. A failed start is kept as well, so later calls repeat
  // its message and do not try again.
  return outcome;
}

// Makes the address available to the web application. The first call also bears the cost of
// starting the server; a failed start reaches the caller as the command's error.
void register_bridge_commands(command::Catalogue& catalogue) {
  catalogue.add("native_youtube_bridge_url", command::Kind::Sync, [](command::Call&) -> Result<Json> {
    return Json(TRY(youtube_bridge_url()));
  });
}

}  // namespace corvanta::media

/*
 * Tests the folder server from two sides: helper functions are called directly with tables of
 * inputs, and whole servers are started and asked over real loopback sockets. GameFolder lays out
 * the files, serve binds a server, and fetch turns an Ask into request text, sends it on a new
 * connection and reads one Reply. A server stops when its unique_ptr lets go of it. The later
 * tests hold connections or ports open to bring about load, stopping and port conflicts, and wait
 * on observed states with a time limit.
 */
#include "games/game_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::local_games {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::put;
using corvanta::testing::TempDir;
using loopback::Client;
using loopback::Reply;

constexpr auto kWait = 5s;  // every wait of these tests ends by itself

// Polls every millisecond. When the patience runs out it returns false, so the caller's assertion
// fails and the test does not hang.
template <class F>
bool eventually(F condition, std::chrono::milliseconds patience = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Byte i is 'a' + i % 26, so a slice from a wrong offset shows unless it is off by a multiple of
// 26.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A game folder with the files the cases below ask for, and a secret beside it.
struct GameFolder {
  // Order matters: root needs tmp, and game needs root. The root is made canonical because bind
  // asks for a canonical folder.
  TempDir tmp{"game-files"};
  std::string root = *fs::canonical_path(tmp.path());
  std::string game = root + "/game";
  std::string thousand = pattern(1000);

  GameFolder() {
    put(game + "/index.html", "<p>index</p>");
    put(game + "/my page.html", "spaced");
    put(game + "/a+b.html", "plus");
    put(game + "/PHOTO.JPG", "jpeg");
    put(game + "/archive.tar.gz", "gz");
    put(game + "/.htaccess", "deny");
    put(game + "/.git/config", "[core]");
    put(game + "/.corva-game.json", "{}");
    put(game + "/sub/file.js", "js");
    // On Linux the backslash is an ordinary character of the name, so this file exists and its 404
    // comes from the path rule.
    put(game + "/dir\\file", "backslash");
    put(game + "/data.bin", thousand);
    put(game + "/empty.txt", "");
    std::filesystem::create_directories(game + "/folder");
    put(root + "/secret.txt", "secret");
    // The first link stays inside the folder and is served; the second leads to the secret and
    // must end in 404.
    EXPECT_EQ(::symlink("index.html", (game + "/alias.txt").c_str()), 0);
    EXPECT_EQ(::symlink("../secret.txt", (game + "/out.txt").c_str()), 0);
  }
};

struct Ask {
  std::string method = "GET";
  std::string target;
  std::string range;                 // a Range header when not empty
  std::optional<std::string> host;   // nullopt: the expected host; "" : no Host header
};

// The request is written by hand so that a wrong Host, or none at all, can be sent as well.
std::string request_text(uint16_t port, const Ask& a) {
  std::string r = a.method + " " + a.target + " HTTP/1.1\r\n";
  const std::string host = a.host ? *a.host : "127.0.0.1:" + std::to_string(port);
  if (!host.empty()) r += "Host: " + host + "\r\n";
  if (!a.range.empty()) r += "Range: " + a.range + "\r\n";
  return r + "\r\n";
}

// Gives nothing when connecting or sending fails. The reader is told about HEAD because that
// answer states a Content-Length without a body following it.
std::optional<Reply> fetch(uint16_t port, const Ask& a) {
  Client c(port);
  if (!c.connected() || !c.send(request_text(port, a))) return std::nullopt;
  return c.read(kWait, a.method == "HEAD");
}

// Records the failure and returns null. It cannot end the calling test itself, so each caller
// asserts the pointer before using it.
std::unique_ptr<GameFiles> serve(const std::string& folder, uint16_t port = 0) {
  auto f = GameFiles::bind(folder, port);
  if (!f) ADD_FAILURE() << f.error();
  return f ? std::move(*f) : nullptr;
}

// Leaves out Content-Length, Date and Connection, which the file server does not set itself, and
// keeps the others in the order they arrived.
std::vector<std::string> names(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers)
    if (n != "Content-Length" && n != "Date" && n != "Connection") out.push_back(n);
  return out;
}

// One server answers all cases, each on its own connection. Where a request breaks two rules, the
// status shows which check comes first: a POST with a wrong host gets 403 and not 405.
TEST(GameFiles, AnswersEachRequestByTheHostPeerMethodAndPathRules) {
  GameFolder g;
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  const uint16_t port = files->port();
  const std::string port_text = std::to_string(port);
  struct Case {
    Ask ask;
    int status;
    std::string body;
    std::string type;  // checked when not empty
  } cases[] = {
      {{.target = "/index.html"}, 200, "<p>index</p>", "text/html; charset=utf-8"},
      {{.target = "/index.html?v=3"}, 200, "<p>index</p>", ""},
      {{.target = "/my%20page.html"}, 200, "spaced", ""},
      {{.target = "/a+b.html"}, 200, "plus", ""},
      {{.target = "/sub/file.js"}, 200, "js", "text/javascript; charset=utf-8"},
      {{.target = "/PHOTO.JPG"}, 200, "jpeg", "image/jpeg"},
      {{.target = "/archive.tar.gz"}, 200, "gz", "application/octet-stream"},
      {{.target = "/alias.txt"}, 200, "<p>index</p>", "text/html; charset=utf-8"},  // typed by its target
      {{.target = "/empty.txt"}, 200, "", "text/plain; charset=utf-8"},
      // Host: exactly the expected text, or 403 even for an existing file.
      {{.target = "/index.html", .host = "localhost:" + port_text}, 403, "", ""},
      {{.target = "/index.html", .host = ""}, 403, "", ""},
      {{.target = "/index.html", .host = "127.0.0.1"}, 403, "", ""},
      {{.target = "/index.html", .host = "127.0.0.1:" + port_text + "0"}, 403, "", ""},
      {{.method = "POST", .target = "/index.html", .host = "localhost"}, 403, "", ""},  // host first
      {{.method = "POST", .target = "/index.html"}, 405, "", ""},
      {{.method = "PUT", .target = "/index.html"}, 405, "", ""},
      {{.method = "OPTIONS", .target = "/index.html"}, 405, "", ""},
      {{.method = "DELETE", .target = "/index.html"}, 405, "", ""},
      // Paths that never reach a file.
      {{.target = "/"}, 404, "", ""},
      {{.target = "/%2e%2e/secret.txt"}, 404, "", ""},
      {{.target = "/.git/config"}, 404, "", ""},
      {{.target = "/.corva-game.json"}, 404, "", ""},
      {{.target = "/.htaccess"}, 404, "", ""},
      {{.target = "/sub//file.js"}, 404, "", ""},
      {{.target = "/file%ZZ.js"}, 404, "", ""},
      {{.target = "/index.html%"}, 404, "", ""},
      {{.target = "/index.html%2"}, 404, "", ""},
      {{.target = "/a%00b"}, 404, "", ""},
      {{.target = "/dir%5Cfile"}, 404, "", ""},
      {{.target = "/%FF.html"}, 404, "", ""},
      {{.target = "/out.txt"}, 404, "", ""},
      {{.target = "/folder"}, 404, "", ""},
      {{.target = "/missing.html"}, 404, "", ""},
      {{.target = "http://127.0.0.1:" + port_text + "/index.html"}, 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask.method + " " + c.ask.target + " host " + c.ask.host.value_or("(expected)"));
    auto reply = fetch(port, c.ask);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (!c.type.empty()) {
      ASSERT_TRUE(reply->header("Content-Type"));
      EXPECT_EQ(*reply->header("Content-Type"), c.type);
    }
    // A refusal must carry none of the file headers, not even a content type.
    if (c.status != 200) {
      EXPECT_THAT(names(*reply), ::testing::IsEmpty());
    }
  }
}

// Takes byte_range through a whole request, so the header arithmetic, the seek and the number of
// bytes sent are checked together. Unusable ranges must give 416 with the file's size, which is 0
// for the empty file.
TEST(GameFiles, RangesOnAThousandByteFileAndOnAnEmptyOne) {
  GameFolder g;
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  struct Case {
    std::string target, range;
    int status;
    std::string content_range;
    // The slice of data.bin expected with a 206. For "bytes=900-" it starts at 900 and has 999 -
    // 900 + 1 = 100 bytes; the 416 cases leave both at 0.
    size_t first = 0, count = 0;
  } cases[] = {
      {"/data.bin", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"/data.bin", "bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"/data.bin", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"/data.bin", "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"/data.bin", "bytes=500-99999", 206, "bytes 500-999/1000", 500, 500},
      {"/data.bin", "bytes=+7-+7", 206, "bytes 7-7/1000", 7, 1},
      {"/data.bin", "bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"/data.bin", "bytes=1000-", 416, "bytes */1000"},
      {"/data.bin", "bytes=-0", 416, "bytes */1000"},
      {"/data.bin", "bytes=5-2", 416, "bytes */1000"},
      {"/data.bin", "bytes=0-1,4-5", 416, "bytes */1000"},
      {"/data.bin", "items=0-1", 416, "bytes */1000"},
      {"/data.bin", "bytes= 0-1", 416, "bytes */1000"},
      {"/data.bin", "Bytes=0-1", 416, "bytes */1000"},
      {"/data.bin", "bytes=0", 416, "bytes */1000"},
      {"/data.bin", "bytes=-", 416, "bytes */1000"},
      {"/data.bin", "bytes=++1-", 416, "bytes */1000"},
      {"/data.bin", "bytes=18446744073709551616-", 416, "bytes */1000"},
      {"/empty.txt", "bytes=0-", 416, "bytes */0"},
      {"/empty.txt", "bytes=-1", 416, "bytes */0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    auto reply = fetch(files->port(), {.target = c.target, .range = c.range});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    ASSERT_TRUE(reply->header("Content-Range"));
    EXPECT_EQ(*reply->header("Content-Range"), c.content_range);
    if (c.status == 206) {
      // The expected body is cut from the pattern the file was written with, so a correct
      // Content-Range over the wrong bytes would still fail.
      EXPECT_EQ(reply->body, g.thousand.substr(c.first, c.count));
    } else {
      EXPECT_EQ(reply->body, "");
      EXPECT_THAT(names(*reply), ::testing::ElementsAre("Content-Range"));
    }
  }
}

// The list is compared as a sequence, so a header that is added, dropped or moved in file_headers
// has to be changed here too.
TEST(GameFiles, FileAnswersCarryTheSevenHeadersInOrderAndHeadMatchesGet) {
  GameFolder g;
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  const std::vector<std::string> seven = {"Content-Type",   "Accept-Ranges",
                                          "Content-Security-Policy", "Referrer-Policy",
                                          "Cross-Origin-Resource-Policy", "X-Content-Type-Options",
                                          "Cache-Control"};
  // Content-Range is appended after the seven, so a partial answer has it last.
  std::vector<std::string> eight = seven;
  eight.push_back("Content-Range");
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto whole = fetch(files->port(), {.method = method, .target = "/data.bin"});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(names(*whole), seven);
    // HEAD states the same length as GET, although its body is empty.
    EXPECT_EQ(*whole->header("Content-Length"), "1000");
    EXPECT_EQ(*whole->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(*whole->header("Content-Security-Policy"), game_page_policy());
    EXPECT_EQ(*whole->header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(*whole->header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(*whole->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*whole->header("Cache-Control"), "no-cache");
    EXPECT_EQ(whole->body, method == "GET" ? g.thousand : "");

    auto part = fetch(files->port(), {.method = method, .target = "/data.bin", .range = "bytes=10-19"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(names(*part), eight);
    EXPECT_EQ(*part->header("Cross-Origin-Resource-Policy"), "same-origin");
    // Counts the part and not the file: 10-19 is 10 bytes of the 1000.
    EXPECT_EQ(*part->header("Content-Length"), "10");
    EXPECT_EQ(part->body, method == "GET" ? g.thousand.substr(10, 10) : "");
  }
  // HEAD leaves nothing behind on the connection: a second request on it is answered cleanly.
  Client c(files->port());
  const std::string host = "127.0.0.1:" + std::to_string(files->port());
  // Both requests go out in one write. If bytes of data.bin followed the HEAD answer, the second
  // read would take them for the start of the next reply.
  ASSERT_TRUE(c.send("HEAD /data.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /index.html HTTP/1.1\r\nHost: " +
                     host + "\r\n\r\n"));
  auto head = c.read(kWait, true);
  ASSERT_TRUE(head);
  auto next = c.read(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "<p>index</p>");
}

// These paths need not exist, because mime looks at the name alone. "/g.css/a" shows that a dot in
// a folder name does not count, and "a.\xff" that an extension which is not UTF-8 falls back to
// the default type.
TEST(GameFiles, ContentTypeByTheExtensionOfTheName) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/g/a.html", "text/html; charset=utf-8"}, {"/g/a.HTM", "text/html; charset=utf-8"},
      {"/g/a.mjs", "text/javascript; charset=utf-8"}, {"/g/a.cjs", "text/javascript; charset=utf-8"},
      {"/g/a.css", "text/css; charset=utf-8"}, {"/g/a.map", "application/json"},
      {"/g/a.gltf", "application/json"}, {"/g/a.webmanifest", "application/manifest+json"},
      {"/g/a.wasm", "application/wasm"}, {"/g/a.csv", "text/plain; charset=utf-8"},
      {"/g/a.svg", "image/svg+xml"}, {"/g/a.Png", "image/png"}, {"/g/a.jpeg", "image/jpeg"},
      {"/g/a.gif", "image/gif"}, {"/g/a.webp", "image/webp"}, {"/g/a.avif", "image/avif"},
      {"/g/a.ico", "image/x-icon"}, {"/g/a.m4v", "video/mp4"}, {"/g/a.webm", "video/webm"},
      {"/g/a.mp3", "audio/mpeg"}, {"/g/a.aac", "audio/mp4"}, {"/g/a.m4a", "audio/mp4"},
      {"/g/a.wav", "audio/wav"}, {"/g/a.oga", "audio/ogg"}, {"/g/a.ogg", "audio/ogg"},
      {"/g/a.woff", "font/woff"}, {"/g/a.woff2", "font/woff2"}, {"/g/a.ttf", "font/ttf"},
      {"/g/a.otf", "font/otf"}, {"/g/archive.tar.gz", "application/octet-stream"},
      {"/g/.css", "application/octet-stream"},  // a dot name with no other dot has no extension
      {"/g/.x.css", "text/css; charset=utf-8"}, {"/g/README", "application/octet-stream"},
      {"/g/a.", "application/octet-stream"}, {"/g.css/a", "application/octet-stream"},
      {"/g/a.\xff", "application/octet-stream"}, {"/g/a.htmlx", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime(c.path), c.type) << c.path;
}

TEST(GameFiles, OnlyLoopbackPeersAreServed) {
  struct Case {
    std::optional<http_server::Peer> peer;
    bool loopback;
  } cases[] = {
      {http_server::Peer{"127.0.0.1", true, 1}, true},
      {http_server::Peer{"127.255.3.4", true, 1}, true},
      {http_server::Peer{"::1", false, 1}, true},
      {std::nullopt, false},
      {http_server::Peer{"128.0.0.1", true, 1}, false},
      {http_server::Peer{"12.7.0.1", true, 1}, false},
      {http_server::Peer{"192.168.1.3", true, 1}, false},
      {http_server::Peer{"::", false, 1}, false},
      {http_server::Peer{"fe80::1", false, 1}, false},
      {http_server::Peer{"::ffff:10.0.0.1", false, 1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_peer(c.peer), c.loopback) << (c.peer ? c.peer->address : "(none)");
}

// Calls open_beneath directly to stand between the check of a path and its opening, a moment at
// which a request through the server cannot be held.
TEST(GameFiles, AComponentSwappedForALinkAfterTheCheckIsNotFollowed) {
  GameFolder g;
  put(g.game + "/real/page.html", "real");
  put(g.root + "/elsewhere/page.html", "elsewhere");
  // The same flags as in GameFiles::bind, so the lookups start from the same kind of handle.
  const int folder = ::open(g.game.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int fd = open_beneath(folder, "real/page.html");
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // The path was checked as real/page.html; then real becomes a link out of the folder.
  std::filesystem::rename(g.game + "/real", g.game + "/real-moved");
  // The descriptor still names the game folder; only the component below it has changed.
  ASSERT_EQ(::symlink((g.root + "/elsewhere").c_str(), (g.game + "/real").c_str()), 0);
  EXPECT_EQ(open_beneath(folder, "real/page.html"), -1);
  // Not even a link that stays inside is followed at this step: game_asset resolved links.
  std::filesystem::remove(g.game + "/real");
  // The target is relative to the link's own folder, so this one leads to game/real-moved and
  // stays inside.
  ASSERT_EQ(::symlink("real-moved", (g.game + "/real").c_str()), 0);
  EXPECT_EQ(open_beneath(folder, "real/page.html"), -1);
  // This path and the absolute one below involve no link: leaving the folder is refused by itself.
  EXPECT_EQ(open_beneath(folder, "../secret.txt"), -1);
  EXPECT_EQ(open_beneath(folder, (g.root + "/secret.txt").c_str()), -1);
  ::close(folder);
  // Through the server a link that leads inside is still served, by its canonical target.
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  // Here game_asset first resolves the link, so open_beneath is given "real-moved/page.html", in
  // which no link is left.
  auto reply = fetch(files->port(), {.target = "/real/page.html"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "real");
}

// A client that asks for a large file and then does not read it holds one worker.
struct SlowReader {
  Client client;
  explicit SlowReader(uint16_t port, const std::string& target) : client(port) {
    // A small receive buffer fills early, so the server soon cannot send any more.
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(client.send(request_text(port, {.target = target})));
  }
};

// Fills the server in steps: four requests for the workers, 32 for the queue, then one too many.
// Each step is confirmed before the next, since a request still on its way would make the counts
// wrong.
TEST(GameFiles, FourSlowDownloadsAndAFullQueueRefuseTheNextRequestWith503) {
  GameFolder g;
  {
    const int fd = ::open((g.game + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 256 << 20 bytes are 256 MiB, far more than the socket buffers take, so no worker can finish
    // its answer while its reader is idle.
    ASSERT_EQ(::ftruncate(fd, 256LL << 20), 0);  // sparse: costs no disk
    ::close(fd);
  }
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  const uint16_t port = files->port();
  std::vector<std::unique_ptr<SlowReader>> slow;
  // A readable socket shows that a worker has taken this request out of the queue, so the queue is
  // empty when the waiting clients start.
  for (int i = 0; i < kWorkers; ++i) {
    slow.push_back(std::make_unique<SlowReader>(port, "/big.bin"));
    ASSERT_TRUE(slow.back()->client.readable(kWait));  // its worker is sending
  }
  std::vector<std::unique_ptr<Client>> waiting;
  for (size_t i = 0; i < kQueueRoom; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waiting.back()->send(request_text(port, {.target = "/index.html"})));
    // With all workers held nothing leaves the queue, so the count must rise by exactly one for
    // each client and stop at 32.
    ASSERT_TRUE(eventually([&] { return files->queued() == i + 1; }));
  }
  // Number 33 finds no room, and the receiver answers it itself without a worker.
  auto refused = fetch(port, {.target = "/index.html"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "");
  // The slow readers go; every waiting request is then served.
  slow.clear();
  // Closing the slow connections ended the workers' waits. Requests that had been queued must not
  // be lost, so each of the 32 gets its page.
  for (auto& c : waiting) {
    auto reply = c->read(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "<p>index</p>");
  }
}

TEST(GameFiles, AfterStopNewConnectionsAreRefusedAndADownloadInProgressFinishes) {
  GameFolder g;
  // Far more than the loopback socket buffers hold, so the answer is still being sent at stop.
  const std::string big = pattern(32 * 1024 * 1024 + 3);
  put(g.game + "/big.bin", big);
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  const uint16_t port = files->port();
  Client reader(port);
  ASSERT_TRUE(reader.send(request_text(port, {.target = "/big.bin"})));
  // Waits for the first bytes before stopping; otherwise the request might not have been taken yet
  // and would be no download in progress.
  ASSERT_TRUE(reader.readable(kWait));
  // Destruction runs stop, which joins the receiver but not the worker, so the file is still being
  // sent when this returns.
  files.reset();
  Client late(port);
  EXPECT_FALSE(late.connected());
  // Longer than kWait because the 32 MiB have yet to be read.
  auto reply = reader.read(std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 32 MiB.
  EXPECT_TRUE(reply->body == big) << "body of " << reply->body.size() << " bytes";
}

TEST(GameFiles, PortZeroPicksAPortAndTheStoppedPortIsFreeAgain) {
  GameFolder g;
  auto files = serve(g.game);
  ASSERT_TRUE(files);
  const uint16_t port = files->port();
  EXPECT_NE(port, 0);
  files->stop();
  files->stop();  // again: nothing more to do
  // Asks for the very port just given up, which fails if the stopped server still listens on it
  // after the retries.
  auto again = serve(g.game, port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
  auto reply = fetch(port, {.target = "/index.html"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// A listening socket on 127.0.0.1 at a system-chosen port.
int listener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed address, which lets the system choose; getsockname then fills
  // in the number chosen. The caller owns the returned descriptor.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Covers both ends of the retry loop in bind: a port held throughout and a port released halfway.
TEST(GameFiles, AHeldPortFailsAfterTheRetriesAndOneFreedWithinThemBinds) {
  GameFolder g;
  uint16_t port = 0;
  const int held = listener(port);
  const auto start = std::chrono::steady_clock::now();
  auto refused = GameFiles::bind(g.game, port);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not open this game's local port " + std::to_string(port) +
                                 ": Address already in use. Close the other program using it and retry.");
  // Eight pauses make at least 160 ms, so the bound of 150 ms leaves a little slack and still
  // fails if the retries are dropped.
  EXPECT_GE(spent, 150ms);  // eight pauses of 20 ms: the other program had its chance to leave
  // The other program lets go of the port while the retries run.
  std::thread freer([held] {
    // 60 ms is well within the 160 ms of pauses, so the first attempts meet a held port and a
    // later one finds it free.
    std::this_thread::sleep_for(60ms);  // the situation under test, not a synchronisation
    ::close(held);
  });
  auto files = GameFiles::bind(g.game, port);
  // Joined before the assertion, because returning from the test with a joinable std::thread would
  // end the whole process.
  freer.join();
  ASSERT_TRUE(files) << files.error();
  auto reply = fetch(port, {.target = "/index.html"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// "%%41" fails because the second "%" is no hex digit, and "%+1" because a sign is not one either,
// though some number parsers would accept it.
TEST(GameFiles, DecodingIsStrict) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"a%20b", "a b"}, {"%2e%2E", ".."}, {"a+b", "a+b"}, {"%41%6a", "Aj"}, {"", ""},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"%G1", std::nullopt}, {"%%41", std::nullopt},
      {"a%2", std::nullopt}, {"%+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_path(c.in), c.out) << c.in;
  // The expected text needs an explicit length of 3 to keep its NUL. Decoding lets the NUL
  // through; it is game_asset that refuses it later.
  EXPECT_EQ(decode_path("a%00b"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace corvanta::local_games

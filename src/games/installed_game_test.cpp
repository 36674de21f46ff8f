/*
 * Checks the connection record, the page path rules and the signed handshake, the last over real
 * loopback connections. Most handshake tests start a FakeGame with a scripted answer, build a
 * connection that matches its port and key, call resolve and compare either the result or the
 * exact sentence for the user. SlowGame replaces it where the gaps between head and body matter,
 * and HttpFixture plays a server that must not be asked or one that trickles its body. Since
 * resolve blocks its caller, SlowGame answers from a thread of its own, and it has to outlive the
 * call. The deadline tests run in real time, so they take seconds.
 */
#include "games/installed_game.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "games/installed_game_test_fixture.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "tests/support/http_fixture.hpp"

namespace corvanta {
namespace {

using local_games::InstalledDescriptor;
using testing::FakeGame;
using testing::GameAnswer;

// Spelled out instead of taken from the code under test, so a changed sentence fails here. The
// first three come from validate, which resolve runs before it opens a connection; the others
// describe what happened on the wire.
const std::string kVersion = "Choose a version 1 installed game connection.";
const std::string kTitleOrPort = "The installed game title or local port is invalid.";
const std::string kIdentity = "Invalid installed game identity.";
const std::string kNotRunning = "Start the installed game and enable its Corva connection, then try again.";
const std::string kRefused = "The installed game did not accept the Corva connection.";
const std::string kUnreadable = "Could not read the game connection.";
const std::string kTooLarge = "The game connection message is too large.";
const std::string kFormat = "Invalid game connection format.";
const std::string kPages = "The game must supply separate local Producer and Viewer pages.";
const std::string kBadSignature = "The game supplied an invalid connection signature.";
const std::string kMismatch = "The running game does not match the selected game connection.";

std::string b64(std::string_view bytes) { return base64::encode(bytes); }

// An honest game on a raw socket that waits `head_after` before its reply's head and then sends
// its body in two halves `body_gap` apart. Every wait also watches a stop pipe, so the
// destructor ends it at once.
class SlowGame {
 public:
  // The socket is already listening when the constructor returns, so a client can connect at once,
  // even before the thread reaches accept; the kernel queues the connection.
  SlowGame(std::chrono::milliseconds head_after, std::chrono::milliseconds body_gap)
      : head_after_(head_after), body_gap_(body_gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The address still has port 0 here, so bind lets the kernel pick a free port and getsockname
    // reads the choice back. Tests running side by side therefore do not fight over a fixed
    // number.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses the listener, the stop pipe and the port, which is part of
    // the text it signs.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte written to the pipe is never read, so the pipe stays readable and every later wait
  // ends at once too, not just the current one.
  ~SlowGame() {
    (void)!::write(stop_[1], "x", 1);
    // The join comes before the closes, since the thread may still be polling these descriptors.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }
  // Public so that a test can put the matching public key into its connection; serve signs with
  // the same key.
  const testing::TestKey key;

 private:
  // False when stopped first.
  bool pause(std::chrono::milliseconds wait) {
    // Waits on the pipe alone. Only a timeout makes poll return 0, so a stop, or a failed poll,
    // reads as false. A wait of zero is just a check whether the stop has already come.
    pollfd stop{stop_[0], POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(wait.count())) == 0;
  }
  // Serves a single connection and then ends, so one SlowGame is good for one resolve call.
  void serve() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The 20 seconds keep the thread from waiting for ever when no client comes.
    if (::poll(fds, 2, 20000) <= 0 || !(fds[0].revents & POLLIN)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    // A request may arrive in pieces, so reading goes on to the blank line that ends its headers.
    // Silence for 5 seconds, a stop or a closed connection ends the loop early, and the answer is
    // then built from whatever has come.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(in, 2, 5000) <= 0 || !(in[0].revents & POLLIN)) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string marker = "challenge=";
    const std::size_t at = request.find(marker);
    // 36 is the length of a hyphenated UUID, so the cut ends before the rest of the request line.
    // Without the marker the challenge is empty, and the signature would not fit any that was
    // sent.
    const std::string challenge = at == std::string::npos ? "" : request.substr(at + marker.size(), 36);
    const std::string signature = key.sign(
        testing::game_signed_text(challenge, port_, testing::kProducerPage, testing::kViewerPage));
    const std::string body = json::compact(Json{{"producer", testing::kProducerPage},
                                                {"viewer", testing::kViewerPage},
                                                {"signature", base64::encode(signature)}});
    // Content-Length announces the whole body, so after the first half the client knows that more
    // is due and keeps waiting; that wait is what the body limit has to end.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Rounds down; the second send takes the remainder, so a body of 201 bytes goes out as 100 and
    // then 101.
    const std::size_t half = body.size() / 2;
    // The chain stops at the first interrupted wait or failed send. MSG_NOSIGNAL matters because
    // the client may have given up and closed by then: a plain send could raise SIGPIPE and end
    // the whole test program.
    if (pause(head_after_) && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 &&
        ::send(fd, body.data(), half, MSG_NOSIGNAL) > 0 && pause(body_gap_))
      (void)::send(fd, body.data() + half, body.size() - half, MSG_NOSIGNAL);
    pause(std::chrono::seconds(5));  // until the client has read and closed, or the test ends
    ::close(fd);
  }

  std::chrono::milliseconds head_after_, body_gap_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Ed25519 signing is deterministic, so the signature of an empty text can be pinned byte for byte.
// The handshake tests lean on this key, and a fault in it would otherwise look like a fault in
// resolve.
TEST(InstalledGameKey, IsTheKeyOfTheStandardsTestVector) {
  const testing::TestKey key;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.public_key.data()), 32),
            testing::hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(key.sign(""), testing::hex_bytes("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821"
                                             "590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

// Each row changes one thing in an otherwise good record, so the sentence can be traced to that
// change. Limits are tried on both sides: titles of 160 and 161 bytes, ports 1023 and 1024, keys
// of 31 and 33 bytes.
TEST(InstalledDescriptorValidate, Table) {
  const std::string key = testing::TestKey().public_base64();
  struct Case {
    const char* name;
    InstalledDescriptor descriptor;
    std::string error;  // empty: accepted
  };
  // U+00A0 lies just past the control range that ends at U+009F, so it may stand inside a title,
  // while U+0085 from the same two-byte block may not.
  const std::string nbsp = "\xC2\xA0";
  // The title's length is taken before trimming: 150 letters and 11 spaces make 161 bytes and are
  // refused, although the trimmed title would fit. The key of 0xFB bytes is there because its
  // Base64 repeats "+/v7" and so uses both characters outside letters and digits.
  const std::vector<Case> cases{
      {"honest", {"installed", 1, "Quiz Night", 2048, key}, ""},
      {"version-2", {"installed", 2, "Quiz", 2048, key}, kVersion},
      {"kind-folder", {"folder", 1, "Quiz", 2048, key}, kVersion},
      {"title-160", {"installed", 1, std::string(160, 'q'), 2048, key}, ""},
      {"title-161", {"installed", 1, std::string(161, 'q'), 2048, key}, kTitleOrPort},
      {"title-161-by-trailing-spaces", {"installed", 1, std::string(150, 'q') + std::string(11, ' '), 2048, key},
       kTitleOrPort},
      {"title-spaces-only", {"installed", 1, "   ", 2048, key}, kTitleOrPort},
      {"title-empty", {"installed", 1, "", 2048, key}, kTitleOrPort},
      {"title-tab", {"installed", 1, "Quiz\tNight", 2048, key}, kTitleOrPort},
      {"title-line-feed", {"installed", 1, "Quiz\nNight", 2048, key}, kTitleOrPort},
      {"title-delete", {"installed", 1, "Quiz\x7FNight", 2048, key}, kTitleOrPort},
      {"title-next-line-c1", {"installed", 1, "Quiz\xC2\x85Night", 2048, key}, kTitleOrPort},
      {"title-no-break-space", {"installed", 1, "Quiz" + nbsp + "Night", 2048, key}, ""},
      {"title-accented", {"installed", 1, "Qu\xC3\xAFz", 2048, key}, ""},
      {"port-1023", {"installed", 1, "Quiz", 1023, key}, kTitleOrPort},
      {"port-1024", {"installed", 1, "Quiz", 1024, key}, ""},
      {"key-31-bytes", {"installed", 1, "Quiz", 2048, b64(std::string(31, 'k'))}, kIdentity},
      {"key-33-bytes", {"installed", 1, "Quiz", 2048, b64(std::string(33, 'k'))}, kIdentity},
      {"key-without-padding", {"installed", 1, "Quiz", 2048, key.substr(0, key.size() - 1)}, kIdentity},
      {"key-with-plus-and-slash", {"installed", 1, "Quiz", 2048, b64(std::string(32, '\xFB'))}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.descriptor.validate();
    // The error is read only when there is one. In the other branch an unexpected success becomes
    // the word "accepted", so the failure message shows what happened instead of reading a missing
    // error.
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
  }
  // The same bytes in the URL-safe alphabet, and with non-zero trailing bits, are other texts.
  std::string url_safe = b64(std::string(32, '\xFB'));
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Guards the check that follows: had the text held neither '+' nor '/', the swap would have
  // changed nothing and a standard key would be tested.
  ASSERT_NE(url_safe, b64(std::string(32, '\xFB')));
  EXPECT_EQ(InstalledDescriptor({"installed", 1, "Quiz", 2048, url_safe}).validate().error(), kIdentity);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray = key;
  char& last = stray[stray.size() - 2];  // carries two bits past the 32nd byte, which must be zero
  // 32 bytes are 256 bits and 43 characters carry 258, so a proper last character has an index
  // divisible by 4. Setting the lowest bit turns index 40 into 41, say: a lenient decoder would
  // yield the same 32 bytes, but the text differs, and a key must have one spelling.
  last = alphabet[alphabet.find(last) | 1];
  EXPECT_EQ(InstalledDescriptor({"installed", 1, "Quiz", 2048, stray}).validate().error(), kIdentity);
}

// Looks only at whether the record can be read. The key "k" would never pass validate, which is a
// separate step.
TEST(InstalledDescriptorRead, RangesDuplicatesAndTheArrayForm) {
  auto read = [](std::string_view text) { return InstalledDescriptor::read(*json::parse(text)); };
  EXPECT_TRUE(read(R"({"kind":"installed","version":1,"title":"Q","port":2048,"publicKey":"k","extra":0})"));
  EXPECT_TRUE(read(R"(["installed",1,"Q",2048,"k"])"));
  // 256 is one past what the 8-bit version can hold; it has to be refused, not wrapped to 0.
  EXPECT_FALSE(read(R"({"kind":"installed","version":256,"title":"Q","port":2048,"publicKey":"k"})"));
  EXPECT_FALSE(read(R"({"kind":"installed","version":1,"title":"Q","port":65536,"publicKey":"k"})"));
  EXPECT_FALSE(read(R"({"kind":"installed","version":1,"title":"Q","port":-1,"publicKey":"k"})"));
  // 1.0 equals 1 in value but is written as a floating number, and the reader wants an integer.
  EXPECT_FALSE(read(R"({"kind":"installed","version":1.0,"title":"Q","port":2048,"publicKey":"k"})"));
  EXPECT_FALSE(read(R"({"kind":"installed","version":1,"title":"Q","port":2048})"));
  EXPECT_FALSE(read(R"({"kind":"installed","version":1,"title":"Q","title":"R","port":2048,"publicKey":"k"})"));
  // The array form takes exactly five values, while the object form above lets an unknown member
  // pass.
  EXPECT_FALSE(read(R"(["installed",1,"Q",2048,"k","extra"])"));
}

TEST(ValidSurface, Table) {
  // Escapes are not decoded: "%20" fails on the percent sign itself, and the accented letter on
  // its two bytes beyond ASCII. The last pair tries the length limit, where the slash plus 1023
  // letters make the 1024 bytes allowed.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/app/producer.html", true}, {"/app/viewer.html", true}, {"/", true}, {"/a-b_c.d~e/F9", true},
      {"producer.html", false},     {"/a//b", false},           {"/a/../b", false}, {"/./a", false},
      {"/a/.", false},              {"/a?mode=1", false},       {"/a#x", false},    {"/a%20b", false},
      {"/a b", false},              {"/caf\xC3\xA9", false},    {"", false},        {"/a\\b", false},
      {"/" + std::string(1023, 'a'), true}, {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(local_games::valid_surface(path), valid) << path;
}

TEST(InstalledGameResolve, AnHonestGameGivesTheTrimmedTitleAndItsSignedPages) {
  FakeGame game;
  const std::string origin = "http://127.0.0.1:" + std::to_string(game.port());
  // The spaces are accepted by validate and taken off only in the result.
  auto first = installed_game::resolve(game.connection("  Quiz Night  "));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "Quiz Night");
  EXPECT_EQ(first->producer_url, origin + "/app/producer.html");
  EXPECT_EQ(first->viewer_url, origin + "/app/viewer.html");
  // A second handshake with the same game, needed so that there are two challenges to compare.
  ASSERT_TRUE(installed_game::resolve(game.connection()));

  // A fresh challenge each time, each a lower-case hyphenated version 4 UUID, sent as asked.
  const auto challenges = game.challenges();
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_NE(challenges[0], challenges[1]);
  for (const auto& c : challenges) {
    auto parsed = uuid::parse(c);
    ASSERT_TRUE(parsed) << c;
    // Writing the parsed UUID again gives its canonical spelling, so equality shows that the
    // challenge was sent in that form.
    EXPECT_EQ(parsed->str(), c);
    EXPECT_EQ(parsed->version(), 4);
  }
  const auto request = game.requests().front();
  EXPECT_EQ(request.method, "GET");
  ASSERT_NE(request.header("Accept"), nullptr);
  EXPECT_EQ(*request.header("Accept"), "application/json");
}

TEST(InstalledGameResolve, AReplyOfExactly16384BytesIsRead) {
  FakeGame game([](const FakeGame& g, const std::string& challenge) {
    std::string body = g.signed_body(challenge);
    // JSON allows white space after the value, so the padding brings the reply to the limit
    // without spoiling the parse or the signature, which covers the paths and not the body.
    body.append(16384 - body.size(), ' ');
    return GameAnswer{200, {}, body};
  });
  auto r = installed_game::resolve(game.connection());
  EXPECT_TRUE(r) << r.error();
}

// Each scripted misbehaviour and the sentence the user gets for it.
TEST(InstalledGameResolve, FailureTable) {
  testing::HttpFixture elsewhere;  // a redirect's target, which must never be asked
  elsewhere.route("/.well-known/corva-game", {});
  const std::string elsewhere_url = elsewhere.url("/.well-known/corva-game");

  struct Case {
    const char* name;
    FakeGame::Script script;
    std::string error;
  };
  // Fixed text that ignores the challenge. It suits replies that are refused before the signature
  // is looked at.
  auto body = [](std::string text) {
    return [text](const FakeGame&, const std::string&) { return GameAnswer{200, {}, text}; };
  };
  // Signs the very paths it sends, so the refusal can only come from the path rules and not from a
  // bad signature. The inner lambda copies both strings, as it runs after this call has returned.
  auto pages = [](std::string producer, std::string viewer) {
    return [=](const FakeGame& g, const std::string& challenge) {
      return GameAnswer{200, {}, g.signed_body(challenge, producer, viewer)};
    };
  };
  // Sends acceptable pages with a signature made by the given function, so the reply gets past the
  // path rules and the signature alone decides.
  auto signed_as = [](std::function<std::string(const FakeGame&, const std::string&)> make) {
    return [=](const FakeGame& g, const std::string& challenge) {
      return GameAnswer{200, {},
                        json::compact(Json{{"producer", testing::kProducerPage},
                                           {"viewer", testing::kViewerPage},
                                           {"signature", make(g, challenge)}})};
    };
  };
  // Follows the order of the checks in resolve: status, size, JSON form, pages, Base64, signature.
  // An earlier fault hides a later one, so each reply has to be sound up to the step it is meant
  // to fail.
  const std::vector<Case> cases{
      {"redirect", [&](const FakeGame&, const std::string&) {
         return GameAnswer{302, {{"Location", elsewhere_url}}, ""};
       }, kRefused},
      {"not-found", [](const FakeGame&, const std::string&) { return GameAnswer{404, {}, "{}"}; }, kRefused},
      {"server-error", [](const FakeGame&, const std::string&) { return GameAnswer{500, {}, ""}; }, kRefused},
      {"16385-bytes", [](const FakeGame& g, const std::string& challenge) {
         std::string text = g.signed_body(challenge);
         // One byte more than the reply that is still read in the test above. The content is
         // otherwise honest, so only the size can refuse it.
         text.append(16385 - text.size(), ' ');
         return GameAnswer{200, {}, text};
       }, kTooLarge},
      {"trailing-bytes", [](const FakeGame& g, const std::string& challenge) {
         return GameAnswer{200, {}, g.signed_body(challenge) + "x"};
       }, kFormat},
      {"two-values", [](const FakeGame& g, const std::string& challenge) {
         return GameAnswer{200, {}, g.signed_body(challenge) + "{}"};
       }, kFormat},
      {"not-json", body("producer=/a"), kFormat},
      {"missing-signature", body(R"({"producer":"/a.html","viewer":"/b.html"})"), kFormat},
      {"duplicate-member", body(R"({"producer":"/a","producer":"/a","viewer":"/b","signature":""})"), kFormat},
      {"equal-paths", pages("/app/page.html", "/app/page.html"), kPages},
      {"unsafe-path", pages("/app/../producer.html", "/app/viewer.html"), kPages},
      {"relative-path", pages("/app/producer.html", "viewer.html"), kPages},
      {"query-in-path", pages("/app/producer.html?x=1", "/app/viewer.html"), kPages},
      {"bad-base64", signed_as([](const FakeGame&, const std::string&) { return std::string("not base64!"); }),
       kBadSignature},
      {"63-byte-signature", signed_as([](const FakeGame& g, const std::string& challenge) {
         // The shortened signature is still good Base64, so it passes the decoding step and fails
         // on its length; hence the mismatch sentence and not the one for a bad signature.
         const std::string text =
             testing::game_signed_text(challenge, g.port(), testing::kProducerPage, testing::kViewerPage);
         return b64(g.key().sign(text).substr(0, 63));
       }), kMismatch},
      {"another-challenge", signed_as([](const FakeGame& g, const std::string&) {
         // A correct signature by the right key, but over a challenge that was never sent, as a
         // replayed answer would carry.
         const std::string text = testing::game_signed_text(uuid::new_v4(), g.port(), testing::kProducerPage,
                                                              testing::kViewerPage);
         return b64(g.key().sign(text));
       }), kMismatch},
      {"another-port", signed_as([](const FakeGame& g, const std::string& challenge) {
         const std::string text = testing::game_signed_text(challenge, static_cast<std::uint16_t>(g.port() + 1),
                                                              testing::kProducerPage, testing::kViewerPage);
         return b64(g.key().sign(text));
       }), kMismatch},
      {"other-pages", signed_as([](const FakeGame& g, const std::string& challenge) {
         // The reply names the usual producer page while the signature covers another one, which
         // shows that the paths are bound by the signature.
         const std::string text =
             testing::game_signed_text(challenge, g.port(), "/app/other.html", testing::kViewerPage);
         return b64(g.key().sign(text));
       }), kMismatch},
  };
  for (const auto& c : cases) {
    // A new game for each row, so no script or recorded request carries over.
    FakeGame game(c.script);
    auto r = installed_game::resolve(game.connection());
    EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
  }
  // Checked after all rows: a 302 that was followed would have left a request here, whatever
  // sentence came out.
  EXPECT_EQ(elsewhere.count("/.well-known/corva-game"), 0u);
}

TEST(InstalledGameResolve, NothingListeningAsksToStartTheGame) {
  std::uint16_t port = 0;
  {
    // The inner scope ends the game and frees its port, which leaves a number that was valid a
    // moment ago with nobody listening on it.
    FakeGame gone;
    port = gone.port();
  }
  // The key has to be well formed, because validate runs first and would otherwise answer with its
  // own sentence.
  InstalledDescriptor connection{"installed", 1, "Quiz", port, testing::TestKey().public_base64()};
  EXPECT_EQ(installed_game::resolve(connection).error(), kNotRunning);
}

// The identity point as a key with the identity signature (R = identity, S = 0) verifies for
// every text under a verifier that accepts small-order keys; this one must not.
TEST(InstalledGameResolve, TheSmallOrderKeyForgeryIsRefused) {
  std::string identity(32, '\0');
  identity[0] = 1;
  // An Ed25519 signature is R followed by S, 32 bytes each.
  const std::string forged = identity + std::string(32, '\0');
  FakeGame game([&](const FakeGame&, const std::string&) {
    return GameAnswer{200, {},
                      json::compact(Json{{"producer", testing::kProducerPage},
                                         {"viewer", testing::kViewerPage},
                                         {"signature", b64(forged)}})};
  });
  InstalledDescriptor connection{"installed", 1, "Quiz", game.port(), b64(identity)};
  // The key has the right length and spelling, so validate lets it through; the refusal below
  // therefore has to come from verifying the signature.
  ASSERT_TRUE(connection.validate());
  EXPECT_EQ(installed_game::resolve(connection).error(), kMismatch);
}

TEST(InstalledGameResolve, AProxyFromTheEnvironmentIsNeverUsed) {
  testing::HttpFixture proxy;  // logs every request it gets
  FakeGame game;
  // The variables are set for the whole process, so they are removed again right after the call.
  // The no_proxy pair is cleared because an exemption for loopback would keep the proxy out of use
  // and let the test pass without proving anything.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = installed_game::resolve(game.connection());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(r) << r.error();
  // Success alone would not be enough, since a proxy could have been asked first; its empty log
  // settles it.
  EXPECT_TRUE(proxy.requests().empty());
}

// Uses the steady clock, so an adjustment of the system time during a test cannot distort the
// measured span.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two limits are the behaviour here, so the elapsed time is what is checked.
TEST(InstalledGameDeadlines, AGameThatStallsItsHeadIsGivenUpOnAfterThreeSeconds) {
  FakeGame game([](const FakeGame& g, const std::string& challenge) {
    return GameAnswer{200, {}, g.signed_body(challenge), std::chrono::seconds(5)};
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = installed_game::resolve(game.connection());
  const double elapsed = seconds_since(start);
  EXPECT_EQ(r ? std::string("accepted") : r.error(), kNotRunning);
  // The margin of half a second excludes both other ways the wait could end: the game's answer
  // after 5 seconds and the transfer's total limit of 6.
  EXPECT_NEAR(elapsed, 3.0, 0.5);
}

TEST(InstalledGameDeadlines, ABodyThatStallsIsGivenUpOnThreeSecondsAfterTheHead) {
  testing::HttpFixture slow;
  testing::Scripted trickle;
  trickle.body = std::string(100, ' ');
  // 100 bytes at 10 a second. Bytes keep arriving all the time, so this shows that the limit
  // covers the whole body and is not restarted by progress.
  trickle.bytes_per_second = 10;  // ten seconds of body
  slow.route("/.well-known/corva-game", trickle);
  InstalledDescriptor connection{"installed", 1, "Quiz", slow.port(), testing::TestKey().public_base64()};
  const auto start = std::chrono::steady_clock::now();
  auto r = installed_game::resolve(connection);
  const double elapsed = seconds_since(start);
  // The head did arrive, so the game counts as running and the sentence is the one for an
  // unreadable answer.
  EXPECT_EQ(r ? std::string("accepted") : r.error(), kUnreadable);
  EXPECT_NEAR(elapsed, 3.0, 0.5);
}

// A game that sends half its body and then falls silent is given up on when the body's limit
// passes, by the handshake's own timer: the transfer alone would look again only at its next
// progress call, a second later. The limit is short here so that the difference is plain; the
// bound checked is generous against it, and far below the transfer's backstop of both limits.
TEST(InstalledGameDeadlines, AGameSilentMidBodyIsGivenUpOnAtTheBodyLimit) {
  SlowGame game(std::chrono::milliseconds(0), std::chrono::seconds(30));
  InstalledDescriptor connection{"installed", 1, "Quiz", game.port(), game.key.public_base64()};
  // The head limit is long so that it cannot be what ends the exchange; the total limit is then
  // 30.1 seconds.
  const installed_game::Limits limits{std::chrono::seconds(30), std::chrono::milliseconds(100)};
  const auto start = std::chrono::steady_clock::now();
  auto r = installed_game::resolve(connection, limits);
  const double elapsed = seconds_since(start);
  EXPECT_EQ(r ? std::string("accepted") : r.error(), kUnreadable);
  EXPECT_GE(elapsed, 0.1);
  // Below the one second between progress calls, so a pass means the timer's cancel woke the
  // client. The lower bound holds because the body's limit starts at the head, which is never
  // before the start measured here.
  EXPECT_LT(elapsed, 0.9);
}

// A game that answers its head after 2 s and then takes 2 s more for its body: each phase stays
// within its own limit, so the handshake passes although the whole exchange takes 4 s.
TEST(InstalledGameDeadlines, TheHeadAndTheBodyHaveSeparateLimits) {
  // With the default limits of 3 seconds, each wait of 2 fits its own phase, while a single limit
  // of 3 for both would cut the exchange off.
  SlowGame game(std::chrono::seconds(2), std::chrono::seconds(2));
  InstalledDescriptor connection{"installed", 1, "Quiz", game.port(), game.key.public_base64()};
  const auto start = std::chrono::steady_clock::now();
  auto r = installed_game::resolve(connection);
  EXPECT_TRUE(r) << r.error();
  // Confirms that the game really was slow; without the two waits the success above would say
  // nothing about separate limits.
  EXPECT_GT(seconds_since(start), 3.5);
}

}  // namespace
}  // namespace corvanta

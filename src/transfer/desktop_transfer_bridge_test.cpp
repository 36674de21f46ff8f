// The bridge over raw loopback sockets, the test playing the content manager: what is admitted
// and what each refusal carries, the routes and their refusals, every prepared file pulled in
// parts and checked against the manifest, files changed or deleted after preparation, progress
// handed to the status command, and the three ways a bridge ends (disconnect, a new connect,
// its 24 hours, moved through the clock seam).

#include "transfer/desktop_transfer_bridge.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "media/media_test_fixture.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/loopback_client.hpp"
#include "transfer/desktop_transfer_prepare.hpp"

namespace corvanta::desktop_transfer {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using media::testing::put;

constexpr std::string_view kOrigin = "https://manager.test";

// Listed in the order the bridge sends them, because expect_seven compares the sequence as well as
// the names.
const std::vector<std::string> kSevenHeaders{
    "Access-Control-Allow-Origin",  "Vary",          "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Private-Network", "Cache-Control", "X-Content-Type-Options"};

// Repeatable bytes that show a misplaced part. The i / 7 term breaks the 256-byte cycle of i *
// 131: without it each 8 MiB part would begin alike, with it bytes one part apart differ by 36 or
// 37 modulo 256.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// A default Call is a fully admitted manifest request, so a test changes just the piece it is
// about. The omit flags drop a header altogether and win over a value given for it.
struct Call {
  std::string method = "GET";
  std::string target = "/manifest";
  std::optional<std::string> origin;         // nullopt: the content manager's
  std::optional<std::string> host;           // nullopt: 127.0.0.1:<port>
  std::optional<std::string> authorization;  // nullopt: the right bearer code
  std::string body;
  bool omit_origin = false, omit_host = false, omit_authorization = false;
};

class BridgeTest : public media::testing::MediaFixture {
 protected:
  // The prepared slot and the clock outlive a single test, so both are put in a known state here.
  // The origin has to be in the environment before a connect, since the bridge thread reads it
  // once when it starts.
  void SetUp() override {
    MediaFixture::SetUp();
    ::setenv("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN", std::string(kOrigin).c_str(), 1);
    *PREPARED.lock_anyway() = std::nullopt;
    // A clock that stands still unless the test moves it.
    set_bridge_clock([this] { return base_ + skew_.load(); });
  }
  void TearDown() override {
    // First, because the bridge thread calls a clock that captures this fixture; only after the
    // join may the clock and the members it reads go away.
    ASSERT_TRUE(native_transfer_disconnect());
    set_bridge_clock({});
    ::unsetenv("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN");
    *PREPARED.lock_anyway() = std::nullopt;
    MediaFixture::TearDown();
  }

  // Prepares the given items and connects; the manifest is kept.
  void prepare_and_connect(const std::string& items_json) {
    // Goes through the real request reader and preparation, so the bridge serves what the
    // application would give it and not a hand-made file table.
    Json r = Json::object();
    auto items = json::parse(items_json);
    ASSERT_TRUE(items) << items.error();
    r["scope"] = "s";
    r["items"] = *items;
    r["scanManaged"] = false;
    r["games"] = Json::array();
    auto request = Prepare::read(r);
    ASSERT_TRUE(request) << request.error();
    auto m = prepare(app(), *request, {});
    ASSERT_TRUE(m) << m.error();
    manifest_ = *m;
    auto c = native_transfer_connect();
    ASSERT_TRUE(c) << c.error();
    // Read from connect's answer, the one place the code is given out; send() builds its default
    // Host and Authorization from these two.
    code_ = c->at("code").get<std::string>();
    port_ = c->at("port").get<std::uint16_t>();
    EXPECT_EQ(c->at("url"), std::string(kOrigin) + "/desktop?port=" + std::to_string(port_));
    // The nine characters are the opening brace, the key and the value's first quote, so this pins
    // the code as the first key of the answer.
    EXPECT_EQ(json::compact(*c).substr(0, 9), R"({"code":")");
  }

  // Writes the request by hand so that headers can be wrong or absent. Gives nullopt when the
  // connection, the sending or the answer fails. Pass a client to look at the connection
  // afterwards; otherwise a new one is opened for this call and closed on return.
  std::optional<loopback::Reply> send(const Call& c, loopback::Client* on = nullptr) {
    std::string text = c.method + " " + c.target + " HTTP/1.1\r\n";
    if (!c.omit_host) text += "Host: " + c.host.value_or("127.0.0.1:" + std::to_string(port_)) + "\r\n";
    if (!c.omit_origin) text += "Origin: " + c.origin.value_or(std::string(kOrigin)) + "\r\n";
    if (!c.omit_authorization) text += "Authorization: " + c.authorization.value_or("Bearer " + code_) + "\r\n";
    // A POST states its length even when the body is empty, so the server knows where the request
    // ends.
    if (!c.body.empty() || c.method == "POST") text += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    text += "\r\n" + c.body;
    std::optional<loopback::Client> own;
    if (!on) on = &own.emplace(port_);
    if (!on->connected() || !on->send(text)) return std::nullopt;
    return on->read(10s, c.method == "HEAD");
  }

  // Sends the call and returns the refusal's text, checking on the way that it is a 409 with the
  // usual headers and a body of one key. When there is no such text it returns a marker in angle
  // brackets, so the caller's comparison fails and shows what came instead.
  std::string error_of(const Call& c) {
    auto r = send(c);
    if (!r) return "<no answer>";
    EXPECT_EQ(r->status, 409);
    expect_seven(*r, "application/json");
    auto body = json::parse(r->body);
    if (!body || !body->is_object() || !body->contains("error")) return "<body " + r->body + ">";
    EXPECT_EQ(body->size(), 1u);
    return body->at("error").get<std::string>();
  }

  static void expect_seven(const loopback::Reply& r, std::optional<std::string> type) {
    // Collects the names as they arrive and skips unrelated ones such as Content-Length. A header
    // that is missing, sent twice or out of order makes the lists differ.
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers)
      if (std::find(kSevenHeaders.begin(), kSevenHeaders.end(), n) != kSevenHeaders.end()) names.push_back(n);
    EXPECT_EQ(names, kSevenHeaders);
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(*r.header("Vary"), "Origin");
    EXPECT_EQ(*r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(*r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(*r.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(*r.header("Cache-Control"), "no-store");
    EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
    // Preflight answers have no body, so their callers pass nullopt and the type is not looked at.
    if (type) {
      ASSERT_NE(r.header("Content-Type"), nullptr);
      EXPECT_EQ(*r.header("Content-Type"), *type);
    }
  }

  // For refusals at admission: without the cross-origin headers a browser keeps the answer from
  // the calling page, and the empty body gives no reason.
  static void expect_bare(const loopback::Reply& r, int status) {
    EXPECT_EQ(r.status, status);
    for (const std::string& n : kSevenHeaders) EXPECT_EQ(r.header(n), nullptr) << n;
    EXPECT_EQ(r.header("Content-Type"), nullptr);
    EXPECT_TRUE(r.body.empty());
  }

  bool port_closed() {
    loopback::Client c(port_);
    return !c.connected();
  }

  Json status() {
    auto s = native_transfer_status();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }

  bool wait_status(const Json& want, std::chrono::milliseconds deadline = 10s) {
    // Measured on the real steady clock, since the bridge's clock stands still here and would
    // never reach the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      // Compared as compact text, so the order of the keys counts too.
      if (json::compact(status()) == json::compact(want)) return true;
      std::this_thread::sleep_for(5ms);  // polling the condition itself, with a deadline
    }
    return false;
  }

  Json manifest_;
  std::string code_;
  std::uint16_t port_ = 0;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because the test moves it while the bridge thread reads it through the clock. The base
  // stays fixed, so the bridge ages only by what a test puts here.
  std::atomic<std::chrono::steady_clock::duration> skew_{std::chrono::steady_clock::duration::zero()};
};

TEST_F(BridgeTest, AdmitsOnlyTheContentManagerWithThisHostAndTheCode) {
  prepare_and_connect(R"([{"id":"a","content":{"x":1}}])");
  // Two UUIDs of 32 hex digits once their dashes are gone; the next check would catch a dash left
  // in or an upper-case digit.
  EXPECT_EQ(code_.size(), 64u);
  EXPECT_EQ(code_.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string port = std::to_string(port_);

  // Preflights pass without a code, for any target.
  for (std::string target : {"/anything", "/manifest", "/chunk/a/1"}) {
    // The last target names no prepared file's valid request alone: a preflight is answered before
    // routing, so the target plays no part.
    auto r = send(Call{.method = "OPTIONS", .target = target, .omit_authorization = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    expect_seven(*r, std::nullopt);
    EXPECT_TRUE(r->body.empty());
  }
  struct Refusal {
    std::string name;
    Call call;
    int status;
  };
  // The GET rows with a wrong origin or host carry the right code, which shows that the code alone
  // does not admit. The 401 rows have the right origin and host, so they reach the code check.
  const std::vector<Refusal> table{
      {"preflight-other-origin", Call{.method = "OPTIONS", .origin = "https://evil.test", .omit_authorization = true}, 403},
      {"preflight-localhost-host", Call{.method = "OPTIONS", .host = "localhost:" + port, .omit_authorization = true}, 403},
      {"no-origin", Call{.omit_origin = true}, 403},
      {"origin-with-slash", Call{.origin = std::string(kOrigin) + "/"}, 403},
      {"origin-other-case", Call{.origin = "https://MANAGER.test"}, 403},
      {"null-origin", Call{.origin = "null"}, 403},
      {"no-host", Call{.omit_host = true}, 403},
      {"rebound-host", Call{.host = "attacker.test:" + port}, 403},
      {"other-port", Call{.host = "127.0.0.1:1"}, 403},
      {"no-code", Call{.omit_authorization = true}, 401},
      {"upper-case-code", Call{.authorization = "Bearer " + std::string()}, 401},  // filled below
      {"lower-case-scheme", Call{.authorization = std::string()}, 401},            // filled below
      {"code-prefix", Call{.authorization = std::string()}, 401},                  // filled below
      {"other-code", Call{.authorization = "Bearer " + std::string(64, '0')}, 401},
  };
  // Copied, not referenced, because three rows depend on the code of this connection and are
  // completed inside the loop.
  for (Refusal c : table) {
    SCOPED_TRACE(c.name);
    std::string upper = code_;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.name == "upper-case-code") c.call.authorization = "Bearer " + upper;
    if (c.name == "lower-case-scheme") c.call.authorization = "bearer " + code_;
    // 63 of the 64 digits: a comparison that stopped at the shorter text would let this through.
    if (c.name == "code-prefix") c.call.authorization = "Bearer " + code_.substr(0, 63);
    auto r = send(c.call);
    ASSERT_TRUE(r);
    expect_bare(*r, c.status);
  }
  // Header names are matched without regard to case; the manifest comes back as it was prepared.
  loopback::Client raw(port_);
  // Written out in full because send() spells its header names in one fixed way.
  ASSERT_TRUE(raw.send("GET /manifest HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\norigin: " + std::string(kOrigin) +
                       "\r\nauthorization: Bearer " + code_ + "\r\n\r\n"));
  auto r = raw.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  expect_seven(*r, "application/json");
  EXPECT_EQ(r->body, json::compact(manifest_));
}

TEST_F(BridgeTest, RoutesAndTheirRefusals) {
  // Two full parts of 8,388,608 bytes and a third of 3,222,784, so part 3 is the last valid one.
  put(in_media("big.bin"), pattern(20'000'000));
  prepare_and_connect(R"([{"id":"big","path":")" + in_media("big.bin") + R"("}])");
  struct Route {
    std::string method, target, error;
  };
  // Targets are matched as exact text, so a query or a trailing slash makes an unknown request.
  // "/chunk/big" has too few pieces and "/chunk/big/1/extra" too many, while "/chunk/big/" has the
  // right number with an empty part. The two huge numbers sit on either side of the overflow
  // limit: 2199023255552 still has an offset that fits 64 bits and fails only against the file's
  // size.
  const std::vector<Route> table{
      {"GET", "/manifest?x=1", "Unknown transfer request"},
      {"GET", "/manifest/", "Unknown transfer request"},
      {"POST", "/chunk/big/1", "Unknown transfer request"},
      {"GET", "/progress", "Unknown transfer request"},
      {"PUT", "/manifest", "Unknown transfer request"},
      {"GET", "/", "Unknown transfer request"},
      {"GET", "/chunk/big", "Invalid chunk request"},
      {"GET", "/chunk/big/1/extra", "Invalid chunk request"},
      {"GET", "/chunk/nope/1", "File is not in the approved manifest"},
      {"GET", "/chunk/BIG/1", "File is not in the approved manifest"},
      {"GET", "/chunk/big/0", "Invalid part"},
      {"GET", "/chunk/big/x", "Invalid part"},
      {"GET", "/chunk/big/-1", "Invalid part"},
      {"GET", "/chunk/big/", "Invalid part"},
      {"GET", "/chunk/big/2199023255553", "Invalid part"},  // its offset needs 65 bits
      {"GET", "/chunk/big/2199023255552", "Part exceeds file"},
      {"GET", "/chunk/big/4", "Part exceeds file"},
  };
  for (const Route& c : table) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(error_of(Call{.method = c.method, .target = c.target}), c.error);
  }
  // Parts of 8 MiB from byte 0, the last one short; "+3" reads as part 3.
  const std::string whole = pattern(20'000'000);
  std::string pulled;
  for (std::string part : {"1", "2", "+3"}) {
    auto r = send(Call{.target = "/chunk/big/" + part});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    expect_seven(*r, "application/octet-stream");
    pulled += r->body;
  }
  EXPECT_EQ(pulled.size(), 20'000'000u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MB of bytes.
  EXPECT_TRUE(pulled == whole);
  // Ties the pulled bytes to the hash the manifest promises, the value the receiving side can
  // check against.
  EXPECT_EQ(hash::sha256_hex(pulled), manifest_.at("items")[0].at("sha256"));
}

TEST_F(BridgeTest, EveryPreparedFileComesBackWholeInPartsAndChangedFilesAreRefused) {
  // Three sizes around the part boundary: 9,000,000 bytes need a second part of 611,392, four
  // bytes fit in a short first part, and 8,388,608 fill exactly one part with no empty second one.
  put(in_media("Clips/a.mp4"), pattern(9'000'000));
  put(in_media("Clips/b.png"), "tiny");
  put(in_media("Clips/c.mp3"), pattern(8'388'608));
  prepare_and_connect(R"([
    {"id":"a","path":")" + in_media("Clips/a.mp4") + R"("},
    {"id":"b","path":")" + in_media("Clips/b.png") + R"("},
    {"id":"c","path":")" + in_media("Clips/c.mp3") + R"("},
    {"id":"inline","content":{"z":[1,2],"a":"x"}},
    {"id":"gone","status":"reference"}
  ])");
  for (const Json& item : manifest_.at("items")) {
    // An item of size 0 has no part to pull, as even part 1 would start at its end.
    if (item.at("size") == 0u) continue;
    const std::string id = item.at("id").get<std::string>();
    SCOPED_TRACE(id);
    std::string pulled;
    // Counts parts until the manifest's size is reached, the way a receiver would. The ASSERT on
    // the status ends the test at a refusal; otherwise an answer that adds no file bytes could
    // keep the loop going.
    for (int part = 1; pulled.size() < item.at("size").get<std::uint64_t>(); ++part) {
      auto r = send(Call{.target = "/chunk/" + id + "/" + std::to_string(part)});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      pulled += r->body;
    }
    EXPECT_EQ(pulled.size(), item.at("size").get<std::uint64_t>());
    EXPECT_EQ(hash::sha256_hex(pulled), item.at("sha256"));
  }
  // A reference item is listed in the manifest but has no file behind it, so its id is unknown to
  // the chunk route.
  EXPECT_EQ(error_of(Call{.target = "/chunk/gone/1"}), "File is not in the approved manifest");

  // Touched (same bytes, new time), rewritten to another length, deleted.
  fsys::last_write_time(in_media("Clips/a.mp4"), fsys::last_write_time(in_media("Clips/a.mp4")) + 5s);
  // Six bytes where four were recorded, so the size alone gives the change away.
  put(in_media("Clips/b.png"), "tinier");
  fsys::remove(in_media("Clips/c.mp3"));
  // Both parts are asked for because the file is checked again on each request, not once per file.
  for (std::string part : {"1", "2"})
    EXPECT_EQ(error_of(Call{.target = "/chunk/a/" + part}), "Source file changed. Rescan before uploading a new version.");
  EXPECT_EQ(error_of(Call{.target = "/chunk/b/1"}), "Source file changed. Rescan before uploading a new version.");
  // With nothing left at the path there is no link to find, so the answer is the offline text and
  // not the changed one.
  EXPECT_EQ(error_of(Call{.target = "/chunk/c/1"}), "File is missing or its drive is offline");
}

// A stand-in put where a prepared file was, after the preparation, is never sent: neither a link
// to a file outside the media folder (the link is not followed), nor another file of the same
// size and modification time renamed over it (it is another inode), nor a link back to the
// prepared file itself moved elsewhere. An untouched file beside them is still served.
TEST_F(BridgeTest, AStandInPutWhereAPreparedFileWasIsNeverSent) {
  const std::string outside = root_ + "/outside/secret.txt";
  put(outside, "SECRET-BYTES-OUTSIDE");
  const std::string same_size(20, 'p');
  put(in_media("Clips/linked.mp4"), same_size);
  put(in_media("Clips/renamed.mp4"), same_size);
  put(in_media("Clips/moved.mp4"), same_size);
  put(in_media("Clips/kept.mp4"), same_size);
  put(in_media("Clips/stand-in.tmp"), "SECRET-BYTES-IN-BOTH");
  prepare_and_connect(R"([
    {"id":"linked","path":")" + in_media("Clips/linked.mp4") + R"("},
    {"id":"renamed","path":")" + in_media("Clips/renamed.mp4") + R"("},
    {"id":"moved","path":")" + in_media("Clips/moved.mp4") + R"("},
    {"id":"kept","path":")" + in_media("Clips/kept.mp4") + R"("}
  ])");
  // Each file is served once while untouched, so the refusals further down can only come from the
  // swaps.
  for (const char* id : {"linked", "renamed", "moved", "kept"}) {
    auto r = send(Call{.target = std::string("/chunk/") + id + "/1"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << id;
    EXPECT_EQ(r->body, same_size) << id;
  }

  // A link to the outside file, given the prepared file's size and time, in place of the first.
  fsys::last_write_time(outside, fsys::last_write_time(in_media("Clips/linked.mp4")));
  // The time had to be copied first, while the prepared file was still there to read it from.
  fsys::remove(in_media("Clips/linked.mp4"));
  fsys::create_symlink(outside, in_media("Clips/linked.mp4"));
  // Another file of the same size, given the prepared file's time, renamed over the second.
  fsys::last_write_time(in_media("Clips/stand-in.tmp"), fsys::last_write_time(in_media("Clips/renamed.mp4")));
  // A rename keeps the moved file's own inode and modification time, so the inode is what differs
  // from the record.
  fsys::rename(in_media("Clips/stand-in.tmp"), in_media("Clips/renamed.mp4"));
  ASSERT_EQ(fsys::file_size(in_media("Clips/renamed.mp4")), same_size.size());
  // The prepared file itself moved away, and a link to it left at its name.
  fsys::rename(in_media("Clips/moved.mp4"), root_ + "/outside/moved.mp4");
  // Following this link would reach the prepared file itself, with the recorded inode, size and
  // time. Only the refusal to follow a final link stops it.
  fsys::create_symlink(root_ + "/outside/moved.mp4", in_media("Clips/moved.mp4"));

  for (const char* id : {"linked", "renamed", "moved"}) {
    SCOPED_TRACE(id);
    auto r = send(Call{.target = std::string("/chunk/") + id + "/1"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
    EXPECT_EQ(error_of(Call{.target = std::string("/chunk/") + id + "/1"}),
              "Source file changed. Rescan before uploading a new version.");
  }
  // Shows that a refused file does not end the bridge or affect its neighbours.
  auto kept = send(Call{.target = "/chunk/kept/1"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, same_size);
}

TEST_F(BridgeTest, ProgressReportsBecomeTheStatusUnread) {
  prepare_and_connect(R"([{"id":"a","content":1}])");
  EXPECT_EQ(json::compact(status()),
            R"({"status":"waiting","message":"Open Content Manager and enter the connection code."})");

  // A bare number, to show that the bridge expects no particular shape in a report.
  auto posted = send(Call{.method = "POST", .target = "/progress", .body = "5"});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  expect_seven(*posted, "application/json");
  EXPECT_EQ(posted->body, "{}");
  EXPECT_EQ(json::compact(status()), "5");

  // Exactly the cap, as valid JSON: a string padded to 16,384 bytes.
  const std::string at_cap = "\"" + std::string(16'382, 'p') + "\"";
  // 16,382 letters and two quotes, so the size check is met at its limit and not just near it.
  ASSERT_EQ(at_cap.size(), 16'384u);
  auto accepted = send(Call{.method = "POST", .target = "/progress", .body = at_cap});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(json::compact(status()), at_cap);

  // One byte more is not read; the connection closes after the refusal.
  loopback::Client over(port_);
  // The added space keeps the body valid JSON, so its size is the only ground for refusal. The
  // client is the test's own, since the connection has to be watched after the answer.
  auto refused = send(Call{.method = "POST", .target = "/progress", .body = at_cap + " "}, &over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, R"({"error":"Progress update too large"})");
  EXPECT_TRUE(over.closed_by_server());
  EXPECT_EQ(json::compact(status()), at_cap);

  // Cut off after the colon. The parser's message is passed on with its position, and the last
  // good report stays.
  const std::string broken = error_of(Call{.method = "POST", .target = "/progress", .body = "{\"a\":"});
  EXPECT_NE(broken.find("line 1"), std::string::npos) << broken;
  EXPECT_EQ(json::compact(status()), at_cap);
}

TEST_F(BridgeTest, AnIdleConnectionDoesNotHoldTheBridge) {
  prepare_and_connect(R"([{"id":"a","content":1}])");
  loopback::Client idle(port_);
  ASSERT_TRUE(idle.connected());
  // The blank line that ends the headers never comes, so this connection never yields a request;
  // the one below must be served while it stays open.
  ASSERT_TRUE(idle.send("GET /manifest HTTP/1.1\r\nHost: 127.0.0.1"));  // and then nothing more
  auto r = send(Call{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(BridgeTest, DisconnectClosesThePortAndTheTransferMustBePreparedAgain) {
  prepare_and_connect(R"([{"id":"a","content":1}])");
  // The folder's name is read while the bridge still runs, since disconnect removes it.
  const std::string used = fsys::directory_iterator(root_ + "/data/com.corvanta.desktop/desktop-transfer")->path().string();
  ASSERT_TRUE(native_transfer_disconnect());
  EXPECT_TRUE(port_closed());  // at once: disconnect waits for the bridge to end
  EXPECT_EQ(json::compact(status()), R"({"status":"disconnected"})");
  EXPECT_FALSE(fsys::exists(used));
  // The first connect emptied the prepared slot, so the same transfer cannot be served twice.
  auto again = native_transfer_connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Scan content before connecting");
  ASSERT_TRUE(native_transfer_disconnect());  // nothing to stop is no error
}

TEST_F(BridgeTest, ANewConnectStopsTheBridgeBeforeIt) {
  prepare_and_connect(R"([{"id":"a","content":1}])");
  const std::uint16_t first = port_;
  // Connect stops the old bridge before it looks for a prepared transfer, so even this failing
  // call closes the first port.
  auto second = native_transfer_connect();  // nothing prepared any more
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Scan content before connecting");
  loopback::Client c(first);
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(json::compact(status()), R"({"status":"disconnected"})");
}

TEST_F(BridgeTest, TheBridgeEndsByItselfAfterTwentyFourHours) {
  prepare_and_connect(R"([{"id":"a","content":1}])");
  const std::string used = fsys::directory_iterator(root_ + "/data/com.corvanta.desktop/desktop-transfer")->path().string();
  // Truncated to whole seconds this is 86,399, which is not more than the limit.
  skew_ = std::chrono::seconds(86'399) + 999ms;  // 86,399 whole seconds: still serving
  auto r = send(Call{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::compact(status()).find("disconnected"), std::string::npos);
  skew_ = std::chrono::seconds(86'400);
  // Carries the closing message, unlike the status of an empty slot, so the two kinds of ending
  // can be told apart.
  const Json closed = json::parse(R"({"status":"disconnected","message":"Connection closed. Scan again to resume."})").value();
  // Polled, because the bridge may be waiting for a request and sees the new time only on its next
  // turn. The port and the folder need no polling after this: both are gone before the status
  // changes.
  ASSERT_TRUE(wait_status(closed));
  EXPECT_TRUE(port_closed());
  EXPECT_FALSE(fsys::exists(used));
  EXPECT_EQ(json::compact(status()), json::compact(closed));  // stays until the next connect or disconnect
  // The ended bridge still sits in the slot with its last status; disconnect joins its finished
  // thread and empties the slot.
  ASSERT_TRUE(native_transfer_disconnect());
  EXPECT_EQ(json::compact(status()), R"({"status":"disconnected"})");
}

TEST(BridgeCode, ComparedWhole) {
  EXPECT_TRUE(constant_time_equal("Bearer abc", "Bearer abc"));
  // A different last byte, one byte too few, one too many, nothing at all, and a difference in
  // case at the very start.
  for (std::string_view other : {"Bearer abd", "Bearer ab", "Bearer abcd", "", "bearer abc"})
    EXPECT_FALSE(constant_time_equal("Bearer abc", other)) << other;
}

}  // namespace
}  // namespace corvanta::desktop_transfer

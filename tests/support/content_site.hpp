#pragma once
// A loopback HTTPS server that plays the content service in tests. Unlike the program's own
// server it breaks the protocol on purpose when a script says so: a Range ignored, a wrong
// Content-Range, bytes past the announced length, a connection dropped after n body bytes, a reply
// that stalls until the test releases it.
//
// Its certificate comes from a throwaway certificate authority made when the site starts (fresh
// keys, valid for "localhost", "content.test" and 127.0.0.1); the authority's PEM file is what a
// test hands the program as its only trust anchor. One request per connection, answered (every
// write sent at once: no Nagle delay) and closed; every request is recorded. Stopping (the
// destructor) ends stalled and running replies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::testing {

struct SiteRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct SiteReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // With `file`, a request's "Range: bytes=a-b" is answered 206 with that slice and its
  // Content-Range (unless `honour_range` is false: 200 with the whole file).
  std::shared_ptr<const std::string> file;
  bool honour_range = true;
  std::optional<std::string> content_range;    // replaces the computed one (empty: none)
  std::optional<std::uint64_t> content_length;  // replaces the body's own length
  std::string extra;                           // sent after the body, beyond its length
  std::optional<std::uint64_t> drop_after;     // close after this many body bytes
  bool stall = false;                          // after the head (and drop_after bytes), wait

  // Desktop transfer fetches: a body framed by the end of the connection alone (no
  // Content-Length), as a server streaming something of unknown size sends it.
  bool close_delimited = false;
};

// ---- Streamed uploads ----
// With an upload script set, every request's head is read first and the script decides, before
// any body byte is read, how the body is taken: read whole and answered, or broken off on
// purpose. The recorded request holds the body bytes actually received.
struct UploadPlan {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> stall_after;   // stop reading after n body bytes until released
  std::optional<std::uint64_t> drop_after;    // close the connection after n body bytes
  std::optional<std::uint64_t> answer_after;  // answer after n body bytes, then read no more
};

class ContentSite {
 public:
  using Script = std::function<SiteReply(const SiteRequest&)>;
  using UploadScript = std::function<UploadPlan(const SiteRequest& head)>;

  // `folder` receives "ca.pem".
  ContentSite(const std::string& folder, Script script);
  ~ContentSite();
  ContentSite(const ContentSite&) = delete;
  ContentSite& operator=(const ContentSite&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "https://content.test:<port>"
  std::string resolve_pin() const;  // "content.test:<port>:127.0.0.1"
  const std::string& ca_file() const { return ca_file_; }

  void set_script(Script script);
  std::vector<SiteRequest> requests() const;
  void clear_requests();
  // Waits until at least n requests were recorded (or a stalled reply is waiting, for
  // wait_stalled), up to the deadline.
  bool wait_requests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool wait_stalled(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  void release_stalls();
  // Replaces the plain script for every later request; an empty one turns it off.
  void set_upload_script(UploadScript script);

 private:
  struct Impl;
  struct UploadStream;
  void serve_upload(UploadStream& stream, const UploadScript& script);
  UploadScript upload_script() const;
  void serve(int fd);
  void accept_loop();

  std::unique_ptr<Impl> impl_;
  std::string ca_file_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<SiteRequest> requests_;
  std::vector<int> open_fds_;
  int stalled_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  UploadScript upload_script_;
};

// "bytes=a-b" to (a, b).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value);

}  // namespace corvanta::testing

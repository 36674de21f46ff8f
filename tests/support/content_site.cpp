/*
 * Serves scripted HTTPS answers on loopback to a client under test and keeps a record of the
 * requests. The constructor makes a throwaway authority and a server certificate, writes the
 * authority to a file the client can trust, and starts one accepting thread, which starts one
 * thread per connection. A connection carries a single request and goes down the upload path when
 * an upload script is set, otherwise the plain one. The handler threads and the test share
 * scripts, requests, open descriptors and stall state under mutex_, and changed_ wakes whoever
 * waits on them.
 */
#include "tests/support/content_site.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace corvanta::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws on failure. The constructor makes its last check before it starts the accepting thread,
// so a throw never unwinds past a running thread.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Both certificates go into the context because some values are computed from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so the extension is freed here; -1 appends it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, otherwise a server certificate signed with
// issuer_key. The key and subject must be set before the extensions and the issuer name, which
// read them, and the signature comes last because it covers everything else.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,DNS:content.test,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

}  // namespace

// Accepts one closed range only: "bytes=2-5" gives {2, 5}. "bytes=5-" and "bytes=-5" fail because
// one number is empty, and "bytes=0-1,4-5" fails because text is left after the second number.
// Whether the range is in order and inside the file is for the caller to test.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  const std::size_t dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  std::uint64_t a = 0, b = 0;
  auto r1 = std::from_chars(value.data() + 6, value.data() + dash, a);
  auto r2 = std::from_chars(value.data() + dash + 1, value.data() + value.size(), b);
  if (r1.ec != std::errc{} || r2.ec != std::errc{} || r2.ptr != value.data() + value.size()) return std::nullopt;
  return std::pair{a, b};
}

struct ContentSite::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

// Borrows the stream that lives on serve's stack, so it must not outlast that call.
struct ContentSite::UploadStream {
  asio::ssl::stream<tcp::socket>& stream;
};

ContentSite::ContentSite(const std::string& folder, Script script)
    : impl_(std::make_unique<Impl>()), ca_file_(folder + "/ca.pem"), script_(std::move(script)) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Corvanta Test Authority", nullptr, ca_key.get(), 1);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "content.test", ca.get(), ca_key.get(), 2);
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  check(out != nullptr, "ca file");
  PEM_write_X509(out, ca.get());
  std::fclose(out);
  // The TLS context takes its own references to the certificate and key, so the local owners may
  // free theirs when the constructor ends.
  SSL_CTX* ctx = impl_->tls.native_handle();
  check(SSL_CTX_use_certificate(ctx, cert.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1, "use key");

  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the kernel choose a free port, read back below. The socket listens before the
  // thread starts, so a client may connect as soon as the constructor returns.
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the sockets ends blocked reads, writes and accepts, and the notify ends stalls.
// The accepting thread is joined first: after that nothing adds to threads_, so it can be walked
// without the lock. The joins stay outside the lock because each handler needs it to finish.
ContentSite::~ContentSite() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

std::string ContentSite::origin() const { return "https://content.test:" + std::to_string(port_); }
// Host, port and address in the form of curl's resolve option, so the name in the certificate
// reaches loopback without DNS.
std::string ContentSite::resolve_pin() const { return "content.test:" + std::to_string(port_) + ":127.0.0.1"; }

void ContentSite::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<SiteRequest> ContentSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ContentSite::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Counts requests since the last clear_requests; answers false when the deadline passes first.
bool ContentSite::wait_requests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

bool ContentSite::wait_stalled(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return stalled_ > 0; });
}

// Nothing here sets released_ back, so later stalls on this site pass straight through.
void ContentSite::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void ContentSite::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    // Taken only after the blocking accept. Testing stopping_ and adding the descriptor under one
    // lock means a connection is either seen by the destructor's shutdown or never served.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ec) return;
    // Each answer goes out in several small writes (the head's record, then the body's, then
    // the close notice) right after the handshake's: with Nagle's rule each small record waited
    // for the client's delayed acknowledgement of the one before, about 40 ms per exchange,
    // which was most of a test's wall time. The program's client sets the same option.
    socket.set_option(tcp::no_delay(true), ec);
    // The descriptor leaves the acceptor's io_context so that the handler thread can wrap it in
    // one of its own.
    const int fd = socket.release();
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ContentSite::serve(int fd) {
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream(io, impl_->tls);
  boost::system::error_code ec;
  stream.lowest_layer().assign(tcp::v4(), fd, ec);
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    // Forgotten before it is closed, under the lock, so the destructor cannot shut down a
    // descriptor number that has since been reused.
    std::erase(open_fds_, fd);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  };
  if (ec) return finish();
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return finish();
  if (UploadScript upload = upload_script(); upload) {
    UploadStream us{stream};
    serve_upload(us, upload);
    return finish();
  }

  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser, ec);
  if (ec) return finish();
  const auto& req = parser.get();
  SiteRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  // Names are lower-cased so that scripts can look them up in one spelling; a repeated header
  // keeps its last value.
  for (const auto& field : req) request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  request.body = req.body();

  Script script;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so wait_requests can return before any answer is sent. The
    // script is copied and called outside the lock.
    requests_.push_back(request);
    script = script_;
  }
  changed_.notify_all();
  SiteReply reply = script(request);

  std::string_view body = reply.body;
  std::string content_range;
  if (reply.file) {
    const std::string& file = *reply.file;
    body = file;
    const auto range = parse_range(request.header("range"));
    // The end is cut to the file: for 10 bytes, "bytes=4-99" sends 6 bytes as "bytes 4-9/10". A
    // range starting at or past the end is ignored and the whole file goes out. Only a status of
    // 200 turns into 206; one the script chose otherwise stays.
    if (reply.honour_range && range && range->first <= range->second && range->first < file.size()) {
      const std::uint64_t last = std::min<std::uint64_t>(range->second, file.size() - 1);
      body = std::string_view(file).substr(range->first, last - range->first + 1);
      if (reply.status == 200) reply.status = 206;
      content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                      std::to_string(file.size());
    }
  }
  if (reply.content_range) content_range = *reply.content_range;

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
  // The length is settled here from the whole body, or from the script's own figure, so a dropped
  // tail or extra bytes below make the answer disagree with its head.
  if (!reply.close_delimited)
    head += "Content-Length: " + std::to_string(reply.content_length.value_or(body.size())) + "\r\n";
  head += "Connection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return finish();

  std::string_view to_send = body;
  if (reply.drop_after) to_send = to_send.substr(0, std::min<std::uint64_t>(*reply.drop_after, to_send.size()));
  // Extra bytes travel in the body's last record, so the client meets them with the body's end.
  std::string with_extra;
  if (!reply.drop_after && !reply.extra.empty()) {
    with_extra = std::string(to_send) + reply.extra;
    to_send = with_extra;
  }
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < to_send.size() && !ec; at += kPiece)
    asio::write(stream, asio::buffer(to_send.substr(at, kPiece)), ec);
  if (ec) return finish();
  // Held after the body but before the close notice, so the client has the bytes and still waits
  // for the end.
  if (reply.stall) {
    std::unique_lock lock(mutex_);
    ++stalled_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || released_; });
    --stalled_;
  }
  // A dropped answer skips the close notice, so the client sees the connection cut rather than
  // ended in order.
  if (!reply.drop_after) stream.shutdown(ec);
  finish();
}

// ---- Streamed uploads ----

ContentSite::UploadScript ContentSite::upload_script() const {
  std::lock_guard lock(mutex_);
  return upload_script_;
}

void ContentSite::set_upload_script(UploadScript script) {
  std::lock_guard lock(mutex_);
  upload_script_ = std::move(script);
}

// The script sees only the method, target and headers, since its plan decides how the body is
// read. The body is collected piece by piece and the request is recorded when reading ends, with
// whatever had arrived.
void ContentSite::serve_upload(UploadStream& us, const UploadScript& script) {
  auto& stream = us.stream;
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(stream, buffer, parser, ec);
  if (ec) return;
  SiteRequest request;
  request.method = std::string(parser.get().method_string());
  request.target = std::string(parser.get().target());
  for (const auto& field : parser.get())
    request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  const UploadPlan plan = script(request);

  auto record = [&] {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
  };
  auto hold = [&] {
    std::unique_lock lock(mutex_);
    ++stalled_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || released_; });
    --stalled_;
  };
  auto answer = [&] {
    std::string head = "HTTP/1.1 " + std::to_string(plan.status) + " " + reason(plan.status) + "\r\n";
    for (const auto& [name, value] : plan.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
  };

  std::vector<char> piece(1 << 16);
  bool stalled_once = false;
  while (!parser.is_done()) {
    const std::uint64_t received = request.body.size();
    if (plan.drop_after && received >= *plan.drop_after) return record();
    // Answers while the client may still be sending, then keeps the connection open until release
    // or shutdown.
    if (plan.answer_after && received >= *plan.answer_after) {
      answer();
      record();
      return hold();
    }
    // The received count is unchanged after the hold, so without the flag the same point would
    // stall again.
    if (plan.stall_after && received >= *plan.stall_after && !stalled_once) {
      stalled_once = true;
      hold();
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Each read is capped to land exactly on the next planned point: with stall_after at 100000
    // the reads ask for at most 65536 and then 34464 bytes. Points already reached no longer cap.
    std::uint64_t limit = piece.size();
    for (const auto& at : {plan.stall_after, plan.drop_after, plan.answer_after})
      if (at && *at > received) limit = std::min<std::uint64_t>(limit, *at - received);
    parser.get().body().data = piece.data();
    parser.get().body().size = limit;
    http::read(stream, buffer, parser, ec);
    // need_buffer only says the piece is full with more body to come. The parser leaves the unused
    // room in size, so limit minus size is what arrived.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return record();
    request.body.append(piece.data(), limit - parser.get().body().size);
  }
  // Recorded before the answer, so a client that has its reply can count on the request being
  // listed.
  record();
  answer();
  if (!ec) stream.shutdown(ec);
}

}  // namespace corvanta::testing

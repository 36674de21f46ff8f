#include "platform/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/text.hpp"

namespace corvanta::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string_view view(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The framing is ours: an owner's Content-Length or Connection could contradict what we send.
bool framing_header(std::string_view name) {
  for (std::string_view framing : {"content-length", "transfer-encoding", "connection", "date", "keep-alive"})
    if (text::iequals_ascii(name, framing)) return true;
  return false;
}

// A line break in a header would let one value smuggle in further headers or a second response.
bool header_text_ok(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A body is framed one way only: by Content-Length, or by the single transfer coding "chunked".
// Anything else (a coding beside a length, another coding, chunked twice) could be read two ways
// by two readers of the same bytes, a proxy and us, and what one takes for body the other takes
// for the next request.
template <class Fields>
bool framing_certain(const Fields& fields) {
  bool length = false, coded = false;
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : fields) {
    if (field.name() == http::field::content_length) {
      length = true;
    } else if (field.name() == http::field::transfer_encoding) {
      coded = true;
      std::string_view list = view(field.value());
      for (;;) {
        const auto comma = list.find(',');
        chunked = text::iequals_ascii(trim_blanks(list.substr(0, comma)), "chunked");
        ++codings;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  return !coded || (!length && codings == 1 && chunked);
}

std::string_view reason(unsigned status) {
  std::string_view text = view(http::obsolete_reason(static_cast<http::status>(status)));
  if (text.empty() || text.front() == '<') return "Status";
  return text;
}

// One formatted Date per second per thread: answers are built on the answering thread.
const std::string& date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

}  // namespace

namespace internal {
struct WireOptions {
  bool keep_alive = true;
  bool http10 = false;
  bool head = false;
};
class Session;
}  // namespace internal

using internal::Session;
using internal::WireOptions;

namespace {

// `file_length`: the body follows from a file, after this text; it gives the Content-Length.
std::string wire_text(const Response& response, WireOptions o, std::optional<std::uint64_t> file_length = {}) {
  unsigned status = response.status;
  const bool invalid = status < 200 || status > 599;
  if (invalid) status = 500;
  const bool bodiless = status == 204 || status == 304;
  const std::string_view body =
      invalid || bodiless || file_length ? std::string_view() : std::string_view(response.body);

  std::string out;
  out.reserve(160 + body.size() + (invalid ? 0 : response.headers.size() * 48));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\n";
  if (!invalid) {
    for (const auto& [name, value] : response.headers) {
      if (name.empty() || framing_header(name) || !header_text_ok(name) || !header_text_ok(value)) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(file_length && !invalid ? *file_length : body.size());
    out += "\r\n";
  }
  out += "Date: ";
  out += date_now();
  out += "\r\n";
  if (!o.keep_alive) {
    out += "Connection: close\r\n";
  } else if (o.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!o.head) out += body;
  return out;
}

std::string fixed_answer(unsigned status) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

// A malformed request (as opposed to a peer that went away or ran out of time).
bool parse_error(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::buffer_overflow;
}

// The process or the system is out of descriptors or memory for now: accepting again at once
// would only spin.
bool resource_exhausted(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::chrono::milliseconds kAcceptPause{50};
constexpr size_t kReadChunk = 4096;
// One sendfile call at most; a fast peer still yields the I/O thread after kFileTurn bytes.
constexpr size_t kFilePiece = 256 * 1024;
constexpr std::uint64_t kFileTurn = 4 * 1024 * 1024;

// A file body on its way out: the descriptor, what is left to send, and the owner's promise.
struct FileJob {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
  std::promise<bool> done;
  bool settled = false;

  void finish(bool ok) {
    if (settled) return;
    settled = true;
    done.set_value(ok);
  }
  ~FileJob() {
    finish(false);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct Server::Core {
  // First member, so that it is destroyed last: every socket below belongs to it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  Limits limits;
  std::weak_ptr<Core> self;

  // I/O thread only.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  size_t serving = 0;  // sessions within the connection cap
  size_t owed = 0;     // sessions that still owe their peer an answer
  bool closing = false;

  std::atomic<size_t> open{0};

  // Shared with the owner.
  std::mutex mutex;
  std::condition_variable ready;    // a request queued, or the server stopped
  std::condition_variable drain;    // after close(), no connection owes an answer any more
  std::deque<std::shared_ptr<Exchange::State>> queue;
  std::atomic<bool> nudged{false};
  bool stopped = false;
  bool drained = false;
  bool unlistened = false;  // the listening socket is closed (or the I/O thread has ended)
  std::thread::id io_id;

  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void begin_close();
  void forget(Session* session, bool counted);
  void deliver(std::shared_ptr<Exchange::State> state);
  void mark_stopped();
  void check_drained();
};

struct Exchange::State {
  Request request;
  std::weak_ptr<Session> session;
  std::weak_ptr<Server::Core> core;
  WireOptions wire;
  std::atomic<bool> answered{false};

  void send(const Response& response);
  std::future<bool> send_file(const Response& response, int fd, std::uint64_t offset, std::uint64_t length);
  ~State() {
    if (!answered.load()) send(Response{500, {}, {}});
  }
};

namespace internal {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

  void start(bool counted) {
    counted_ = counted;
    if (!counted) {
      send(fixed_answer(503), true);
      return;
    }
    stream_.expires_after(core_.limits.header_timeout);
    await_request();
  }

  // An answer, on the I/O thread.
  void answered(std::string text, bool close) {
    if (phase_ != Phase::Held) return;
    send(std::move(text), close);
  }

  // A file answer, on the I/O thread: the head goes out as any answer, then the file.
  void answered_file(std::string text, bool close, std::shared_ptr<FileJob> job) {
    if (phase_ != Phase::Held) return;  // the job's end tells the owner: false
    file_ = std::move(job);
    send(std::move(text), close);
  }

  // The server is closing: a connection that owes nobody an answer goes now.
  void shut() {
    if (phase_ == Phase::Reading) close_now();
  }

  void close_now() {
    if (phase_ == Phase::Closed) return;
    set_phase(Phase::Closed);
    auto self = shared_from_this();
    file_.reset();
    ++file_wait_;
    file_timer_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    core_.forget(this, counted_);
  }

 private:
  enum class Phase { Reading, Held, Writing, Lingering, Closed };

  // Held and Writing owe the peer an answer: a closing server waits for those, not for the
  // others.
  static bool owes(Phase p) { return p == Phase::Held || p == Phase::Writing; }
  void set_phase(Phase p) {
    if (owes(p) != owes(phase_)) {
      if (owes(p)) {
        ++core_.owed;
      } else {
        --core_.owed;
      }
    }
    phase_ = p;
    if (!owes(p)) core_.check_drained();
  }

  void await_request() {
    if (core_.closing) return close_now();
    set_phase(Phase::Reading);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.limits.max_header_bytes));
    // The body cap is applied only once the headers are in: a declared length over it must still
    // deliver the headers, so that the owner answers in its own words.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) {
      if (!fresh_) stream_.expires_after(core_.limits.header_timeout);
      return read_header();
    }
    if (!fresh_) stream_.expires_after(core_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close_now();
      self->buffer_.commit(n);
      if (!self->fresh_) self->stream_.expires_after(self->core_.limits.header_timeout);
      self->read_header();
    });
  }

  void read_header() {
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(const error_code& ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == http::error::header_limit) return send(fixed_answer(431), true);
    if (ec) return parse_error(ec) ? send(fixed_answer(400), true) : close_now();
    if (!framing_certain(parser_->get())) return send(fixed_answer(400), true);
    fresh_ = false;
    auto& p = *parser_;
    const auto declared = p.content_length();
    if (declared && *declared > core_.limits.max_body_bytes) return deliver(true);
    if (p.is_done()) return deliver(false);
    p.body_limit(static_cast<std::uint64_t>(core_.limits.max_body_bytes));
    stream_.expires_after(core_.limits.body_timeout);
    const auto& fields = p.get();
    auto expect = fields.find(http::field::expect);
    if (expect != fields.end() && text::iequals_ascii(view(expect->value()), "100-continue") &&
        fields.version() >= 11) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(interim_), [self = shared_from_this()](error_code e, size_t) {
        if (e) return self->close_now();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec == http::error::body_limit) return self->deliver(true);
      if (ec) return parse_error(ec) ? self->send(fixed_answer(400), true) : self->close_now();
      self->deliver(false);
    });
  }

  void deliver(bool dropped) {
    if (core_.closing) return close_now();
    auto message = parser_->release();
    parser_.reset();
    auto state = std::make_shared<Exchange::State>();
    Request& r = state->request;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    r.headers.reserve(8);
    for (const auto& field : message)
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto address = remote.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      r.peer = Peer{address.to_string(), address.is_v4(), remote.port()};
    }
    if (dropped) {
      r.body_dropped = true;
    } else {
      r.body = std::move(message.body());
    }
    state->session = weak_from_this();
    state->core = core_.self;
    state->wire.keep_alive = message.keep_alive() && !dropped;
    state->wire.http10 = message.version() < 11;
    state->wire.head = message.method() == http::verb::head;
    set_phase(Phase::Held);
    stream_.expires_never();
    core_.deliver(std::move(state));
  }

  void send(std::string text, bool close) {
    set_phase(Phase::Writing);
    out_ = std::move(text);
    close_after_ = close;
    // Most answers fit the socket's send buffer: written at once, they cost no timer and no
    // completion round trip, which is what lets a thousand woken polls go out within a pass.
    error_code ec;
    const size_t written = stream_.socket().write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close_now();
    if (!ec && written == out_.size()) return sent();
    const size_t done = ec ? 0 : written;
    stream_.expires_after(core_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(out_.data() + done, out_.size() - done),
                      [self = shared_from_this()](error_code e, size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (e) return self->close_now();
                        self->sent();
                      });
  }

  void sent() {
    out_.clear();
    if (file_) return pump_file();
    if (close_after_ || core_.closing) return linger();
    await_request();
  }

  // Sends the file body straight from the descriptor until the socket would block, then waits
  // for room with a deadline of its own (no progress for write_timeout: the peer is cut off).
  void pump_file() {
    FileJob& f = *file_;
    std::uint64_t this_turn = 0;
    while (f.left > 0) {
      if (this_turn >= kFileTurn) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
          if (self->phase_ != Phase::Closed && self->file_) self->pump_file();
        });
        return;
      }
      off_t at = static_cast<off_t>(f.offset);
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(f.left, kFilePiece));
      const ssize_t n = ::sendfile(stream_.socket().native_handle(), f.fd, &at, want);
      if (n > 0) {
        f.offset += static_cast<std::uint64_t>(n);
        f.left -= static_cast<std::uint64_t>(n);
        this_turn += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return await_room();
      // The file ended before its announced length (it shrank), or a read or the socket
      // failed: the peer must not take what it got for the whole body.
      return close_now();
    }
    auto job = std::move(file_);
    job->finish(true);
    if (close_after_ || core_.closing) return linger();
    await_request();
  }

  void await_room() {
    const std::uint64_t wait = ++file_wait_;
    file_timer_.expires_after(core_.limits.write_timeout);
    file_timer_.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (ec || self->file_wait_ != wait || self->phase_ == Phase::Closed) return;
      self->close_now();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), wait](const error_code& ec) {
      if (self->phase_ == Phase::Closed || self->file_wait_ != wait) return;
      ++self->file_wait_;
      self->file_timer_.cancel();
      if (ec) return self->close_now();
      self->pump_file();
    });
  }

  // Closing a socket that still has unread input makes the system reset the connection, which
  // can destroy the answer before the peer reads it: send our end's FIN, then read and discard
  // until the peer closes too (or a short while passes).
  void linger() {
    set_phase(Phase::Lingering);
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    discard();
  }

  void discard() {
    if (scratch_.empty()) scratch_.resize(kReadChunk);
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close_now();
      self->discard();
    });
  }

  Server::Core& core_;
  beast::tcp_stream stream_;
  asio::steady_timer file_timer_{stream_.get_executor()};
  std::shared_ptr<FileJob> file_;
  std::uint64_t file_wait_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::Reading;
  bool fresh_ = true;
  bool counted_ = false;
  bool close_after_ = false;
  std::string out_;
  std::string interim_;
  std::string scratch_;
};

}  // namespace internal

void Exchange::State::send(const Response& response) {
  if (answered.exchange(true)) return;
  std::string text = wire_text(response, wire);
  auto c = core.lock();
  if (!c) return;
  asio::post(c->io, [session = session, text = std::move(text), close = !wire.keep_alive]() mutable {
    if (auto s = session.lock()) s->answered(std::move(text), close);
  });
}

std::future<bool> Exchange::State::send_file(const Response& response, int fd, std::uint64_t offset,
                                             std::uint64_t length) {
  auto job = std::make_shared<FileJob>();
  job->fd = fd;
  job->offset = offset;
  job->left = wire.head ? 0 : length;
  auto future = job->done.get_future();
  if (answered.exchange(true)) return future;
  const bool invalid = response.status < 200 || response.status > 599;
  if (invalid) job->left = 0;
  std::string text = wire_text(response, wire, invalid ? std::optional<std::uint64_t>{} : length);
  auto c = core.lock();
  if (!c) return future;
  asio::post(c->io, [session = session, text = std::move(text), close = !wire.keep_alive, job = std::move(job)]() mutable {
    if (auto s = session.lock()) s->answered_file(std::move(text), close, std::move(job));
  });
  return future;
}

void Server::Core::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

// The sockets this library opens are not close-on-exec: a listener left open across the
// program's restart would keep its port from the new image.
static void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void Server::Core::on_accept(const error_code& ec, tcp::socket socket) {
  if (closing || !acceptor.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Every accept failure is the connection's or the moment's, never the server's end.
    accept_pause.expires_after(resource_exhausted(ec) ? kAcceptPause : std::chrono::milliseconds(1));
    accept_pause.async_wait([this](const error_code& e) {
      if (!e && !closing) accept();
    });
    return;
  }
  error_code ignored;
  close_on_exec(socket.native_handle());
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // a direct write must never stall the I/O thread
  auto session = std::make_shared<Session>(*this, std::move(socket));
  Session* raw = session.get();
  sessions.emplace(raw, std::move(session));
  open.fetch_add(1);
  const bool counted = serving < limits.max_connections;
  if (counted) ++serving;
  raw->start(counted);
  accept();
}

void Server::Core::forget(Session* session, bool counted) {
  auto it = sessions.find(session);
  if (it == sessions.end()) return;
  if (counted) --serving;
  auto keep = std::move(it->second);  // released by the caller's own reference, not mid-erase
  sessions.erase(it);
  open.fetch_sub(1);
}

void Server::Core::check_drained() {
  if (!closing || owed != 0) return;
  std::lock_guard lock(mutex);
  if (drained) return;
  drained = true;
  drain.notify_all();
}

void Server::Core::begin_close() {
  if (closing) return;
  closing = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  {
    std::lock_guard lock(mutex);
    unlistened = true;
  }
  drain.notify_all();
  std::vector<Session*> all;
  all.reserve(sessions.size());
  for (auto& [raw, s] : sessions) all.push_back(raw);
  for (Session* s : all)
    if (sessions.contains(s)) s->shut();
  check_drained();
}

void Server::Core::deliver(std::shared_ptr<Exchange::State> state) {
  std::unique_lock lock(mutex);
  if (stopped) {
    lock.unlock();
    return;  // dropped: 500
  }
  queue.push_back(std::move(state));
  lock.unlock();
  ready.notify_one();
}

void Server::Core::mark_stopped() {
  std::deque<std::shared_ptr<Exchange::State>> unreceived;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    unreceived.swap(queue);
  }
  ready.notify_all();
  drain.notify_all();
  // Dropped outside the lock: each answers 500 through the I/O thread.
  unreceived.clear();
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequals_ascii(n, name)) return &v;
  return nullptr;
}

const Request& Exchange::request() const { return state_->request; }

void Exchange::answer(Response response) {
  if (state_) state_->send(response);
}

std::future<bool> Exchange::answer_file(Response response, int fd, std::uint64_t offset, std::uint64_t length) {
  if (!state_) {
    if (fd >= 0) ::close(fd);
    std::promise<bool> none;
    none.set_value(false);
    return none.get_future();
  }
  return state_->send_file(response, fd, offset, length);
}

bool Exchange::answered() const { return !state_ || state_->answered.load(); }

Result<std::unique_ptr<Server>> Server::start(const Options& options) {
  auto core = std::make_shared<Core>();
  core->self = core;
  core->limits = options.limits;
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, options.port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  close_on_exec(core->acceptor.native_handle());
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  core->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  auto local = core->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());

  std::unique_ptr<Server> server(new Server());
  server->port_ = local.port();
  server->address_ = local.address().to_string();
  core->guard.emplace(core->io.get_executor());
  core->accept();
  try {
    server->io_thread_ = std::thread([core] {
      try {
        core->io.run();
      } catch (...) {
        // A handler that threw leaves the server unusable: the owner learns it from receive().
      }
      core->mark_stopped();
      {
        std::lock_guard lock(core->mutex);
        core->unlistened = true;
      }
      core->drain.notify_all();
    });
    core->io_id = server->io_thread_.get_id();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  server->core_ = std::move(core);
  return server;
}

Server::~Server() {
  close();
  {
    std::unique_lock lock(core_->mutex);
    core_->drain.wait_for(lock, core_->limits.drain_grace, [&] { return core_->drained; });
  }
  core_->guard.reset();
  core_->io.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

Result<std::optional<Exchange>> Server::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  core_->ready.wait_for(lock, timeout,
                        [&] { return core_->stopped || !core_->queue.empty() || core_->nudged.load(); });
  core_->nudged.store(false);
  if (core_->stopped) return fail("The server has stopped.");
  if (core_->queue.empty()) return std::optional<Exchange>{};
  auto state = std::move(core_->queue.front());
  core_->queue.pop_front();
  return std::optional<Exchange>(Exchange(std::move(state)));
}

void Server::close() {
  core_->mark_stopped();
  // A raw pointer: the core outlives the I/O thread, and a handler left unrun when the loop stops
  // must not keep the core (and with it the io_context holding the handler) alive.
  asio::post(core_->io, [core = core_.get()] { core->begin_close(); });
  // The listening socket belongs to the I/O thread; wait until it has closed it, so that once
  // close() returns a new connection is refused by the system, not taken into the backlog.
  if (std::this_thread::get_id() == core_->io_id) return;
  std::unique_lock lock(core_->mutex);
  core_->drain.wait(lock, [&] { return core_->unlistened; });
}

std::function<void()> Server::waker() const {
  return [weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock()) {
      core->nudged.store(true);
      core->ready.notify_all();
    }
  };
}

std::size_t Server::connections() const { return core_->open.load(); }

std::size_t Server::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

}  // namespace corvanta::http_server

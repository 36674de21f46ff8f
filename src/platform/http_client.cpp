#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace corvanta::http_client {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::timed_out: return "timed_out";
    case ErrorKind::stalled: return "stalled";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::length_mismatch: return "length_mismatch";
    case ErrorKind::redirect_refused: return "redirect_refused";
    case ErrorKind::address_refused: return "address_refused";
    case ErrorKind::invalid_url: return "invalid_url";
    case ErrorKind::connect: return "connect";
    case ErrorKind::http_protocol: return "http_protocol";
    case ErrorKind::write: return "write";
    case ErrorKind::other: return "other";
  }
  return "other";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// curl_global_init is not thread-safe in every build of the library, and must run before any
// other thread uses it; once per process, never undone (handles may live until exit).
Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(std::string("HTTP client initialisation failed: ") + curl_easy_strerror(code));
  return ok();
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The library would otherwise guess a scheme for "example.com/x" or accept one it can speak but
// we never mean to (file, ftp); both end here before a connection is tried.
std::optional<Error> check_url(const std::string& text) {
  auto parts = url::parse(text);
  if (!parts) return Error{ErrorKind::invalid_url, "Invalid URL: " + parts.error()};
  if (!web_scheme(parts->scheme)) return Error{ErrorKind::invalid_url, "Unsupported URL scheme: " + parts->scheme};
  return std::nullopt;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything one exchange knows; the library's callbacks reach it through their user pointer.
struct Exchange {
  const Options& options;
  const Request& request;
  const std::function<Status()>& begin_body;
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  Head head;              // the head being read (a redirect hop's until the final one)
  std::string location;   // of the head being read
  bool head_done = false;  // the final head was accepted: body bytes are the answer's
  bool stopped = false;    // on_head declined the body
  int redirects = 0;
  bool excess = false;     // the server sent more than it announced
  // A fault of the head being read's Content-Length: two different values (in two headers or in
  // one list), or one that is not a length. HTTP forbids both, so the answer is refused whole.
  std::optional<Error> length_fault;
  std::uint64_t body_bytes = 0;
  std::optional<Error> failure;  // set by a callback before it aborts the transfer

  std::string_view upload_bytes;
  std::uint64_t upload_pos = 0;
  fs::File upload_file;

  // A callback's way of ending the transfer: remember why, and answer the library's abort value.
  void fail_with(ErrorKind kind, std::string message) {
    if (!failure) failure = Error{kind, std::move(message)};
  }

  std::string effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
  }

  // A redirect hop's head is complete: resolve its target the way the library will and let the
  // scheme check and the caller's rule refuse it before anything is sent there.
  bool redirect_allowed() {
    const std::optional<std::string> next = url::resolve(effective_url(), location);
    if (!next) {
      fail_with(ErrorKind::redirect_refused, "Redirect to an invalid address refused: " + location);
      return false;
    }
    if (!web_scheme(text::ascii_lower(url::scheme_of(*next).value_or("")))) {
      fail_with(ErrorKind::redirect_refused, "Redirect to another scheme refused: " + *next);
      return false;
    }
    if (options.redirect_rule) {
      if (Status s = options.redirect_rule(*next); !s) {
        fail_with(ErrorKind::redirect_refused, "Redirect to " + *next + " refused: " + s.error());
        return false;
      }
    }
    ++redirects;
    return true;
  }

  // One Content-Length header, which may hold a list ("10, 10"). Identical values count as one.
  void content_length_header(std::string_view value) {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view element = trim(value.substr(0, comma));
      const auto length = parse_u64(element);
      if (!length) {
        if (!length_fault)
          length_fault = Error{ErrorKind::http_protocol,
                               "The answer's Content-Length is not a length: " + std::string(element)};
      } else if (head.content_length && *head.content_length != *length) {
        if (!length_fault || length_fault->kind != ErrorKind::length_mismatch)
          length_fault = Error{ErrorKind::length_mismatch, "The answer announces two different lengths: " +
                                                               std::to_string(*head.content_length) + " and " +
                                                               std::to_string(*length) + " bytes"};
      } else {
        head.content_length = length;
      }
      if (comma == std::string_view::npos) return;
      value.remove_prefix(comma + 1);
    }
  }

  bool final_head() {
    head.url = effective_url();
    // Before the caller sees the head: an answer whose length is in doubt creates no file.
    if (length_fault) {
      fail_with(length_fault->kind, length_fault->message);
      return false;
    }
    if (const std::string* te = head.header("Transfer-Encoding"); te && !te->empty())
      head.content_length.reset();  // a chunked body's length is its own
    if (request.on_head && !request.on_head(head)) {
      stopped = true;
      return false;
    }
    if (request.max_body_bytes && head.content_length && *head.content_length > *request.max_body_bytes) {
      fail_with(ErrorKind::too_large, "The answer announces " + std::to_string(*head.content_length) +
                                          " bytes, more than the limit of " +
                                          std::to_string(*request.max_body_bytes));
      return false;
    }
    if (begin_body) {
      if (Status s = begin_body(); !s) {
        fail_with(ErrorKind::write, s.error());
        return false;
      }
    }
    head_done = true;
    return true;
  }

  bool header_line(std::string_view line) {
    if (head_done) return true;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      head = Head{};
      location.clear();
      length_fault.reset();
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        head.status = static_cast<int>(parse_u64(code).value_or(0));
      }
      return true;
    }
    if (trim(line).empty()) {
      if (head.status >= 100 && head.status < 200) return true;  // an interim answer
      if (options.follow_redirects && head.status >= 300 && head.status < 400 && !location.empty()) {
        // At the limit the library refuses the hop itself.
        if (redirects >= options.max_redirects) return true;
        return redirect_allowed();
      }
      return final_head();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      head.headers.back().second += ' ';
      head.headers.back().second += trim(line);
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (text::iequals_ascii(name, "Content-Length")) content_length_header(value);
    if (text::iequals_ascii(name, "Location")) location = value;
    head.headers.emplace_back(std::move(name), std::move(value));
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    if (!head_done) return true;  // a redirect hop's body, never the answer's
    if (request.max_body_bytes && body_bytes + chunk.size() > *request.max_body_bytes) {
      fail_with(ErrorKind::too_large, "The body exceeds the limit of " +
                                          std::to_string(*request.max_body_bytes) + " bytes");
      return false;
    }
    if (head.content_length && body_bytes + chunk.size() > *head.content_length) {
      excess = true;
      return false;
    }
    if (request.on_body) {
      if (Status s = request.on_body(chunk); !s) {
        fail_with(ErrorKind::write, s.error());
        return false;
      }
    }
    body_bytes += chunk.size();
    return true;
  }

  std::size_t upload_read(char* buffer, std::size_t size) {
    if (upload_file.is_open()) {
      auto n = fs::current().read(upload_file, std::span<char>(buffer, size));
      if (!n) {
        fail_with(ErrorKind::write, n.error());
        return CURL_READFUNC_ABORT;
      }
      return *n;
    }
    const std::size_t n = std::min<std::uint64_t>(size, upload_bytes.size() - upload_pos);
    std::memcpy(buffer, upload_bytes.data() + upload_pos, n);
    upload_pos += n;
    return n;
  }
};

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  return static_cast<Exchange*>(user)->header_line(std::string_view(buffer, n)) ? n : 0;
}

std::size_t on_write(char* buffer, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  return static_cast<Exchange*>(user)->body_chunk(std::string_view(buffer, n)) ? n : 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  return static_cast<Exchange*>(user)->upload_read(buffer, size * count);
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (x->request.cancel && x->request.cancel->cancelled()) return 1;
  if (x->request.on_progress)
    x->request.on_progress(Progress{static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal),
                                    static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal)});
  return 0;
}

// The library reports extra bytes after an announced length only as a note (it cuts the body at
// that length and drops the rest); the note is how such a body is told from a whole one.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found"))
    static_cast<Exchange*>(user)->excess = true;
  return 0;
}

// Connect time: the resolved address goes to the caller's rule before a socket exists for it.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && x->options.address_rule) {
    if (Status s = x->options.address_rule(x->request.url, address->addr); !s) {
      x->fail_with(ErrorKind::address_refused, s.error());
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

ErrorKind kind_of(CURLcode code, const Exchange& x, const Options& options) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::cancelled;
    case CURLE_OPERATION_TIMEDOUT: {
      // The library answers both time-outs and the stall limit with one code; the time spent
      // and whether a connection was made tell them apart.
      curl_off_t total_us = 0, connect_us = 0;
      curl_easy_getinfo(x.easy, CURLINFO_TOTAL_TIME_T, &total_us);
      curl_easy_getinfo(x.easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      const bool total_spent =
          options.total_timeout.count() > 0 && total_us >= options.total_timeout.count() * 1000;
      if (options.stall_bytes_per_second > 0 && connect_us > 0 && !total_spent) return ErrorKind::stalled;
      return ErrorKind::timed_out;
    }
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::too_large;
    case CURLE_PARTIAL_FILE:
      return x.head.content_length ? ErrorKind::length_mismatch : ErrorKind::http_protocol;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::redirect_refused;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return x.redirects > 0 || x.head.status / 100 == 3 ? ErrorKind::redirect_refused : ErrorKind::invalid_url;
    case CURLE_URL_MALFORMAT: return ErrorKind::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::connect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      return ErrorKind::http_protocol;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      return ErrorKind::write;
    default:
      return ErrorKind::other;
  }
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

// Ties a cancel token to the transfer that waits on it, for as long as it waits.
class CancelWatch {
 public:
  CancelWatch(const CancelToken* token, CURLM* multi) : token_(token) {
    if (!token_) return;
    std::lock_guard guard(token_->lock_);
    token_->waiting_ = multi;
  }
  ~CancelWatch() {
    if (!token_) return;
    std::lock_guard guard(token_->lock_);
    token_->waiting_ = nullptr;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  const CancelToken* token_;
};

void CancelToken::cancel() noexcept {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard guard(lock_);
  if (waiting_) curl_multi_wakeup(static_cast<CURLM*>(waiting_));
}

namespace {

// The library's own blocking call, as it runs it (one multi handle polled until the transfer is
// done), with one difference: a cancel wakes the poll, so the transfer ends at once rather than
// at the next progress call, which on an idle connection comes only once a second.
CURLcode perform(CURL* e, const CancelToken* cancel) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    const CancelWatch watch(cancel, multi.get());
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
          result = message->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (cancel && cancel->cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  return result;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Error out_of_memory() { return Error{ErrorKind::other, std::string(kOutOfMemory)}; }

// Appends one line ("Name: value") to the list the handle will send.
bool add_header_line(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The client's headers, then the request's; a name with an empty value needs the library's ';'
// form. Without "Expect:" an upload waits for a "100 Continue" that many servers never send.
Outcome<HeaderList> request_headers(const Options& options, const Request& request) {
  HeaderList list;
  for (const Headers* set : {&options.headers, &request.headers}) {
    for (const auto& [name, value] : *set) {
      if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
        return std::unexpected(Error{ErrorKind::other, "Invalid request header: " + name});
      if (!add_header_line(list, value.empty() ? name + ";" : name + ": " + value))
        return std::unexpected(out_of_memory());
    }
  }
  if (request.method != Method::get && !add_header_line(list, "Expect:")) return std::unexpected(out_of_memory());
  return list;
}

// "first-last" or "first-" for the library's range option; empty for the whole body.
std::string range_text(const Request& request) {
  if (!request.range) return "";
  std::string range = std::to_string(request.range->first) + "-";
  if (request.range->last) range += std::to_string(*request.range->last);
  return range;
}

// Points the exchange at what a PUT or POST sends (bytes or an opened file) and answers its size.
Outcome<std::uint64_t> open_upload(const Request& request, Exchange& x) {
  if (request.method == Method::get) return 0;
  if (const auto* bytes = std::get_if<std::string_view>(&request.body)) {
    x.upload_bytes = *bytes;
    return bytes->size();
  }
  if (const auto* file = std::get_if<UploadFile>(&request.body)) {
    auto opened = fs::open_regular(file->path, true);
    if (!opened) return std::unexpected(Error{ErrorKind::write, opened.error()});
    x.upload_file = std::move(opened->file);
    return opened->stat.size;
  }
  return 0;
}

// What every exchange of these options does on the wire: the address, the schemes, no proxy,
// the time-outs, the stall limit and the redirects. `headers` and `range` must outlive the handle.
void set_transfer_rules(CURL* e, const Options& options, const Request& request, Exchange& x,
                        const HeaderList& headers, const std::string& range) {
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path exactly as the caller wrote it
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error_text);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.stall_bytes_per_second > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.stall_bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_window.count()));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
}

// The callbacks through which the exchange sees the socket, the head, the body and the progress.
void set_callbacks(CURL* e, const Options& options, Exchange& x) {
  if (options.address_rule) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // its notes go to on_debug, never to stderr
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &x);
}

// The method, and for PUT and POST the announced size and the source the body is read from.
void set_method(CURL* e, const Request& request, Exchange& x, std::uint64_t upload_size) {
  if (request.method == Method::put) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
  } else if (request.method == Method::post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size));
  }
  if (request.method != Method::get) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
  }
}

// The exchange's result once the transfer is over: a callback's own failure first, then what
// the callbacks saw, then the library's code.
Outcome<Response> outcome(Exchange& x, CURLcode code, const Options& options) {
  if (x.failure) return std::unexpected(std::move(*x.failure));
  if (x.stopped) return Response{std::move(x.head), 0, false, x.redirects};
  if (x.excess)
    return std::unexpected(Error{ErrorKind::length_mismatch,
                                 "The body runs past its announced length of " +
                                     std::to_string(x.head.content_length.value_or(x.body_bytes)) + " bytes"});
  if (code != CURLE_OK) {
    std::string message = x.error_text[0] ? std::string(trim(x.error_text)) : curl_easy_strerror(code);
    return std::unexpected(Error{kind_of(code, x, options), std::move(message)});
  }
  if (!x.head_done) return std::unexpected(Error{ErrorKind::http_protocol, "The server sent no answer head"});
  return Response{std::move(x.head), x.body_bytes, true, x.redirects};
}

Outcome<Response> exchange(const Options& options, const Request& request,
                           const std::function<Status()>& begin_body) {
  if (auto bad = check_url(request.url)) return std::unexpected(std::move(*bad));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::other, std::string(kNoHandle)});
  Exchange x{options, request, begin_body};
  x.easy = easy.get();

  auto headers = request_headers(options, request);
  if (!headers) return std::unexpected(std::move(headers.error()));
  const std::string range = range_text(request);
  const auto upload_size = open_upload(request, x);
  if (!upload_size) return std::unexpected(upload_size.error());
  set_transfer_rules(x.easy, options, request, x, *headers, range);
  auto trust = trust_rules(x.easy, options.ca_file);
  if (!trust) return std::unexpected(Error{ErrorKind::other, trust.error()});
  set_callbacks(x.easy, options, x);
  set_method(x.easy, request, x, *upload_size);

  const CURLcode code = perform(x.easy, request.cancel);
  return outcome(x, code, options);
}

}  // namespace

Status library_ready() { return global_init(); }

TrustRules::~TrustRules() { curl_slist_free_all(pins_); }

TrustRules::TrustRules(TrustRules&& other) noexcept : pins_(std::exchange(other.pins_, nullptr)) {}

Result<TrustRules> trust_rules(void* easy, const std::optional<std::string>& ca_file) {
  CURL* e = static_cast<CURL*>(easy);
  // A test run trusts its own certificate authority alone and may pin names to loopback; a
  // release build has neither (the settings answer nothing there).
  const std::optional<std::string> anchor = ca_file ? ca_file : settings::test_ca_file();
  if (anchor) {
    curl_easy_setopt(e, CURLOPT_CAINFO, anchor->c_str());  // the library keeps its own copy
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  TrustRules rules;
  for (const std::string& pin : settings::test_resolve()) {
    curl_slist* next = curl_slist_append(rules.pins_, pin.c_str());
    if (!next) return fail(std::string(kOutOfMemory));
    rules.pins_ = next;
  }
  if (rules.pins_) curl_easy_setopt(e, CURLOPT_RESOLVE, rules.pins_);
  return rules;
}

const std::string* Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequals_ascii(n, name)) return &v;
  return nullptr;
}

Result<Client> Client::create(Options options) {
  TRY(global_init());
  if (options.connect_timeout.count() < 0 || options.total_timeout.count() < 0)
    return fail("HTTP client time-outs cannot be negative");
  if (options.max_redirects < 0) return fail("HTTP client redirect limit cannot be negative");
  if (options.stall_bytes_per_second > 0 && options.stall_window.count() <= 0)
    return fail("HTTP client stall window must be at least one second");
  return Client(std::move(options));
}

Outcome<Response> Client::send(const Request& request) const { return exchange(options_, request, {}); }

Outcome<Response> Client::fetch_to_file(Request request, const FileTarget& target) const {
  fs::File file;
  const std::function<Status()> begin = [&]() -> Status {
    file = TRY(fs::current().open(target.path, O_WRONLY | O_CREAT | O_TRUNC, target.mode));
    return ok();
  };
  request.on_body = [&](std::string_view chunk) { return fs::current().write_all(file, chunk); };
  auto response = exchange(options_, request, begin);
  if (!response || !file.is_open()) return response;
  if (target.sync) {
    if (Status s = fs::current().fsync(file); !s) return std::unexpected(Error{ErrorKind::write, s.error()});
  }
  if (Status s = file.close(); !s) return std::unexpected(Error{ErrorKind::write, s.error()});
  return response;
}

}  // namespace corvanta::http_client

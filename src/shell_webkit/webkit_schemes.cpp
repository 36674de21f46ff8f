// The URL schemes of the web views: the application's own pages, local files of the asset
// protocol and the program's custom schemes (kvworkshop). WebKit calls these on the main thread.

#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "platform/asset_answer.hpp"
#include "platform/asset_scope.hpp"
#include "platform/fs.hpp"

#include "shell/dispatch.hpp"
#include "shell_webkit/webkit_internal.hpp"

namespace corvanta::shell {
namespace {

// A closed range up to this size is read at once; a longer one is answered to the end of the
// file, which a media element accepts and which keeps the main thread from reading much.
constexpr uint64_t kMaxReadRange = 8u << 20;

// Compared with what origin_of() returns, so it has to stay in that form: lower case, with no
// slash at the end.
constexpr std::string_view kAssetOrigin = "asset://localhost";

// Sends the one answer a request gets, so callers do nothing more with the request afterwards. The
// response takes its own reference to the stream; the caller still holds its reference and must
// drop it.
void respond(WebKitURISchemeRequest* request, int status, const std::string& mime, GInputStream* stream,
             gint64 length, const Headers& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers with a body held in memory and adds its Content-Length. The headers passed in should not
// contain one, because respond() appends names without replacing earlier ones.
void respond_bytes(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
                   Headers headers) {
  // WebKit may read the body after this function has returned, so the text moves to the heap and
  // is deleted with the last reference to the GBytes, which the stream holds. Nothing may change
  // the string once its data pointer is handed over.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  headers.emplace_back("Content-Length", std::to_string(length));
  respond(request, status, mime, stream, length, headers);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string text, Headers headers = {}) {
  respond_bytes(request, status, "text/plain", std::move(text), std::move(headers));
}

// Gives an empty string when there are no headers or no Range among them, which read_range()
// answers with the whole body.
std::string range_header(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (!h) return "";
  const char* range = soup_message_headers_get_one(h, "Range");
  return range ? range : "";
}

// A body held in memory, cut to the requested range.
void respond_ranged(WebKitURISchemeRequest* request, const std::string& mime, std::string body, Headers headers) {
  // Added before the range is looked at, so the 200, 206 and 416 answers all carry it.
  headers.emplace_back("Accept-Ranges", "bytes");
  auto answer = webkit::read_range(range_header(request), body.size());
  if (answer.kind == webkit::RangeKind::Unsatisfiable) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", body.size()));
    return respond_text(request, 416, "The range is outside the body.", std::move(headers));
  }
  if (answer.kind == webkit::RangeKind::Whole) return respond_bytes(request, 200, mime, std::move(body), std::move(headers));
  headers.emplace_back("Content-Range",
                       fmt::format("bytes {}-{}/{}", answer.range.first, answer.range.last, body.size()));
  // "bytes=10-19" of a 100-byte body has length 19 - 10 + 1 = 10, so substr(10, 10) goes out under
  // "bytes 10-19/100".
  respond_bytes(request, 206, mime, body.substr(answer.range.first, answer.range.length()), std::move(headers));
}

// The stream a response reads the file from, from `offset` on. It owns the descriptor.
GInputStream* stream_from(asset_scope::Opened& opened, uint64_t offset) {
  // From here the descriptor no longer belongs to `opened`, so each way out must close it or hand
  // it to the stream.
  int fd = opened.file.release();
  // The descriptor is the file that was checked: it is never opened again by name.
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    ::close(fd);
    return nullptr;
  }
  // TRUE makes the stream close the descriptor when it is itself closed or destroyed.
  return g_unix_input_stream_new(fd, TRUE);
}

// Answers in one of three ways: the whole file as a stream, a range reaching the end as a stream
// from its first byte, or a shorter closed range read into memory. The last needs the copy because
// the descriptor's stream would run on to the end of the file.
void serve_file(WebKitURISchemeRequest* request, const asset_scope::Scopes& scopes, const std::string& path) {
  auto opened = scopes.open(path);
  if (!opened)
    return respond_text(request, opened.error().status, std::string(opened.error().message),
                        asset_answer::headers("text/plain"));
  const std::string unreadable(asset_scope::kUnreadable);
  const uint64_t size = opened->size;
  const std::string mime = webkit::mime_of(path);
  Headers headers = asset_answer::headers(mime);
  auto answer = webkit::read_range(range_header(request), size);
  if (answer.kind == webkit::RangeKind::Unsatisfiable) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return respond_text(request, 416, "The range is outside the file.", headers);
  }
  if (answer.kind == webkit::RangeKind::Whole) {
    GInputStream* in = stream_from(*opened, 0);
    if (!in) return respond_text(request, 404, unreadable, headers);
    headers.emplace_back("Content-Length", std::to_string(size));
    respond(request, 200, mime, in, static_cast<gint64>(size), headers);
    g_object_unref(in);
    return;
  }
  webkit::ByteRange range = answer.range;
  // For a 100,000,000-byte file, "bytes=0-9999999" asks for 10,000,000 bytes, more than the limit
  // of 8,388,608, so the end moves to 99,999,999 and the file is streamed. This has to come before
  // Content-Range is written, which must state the range really sent. Here size - 1 relies on an
  // empty file having no partial range: "bytes=0-" of one was answered with 416 above.
  if (range.last != size - 1 && range.length() > kMaxReadRange) range.last = size - 1;
  headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  if (range.last == size - 1) {
    GInputStream* in = stream_from(*opened, range.first);
    if (!in) return respond_text(request, 404, unreadable, headers);
    headers.emplace_back("Content-Length", std::to_string(range.length()));
    respond(request, 206, mime, in, static_cast<gint64>(range.length()), headers);
    g_object_unref(in);
    return;
  }
  std::string body(range.length(), '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on from range.first + got.
  // Zero bytes means the file now ends before the size taken at opening; as nothing has been sent
  // yet, the request can still be answered with 404.
  while (got < body.size()) {
    auto n = fs::current().pread(opened->file, std::span<char>(body.data() + got, body.size() - got),
                                 range.first + got);
    if (!n || *n == 0) return respond_text(request, 404, unreadable, headers);
    got += *n;
  }
  respond_bytes(request, 206, mime, std::move(body), std::move(headers));
}

}  // namespace

// Local files are the application's to read: a request from a window whose page is of another
// origin, or one that says it comes from another origin (a frame of another site inside an
// application page, a sandboxed document), is answered as outside the scope.
bool WebKitShell::Impl::app_reader(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  webkit::WebWindow* w = view ? find_view(view) : nullptr;
  // A request that cannot be tied to a known window is refused, like one from a window showing
  // another page.
  if (!w || !w->shows_app_page) return false;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (!h) return true;
  // Each header is checked by itself and one that is absent is skipped, so with neither present
  // the window's page alone decides.
  for (const char* name : {"Origin", "Referer"}) {
    const char* value = soup_message_headers_get_one(h, name);
    if (!value) continue;
    // An Origin of "null", as a sandboxed document sends, has no scheme and therefore no origin,
    // so it matches neither permitted value.
    const std::string origin = webkit::origin_of(value);
    if (origin != webkit::kAppOrigin && origin != kAssetOrigin) return false;
  }
  return true;
}

// Picks the answer by scheme: application pages, then local files, then the program's own
// handlers. The first two branches return on every path, so a handler registered under either of
// those names is not reached.
void WebKitShell::Impl::serve(WebKitURISchemeRequest* request) {
  const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "/";
  try {
    if (scheme == webkit::kAppScheme) {
      // The scheme alone is not enough, since another host under it is a different origin. The
      // handlers are set by run(), hence the null check.
      if (webkit::origin_of(uri) != webkit::kAppOrigin || !handlers || !handlers->asset)
        return respond_text(request, 404, "No such page.");
      Asset asset = handlers->asset(webkit::app_asset_path(webkit::percent_decode(path)));
      Headers headers;
      if (!handlers->content_security_policy.empty())
        headers.emplace_back("Content-Security-Policy", handlers->content_security_policy);
      return respond_ranged(request, asset.mime, std::move(asset.bytes), std::move(headers));
    }
    if (scheme == webkit::kAssetScheme) {
      if (webkit::origin_of(uri) != kAssetOrigin) return respond_text(request, 404, "No such file.");
      if (!app_reader(request))
        return respond_text(request, 403, std::string(asset_scope::kOutside), asset_answer::headers("text/plain"));
      // The absolute path is encoded behind the address's own slash, so "/%2Fhome%2Fa%20b.mp3"
      // reaches the scopes as "//home/a b.mp3".
      return serve_file(request, scopes, webkit::percent_decode(path));
    }
    if (handlers) {
      for (const auto& [name, handler] : handlers->schemes) {
        if (name != scheme || !handler) continue;
        // The handler gets the path with its query, taken from the full address. Its status, type
        // and headers are passed on, and a Range header is not applied to its body.
        SchemeResponse r = handler(webkit::scheme_path(uri));
        return respond_bytes(request, r.status, r.content_type, std::move(r.body), std::move(r.headers));
      }
    }
    respond_text(request, 404, dispatch::no_scheme_handler(scheme));
  } catch (const std::exception& e) {
    // The exception's text goes to standard error only; the page receives a fixed message with
    // status 500.
    webkit::diagnose(fmt::format("the {} scheme handler failed: {}", scheme, e.what()));
    respond_text(request, 500, std::string(dispatch::kSchemeHandlerFailed));
  }
}

}  // namespace corvanta::shell

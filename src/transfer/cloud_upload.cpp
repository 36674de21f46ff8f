/*
 * Streams one local file to a signed address in a single PUT and reports success only when the
 * reply, the digest and a second look at the file all agree. A command's request is parsed, its
 * address checked and its source resolved to a path; put then runs as a blocking job, in which the
 * transfer library pulls chunks through on_read and hands reply headers to on_header. Body and
 * Reply carry the state those callbacks share with put's loop. A cancel reaches the loop through
 * the token and a waker, and on_read through the same token.
 */
#include "transfer/cloud_upload.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstring>

#include "media/media_result.hpp"
#include "media/playback_gate.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/web_text.hpp"
#include "transfer/backup_source.hpp"
#include "transfer/checked_file.hpp"

namespace corvanta::cloud_upload {
namespace {

// Gives nullopt for a component the address lacks, but an empty string for one that is present and
// empty; the userinfo check in parse depends on that difference.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text ? text : "");
  curl_free(text);
  return out;
}

bool has_signature(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    // Without an '&' left, find gives npos and the pair is the whole rest. For
    // "a=1&X-Amz-Signature=" the first name is "a", four characters are dropped, and the second
    // name matches although its value is empty.
    const std::string_view pair = query.substr(0, amp);
    if (web_text::form_decode(pair.substr(0, pair.find('='))) == kSignatureParameter) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool host_within(std::string_view host, std::string_view suffix) {
  // Without the leading dot, "r2.example.com" would also match the end of "acctr2.example.com",
  // which is a different domain.
  if (suffix.size() < 2 || suffix.front() != '.') return false;
  const std::string h = text::ascii_lower(host);
  const std::string s = text::ascii_lower(suffix);
  if (h.size() <= s.size() || !h.ends_with(s)) return false;
  // At least one whole label before the suffix's dot.
  return h[h.size() - s.size() - 1] != '.';
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (text::hex_value(c) < 0) return false;
  return true;
}

// What the read callback serves: the current chunk, handed out in pieces of the library's buffer.
struct Body {
  CheckedFile& file;
  const std::string& sha256;
  const ProgressFn& progress;
  const Token& token;
  // Both flags live in put: it clears this one when its loop ends, and it accepts the upload only
  // if the other was set.
  std::atomic<bool>& sending;
  std::atomic<bool>& verified;
  std::string chunk;
  std::size_t offset = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<Body*>(user);
  // Also true on the first call, when chunk is empty and offset is 0. A chunk larger than the
  // library's buffer takes several calls: 100,000 bytes into a 65,536-byte buffer go out as 65,536
  // and then 34,464.
  if (b->offset == b->chunk.size()) {
    if (!b->sending.load() || b->token.aborted()) return CURL_READFUNC_ABORT;
    auto next = b->file.next_chunk(b->sha256);
    if (!next) return CURL_READFUNC_ABORT;
    if (!*next) return 0;  // the end of the body
    // Looked at again because the file read above takes time: a cancel that came during it keeps
    // this chunk from going out.
    if (!b->sending.load() || b->token.aborted()) return CURL_READFUNC_ABORT;
    // For a file of 2,500,000 bytes, the counts 1,048,576, 2,097,152 and 2,500,000 pass the test
    // below; a count that steps over a multiple reports nothing.
    const std::uint64_t read = b->file.read();
    // Before the chunk leaves: the events count bytes read from the file, not bytes taken.
    if (read % kProgressStep == 0 || read == b->file.size()) b->progress(read, b->file.size());
    if (b->file.digest()) b->verified.store(true);
    b->chunk = std::move(**next);
    b->offset = 0;
  }
  const std::size_t n = std::min(size * count, b->chunk.size() - b->offset);
  std::memcpy(buffer, b->chunk.data() + b->offset, n);
  b->offset += n;
  return n;
}

// The reply's head: its status, and whether the final (non-1xx) head is complete.
struct Reply {
  int status = 0;
  bool head_done = false;
};

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  const std::size_t n = size * count;
  const std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    // Every status line starts afresh, so the final status replaces that of an interim 1xx reply.
    r->status = 0;
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      int code = 0;
      // A character that is no digit makes the code negative, and the later digits cannot bring it
      // back above zero: "2x0" goes 2, -1000, -10000 and is stored as 0. "HTTP/1.1 200" gives 2,
      // 20, 200.
      for (char c : line.substr(space + 1, 3)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
      r->status = code > 0 ? code : 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (r->status >= 200) r->head_done = true;
  }
  return n;
}

// The reply's body is never read.
std::size_t on_write(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// These deleters let put return early from any step without freeing the library's objects by hand.
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string upload_host_suffix() {
  if (auto test = settings::test_upload_suffix()) return *test;
  return std::string(kUploadHostSuffix);
}

// The source is left with a null handle, so only one destructor frees the parsed address.
UploadAddress::UploadAddress(UploadAddress&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
UploadAddress& UploadAddress::operator=(UploadAddress&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
UploadAddress::~UploadAddress() {
  if (handle_) curl_url_cleanup(handle_);
}

std::string UploadAddress::host() const { return part(handle_, CURLUPART_HOST).value_or(""); }

Result<UploadAddress> UploadAddress::parse(std::string_view text, std::string_view suffix) {
  // The handle belongs to this object from the start, so each refusal below frees it on return.
  UploadAddress out;
  out.handle_ = curl_url();
  if (!out.handle_) return fail(std::string(http_client::kOutOfMemory));
  const std::string owned(text);
  // The library reads a C string and would stop at the first NUL, so the parsed address would be
  // shorter than the text given.
  if (owned.find('\0') != std::string::npos) return fail(std::string(kInvalidAddress));
  // Any scheme parses, so that a wrong one is refused by the rule below, as a web parser would.
  if (curl_url_set(out.handle_, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(std::string(kInvalidAddress));
  const auto scheme = part(out.handle_, CURLUPART_SCHEME);
  const auto host = part(out.handle_, CURLUPART_HOST);
  // This asks whether the components exist, not whether they hold text, so an empty user name
  // before '@' is refused too.
  const bool userinfo = part(out.handle_, CURLUPART_USER) || part(out.handle_, CURLUPART_PASSWORD);
  const auto query = part(out.handle_, CURLUPART_QUERY);
  // The order matters: each optional is tested before it is dereferenced. Text that does not parse
  // has already answered kInvalidAddress; an address that parses but breaks the rule answers
  // kOnlySignedUpload.
  if (!scheme || text::ascii_lower(*scheme) != "https" || !host || !host_within(*host, suffix) || userinfo || !query ||
      !has_signature(*query))
    return fail(std::string(kOnlySignedUpload));
  return out;
}

bool header_value_ok(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // CR (0x0d) and LF (0x0a) fall outside these ranges, as does each byte of a non-ASCII
    // character, such as 0xc3. An empty value passes.
    if (!(u == ' ' || u == '\t' || (u >= 0x21 && u <= 0x7e))) return false;
  }
  return true;
}

Status put(const std::string& path, const UploadAddress& address, const std::string& sha256, std::uint64_t bytes,
           const std::string& content_type, const ProgressFn& progress, const Token& token, const PutRules& rules) {
  CheckedFile file = TRY(CheckedFile::open(path));
  // A wrong size or a malformed digest is refused here, before any connection is made.
  if (file.size() != bytes || !is_hex64(sha256)) return fail(std::string(kSourceChanged));
  // A value that could end the header line would let the caller write headers of its own.
  if (!header_value_ok(content_type)) return fail(std::string(kInterrupted));
  // Kept from the time of opening, to be compared with the path's time after the reply.
  const std::optional<std::int64_t> modified = file.modified();
  std::atomic<bool> verified{false};
  std::atomic<bool> sending{true};
  // Holds references to the locals above and to the arguments. It is declared before the library
  // handles, so it outlives them on an early return.
  Body body{file, sha256, progress, token, sending, verified};

  TRY(http_client::library_ready());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  // The multi interface is used for one transfer because its poll can be woken from another
  // thread, which a blocking curl_easy_perform does not offer.
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail(std::string(http_client::kNoHandle));
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, ListFree> headers;
  // The library sends "Content-Type;" as a header without a value, whereas a name followed by a
  // bare colon removes the header, as the last two lines do.
  for (const std::string& line : {content_type.empty() ? std::string("Content-Type;") : "Content-Type: " + content_type,
                                  "Content-Length: " + std::to_string(bytes),
                                  // No "100 Continue" round trip and no header beyond the two.
                                  std::string("Expect:"), std::string("Accept:")}) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail(std::string(http_client::kOutOfMemory));
    (void)headers.release();
    // On success the append returns the head of the same list, so the old pointer is released
    // first; resetting straight away would free nodes still in use. On failure the old list is
    // still owned and is freed on return.
    headers.reset(next);
  }
  Reply reply;
  // The library does not copy this handle, so the address must outlive the transfer.
  curl_easy_setopt(e, CURLOPT_CURLU, address.handle());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps the library from using signals for timeouts, which is unsuitable on a pool thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed: a 307 ends below as "Cloud upload returned HTTP 307".
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The limit covers the whole transfer, 900,000 ms or 15 minutes, not just the connection.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kUploadTimeoutMs);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  auto trust = TRY(http_client::trust_rules(e, rules.ca_file));

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(std::string(http_client::kNoHandle));
  std::optional<CURLcode> done;
  {
    // Registered only for this block, so the waker is gone before the multi handle is freed. A
    // wakeup that arrives between the abort check and the poll makes that next poll return at
    // once.
    WakerScope waker(token, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!token.aborted() && !reply.head_done && !done) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // Only the presence of a value in done matters; it ends the loop, and the missing head
        // then gives kInterrupted.
        done = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      // Checked again after the perform, so a finished transfer does not sit through a poll of up
      // to a second.
      if (reply.head_done || done || token.aborted()) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  // Once the head is in, the body stream is finished with: what was not read by now never is.
  sending.store(false);
  // The easy handle must leave the multi handle before it is cleaned up.
  curl_multi_remove_handle(multi.get(), e);
  easy.reset();
  // Tested first, so a cancel wins even over a successful reply that has already arrived.
  if (token.aborted()) return fail(std::string(kCanceled));
  if (!reply.head_done) return fail(std::string(kInterrupted));
  if (reply.status < 200 || reply.status > 299) return fail("Cloud upload returned HTTP " + std::to_string(reply.status));

  const fs::Stat now = TRY(fs::current().stat(path));
  if (!now.exists) return fail(fs::errno_message(path, ENOENT));
  const std::optional<std::int64_t> modified_now = now.mtime_ns;
  // A server may answer 2xx before it has taken the whole body; verified is then still false and
  // the upload is not counted as done.
  if (!verified.load() || now.size != bytes || modified_now != modified) return fail(std::string(kSourceChanged));
  return ok();
}

Result<MediaCloudUploadRequest> MediaCloudUploadRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(
      v, "MediaCloudUploadRequest",
      {"sourceUrl", "uploadUrl", "sha256", "bytes", "contentType", "nativeTrack", "requestId", "cancelId"}));
  MediaCloudUploadRequest out;
  // The first required key that fails ends the read with its error, so this order decides which
  // problem is reported.
  out.source_url = TRY(r.required<std::string>("sourceUrl"));
  out.upload_url = TRY(r.required<std::string>("uploadUrl"));
  out.sha256 = TRY(r.required<std::string>("sha256"));
  out.bytes = TRY(r.required<std::uint64_t>("bytes"));
  out.content_type = TRY(r.required<std::string>("contentType"));
  out.native_track = TRY(r.optional<Json>("nativeTrack"));
  out.request_id = TRY(r.optional<std::string>("requestId"));
  out.cancel_id = TRY(r.optional<std::string>("cancelId"));
  return out;
}

Json progress_payload(const std::optional<std::string>& request_id, std::string_view phase, std::uint64_t loaded,
                      std::uint64_t total) {
  Json payload = Json::object();
  payload["loaded"] = loaded;
  payload["phase"] = std::string(phase);
  payload["requestId"] = request_id ? Json(*request_id) : Json(nullptr);
  payload["total"] = total;
  return payload;
}

Result<Json> native_media_upload_cloud(AppHandle& app, const MediaCloudUploadRequest& request) {
  // Captures by reference are fine here because cancellable calls run before it returns; the
  // blocking jobs inside may outlive it and need copies.
  const std::function<Result<Json>(const Token&)> run = [&](const Token& token) -> Result<Json> {
    const std::string marker = TRY(media::playback_marker(app));
    // Held as a local, so the gate lasts until this run returns, by whichever path.
    playback_gate::Transfer gate = TRY(playback_gate::begin(marker));
    // Shared because UploadAddress can only be moved, while the std::function that holds the job
    // needs a copyable capture.
    auto address = std::make_shared<UploadAddress>(TRY(UploadAddress::parse(request.upload_url, upload_host_suffix())));

    media::MediaBackupSourceRequest source;
    source.media.url = request.source_url;
    source.media.file_size_bytes = request.bytes;
    source.media.checksum_sha256 = request.sha256;
    source.native_track = request.native_track;
    const std::string path = TRY(run_blocking<std::string>(
        token, [&app, source = std::move(source)] { return media::backup_source_path(app, source); }));

    // The job owns copies of all it reads: a cancel answers at once and leaves it to stop.
    const std::optional<std::string> request_id = request.request_id;
    // A failed emit is ignored, so a lost progress event does not stop the upload. The app is held
    // by reference and must outlive a job left behind by a cancel.
    ProgressFn progress = [&app, request_id](std::uint64_t loaded, std::uint64_t total) {
      (void)app.shell().emit(kProgressEvent, progress_payload(request_id, "uploading", loaded, total));
    };
    TRY(run_blocking<bool>(token, [=, sha256 = request.sha256, bytes = request.bytes,
                                   content_type = request.content_type]() -> Result<bool> {
      TRY(put(path, *address, sha256, bytes, content_type, progress, token));
      return true;
    }));
    return media::result_ok(path).to_json();
  };
  return cancellable<Json>(transfers::ACTIVE, request.cancel_id, run);
}

void register_upload_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_upload_cloud", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    // A malformed request returns its error here, before the gate or any file is touched.
    const auto request = TRY(call.arg<MediaCloudUploadRequest>("request"));
    return native_media_upload_cloud(call.app(), request);
  });
}

}  // namespace corvanta::cloud_upload

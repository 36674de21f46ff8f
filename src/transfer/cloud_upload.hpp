#pragma once
// Uploading one show media file to a pre-signed object-storage address. The file is resolved to
// one local path, checked against the size and digest the request announces, and streamed once,
// chunk by chunk, in one PUT: the same reads feed the digest and the request, and the digest is
// checked before the last chunk goes out, so content that is not the announced file never
// arrives whole. After the reply the path is looked at again: success needs the whole body read
// and checked, and the file unchanged since it was opened.
//
// The address is parsed once, with the transfer library's own URL parser, and the very handle
// that passed the checks is the one the request is sent to: no second parser can read another
// host out of the same text. Neither the address nor its query (which carries the signature) is
// ever written anywhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "transfer/cloud_upload_registry.hpp"

struct Curl_URL;

namespace corvanta::cloud_upload {

inline constexpr std::string_view kInvalidAddress = "Invalid cloud upload address";
inline constexpr std::string_view kOnlySignedUpload = "Only a signed R2 upload is supported";
inline constexpr std::string_view kInterrupted =
    "Cloud upload interrupted or the source changed. Check the file and retry.";
inline constexpr std::string_view kSignatureParameter = "X-Amz-Signature";
// The storage service's account endpoints; test builds may replace it (settings).
inline constexpr std::string_view kUploadHostSuffix = ".r2.cloudflarestorage.com";
inline constexpr std::uint64_t kProgressStep = 1'048'576;
inline constexpr long kUploadTimeoutMs = 900'000;
inline constexpr std::string_view kProgressEvent = "corva-media-transfer-progress";

// The host suffix in force: a test build's CORVANTA_TEST_UPLOAD_SUFFIX, else kUploadHostSuffix.
std::string upload_host_suffix();

// A parsed upload address that passed the rule: https, a host of at least one label before
// `suffix` (compared in ASCII lower case), no user name or password (not even an empty one), and
// a query parameter whose form-decoded name is exactly "X-Amz-Signature".
class UploadAddress {
 public:
  static Result<UploadAddress> parse(std::string_view text, std::string_view suffix);
  UploadAddress(UploadAddress&&) noexcept;
  UploadAddress& operator=(UploadAddress&&) noexcept;
  ~UploadAddress();

  // The handle to give the transfer library; owned here.
  Curl_URL* handle() const { return handle_; }
  std::string host() const;  // for tests

 private:
  UploadAddress() = default;
  Curl_URL* handle_ = nullptr;
};

// Whether a Content-Type may go out as it is: visible ASCII, spaces and tabs only.
bool header_value_ok(std::string_view value);

using ProgressFn = std::function<void(std::uint64_t loaded, std::uint64_t total)>;

// What a caller other than the command may set: a trust anchor of its own (benches).
struct PutRules {
  std::optional<std::string> ca_file;
};

// The one PUT of one file. Blocking (run it on the blocking pool); stops at once when `token`
// is aborted.
Status put(const std::string& path, const UploadAddress& address, const std::string& sha256, std::uint64_t bytes,
           const std::string& content_type, const ProgressFn& progress, const Token& token = {},
           const PutRules& rules = {});

// The command's argument under "request"; unknown keys are ignored.
struct MediaCloudUploadRequest {
  std::string source_url;
  std::string upload_url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string content_type;
  std::optional<Json> native_track;
  std::optional<std::string> request_id;
  std::optional<std::string> cancel_id;

  static Result<MediaCloudUploadRequest> read(const Json& v);
};

// The progress payload: keys in ascending byte order, requestId null when absent.
Json progress_payload(const std::optional<std::string>& request_id, std::string_view phase, std::uint64_t loaded,
                      std::uint64_t total);

// The whole run, under the cancel id: gate, address, resolution, put. A MediaResult as JSON.
Result<Json> native_media_upload_cloud(AppHandle& app, const MediaCloudUploadRequest& request);

void register_upload_commands(command::Catalogue& catalogue);

}  // namespace corvanta::cloud_upload

#pragma once
// The content service client and the resumable, verified download of release files.
//
// A release file may be 50 GiB fetched over an unreliable venue network, so it is fetched in
// 16 MiB ranges into a partial file. The partial file only ever holds whole, synced ranges: a
// range that fails is cut off again before the next attempt, and on entry a partial file left by
// a crash is cut back to its last 16 MiB boundary (its unsynced tail may be garbage). Nothing
// counts as downloaded until the whole file has the expected size and SHA-256; only then is it
// renamed over the final path in one step and its folder synced. A file already verified at the
// final path costs one read pass and no request.
//
// Received bytes are gathered into a 256 KiB buffer: one write and one "downloading" report per
// full buffer, however small the pieces the network delivers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace corvanta::relpack {

inline constexpr std::string_view kUserAgent = "Corvanta/508";
inline constexpr std::string_view kConnectionUnavailable = "Content connection unavailable";

// No redirects; 20 s to connect; `read_limit` bounds each wait for a reply or for body bytes
// (never the whole transfer).
Result<http_client::Client> client(std::chrono::seconds read_limit = std::chrono::seconds(120));

// The bearer credential header of every content service request.
http_client::Header bearer(std::string_view token);

}  // namespace corvanta::relpack

namespace corvanta::relpack_transfer {

inline constexpr std::uint64_t kRangeBytes = 16'777'216;
inline constexpr std::size_t kBufferBytes = 262'144;
inline constexpr std::size_t kHashBlock = 1'048'576;
inline constexpr std::uint64_t kMaxSize = 53'687'091'200;

inline constexpr std::string_view kInvalidDescriptor = "Invalid archive descriptor";
inline constexpr std::string_view kPaused = "Download paused; confirmed bytes are retained";
inline constexpr std::string_view kInterrupted = "Download connection interrupted";
inline constexpr std::string_view kNotConfirmed = "Content server did not confirm the requested download range";
inline constexpr std::string_view kExceeded = "Content server exceeded the requested range";
inline constexpr std::string_view kIncomplete = "Download range was incomplete";
inline constexpr std::string_view kChecksumFailed =
    "Downloaded archive failed checksum verification; retry the download";

using CancelCheck = std::function<bool()>;
// (stage, bytes, total): "downloading", "verifying" or "downloaded".
using Reporter = std::function<void(std::string_view stage, std::uint64_t bytes, std::uint64_t total)>;

// 64 ASCII hexadecimal digits, either case.
bool checksum_form(std::string_view sha256);
// Equal ignoring ASCII case (an upper-case checksum passes the form check, so it must verify).
bool same_digest(std::string_view a, std::string_view b);

// The final path, or the sentence of the first failure. `range_bytes` is the size of one range
// (and the boundary a torn partial file is cut back to): the program always uses kRangeBytes;
// tests pass a small one so the debug build moves little data. 0 counts as kRangeBytes.
Result<std::string> transfer(const http_client::Client& client, const std::string& url, std::string_view token,
                             const std::string& final_path, const std::string& partial_path,
                             std::uint64_t size, std::string_view sha256, const CancelCheck& cancelled,
                             const Reporter& report, std::uint64_t range_bytes = kRangeBytes);

// (bytes read, lower-case hexadecimal SHA-256).
Result<std::pair<std::uint64_t, std::string>> digest(const std::string& path);

// Whether `value` is exactly "bytes <start>-<end>/<total>" in decimal.
bool range_start(std::string_view value, std::uint64_t start, std::uint64_t end, std::uint64_t total);

}  // namespace corvanta::relpack_transfer

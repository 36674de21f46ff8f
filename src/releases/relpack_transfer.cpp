#include "releases/relpack_transfer.hpp"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace corvanta::relpack {

Result<http_client::Client> client(std::chrono::seconds read_limit) {
  http_client::Options options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::milliseconds(0);
  // Less than one byte a second for the whole limit: a reply that never comes, or a body that
  // stops, ends the exchange; a long download that keeps receiving never does.
  options.stall_bytes_per_second = 1;
  options.stall_window = read_limit;
  options.follow_redirects = false;
  options.max_redirects = 0;
  options.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto made = http_client::Client::create(std::move(options));
  if (!made) return fail(std::string(kConnectionUnavailable));
  return made;
}

http_client::Header bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

}  // namespace corvanta::relpack

namespace corvanta::relpack_transfer {
namespace {

bool hex_digit(char c) { return text::hex_value(c) >= 0; }

std::string sentence(std::string_view s) { return std::string(s); }

Status sync_parent(const std::string& path) {
  const auto parent = paths::parent_of(path);
  if (!parent) return ok();
  return fs::sync_dir(*parent);
}

// Cuts the partial file to `length` and makes the cut durable, so a failed range never
// reappears after a power cut.
Status cut_back(const std::string& partial, std::uint64_t length) {
  fs::File file = TRY(fs::current().open(partial, O_WRONLY | O_CREAT, fs::owner_only));
  TRY(fs::current().truncate(file, length));
  TRY(fs::current().fsync(file));
  return file.close();
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

// One GET of one range, appended to the partial file. Any failure leaves the file for the caller
// to cut back.
Status attempt(const http_client::Client& client, const std::string& url, std::string_view token,
               const std::string& partial, std::uint64_t size, Range range, const CancelCheck& cancelled,
               const Reporter& report) {
  std::optional<std::string> failure;
  fs::File file;
  std::vector<char> buffer;
  buffer.reserve(kBufferBytes);
  std::uint64_t received = 0, written = 0;

  auto flush = [&]() -> Status {
    if (buffer.empty()) return ok();
    TRY(fs::current().write_all(file, std::string_view(buffer.data(), buffer.size())));
    written += buffer.size();
    buffer.clear();
    report("downloading", range.start + written, size);
    return ok();
  };

  http_client::CancelToken token_stop;
  http_client::Request request;
  request.url = url;
  request.headers = {relpack::bearer(token)};
  request.range = http_client::Range{range.start, range.end};
  request.cancel = &token_stop;
  request.on_head = [&](const http_client::Head& head) {
    const std::string* content_range = head.header("Content-Range");
    if (head.status != 206 || !content_range || !range_start(*content_range, range.start, range.end, size)) {
      failure = sentence(kNotConfirmed);
      return false;
    }
    auto opened = fs::current().open(partial, O_WRONLY | O_CREAT | O_APPEND, fs::owner_only);
    if (!opened) {
      failure = opened.error();
      return false;
    }
    file = std::move(*opened);
    return true;
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    if (cancelled()) {
      failure = sentence(kPaused);
      return fail(*failure);
    }
    received += chunk.size();
    if (received > range.length()) {
      failure = sentence(kExceeded);
      return fail(*failure);
    }
    while (!chunk.empty()) {
      const std::size_t take = std::min(chunk.size(), kBufferBytes - buffer.size());
      buffer.insert(buffer.end(), chunk.data(), chunk.data() + take);
      chunk.remove_prefix(take);
      if (buffer.size() == kBufferBytes) {
        if (Status s = flush(); !s) {
          failure = s.error();
          return s;
        }
      }
    }
    return ok();
  };
  // The library looks at its progress callback about once a second even on a silent connection,
  // so a pause reaches a stalled reply without waiting out the read limit.
  request.on_progress = [&](const http_client::Progress&) {
    if (cancelled()) token_stop.cancel();
  };

  auto response = client.send(request);
  if (failure) return fail(*failure);
  if (!response) {
    switch (response.error().kind) {
      case http_client::ErrorKind::cancelled: return fail(sentence(kPaused));
      case http_client::ErrorKind::length_mismatch:
        // Bytes past an announced length that equals the range are the server overrunning it.
        if (received >= range.length()) return fail(sentence(kExceeded));
        return fail(sentence(kInterrupted));
      default: return fail(sentence(kInterrupted));
    }
  }
  if (!response->body_delivered) return fail(sentence(kNotConfirmed));
  TRY(flush());
  TRY(fs::current().fsync(file));
  failpoint::hit("relpack_transfer.range_synced");
  TRY(file.close());
  if (received != range.length()) return fail(sentence(kIncomplete));
  return ok();
}

}  // namespace

bool checksum_form(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!hex_digit(c)) return false;
  return true;
}

bool same_digest(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

bool range_start(std::string_view value, std::uint64_t start, std::uint64_t end, std::uint64_t total) {
  for (char c : value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return value == "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
}

Result<std::pair<std::uint64_t, std::string>> digest(const std::string& path) {
  fs::File file = TRY(fs::current().open(path, O_RDONLY));
  hash::Sha256 sha;
  std::vector<char> block(kHashBlock);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = TRY(fs::current().read(file, block));
    if (n == 0) break;
    sha.update(std::string_view(block.data(), n));
    total += n;
  }
  return std::pair{total, sha.hex()};
}

Result<std::string> transfer(const http_client::Client& client, const std::string& url, std::string_view token,
                             const std::string& final_path, const std::string& partial_path,
                             std::uint64_t size, std::string_view sha256, const CancelCheck& cancelled,
                             const Reporter& report, std::uint64_t range_bytes) {
  if (range_bytes == 0) range_bytes = kRangeBytes;
  if (size == 0 || size > kMaxSize || !checksum_form(sha256)) return fail(sentence(kInvalidDescriptor));

  if (auto final_stat = fs::current().stat(final_path); final_stat && final_stat->exists) {
    const auto [bytes, hex] = TRY(digest(final_path));
    if (bytes == size && same_digest(hex, sha256)) {
      report("downloaded", size, size);
      return final_path;
    }
  }

  std::uint64_t confirmed = 0;
  if (auto partial = fs::current().stat(partial_path); partial && partial->exists) confirmed = partial->size;
  if (confirmed > size) {
    TRY(fs::current().unlink(partial_path));
    confirmed = 0;
  } else if (confirmed != size && confirmed % range_bytes != 0) {
    // Only whole ranges were ever synced; what lies past the last boundary may be a torn tail.
    confirmed -= confirmed % range_bytes;
    TRY(cut_back(partial_path, confirmed));
  }

  while (confirmed < size) {
    if (cancelled()) return fail(sentence(kPaused));
    const Range range{confirmed, confirmed + std::min(range_bytes, size - confirmed) - 1};
    Status outcome;
    for (int tries = 0; tries < 3; ++tries) {
      outcome = attempt(client, url, token, partial_path, size, range, cancelled, report);
      if (outcome) break;
      TRY(cut_back(partial_path, range.start));
      if (cancelled()) return fail(outcome.error());
    }
    if (!outcome) return fail(outcome.error());
    confirmed = range.end + 1;
  }

  report("verifying", size, size);
  const auto [bytes, hex] = TRY(digest(partial_path));
  if (bytes != size || !same_digest(hex, sha256)) {
    TRY(fs::current().unlink(partial_path));
    return fail(sentence(kChecksumFailed));
  }
  // One rename replaces any old file: there is no moment without a file at the final path.
  TRY(fs::current().rename(partial_path, final_path));
  TRY(sync_parent(final_path));
  return final_path;
}

}  // namespace corvanta::relpack_transfer

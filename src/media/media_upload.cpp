#include "media/media_upload.hpp"

#include <fcntl.h>

#include <future>
#include <limits>
#include <vector>

#include "media/media_folder.hpp"
#include "media/media_index.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "shell/dispatch.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media_transfer {

Result<std::uint64_t> checked_end(std::uint64_t offset, std::uint64_t total, std::uint64_t length) {
  const std::string invalid(media::kInvalidTransfer);
  if (total == 0 || length == 0 || length > kMaxChunkBytes) return fail(invalid);
  if (offset > std::numeric_limits<std::uint64_t>::max() - length) return fail(invalid);
  const std::uint64_t end = offset + length;
  if (end > total) return fail(invalid);
  return end;
}

}  // namespace corvanta::media_transfer

namespace corvanta::media {

namespace {

Result<Json> reply(Result<MediaResult> result) {
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

std::string upload_folder(const std::string& media_folder, const std::string& upload_id) {
  return paths::join(paths::join(media_folder, kUserContentFolder), upload_id);
}

bool header_text_allowed(std::string_view value) {
  if (value.size() > kMaxUploadHeaderBytes) return false;
  for (char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

const std::string* find_header(const shell::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::iequals_ascii(key, name)) return &value;
  return nullptr;
}

// The open partial file of one chunk, locked for this chunk alone. A chunk that fails after it
// may have changed the file cuts it back to where the chunk began, while the lock still keeps
// others out: every chunk received before stays (the assembled file too, when its final rename
// fails), and the same chunk may be sent again. Should the cut fail too, the longer file stays
// and the next chunk is refused with the offset text.
class PartialFile {
 public:
  PartialFile(fs::File file, std::string path, std::uint64_t offset)
      : file_(std::move(file)), path_(std::move(path)), offset_(offset) {}

  const fs::File& file() const { return file_; }
  std::string_view path() const { return path_; }

  template <class T>
  Result<T> restore_on_failure(Result<T> result) {
    if (result) return result;
    // A first chunk had nothing before it: the file goes, so the upload can start again.
    if (offset_ == 0) (void)fs::unlink(path_);
    else (void)fs::current().truncate(file_, offset_);
    return result;
  }

 private:
  fs::File file_;
  std::string path_;
  std::uint64_t offset_;
};

Result<PartialFile> open_partial(const std::string& path, std::uint64_t offset) {
  // No final link either way: the partial file is ours, and a link planted at its name must not
  // carry the append somewhere else.
  const int flags = offset == 0 ? O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW : O_WRONLY | O_APPEND | O_NOFOLLOW;
  fs::File file = TRY(fs::current().open(path, flags, kPlacedFileMode));
  // Not waiting: a chunk that finds the file locked is one sent before the last one was answered,
  // and it could only ever start at the wrong length.
  const bool locked = TRY(fs::current().flock(file, true, true));
  if (!locked) return fail(std::string(kOffsetChanged));
  return PartialFile(std::move(file), path, offset);
}

Status record_upload(AppHandle& app, const std::string& media_folder, const std::string& local_url,
                     const std::string& relative, const std::string& finished) {
  auto lock = TRY(MEDIA_MAP_LOCK.lock(kUploadIndexLockUnavailable));
  IndexMap index = read_map(app, media_folder);
  add_aliases(index, local_url, std::nullopt, relative);
  media_provenance::record(index, relative, canonical_url(local_url), finished);
  return write_map(app, std::move(index));
}

}  // namespace

Result<MediaWriteRequest> MediaWriteRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "MediaWriteRequest", {"uploadId", "filename", "offset", "total", "bytes"}));
  MediaWriteRequest out;
  out.upload_id = TRY(r.required<std::string>("uploadId"));
  out.filename = TRY(r.required<std::string>("filename"));
  out.offset = TRY(r.required<std::uint64_t>("offset"));
  out.total = TRY(r.required<std::uint64_t>("total"));
  auto bytes = TRY(r.required<std::vector<std::uint8_t>>("bytes"));
  out.bytes.assign(bytes.begin(), bytes.end());
  return out;
}

Result<MediaWriteMetadata> MediaWriteMetadata::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "MediaWriteMetadata", {"uploadId", "filename", "offset", "total"}));
  MediaWriteMetadata out;
  out.upload_id = TRY(r.required<std::string>("uploadId"));
  out.filename = TRY(r.required<std::string>("filename"));
  out.offset = TRY(r.required<std::uint64_t>("offset"));
  out.total = TRY(r.required<std::uint64_t>("total"));
  return out;
}

Result<MediaCancelRequest> MediaCancelRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "MediaCancelRequest", {"uploadId"}));
  return MediaCancelRequest{TRY(r.required<std::string>("uploadId"))};
}

Result<MediaWriteMetadata> parse_upload_header(std::string_view value) {
  const std::string invalid(kInvalidUploadMetadata);
  if (!header_text_allowed(value)) return fail(invalid);
  auto parsed = json::parse(value);
  if (!parsed || !parsed->is_object()) return fail(invalid);
  auto metadata = MediaWriteMetadata::read(*parsed);
  if (!metadata) return fail(invalid);
  return std::move(*metadata);
}

Result<MediaResult> write_media_chunk(AppHandle& app, const MediaWriteRequest& request) {
  const std::uint64_t end = TRY(media_transfer::checked_end(request.offset, request.total, request.bytes.size()));
  if (!uuid::parse(request.upload_id)) return fail(std::string(kInvalidTransfer));
  const std::string media_folder = TRY(managed_media_root(app));
  const std::string folder = upload_folder(media_folder, request.upload_id);
  TRY(fs::make_dirs(folder));
  const std::string name = fs::fit_name(safe_piece(request.filename, "media.bin"));
  if (name == kPartialName) return fail(std::string(kChooseAnotherFilename));

  const std::string partial_path = paths::join(folder, kPartialName);
  PartialFile partial = TRY(open_partial(partial_path, request.offset));
  const fs::Stat st = TRY(fs::current().fstat(partial.file()));
  if (st.size != request.offset) return fail(std::string(kOffsetChanged));
  TRY(partial.restore_on_failure(fs::current().write_all(partial.file(), request.bytes)));
  if (end < request.total) return result_ok();

  const std::string finished = paths::join(folder, name);
  TRY(partial.restore_on_failure(fs::current().fsync(partial.file())));
  // Renamed while the lock is still held, so no chunk can slip in between the flush and the move.
  TRY(partial.restore_on_failure(fs::rename(partial_path, finished)));
  TRY(fs::sync_dir(folder));

  const std::string relative =
      std::string(kUserContentFolder) + "/" + request.upload_id + "/" + name;
  const std::string local_url = std::string(kLocalMediaPrefix) + request.upload_id + "/" + name;
  TRY(record_upload(app, media_folder, local_url, relative, finished));
  return result_ok(finished);
}

Result<MediaResult> native_media_cancel_upload(AppHandle& app, const MediaCancelRequest& request) {
  if (!uuid::parse(request.upload_id)) return fail(std::string(kInvalidUploadIdentity));
  const std::string media_folder = TRY(managed_media_root(app));
  const std::string folder = upload_folder(media_folder, request.upload_id);
  const std::string partial_path = paths::join(folder, kPartialName);
  const fs::Stat partial = TRY(fs::lstat(partial_path));
  if (partial.kind == fs::Kind::file) TRY(fs::unlink(partial_path));
  const fs::Stat dir = TRY(fs::lstat(folder));
  if (dir.kind == fs::Kind::dir) {
    const auto names = TRY(fs::list_dir(folder));
    if (names.empty()) TRY(fs::current().rmdir(folder));
  }
  return result_ok();
}

void register_upload_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_write_chunk", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaWriteRequest>("request"));
    if (request.bytes.size() > kMaxJsonChunkBytes) return fail(std::string(kInvalidTransfer));
    return reply(write_media_chunk(call.app(), request));
  });
  catalogue.add("native_media_write_bytes", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string* header = find_header(call.headers(), kUploadHeader);
    if (!header) return fail(std::string(kMissingUploadMetadata));
    MediaWriteMetadata metadata = TRY(parse_upload_header(*header));
    const shell::Bytes* body = call.bytes();
    if (!body) return fail(std::string(kUploadNeedsBytes));
    TRY(media_transfer::checked_end(metadata.offset, metadata.total, body->size()));
    MediaWriteRequest request{std::move(metadata.upload_id), std::move(metadata.filename), metadata.offset,
                              metadata.total, *body};
    AppHandle& app = call.app();
    auto pending = async::Runtime::get().blocking(
        [&app, request = std::move(request)] { return write_media_chunk(app, request); });
    try {
      return reply(pending.get());
    } catch (const std::future_error&) {
      // The runtime is shutting down and dropped the task unrun.
      return fail(std::string(shell::dispatch::kStopped));
    }
  });
  catalogue.add("native_media_cancel_upload", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaCancelRequest>("request"));
    return reply(native_media_cancel_upload(call.app(), request));
  });
}

}  // namespace corvanta::media

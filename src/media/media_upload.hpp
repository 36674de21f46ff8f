#pragma once
// Chunked uploads from the web application into the media folder. The page names an upload with
// a UUID of its choosing and sends the file in order, chunk after chunk, either as a JSON array of
// byte values (native_media_write_chunk, at most 256 KiB a chunk) or as the raw body of the call
// with its description in the header `x-corva-upload` (native_media_write_bytes, at most 1 MiB).
// Uploads are local work: they never hold the playback gate.
//
// Files, inside the media folder:
//   User Content/<upload id as sent>/upload.part   the partial file; it only ever grows by appending
//   User Content/<upload id as sent>/<safe name>   the finished file ("media.bin" without a name)
// The last chunk fsyncs the partial file, renames it over the finished name, syncs the folder and
// then records the finished file in the media index under "corva-local://media/<id>/<name>" with
// its provenance. An upload has no record of its own: its state is what lies on disk.
//
// One chunk at a time: a chunk holds an exclusive flock on the partial file from its length check
// to the end of its append, so a second chunk of the same upload arriving meanwhile is refused
// with kOffsetChanged instead of appending beside it. A chunk whose append, flush or rename fails
// removes the partial file (it no longer holds a prefix the page can continue from), so the page
// starts again at offset 0; a chunk refused before it wrote anything leaves the file as it was.

#include <cstdint>
#include <string>
#include <string_view>

#include "media/media_result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media_transfer {

inline constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 20;

// The chunk's end (offset + length) when it is a valid chunk: no overflow, not beyond `total`,
// `total` not 0, a length of 1 to kMaxChunkBytes. Otherwise kInvalidTransfer.
Result<std::uint64_t> checked_end(std::uint64_t offset, std::uint64_t total, std::uint64_t length);

}  // namespace corvanta::media_transfer

namespace corvanta::media {

inline constexpr std::string_view kInvalidTransfer = "Invalid local media transfer.";
inline constexpr std::string_view kOffsetChanged = "Local media transfer offset changed.";
inline constexpr std::string_view kMissingUploadMetadata = "Missing import metadata.";
inline constexpr std::string_view kInvalidUploadMetadata = "Invalid import metadata.";
inline constexpr std::string_view kUploadNeedsBytes = "Import requires binary bytes.";
inline constexpr std::string_view kChooseAnotherFilename = "Choose another filename.";
inline constexpr std::string_view kUploadIndexLockUnavailable = "Media index lock unavailable.";
inline constexpr std::string_view kInvalidUploadIdentity = "Invalid import identity.";

inline constexpr std::string_view kUploadHeader = "x-corva-upload";
inline constexpr std::string_view kUserContentFolder = "User Content";
inline constexpr std::string_view kPartialName = "upload.part";
inline constexpr std::size_t kMaxJsonChunkBytes = 262144;
inline constexpr std::size_t kMaxUploadHeaderBytes = 2048;

struct MediaWriteRequest {
  std::string upload_id;
  std::string filename;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::string bytes;

  // An object with all five members (`bytes` an array of values 0 to 255); others ignored.
  static Result<MediaWriteRequest> read(const Json& v);
};

// The header's description of a raw chunk: the request without its bytes.
struct MediaWriteMetadata {
  std::string upload_id;
  std::string filename;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;

  static Result<MediaWriteMetadata> read(const Json& v);
};

struct MediaCancelRequest {
  std::string upload_id;

  static Result<MediaCancelRequest> read(const Json& v);
};

// The value of the header `x-corva-upload`: at most 2,048 bytes of tab or printable ASCII holding
// one metadata object. Anything else is kInvalidUploadMetadata.
Result<MediaWriteMetadata> parse_upload_header(std::string_view value);

// The shared chunk writer: the success result without a file for a chunk before the last, the
// finished file's result for the last one.
Result<MediaResult> write_media_chunk(AppHandle& app, const MediaWriteRequest& request);

// Removes an upload's partial file, and its folder when nothing else is left in it.
Result<MediaResult> native_media_cancel_upload(AppHandle& app, const MediaCancelRequest& request);

// native_media_write_chunk, native_media_write_bytes and native_media_cancel_upload, all
// asynchronous; the raw chunk's file work runs on the blocking pool.
void register_upload_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media

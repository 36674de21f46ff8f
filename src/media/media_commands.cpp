/*
 * Binds command names to media operations: a handler decodes its "request" argument if it takes
 * one, runs the operation with the call's application handle, and passes the outcome through one
 * shared conversion to JSON. The other media parts add their own commands to the same catalogue
 * from here.
 */
#include "media/media_commands.hpp"

#include "media/media_bridge.hpp"
#include "media/media_download.hpp"
#include "media/media_files.hpp"
#include "media/media_folder.hpp"
#include "media/media_import.hpp"
#include "media/media_resolve.hpp"
#include "media/media_upload.hpp"

namespace corvanta::media {

namespace {

Result<Json> reply(Result<MediaResult> result) {
  // Must come before the dereference below, which needs a held value; the error passes on
  // unchanged.
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

}  // namespace

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_initialize", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    // A request that cannot be decoded ends the command here, before the operation touches
    // anything.
    auto request = TRY(call.arg<MediaInitRequest>("request"));
    return reply(native_media_initialize(call.app(), request));
  });
  catalogue.add("native_media_info", command::Kind::Async,
                [](command::Call& call) -> Result<Json> { return reply(native_media_info(call.app())); });
  catalogue.add("native_media_resolve", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaPathRequest>("request"));
    return reply(native_media_resolve(call.app(), request));
  });
  register_upload_commands(catalogue);
  register_file_commands(catalogue);
  // Unlike the three commands above, the one added here is synchronous and takes no arguments.
  register_bridge_commands(catalogue);
  register_download_commands(catalogue);
  register_import_commands(catalogue);
}

}  // namespace corvanta::media

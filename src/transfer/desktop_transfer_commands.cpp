/*
 * Registers handlers that pass each call on to the prepare step or the bridge, so failures come
 * back unchanged as the command's result.
 */
#include "transfer/desktop_transfer_commands.hpp"

#include "transfer/desktop_transfer_bridge.hpp"

namespace corvanta::desktop_transfer {

void register_commands(command::Catalogue& catalogue, BuiltinAssets assets) {
  // The closure owns the lookup and lends it to each call; moving it onward instead would leave a
  // second prepare with none.
  catalogue.add("native_transfer_prepare", command::Kind::Async,
                [assets = std::move(assets)](command::Call& call) -> Result<Json> {
                  Prepare request = TRY(call.arg<Prepare>("request"));
                  return native_transfer_prepare(call.app(), std::move(request), assets);
                });
  catalogue.add("native_transfer_connect", command::Kind::Sync,
                [](command::Call&) -> Result<Json> { return native_transfer_connect(); });
  catalogue.add("native_transfer_status", command::Kind::Sync,
                [](command::Call&) -> Result<Json> { return native_transfer_status(); });
  catalogue.add("native_transfer_disconnect", command::Kind::Sync, [](command::Call&) -> Result<Json> {
    // A failed disconnect returns here, so the empty answer means success.
    TRY(native_transfer_disconnect());
    return command::nothing();
  });
}

}  // namespace corvanta::desktop_transfer

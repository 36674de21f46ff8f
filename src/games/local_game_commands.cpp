#include "games/local_game_commands.hpp"

#include <future>

#include "games/local_game_open.hpp"
#include "games/local_games.hpp"
#include "platform/async.hpp"

namespace corvanta::local_games {

namespace {

// Dialogs, files, sockets and the handshake block, so the work of an asynchronous command runs
// on the blocking pool; a task that never completes answers the runtime's own description.
template <class F>
Result<Json> on_blocking_pool(F work) {
  auto pending = async::Runtime::get().blocking(std::move(work));
  try {
    return pending.get();
  } catch (const std::future_error& error) {
    return fail(error.what());
  }
}

}  // namespace

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("local_game_choose", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    const std::string window = call.window();
    return on_blocking_pool([&app, window]() -> Result<Json> { return local_game_choose(app, window); });
  }, choose_caller);
  catalogue.add("local_game_list", command::Kind::Sync,
                [](command::Call& call) -> Result<Json> { return local_game_list(call.app(), call.window()); },
                list_caller);
  catalogue.add("local_game_open", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string id = TRY(call.arg<std::string>("id"));
    const OpenRequest request = TRY(open_request(call.window(), id));
    AppHandle& app = call.app();
    return on_blocking_pool([&app, request]() -> Result<Json> {
      const LocalGame game = TRY(open(app, request));
      return game.to_json();
    });
  }, open_caller);
}

}  // namespace corvanta::local_games

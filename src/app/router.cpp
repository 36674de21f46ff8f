#include "app/router.hpp"

#include "platform/async.hpp"

namespace corvanta::app {

namespace {

void answer(shell::Promise& promise, const Result<Json>& result) {
  if (result) {
    promise.resolve(*result);
  } else {
    promise.reject(Json(result.error()));
  }
}

}  // namespace

bool invoke_router(AppHandle& app, const command::Catalogue& catalogue, shell::Invocation invocation) {
  const command::Command* cmd = catalogue.find(invocation.command);
  if (!cmd) return false;
  if (cmd->kind == command::Kind::Async) {
    // The catalogue lives as long as the process; the handler is copied anyway so a task never
    // depends on it.
    async::Runtime::get().spawn([&app, handler = cmd->handler, invocation = std::move(invocation)]() mutable {
      command::Call call(app, std::move(invocation));
      answer(call.promise(), handler(call));
    });
    return true;
  }
  command::Call call(app, std::move(invocation));
  answer(call.promise(), cmd->handler(call));
  return true;
}

}  // namespace corvanta::app

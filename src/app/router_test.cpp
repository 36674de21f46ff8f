#include "app/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/async.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::app {
namespace {

// Where an async command's handler runs: a command that blocks starts on the blocking pool (its
// store work then needs no second hand-off), any other on the runtime's workers.
TEST(Router, ABlockingCommandStartsOnTheBlockingPoolAndAnyOtherOnTheWorkers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
  auto app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.test", "Corvanta", "0"});
  command::Catalogue catalogue;
  auto where = [](command::Call&) -> Result<Json> { return Json(async::Runtime::get().in_blocking_pool()); };
  catalogue.add("native_test_plain", command::Kind::Async, where);
  catalogue.add_blocking("native_test_store_work", where);

  auto ask = [&](const std::string& name) {
    auto answered = std::make_shared<std::promise<Json>>();
    auto answer = answered->get_future();
    shell::Invocation inv;
    inv.command = name;
    inv.payload = Json::object();
    inv.window = "main";
    inv.promise = std::make_shared<shell::Promise>(
        [answered](bool ok, const Json& v) { answered->set_value(ok ? v : Json("failed")); });
    EXPECT_TRUE(invoke_router(*app, catalogue, std::move(inv)));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Json("no answer");
    return answer.get();
  };
  EXPECT_EQ(ask("native_test_plain"), Json(false));
  EXPECT_EQ(ask("native_test_store_work"), Json(true));

  app.reset();
  shell.reset();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace corvanta::app

#pragma once
// What the black-box tests expect of an answer, shared by their files.

#include <chrono>

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "platform/json.hpp"

namespace corvanta::testing {

// The value of an answer that must have succeeded (null when it did not).
inline Json value_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", Json());
}

// Polls the start-up check's status until it has left "preparing", or the deadline passes.
inline Json wait_startup_finished(Program& program, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  Json status;
  do {
    status = value_of(program.invoke("native_startup_status", Json::object()));
    if (status["phase"] != "preparing") return status;
  } while (std::chrono::steady_clock::now() < until);
  ADD_FAILURE() << "the check did not finish: " << status.dump();
  return status;
}

}  // namespace corvanta::testing

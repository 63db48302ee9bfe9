// Dispatches one command as the front end does and waits for its answer
// (20 s at most: a missing answer fails the test). For the command tests.
#pragma once

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace belmo::commands::test {

inline Reply dispatch_and_wait(std::string_view name, nlohmann::json args) {
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  EXPECT_TRUE(dispatch_command(name, std::move(args),
                               Responder(std::string(name), [answer](const Reply& r) { answer->set_value(r); })));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return std::unexpected(nlohmann::ordered_json("no answer"));
  }
  return future.get();
}

}  // namespace belmo::commands::test

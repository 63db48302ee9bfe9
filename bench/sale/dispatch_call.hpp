// A command dispatched in process as the front end calls it, its reply
// awaited (30 s at most): `call` gives the reply; `call_checked` gives only
// the error's text (none on success), so that a timed loop does not pay for
// a copy of a large reply that the front end would take over.
#pragma once

#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline belmo::commands::Reply call(const std::string& name, nlohmann::json args) {
  using belmo::commands::Reply;
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  if (!belmo::commands::dispatch_command(
          name, std::move(args), belmo::commands::Responder(name, [answer](const Reply& r) { answer->set_value(r); }))) {
    return std::unexpected(nlohmann::ordered_json("no such command: " + name));
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(nlohmann::ordered_json(name + " did not answer"));
  }
  return future.get();
}

inline std::optional<std::string> call_checked(const std::string& name, nlohmann::json args) {
  using belmo::commands::Reply;
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  // A success already written as text is taken as the shells take it.
  belmo::commands::Responder responder(
      name,
      [answer](const Reply& r) {
        answer->set_value(r ? std::nullopt : std::optional<std::string>(r.error().dump()));
      },
      [answer](std::string_view) { answer->set_value(std::nullopt); });
  if (!belmo::commands::dispatch_command(name, std::move(args), std::move(responder))) {
    return "no such command: " + name;
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return name + " did not answer";
  return future.get();
}

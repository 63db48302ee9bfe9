// Reading the events a HeadlessShell recorded (the headless shell is the
// event recorder of tests): the payloads of the events with one name, and the
// names in order. Header only; any thread.
#pragma once

#include "shell/headless_shell.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

inline std::vector<nlohmann::json> event_payloads(const shell::HeadlessShell& shell, std::string_view event) {
  std::vector<nlohmann::json> out;
  for (const auto& e : shell.events()) {
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

inline std::vector<std::string> event_names(const shell::HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) out.push_back(e.name);
  return out;
}

}  // namespace belmo::support

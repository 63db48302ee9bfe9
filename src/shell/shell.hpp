// The window shell as the rest of the system sees it: emitting events to the
// front end (and, as the shell layers grow, the main window, deep links,
// dialogs and the updater). Two implementations: the GTK/WebKit shell of the
// real program and HeadlessShell, which records everything.
//
// A Shell is shared by handle (std::shared_ptr); every method may be called
// from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace belmo::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers `event` with `payload` to every listener of the front end.
  // Fails with the shell's error text when the event cannot be delivered.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace belmo::shell

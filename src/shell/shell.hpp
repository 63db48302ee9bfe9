// The window shell as the rest of the system sees it: emitting events to the
// front end, opening a URL in the browser, focusing a window (and, as the
// shell layers grow, deep links, dialogs and the updater). Two implementations: the GTK/WebKit shell of the
// real program and HeadlessShell, which records everything.
//
// A Shell is shared by handle (std::shared_ptr); every method may be called
// from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers `event` with `payload` to every listener of the front end, the
  // payload's members in the order given (each sender builds them in the
  // order of the record or event it sends). Fails with the shell's error
  // text when the event cannot be delivered.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Switches the decorations (frame and title bar) of the window `label`:
  // nothing when there is no such window, else the shell's answer. A shell
  // without windows has none.
  virtual std::optional<std::expected<void, std::string>> set_window_decorations(std::string_view label, bool on) {
    (void)label;
    (void)on;
    return std::nullopt;
  }

  // Opens `url` with the system's default handler (the browser). Fails with
  // the shell's error text when nothing could be started; a shell that has
  // no way to open URLs fails always.
  virtual std::expected<void, std::string> open_url(std::string_view url) {
    (void)url;
    return std::unexpected(std::string("this shell cannot open URLs"));
  }

  // Brings the window `label` ("main") to the front with the input focus.
  // Fails with the shell's error text (a shell without windows fails
  // always); callers that only ask for attention ignore the failure.
  virtual std::expected<void, std::string> focus_window(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell has no windows"));
  }

  // The listener of URLs handed to the application (a second start, the
  // desktop's scheme handler): called with a JSON array of URL texts, on the
  // shell's main thread. A shell without deep links never calls it.
  virtual void set_deep_link_listener(std::function<void(const std::string& urls_json)> listener) { (void)listener; }
};

}  // namespace belmo::shell

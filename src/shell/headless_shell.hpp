// The shell without a window: it records every event it is given, in order,
// so the headless protocol and the tests can read them; URLs are opened by a
// settable opener (none: opening fails) and focus requests are recorded (and
// succeed). Thread-safe.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace belmo::shell {

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class HeadlessShell : public Shell {
 public:
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  // Called with every event as it is emitted (the headless protocol prints
  // them); set before the shell is shared.
  void set_listener(std::function<void(const EmittedEvent&)> listener);

  // While set, emit refuses every event with this text (and records nothing).
  void refuse_events(std::optional<std::string> error_text);

  // Opens URLs through `opener` (called on the caller's thread); an empty
  // function makes open_url fail again.
  using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
  void set_url_opener(UrlOpener opener);
  std::expected<void, std::string> open_url(std::string_view url) override;

  // Records the label and succeeds.
  std::expected<void, std::string> focus_window(std::string_view label) override;
  // The labels of every focus request, in order.
  std::vector<std::string> focus_requests() const;

  std::vector<EmittedEvent> events() const;
  size_t count(std::string_view event) const;
  void clear();

  // Waits until at least `n` events named `event` have been recorded.
  bool wait_for(std::string_view event, size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::optional<std::string> refusal_;
  std::function<void(const EmittedEvent&)> listener_;
  UrlOpener opener_;
  std::vector<std::string> focus_requests_;
};

}  // namespace belmo::shell

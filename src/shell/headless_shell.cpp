/*
 * Keeps events and focus requests in memory, all guarded by one mutex. emit appends to the record,
 * wakes the threads blocked in wait_for and then runs the listener. The listener and the URL
 * opener are copied under the lock and run after it is released, so they can call back into the
 * shell without deadlock. Readers get copies of the lists, which later calls don't change.
 */
#include "shell/headless_shell.hpp"

#include <algorithm>

namespace belmo::shell {

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  EmittedEvent recorded{std::string(event), payload};
  std::function<void(const EmittedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    // A refused event returns here, so it neither wakes waiters nor reaches the listener.
    if (refusal_) return std::unexpected(*refusal_);
    events_.push_back(recorded);
    listener = listener_;
  }
  changed_.notify_all();
  // With emits on several threads, listener calls may overlap or come in another order than
  // events_.
  if (listener) listener(recorded);
  return {};
}

void HeadlessShell::set_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void HeadlessShell::refuse_events(std::optional<std::string> error_text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error_text);
}

void HeadlessShell::set_url_opener(UrlOpener opener) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

std::expected<void, std::string> HeadlessShell::open_url(std::string_view url) {
  UrlOpener opener;
  {
    std::lock_guard lock(mutex_);
    opener = opener_;
  }
  // Called outside the lock: an opener may take its time or call back.
  if (!opener) return std::unexpected(std::string("no browser is set for this shell"));
  return opener(url);
}

std::expected<void, std::string> HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  focus_requests_.emplace_back(label);
  return {};
}

std::vector<std::string> HeadlessShell::focus_requests() const {
  std::lock_guard lock(mutex_);
  return focus_requests_;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

size_t HeadlessShell::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const EmittedEvent& e) { return e.name == event; }));
}

void HeadlessShell::clear() {
  std::lock_guard lock(mutex_);
  // Focus requests and the refusal stay. A pending wait_for starts over: with n = 3 and two
  // recorded, it now needs three more.
  events_.clear();
}

bool HeadlessShell::wait_for(std::string_view event, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is checked before sleeping, so events recorded earlier satisfy the wait at once;
  // false means the timeout passed with fewer than n.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const EmittedEvent& e) { return e.name == event; })) >= n;
  });
}

}  // namespace belmo::shell

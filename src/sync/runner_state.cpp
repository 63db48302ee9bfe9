/*
 * Holds the process-wide runner object and the replaceable functions through which the runner
 * reaches work registered from elsewhere. Setters store a function under one mutex; callers copy
 * it out under that mutex and run the copy unlocked, so a slow hook does not block registration.
 * An unset hook turns its call into a no-op, except the clock, which falls back to the steady
 * clock.
 */
#include "sync/runner_state.hpp"

#include <utility>

namespace belmo::sync {
namespace {

struct Hooks {
  std::function<void(const FullResyncRequest&)> gate;
  std::function<void(std::chrono::milliseconds)> schedule;
  std::function<void()> settle;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

std::mutex& hooks_mutex() {
  // Allocated once and not freed, so threads still running at process exit do not meet a destroyed
  // mutex.
  static auto* m = new std::mutex();
  return *m;
}

Hooks& hooks_store() {
  static auto* h = new Hooks();
  return *h;
}

template <class T>
T copy_hook(T Hooks::*member) {
  std::lock_guard lock(hooks_mutex());
  return hooks_store().*member;
}

template <class T>
void store_hook(T Hooks::*member, T value) {
  std::lock_guard lock(hooks_mutex());
  hooks_store().*member = std::move(value);
}

}  // namespace

SyncRunner& sync_runner() {
  static auto* runner = new SyncRunner();
  return *runner;
}

std::chrono::steady_clock::time_point runner_now() {
  auto clock = copy_hook(&Hooks::clock);
  return clock ? clock() : std::chrono::steady_clock::now();
}

void call_full_resync_gate(const FullResyncRequest& request) {
  if (auto gate = copy_hook(&Hooks::gate)) gate(request);
}

void request_delayed_pull(std::chrono::milliseconds rest) {
  if (auto schedule = copy_hook(&Hooks::schedule)) schedule(rest);
}

void call_orphan_marker_settling() {
  if (auto settle = copy_hook(&Hooks::settle)) settle();
}

namespace hooks {

void set_full_resync_gate(std::function<void(const FullResyncRequest&)> gate) {
  store_hook(&Hooks::gate, std::move(gate));
}

void set_full_resync_gate(std::function<void()> gate) {
  // An empty function has to be stored as an empty hook. Wrapped in the lambda it would look set,
  // and calling it would throw std::bad_function_call.
  if (!gate) {
    store_hook(&Hooks::gate, std::function<void(const FullResyncRequest&)>{});
    return;
  }
  store_hook(&Hooks::gate, std::function<void(const FullResyncRequest&)>(
                               [gate = std::move(gate)](const FullResyncRequest&) { gate(); }));
}

void set_delayed_pull(std::function<void(std::chrono::milliseconds)> schedule) {
  store_hook(&Hooks::schedule, std::move(schedule));
}

void set_orphan_marker_settling(std::function<void()> settle) { store_hook(&Hooks::settle, std::move(settle)); }

}  // namespace hooks

namespace testing {

// The two locks are taken one after the other, not nested. Clearing the hooks also restores the
// real clock.
void reset_sync_runner() {
  {
    std::lock_guard lock(sync_runner().lock);
    sync_runner().state = {};
  }
  std::lock_guard lock(hooks_mutex());
  hooks_store() = {};
}

void set_runner_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  store_hook(&Hooks::clock, std::move(clock));
}

}  // namespace testing

}  // namespace belmo::sync

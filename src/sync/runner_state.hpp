// The sync runner: the one process-wide object shared by every pull pass
// (created on first use, never destroyed) and the state it keeps between
// passes, which is only the monotonic time of the last GET of the sync list.
// The one-second anti-bounce window of the pass is measured from it.
//
// Also the hooks through which the pass reaches work that lives above it (the
// delayed pull after the window, the full resynchronisation gate, the
// settling of orphan deferred markers). An unset hook does nothing. Hooks are
// copied out under a short lock and called without it.
//
// Any thread. `SyncRunner::lock` guards the state; it is held only around the
// anti-bounce check and the updates of `last_get`, never across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace belmo::sync {

struct SyncRunnerState {
  // When the sync list was last asked for (or a page out of sync began to be
  // applied); none before the first time.
  std::optional<std::chrono::steady_clock::time_point> last_get;
};

struct SyncRunner {
  std::mutex lock;
  SyncRunnerState state;
};

// SYNC_RUNNER.
SyncRunner& sync_runner();

// The monotonic clock of the runner (replaceable in tests).
std::chrono::steady_clock::time_point runner_now();

// What the full resynchronisation gate is handed by a page: the page's
// sequence cursor (none when the page gave none), the business of the pass,
// and whether the server asked for the resync.
struct FullResyncRequest {
  std::optional<std::int64_t> page_cursor;
  std::string business;
  bool resync_required = false;
};

// Runs the full resynchronisation gate when one is registered (the gate
// decides itself whether a run is due).
void call_full_resync_gate(const FullResyncRequest& request);
// Hands the rest of the anti-bounce window to the registered delayed pull
// (which schedules one pull after it, see sequence_observation.hpp).
void request_delayed_pull(std::chrono::milliseconds rest);
// Settles the orphan deferred markers when a settling is registered.
void call_orphan_marker_settling();

namespace hooks {
// The full resynchronisation gate, with or without the page's request.
void set_full_resync_gate(std::function<void(const FullResyncRequest&)> gate);
void set_full_resync_gate(std::function<void()> gate);
// The delayed pull after the anti-bounce window.
void set_delayed_pull(std::function<void(std::chrono::milliseconds)> schedule);
// The settling of orphan deferred markers that runs before a pull.
void set_orphan_marker_settling(std::function<void()> settle);
}  // namespace hooks

namespace testing {
// Forgets `last_get`, unsets the hooks above and restores the clock.
void reset_sync_runner();
// Replaces the runner's monotonic clock; empty restores it.
void set_runner_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace belmo::sync

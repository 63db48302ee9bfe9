// The drain loop: the one long-running task that uploads what the till has
// queued and runs the pulls other parts ask for. Driven by events: a pass
// runs when the drain signal is given or when the outbox's next retry time
// comes. Each pass waits for a session of the open business, drains the
// legacy queue and then the outbox, tells the front end the queue may have
// changed when the outbox pass changed what it shows (or failed: it cannot
// say), pulls when a pull was requested, and then sleeps until the next
// retry (at least 1 s; 60 s when it cannot be read; without a timer when the
// outbox holds no live row) or the next drain signal. A sleep without a timer
// also ends when the session signal is given, so a business switch to a
// business with queued rows is served at once.
//
// The loop takes no scope or lock of its own; every step takes what it needs.
// It runs on a blocking thread of the pool for the life of the process.
#pragma once

#include "http/command_error.hpp"
#include "outbox/drain.hpp"
#include "util/time.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace belmo::app {

// The steps of one pass; the real ones unless a test replaces them.
struct DrainLoopSteps {
  std::function<std::expected<void, std::string>(const std::string& base_url)> drain_pending_sync;
  std::function<std::expected<outbox::DrainPass, http::CommandError>()> drain_outbox;
  std::function<std::expected<void, std::string>()> sync_now;
  std::function<std::expected<std::optional<util::Instant>, http::CommandError>()> next_retry_at;
};
DrainLoopSteps real_drain_loop_steps();

// What a pass decided about its sleep: a timer, or none (wait for a signal).
struct DrainWait {
  std::optional<std::chrono::nanoseconds> timer;
};

// Steps 2-8 of one pass (after the session wait): drains, the event, the pull
// and the choice of the wait, with their console lines.
DrainWait run_drain_pass(const DrainLoopSteps& steps);

// "1s", "60s", "2.5s", "299.998765s".
std::string wait_debug_text(std::chrono::nanoseconds wait);

// Runs the loop for ever (waiting first for the start-up migration).
[[noreturn]] void drain_loop(DrainLoopSteps steps);

// Runs `passes` passes of the loop and returns (tests).
void run_drain_loop_passes(const DrainLoopSteps& steps, int passes);

}  // namespace belmo::app

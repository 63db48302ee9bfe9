// The background reconfirmation of the open business: while the session's
// token carries no business claim, the scoped passes find no session for the
// open business and upload nothing, so the application runs the remote
// switch flow for the business that is already open, which binds a session
// of that business. It is launched forced at the first backend reply of the
// process and at the first reply after network failures, and otherwise from
// the pending-sync status poll at most once every 120 s. A refusal with 401
// or 403 is recorded (in memory only) so the status reports it and polling
// does not repeat it.
//
// At most one reconfirmation runs at a time (RECONFIRM_IN_FLIGHT). Every
// function may be called from any thread; the launchers return at once (the
// flow runs on a blocking thread of the pool and takes its own locks), so
// they may be called from a task that holds the switch lock.
#pragma once

#include "http/command_error.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace belmo::business {

// The last refused reconfirmation: the account that was signed in when it
// was launched, the business it reconfirmed and why it was refused
// ("session_expired" or "business_mismatch").
struct ReconfirmFailure {
  std::string email;
  std::string business_id;
  std::string kind;

  friend bool operator==(const ReconfirmFailure&, const ReconfirmFailure&) = default;
};

// RECONFIRM_IN_FLIGHT: set by the launcher, cleared by the task once it has
// recorded its outcome.
std::atomic<bool>& reconfirm_in_flight();

// Records the outcome of a reconfirmation launched for `email`'s session:
// Unauthorized or HttpStatus 401 is "session_expired", Forbidden,
// ForbiddenBecause or HttpStatus 403 is "business_mismatch"; with such a kind
// and an e-mail the record is replaced, otherwise (success included) cleared.
void record_reconfirm_outcome(const std::optional<std::string>& email, const std::string& business_id,
                              const std::optional<http::CommandError>& outcome);

// The recorded kind, while the current session's e-mail is the recorded one
// (ASCII letters compared without case) and the open business, trimmed, is
// the recorded business; none otherwise.
std::optional<std::string> reconfirm_failure_kind();

// The task: runs the switch flow for `business_id` as a reconfirmation,
// records its outcome, clears RECONFIRM_IN_FLIGHT and says whether uploads
// can go on (waking the session waiters and the drain loop when they can).
// Blocking.
void run_business_reconfirmation(const std::string& business_id, const std::optional<std::string>& email);

// Launches the task for the business the session should be bound to, unless
// the shell handle is not set, the session needs no reconfirmation, one is
// running, or (without `force`) one was launched less than 120 s ago.
void reconfirm_business_in_background(bool force);

// The status poll's launch: nothing while offline or while a refusal is
// recorded for the current account and open business; otherwise an unforced
// launch.
void reconfirm_on_status_poll();

// Registers the runtime's and the outbox's hooks. Called once by set-up.
void install_reconfirmation_hooks();

namespace testing {
// Forgets the record, the flag, the last launch time and a test clock. Never
// while a reconfirmation runs (wait for it first).
void reset_reconfirmation();
// Replaces the monotonic clock of the 120 s rule; empty restores it.
void set_reconfirm_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// The record as it stands.
std::optional<ReconfirmFailure> recorded_reconfirm_failure();
// How many reconfirmation tasks have been launched since the last reset.
int reconfirmations_launched();
// Waits until no launched reconfirmation task is still running; false when
// one still runs at the time-out.
bool wait_for_reconfirmations(std::chrono::milliseconds timeout = std::chrono::seconds(20));
}  // namespace testing

}  // namespace belmo::business

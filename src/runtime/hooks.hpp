// The few calls the runtime makes into layers built above it. Those layers
// register their function once at start-up, before the background jobs start;
// while a hook is unset, the runtime does what is written next to it.
//
// Register and call from any thread. A hook is copied out under a short lock
// and called without it; a hook must not throw.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace belmo::runtime::hooks {

// Business scope: the business that both the session's token and the settings
// name, or nothing. Unset: nothing (no session of the open business).
using SessionBusinessForOpen = std::function<std::optional<std::string>()>;
void set_session_business_for_open(SessionBusinessForOpen hook);
std::optional<std::string> session_business_for_open();

// API client: allows the next request whose token is about to expire to
// refresh it at once. Unset: nothing.
void set_clear_refresh_attempt(std::function<void()> hook);
void clear_refresh_attempt();

// Business layer: asks the backend to confirm the session's business; with
// `force`, without its usual pause. Must return at once (the confirmation runs
// as a task of its own). Unset: nothing.
void set_request_session_confirmation(std::function<void(bool force)> hook);
void request_session_confirmation(bool force);

// Outbox: the job that brings forward the rows that waited for the network and
// gives the drain signal; runs on a blocking thread with the label that says
// how the backend was found reachable. Unset: no job is launched.
using NetworkRecoveryJob = std::function<void(const std::string& label)>;
void set_network_recovery_job(NetworkRecoveryJob hook);
NetworkRecoveryJob network_recovery_job();  // empty while unset

namespace testing {
// Unsets every hook.
void reset_hooks();
}  // namespace testing

}  // namespace belmo::runtime::hooks

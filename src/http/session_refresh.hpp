// The session token's refresh: POST "auth/refresh" with the session's
// refresh token, answered with the renewed User. One refresh runs at a time
// in the whole process (REFRESH_LOCK is held across the exchange), so
// requests refused together share one refresh: a waiter that finds the
// session already renewed takes the new token without a request of its own.
//
// Two small memories go with it: the time of the last refresh that failed
// for network reasons (no new early refresh for 60 s after it), and the last
// refresh token the backend rejected.
//
// Any thread. Lock order: REFRESH_LOCK, then the session lock briefly; the
// two memories have short locks of their own, never held across a wait.
#pragma once

#include "http/command_error.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

// LAST_REFRESH_ATTEMPT holds an instant less than 60 s old.
bool refreshed_recently();
void mark_refresh_attempt();
void clear_refresh_attempt();

// REJECTED_REFRESH_TOKEN.
void remember_rejected_refresh_token(std::string_view refresh_token);
std::optional<std::string> rejected_refresh_token();

// Refreshes ahead of time when the session's token expires within 60 s (and
// no network failure of a refresh is recent). The outcome is dropped.
void refresh_if_expiring(std::string_view base_url);

// The token to use from now on, or the refresh's error. `previous_token` is
// the token the caller's request was sent with ("" without a session).
std::expected<std::string, CommandError> refresh_session(std::string_view previous_token, std::string_view base_url,
                                                         bool respect_recent_failure);

// Registers the API client's start-up hooks with the runtime (the
// connectivity tracker's clear_refresh_attempt, the business-scope check).
// Call once at start-up, before the background jobs.
void install_http_hooks();

namespace testing {
// Forgets both memories.
void reset_refresh_state();
// Makes the last network failure of a refresh `age` old.
void set_refresh_attempt_age(std::chrono::steady_clock::duration age);
}  // namespace testing

}  // namespace belmo::http

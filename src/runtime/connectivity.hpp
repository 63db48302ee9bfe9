// The process-wide view of whether the backend can be reached. The API client
// reports the outcome of every request here, the notification channel each
// connection it opens, and the time-limited requests of a sale's void their
// time-outs. Code that needs the backend asks `is_offline` to skip or postpone.
//
// Each change into Online (from Untested or Offline) runs
// `mark_backend_reachable` exactly once, however many replies arrive together:
// the caller that replaced the old state runs it.
//
// Every function may be called from any thread at the same time. The values
// are atomics; nothing here takes a lock or waits.
#pragma once

#include "runtime/notify.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace belmo::runtime {

enum class ConnectivityState : std::uint8_t { Untested = 0, Offline = 1, Online = 2 };

// The labels the reporters pass to note_backend_answer.
inline constexpr std::string_view kReplyReachableLabel = "primera respuesta del servidor tras fallos de red";
inline constexpr std::string_view kNoticeChannelReachableLabel = "canal SSE conectado";

// CONNECTIVITY_STATE: Untested until the first request ends.
ConnectivityState connectivity_state();

// NETWORK_FAILURE_COUNT: failures to reach the backend since start; only grows.
std::uint64_t network_failure_count();

// NOTICE_CHANNEL_FAILURES: consecutive refused connections of the notification
// channel, which raises it, zeroes it when it connects or restarts, and derives
// its reconnect delay from it. mark_backend_reachable zeroes it too.
std::atomic<std::uint32_t>& notice_channel_failures();

// CONNECTIVITY_SIGNAL (wake-all): ends the notification channel's reconnect
// wait early when the backend is reachable again.
std::shared_ptr<Notify> connectivity_signal();

// A request got no reply at all (or a time-limited request timed out): counts
// the failure and sets Offline. Returns the count before this failure, so the
// caller can later tell whether a newer failure has happened since.
std::uint64_t record_network_failure();

// A reply with status 408 or 503: sets Offline without counting a failure.
void mark_backend_unavailable();

// Any other reply, or a connection of the notification channel: sets Online,
// and runs mark_backend_reachable with `label` when the state was not Online.
void note_backend_answer(std::string_view label);

// True while the state is Offline (Untested is not offline).
bool is_offline();

// Catches the rest of the system up once the backend answers again: allows an
// immediate token refresh, zeroes the channel's failure count and wakes its
// reconnect wait; once the shell handle is set, also asks for a confirmation
// of the session's business and launches the network-recovery job on a
// blocking thread. Returns at once.
void mark_backend_reachable(std::string_view label);

namespace testing {
// Back to the values at process start, with a fresh signal. Tests only.
void reset_connectivity();
}  // namespace testing

}  // namespace belmo::runtime

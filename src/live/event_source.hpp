// The notice channel: one long-lived server-sent-events stream per process
// through which the backend announces new change events of the open
// business; each announcement starts a pull pass. It is
// restarted after a sign-in and after every business switch, stopped on
// sign-out.
//
// At most one channel task runs in the process. Restart and stop hold the
// channel's lock for their whole operation, so racing calls are serialised.
// The task fetches a connection URL ("sync/connection-url"), opens the
// stream as the http layer's streaming GET (only "Accept: text/event-stream",
// no time limit, TCP keep-alive, http and https only, no redirects), runs an
// initial pass, then one pass per "put" notice; it reconnects with back-off
// whenever the stream ends and gives up on a business after three refusals
// in a row, for the rest of the run. The URL carries a credential in its
// query: it is never logged beyond scheme, host and path.
//
// Any thread. `restart_event_source` decides at once and returns; the
// channel's own task does the connecting. A stop (or the stop inside a
// restart) ends the stream and any back-off wait within about a second, and
// no pass starts after it returned; a pass already running is let finish.
#pragma once

#include "http/command_error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::live {

// Keeps the running channel when it still serves the session's business;
// otherwise stops it and starts one for that business (none without a
// session of the open business, or for a business the backend refused
// three times in a row in this run).
void restart_event_source();
// Stops the running channel; no pass starts after it returns.
void stop_event_source();

// ---- the channel's arithmetic, pure ----

// The reconnect delay doubled, at most 60 s.
std::chrono::seconds doubled_delay(std::chrono::seconds delay);
// The delay after a stream ended: 1 s once it had lived 10 s or more,
// doubled otherwise.
std::chrono::seconds delay_after_stream(std::chrono::seconds delay, std::chrono::steady_clock::duration lived);
// The wait after the n-th failure in a row of the initial pass that was
// not transient: 60, 120, 240, 480 s, then 900 s.
std::chrono::seconds initial_failure_wait(std::uint32_t failures);
// Network, Timeout, ParseError, BusinessChanged and HttpStatus 408, 429 or
// 500 and above: the initial pass is retried on the usual delay.
bool initial_failure_is_transient(const http::CommandError& error);
// What a log line may show of a connection URL: scheme, host (and port) and
// path; never the query, the fragment or user information.
std::string loggable_url(std::string_view url);

// What the channel is doing, for tests and diagnostics.
struct ChannelStatus {
  bool running = false;          // a channel task is alive
  std::uint64_t started = 0;     // tasks started since the process began
  std::uint64_t established = 0; // connections that passed their initial pass
  std::uint64_t passes = 0;      // passes the channel started (initial ones included)
};
ChannelStatus channel_status();

namespace testing {
// Maps every back-off wait the channel asks for to the wait it does (the
// requested one is handed in, so a test can record it); empty restores it.
void set_backoff_override(std::function<std::chrono::milliseconds(std::chrono::milliseconds requested)> override);
// Waits until `ready` holds for the channel's status; false on time-out.
bool wait_for_channel(const std::function<bool(const ChannelStatus&)>& ready, std::chrono::milliseconds timeout);
// The business the backend refused three times in a row, if any.
std::optional<std::string> denied_business();
// Stops the channel, waits for its task to end, forgets the refused business
// and the back-off override, and counts the status from zero again.
void reset_event_source();
}  // namespace testing

}  // namespace belmo::live

// The notice channel: one long-lived server-sent-events stream per process
// through which the backend announces new change events of the open
// business; each announcement beyond the stored cursor starts a pull. It is
// restarted after a sign-in and after every business switch, stopped on
// sign-out.
//
// Any thread. `restart_event_source` and `stop_event_source` return at once;
// the channel's own task does the connecting.
#pragma once

namespace belmo::live {

// Stops the running channel (if any) and starts one for the open business.
void restart_event_source();
// Stops the running channel; no pass starts after it returns.
void stop_event_source();

}  // namespace belmo::live

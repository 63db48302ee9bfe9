// send_tracked: the one way every request reaches the backend. It stamps the
// request with "x-client-now" (the local UTC time, RFC 3339 with three
// fraction digits and "Z"), sends it on the shared client, and keeps the
// process-wide connectivity state: no reply counts a network failure and
// sets Offline; a 408 or 503 sets Offline; any other reply sets Online (the
// first after an outage runs the catch-up work once). A refused TLS
// connection (a certificate not trusted, self-signed, for another name or
// expired, a protocol too old) is still a network failure, and the console
// names curl's reason once per change of reason: the retries that meet the
// same refusal say nothing more, and a reply clears it. Every reply has its
// server clock checked, and "clock-wrong" is emitted when the local clock is
// off by more than five minutes. The reply is returned untouched, its body
// not interpreted.
//
// Any thread, any number at once; holds no lock while it waits.
#pragma once

#include "http/api_client.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace belmo::http {

std::expected<HttpReply, TransportError> send_tracked(HttpRequest request);

// The status of the reply to the last request this thread sent through
// send_tracked; none when that request got no reply, or when the thread sent
// none yet. Lets a caller told "Network" tell a backend that answered that it
// is unavailable (503) from one that could not be reached.
std::optional<std::uint16_t> last_reply_status();

// Stores a usable "x-read-at" in the task's server-time sample (when it
// carries one) and judges the reply's Date; true when the local clock is
// wrong. False without a usable Date.
bool check_server_clock(const HttpReply& reply);

}  // namespace belmo::http

// The JSON calls made without a session, for a device that does not belong
// to a business yet (previewing and redeeming an access code). They carry
// the reduced headers of `base_headers` (no Authorization, no sync headers),
// never read or refresh the session, and go through `send_tracked` on the
// shared client like every other request: no reply is Network, and a reply
// is read by `read_json_response` (a 401 stays Unauthorized, with no second
// attempt).
//
// Blocking; call from a task thread. Any number may run at once. The kind's
// texts and bytes are borrowed for the whole call.
#pragma once

#include "http/json_requests.hpp"
#include "util/try.hpp"

#include <expected>
#include <string_view>

namespace belmo::http {

// One sessionless request to `api.base_url` + `path`; the reply comes back
// unread, whatever its status. Network when no reply came.
std::expected<HttpReply, CommandError> dispatch_sessionless(std::string_view url, const RequestKind& kind);

template <class T>
std::expected<T, CommandError> request_json_sessionless(const JsonApi& api, const RequestKind& kind,
                                                        std::string_view path) {
  auto reply = TRY(dispatch_sessionless(api.base_url + std::string(path), kind));
  return read_json_response<T>(std::move(reply), api.raw_server_errors);
}

}  // namespace belmo::http

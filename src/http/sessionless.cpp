/*
 * Passes a sessionless call on to `send_kind`, fixing its headers to the `base_headers` set.
 */
#include "http/sessionless.hpp"

#include "http/request_headers.hpp"

namespace belmo::http {

std::expected<HttpReply, CommandError> dispatch_sessionless(std::string_view url, const RequestKind& kind) {
  return send_kind(url, kind, base_headers());
}

}  // namespace belmo::http

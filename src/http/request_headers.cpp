/*
 * Assembles the headers of a backend request from the stored settings and, for a session request,
 * a token. build_headers picks the token and holds it against the current business scope before
 * headers_of writes anything. Calling headers_of directly skips that guard, even for the Session
 * set.
 */
#include "http/request_headers.hpp"

#include "config/store.hpp"
#include "http/business_identity.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "util/log.hpp"

namespace belmo::http {

HeaderMap headers_of(HeaderSet set, std::string_view token) {
  const bool session = set == HeaderSet::Session;
  HeaderMap headers;
  headers.insert("Content-Type", std::string(set == HeaderSet::Refresh ? "application/json" : kJsonContentType));
  headers.insert("x-api-version", "2");
  // Both settings below come from this one snapshot, so a change made meanwhile cannot mix old and
  // new values in one request.
  const config::Config settings = config::config_snapshot();
  if (session) {
    headers.insert("x-sync-client", "2");
    if (settings.last_sync && is_valid_header_value(*settings.last_sync)) headers.insert("x-last-sync", *settings.last_sync);
  }
  if (settings.device_id && is_valid_header_value(*settings.device_id)) headers.insert("x-device-id", *settings.device_id);
  // A token that cannot form a header value is not sent at all: the backend
  // then answers 401 and the usual refresh replaces it.
  if (session && is_valid_header_value(token)) headers.insert("Authorization", "Bearer " + std::string(token));
  return headers;
}

std::expected<HeaderMap, CommandError> build_headers(const std::optional<std::string>& token) {
  std::string chosen;
  if (token) {
    chosen = *token;
  } else if (auto user = current_user()) {
    // current_user hands out a copy, so moving the token out of it leaves the stored session
    // intact.
    chosen = std::move(user->token);
  }
  if (!token_matches_scope(token_business_id(chosen))) {
    util::log::warn(kBusinessGuardWarning);
    return std::unexpected(CommandError::business_changed());
  }
  return headers_of(HeaderSet::Session, chosen);
}

HeaderMap base_headers() { return headers_of(HeaderSet::Sessionless); }

}  // namespace belmo::http

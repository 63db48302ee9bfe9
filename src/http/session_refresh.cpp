/*
 * Renews the session's tokens over HTTP and settles what becomes of the session afterwards.
 * `refresh_session` works under one process-wide lock: it looks at the session again, hands its
 * refresh token to `exchange`, and on failure may remember the attempt or the rejected token. The
 * session can change while the request is out, so it is written only through setters that compare
 * the refresh token first. `refresh_if_expiring` is the early way into the same function.
 */
#include "http/session_refresh.hpp"

#include "http/business_identity.hpp"
#include "http/header_map.hpp"
#include "http/notices.hpp"
#include "http/reply_reader.hpp"
#include "http/request_headers.hpp"
#include "http/send.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "json/dump.hpp"
#include "runtime/hooks.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace belmo::http {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Memories {
  std::mutex attempt_mutex;
  std::optional<SteadyTime> last_attempt;
  std::mutex rejected_mutex;
  std::optional<std::string> rejected;
};

Memories& memories() {
  static Memories m;
  return m;
}

// Held by `refresh_session` through the whole exchange and its notices. The mutex is not
// recursive, so nothing called under it may come back into `refresh_session` on the same thread.
std::mutex& refresh_lock() {
  static std::mutex m;
  return m;
}

// The path is appended as it stands, so `base_url` must already end in a slash.
HttpRequest refresh_request(std::string_view base_url, const std::string& refresh_token) {
  HttpRequest request;
  request.method = Method::Post;
  request.url = std::string(base_url) + "auth/refresh";
  // A device id that cannot stand in a header is left out, as in the other
  // header sets: the refresh still goes out.
  request.headers = headers_of(HeaderSet::Refresh);
  nlohmann::json body = nlohmann::json::object();
  body["refreshToken"] = refresh_token;
  request.body = json::dump_compact(body);
  return request;
}

// Steps 5 to 8: send, read and adopt. `from_401` tells a 401 reply apart from
// the Unauthorized of a reply that found no session to adopt it.
std::expected<std::string, CommandError> exchange(std::string_view base_url, const std::string& refresh_token,
                                                  bool& from_401) {
  auto reply = send_tracked(refresh_request(base_url, refresh_token));
  if (!reply) return std::unexpected(CommandError::network());
  // Set before the reply is read, because TRY returns from this function on an error and the
  // caller still needs to know.
  from_401 = reply->status == 401;
  std::string body;
  auto text = TRY(detail::typed_reply_text(*reply, &body));
  auto user = records::user_from_json(text);
  if (!user) {
    // The body holds tokens: only its length is shown.
    util::log::error("ParseError en respuesta 2xx: {}. Body: {} bytes", user.error().text(), body.size());
    return std::unexpected(CommandError::parse_error());
  }
  // The session may have changed while the request was out, so the user is stored only if the
  // refresh token sent is still the current one.
  const RefreshOutcome outcome = set_user_from_refresh(refresh_token, *user);
  switch (outcome.kind) {
    case RefreshOutcome::Kind::Applied:
      if (!emit_user_changed(*user)) return std::unexpected(CommandError::unknown());
      clear_refresh_attempt();
      return user->token;
    case RefreshOutcome::Kind::OtherSession:
      clear_refresh_attempt();
      return outcome.current_token;
    case RefreshOutcome::Kind::NoSession:
      break;
  }
  // The session was emptied meanwhile. `from_401` is false here, so the caller does not take this
  // Unauthorized for a rejected refresh token.
  clear_refresh_attempt();
  return std::unexpected(CommandError::unauthorized());
}

}  // namespace

// The age is cut to whole seconds: 59.9 s counts as 59 and is recent, 60.0 s is not.
bool refreshed_recently() {
  Memories& m = memories();
  std::lock_guard lock(m.attempt_mutex);
  if (!m.last_attempt) return false;
  auto age = std::chrono::steady_clock::now() - *m.last_attempt;
  if (age < std::chrono::steady_clock::duration::zero()) age = std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(age).count() < 60;
}

void mark_refresh_attempt() {
  Memories& m = memories();
  std::lock_guard lock(m.attempt_mutex);
  m.last_attempt = std::chrono::steady_clock::now();
}

void clear_refresh_attempt() {
  Memories& m = memories();
  std::lock_guard lock(m.attempt_mutex);
  m.last_attempt.reset();
}

void remember_rejected_refresh_token(std::string_view refresh_token) {
  Memories& m = memories();
  std::lock_guard lock(m.rejected_mutex);
  m.rejected = std::string(refresh_token);
}

std::optional<std::string> rejected_refresh_token() {
  Memories& m = memories();
  std::lock_guard lock(m.rejected_mutex);
  return m.rejected;
}

void refresh_if_expiring(std::string_view base_url) {
  const auto user = current_user();
  if (!user) return;
  if (refreshed_recently()) return;
  if (!token_expires_soon(user->token)) return;
  (void)refresh_session(user->token, base_url, true);
}

std::expected<std::string, CommandError> refresh_session(std::string_view previous_token, std::string_view base_url,
                                                         bool respect_recent_failure) {
  std::lock_guard refresh(refresh_lock());
  // Tested once the lock is won: early refreshes queued behind one that failed for network reasons
  // leave at once instead of each waiting out a request of their own.
  if (respect_recent_failure && refreshed_recently()) return std::unexpected(CommandError::network());
  if (auto user = current_user(); user && user->token != previous_token) return user->token;
  const auto kept = current_user();
  if (!kept || kept->refresh_token.empty()) return std::unexpected(CommandError::unauthorized());

  bool from_401 = false;
  auto result = exchange(base_url, kept->refresh_token, from_401);
  if (result) return result;

  const CommandError& error = result.error();
  if (error.is(CommandError::Kind::Network) || error.is(CommandError::Kind::Timeout)) {
    mark_refresh_attempt();
    return result;
  }
  if (error.is(CommandError::Kind::Unauthorized) && from_401) {
    remember_rejected_refresh_token(kept->refresh_token);
    // False when the session was emptied or replaced during the exchange; no auth error goes out
    // then.
    if (clear_user_if_refresh_rejected(kept->refresh_token)) {
      if (!emit_auth_error()) return std::unexpected(CommandError::unknown());
      return result;
    }
    const auto now = current_user();
    // The token the caller already used is no help to it, so only a different, non-empty one turns
    // the failure into a success.
    if (!now || now->token.empty() || now->token == previous_token) return result;
    return now->token;
  }
  return result;
}

void install_http_hooks() {
  runtime::hooks::set_clear_refresh_attempt(&clear_refresh_attempt);
  runtime::hooks::set_session_business_for_open(&session_business_for_open);
}

namespace testing {
void reset_refresh_state() {
  Memories& m = memories();
  {
    std::lock_guard lock(m.attempt_mutex);
    m.last_attempt.reset();
  }
  std::lock_guard lock(m.rejected_mutex);
  m.rejected.reset();
}

// Backdates the attempt: an age of 59 s keeps `refreshed_recently` true, 61 s makes it false.
void set_refresh_attempt_age(std::chrono::steady_clock::duration age) {
  Memories& m = memories();
  std::lock_guard lock(m.attempt_mutex);
  m.last_attempt = std::chrono::steady_clock::now() - age;
}
}  // namespace testing

}  // namespace belmo::http

#include "account/session_handover.hpp"

#include "http/business_identity.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/trusted_time.hpp"
#include "outbox/dead_letters.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/task_pool.hpp"
#include "scope/remote_switch.hpp"
#include "util/log.hpp"

namespace belmo::account {

bool refresh_token_was_rejected(std::string_view refresh_token) {
  const std::optional<std::string> rejected = http::rejected_refresh_token();
  return rejected && *rejected == refresh_token;
}

void set_user_authenticated(const std::optional<records::User>& user) {
  util::log::plain("set_user_authenticated");

  if (!user) {
    http::clear_user();
    scope::stop_notice_channel();
    return;
  }

  if (refresh_token_was_rejected(user->refresh_token)) {
    // Storing it would only lead to another refused refresh and a sign-out.
    util::log::plain("set_user_authenticated: se ignora una sesión ya rechazada por el backend");
    return;
  }

  // Stored before anybody is woken, so every woken task reads the new session.
  http::set_user(*user);
  if (user->token.empty()) {
    // Nothing can be signed with it: no channel either.
    scope::stop_notice_channel();
    return;
  }

  runtime::signal_session();
  http::check_clock_at_login();

  // Uploads come back only for the business the session belongs to: rows of
  // another business would die again at once.
  if (http::session_business_for_open()) outbox::revive_dead_letters_after_sign_in();

  // The channel connects on a task of its own; the day cut-off check is
  // started by the command, after this returns.
  runtime::pool().spawn_blocking([] { scope::restart_notice_channel(); });
}

}  // namespace belmo::account

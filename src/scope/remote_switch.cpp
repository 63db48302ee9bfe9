/*
 * Moves the session to another business of the account and, when needed, the open data folder with
 * it. `switch_business_flow` gives each flow its turn, and `run_flow` sends the request with no
 * lock call of its own around it. The reply is first tried under the read side, where it is stored
 * only if nothing but the token has to change; otherwise `confirm_business_switch` stores it and
 * changes the folder under the write side. The user snapshot taken before the request travels
 * through both steps, so a reply is refused once the account has changed. The notice channel is
 * reached through two hooks kept under one mutex.
 */
#include "scope/remote_switch.hpp"

#include "config/store.hpp"
#include "db/business_switch.hpp"
#include "http/business_identity.hpp"
#include "http/error_replies.hpp"
#include "http/json_requests.hpp"
#include "http/notices.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "json/dump.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/scoped_passes.hpp"
#include "scope/switch_lock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace belmo::scope {

using http::CommandError;
using records::User;

namespace {

constexpr std::string_view kSessionChangedLine =
    "[sesión] Se descarta el cambio de negocio: la sesión cambió mientras se pedía";
constexpr std::string_view kServerUnwellMessage = "El servidor no respondió bien. Intenta de nuevo en un momento.";

// Guards both hook slots below. The slot functions hand out plain references, so take this lock
// before reading or assigning through them.
std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& restart_notice_channel_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& stop_notice_channel_hook() {
  static std::function<void()> hook;
  return hook;
}

// Copied out under the hooks' lock, called without it.
void call_hook(std::function<void()>& (*slot)()) {
  // Calling a copy lets a hook set or clear hooks itself without locking the mutex twice, and
  // keeps the function alive if another thread replaces it during the call.
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = slot();
  }
  if (hook) hook();
}

// One switch flow at a time, process-wide. A flow nested in a switch (the
// task holds the write side) is already inside the turn of its switch.
std::mutex& flow_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> expected_email(const std::optional<User>& snapshot) {
  if (!snapshot) return std::nullopt;
  return snapshot->email;
}

// The session store was refused: somebody signed out, or in with another
// account, while the switch was being asked for.
CommandError session_changed_error() {
  util::log::warn(kSessionChangedLine);
  if (!http::current_user()) return CommandError::unauthorized();
  return CommandError::business_changed();
}

// Failures that say nothing about the request itself: a 503 counts, a 404 does not.
bool is_transient(const CommandError& e) {
  using K = CommandError::Kind;
  return e.is(K::Network) || e.is(K::Timeout) || e.is(K::ParseError) || (e.is(K::HttpStatus) && e.status() >= 500);
}

bool is_connection_failure(const CommandError& e) {
  return e.is(CommandError::Kind::Network) || e.is(CommandError::Kind::Timeout);
}

// Whether a failed request leaves things as they should be: the business
// asked for is the open one and the session's token already belongs to it.
bool failure_tolerated(const CommandError& error, const std::optional<std::string>& target) {
  const bool already_open = config::config_business_id() == target;
  if (!already_open) return false;
  const std::optional<User> user = http::current_user();
  const std::optional<std::string> token = user ? std::optional<std::string>(user->token) : std::nullopt;
  // The less the token proves, the less is forgiven. With the business already open, a 503 is
  // tolerated when the claim matches, but not when the token has no claim: there only a network
  // failure or a timeout passes. A token of another business makes every failure count.
  switch (http::token_matches_business(target, token)) {
    case http::TokenBusinessMatch::Match:
      return is_transient(error);
    case http::TokenBusinessMatch::NoClaim:
      return is_connection_failure(error);
    case http::TokenBusinessMatch::Mismatch:
      return false;
  }
  return false;
}

std::expected<void, CommandError> run_flow(const std::string& base_url, std::string_view business_id) {
  // Must be read before the request: it is the account the reply belongs to, and both store steps
  // compare against it.
  const std::optional<User> snapshot = http::current_user();

  auto written = json::dump_compact_strict(nlohmann::json{{"businessId", std::string(business_id)}});
  if (!written) return std::unexpected(CommandError::parse_error());  // not UTF-8: nothing is sent
  const std::string body = std::move(*written);

  // The one canonical form of the id: compared, stored and made a folder.
  const std::optional<std::string> target = http::trimmed_business_id(business_id);

  const http::JsonApi api{base_url, /*raw_server_errors=*/true};
  std::expected<User, CommandError> reply =
      http::request_json<User>(api, http::RequestKind::post(body), "auth/switch-business");
  if (!reply) {
    // Success with nothing stored: the old session stays, and neither the channel restart nor the
    // user event below takes place.
    if (failure_tolerated(reply.error(), target)) return {};
    return std::unexpected(business_switch_error_text(reply.error()));
  }

  const std::optional<std::string> new_claim = http::token_business_id(reply->token);
  // The read side is given back before the write side is asked for, as a holder waiting for its
  // own release would never get it. Things may change in between, so the confirmation makes its
  // own checks instead of relying on this result.
  const SessionCheck checked =
      TRY(with_switch_read_lock([&] { return check_session_for_business(target, new_claim, snapshot, *reply); }));

  if (checked == SessionCheck::SwitchNeeded) {
    const std::string canonical = target.value_or(std::string());
    std::expected<void, CommandError> confirmed =
        with_switch_write_lock([&] { return confirm_business_switch(canonical, snapshot, *reply); });
    if (!confirmed) return confirmed;
  }

  restart_notice_channel();
  (void)http::emit_user_changed(*reply);
  return {};
}

}  // namespace

std::optional<std::string> business_to_reconfirm(const std::optional<std::string>& token,
                                                 const std::optional<std::string>& business_id) {
  // The id trimmer serves here as a blank test, so a token of spaces counts as no token.
  if (!token || !http::trimmed_business_id(*token)) return std::nullopt;
  if (!business_id) return std::nullopt;
  std::optional<std::string> business = http::trimmed_business_id(*business_id);
  if (!business) return std::nullopt;
  if (http::token_business_id(*token)) return std::nullopt;  // already bound to a business
  return business;
}

bool reconfirmation_superseded(const std::optional<std::string>& token,
                               const std::optional<std::string>& business_id) {
  const std::string* reconfirming = kReconfirmBusiness.get();
  if (!reconfirming) return false;
  const std::optional<std::string> wanted = http::trimmed_business_id(*reconfirming);
  const std::optional<std::string> still_needed = business_to_reconfirm(token, business_id);
  // Started for "A" while the settings now name "B" and the token has no claim: `still_needed` is
  // "B", so the flow is superseded. A token that has gained a claim gives none, which differs from
  // "A" as well. A blank `wanted` is tested apart, because none would otherwise equal none.
  return !wanted || still_needed != wanted;
}

std::expected<SessionCheck, CommandError> check_session_for_business(const std::optional<std::string>& target,
                                                                     const std::optional<std::string>& new_claim,
                                                                     const std::optional<User>& snapshot,
                                                                     const User& next) {
  // A missing target is ruled out first, or it would equal a missing claim. All comparisons come
  // before the store, so SwitchNeeded leaves the session as it was.
  if (!target || new_claim != target) return SessionCheck::SwitchNeeded;
  if (config::config_business_id() != target) return SessionCheck::SwitchNeeded;
  const std::optional<User> current = http::current_user();
  if (!current || http::token_business_id(current->token) != target) return SessionCheck::SwitchNeeded;
  if (!http::set_user_on_switch(expected_email(snapshot), next)) return std::unexpected(session_changed_error());
  return SessionCheck::Stored;
}

std::expected<void, CommandError> confirm_business_switch(std::string_view business_id,
                                                          const std::optional<User>& snapshot, const User& next) {
  {
    // Read again here because the request took time: the token and the open business may no longer
    // be those the reconfirmation started with.
    const std::optional<User> current = http::current_user();
    const std::optional<std::string> token = current ? std::optional<std::string>(current->token) : std::nullopt;
    if (reconfirmation_superseded(token, config::config_business_id())) {
      util::log::warn("[sesión] Se descarta la reconfirmación de fondo: el negocio ya cambió");
      return std::unexpected(CommandError::business_changed());
    }
  }
  // The session is replaced before the folder is touched, so a refusal leaves the open business in
  // place.
  if (!http::set_user_on_switch(expected_email(snapshot), next)) return std::unexpected(session_changed_error());

  const std::optional<std::string> target = http::trimmed_business_id(business_id);
  // Only the token was new: no folder changes, no waiter is woken and no company fetch starts.
  if (config::config_business_id() == target) return {};

  // Inside the flow this runs at once: the task already holds the write side.
  const bool switched = TRY(with_switch_write_lock(
      [&] { return db::switch_business_db(target, /*confirmed=*/true, target.value_or(std::string())); }));
  // Waiters and the fetch act on the open business, so they are set going only after the folder
  // has really changed.
  if (switched) {
    runtime::signal_session();
    spawn_fetch_business_after_switch();
  }
  return {};
}

CommandError business_switch_error_text(const CommandError& error) {
  if (!error.is(CommandError::Kind::HttpStatus) || error.status() < 500) return error;
  CommandError mapped = http::credit_note_error(error.status(), error.text());
  // Only the generic kind gets the fixed text; a more specific error from the mapping keeps its
  // own. A 404 never gets this far and goes back unchanged.
  if (mapped.is(CommandError::Kind::ApiError)) return CommandError::api_error(std::string(kServerUnwellMessage));
  return mapped;
}

std::expected<void, CommandError> switch_business_flow(const std::string& base_url, std::string_view business_id) {
  // The mark has three states: unset means no side is held, true the read side, false the write
  // side. The write holder skips the turn below, since locking the same mutex again on its own
  // thread would hang.
  if (const bool* holds = kHoldsSwitchRead.get()) {
    if (!*holds) {
      // Waiting for another flow's switch while holding the read side would
      // never end.
      report_switch_from_reader();
      return std::unexpected(CommandError::business_changed());
    }
    return run_flow(base_url, business_id);
  }
  // The turn lasts for the whole flow, request and channel restart included. A restart hook must
  // therefore not start a flow and wait for it.
  std::lock_guard turn(flow_mutex());
  return run_flow(base_url, business_id);
}

void restart_notice_channel() { call_hook(&restart_notice_channel_hook); }

void stop_notice_channel() { call_hook(&stop_notice_channel_hook); }

namespace hooks {

void set_restart_notice_channel(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  restart_notice_channel_hook() = std::move(hook);
}

void set_stop_notice_channel(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  stop_notice_channel_hook() = std::move(hook);
}

namespace testing {
void reset_switch_hooks() {
  set_restart_notice_channel({});
  set_stop_notice_channel({});
}
}  // namespace testing

}  // namespace hooks
}  // namespace belmo::scope

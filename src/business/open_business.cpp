#include "business/open_business.hpp"

#include "config/store.hpp"
#include "db/business_switch.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/scoped_passes.hpp"
#include "scope/switch_lock.hpp"

namespace belmo::business {

bool switch_confirmed(const std::optional<std::string>& target, const std::optional<std::string>& session_token) {
  if (!target || !session_token) return false;
  const std::optional<std::string> claim = http::token_business_id(*session_token);
  return claim && *claim == *target;
}

void switch_local_business(std::string_view business_id) {
  const std::optional<std::string> target = http::trimmed_business_id(business_id);
  const std::optional<records::User> user = http::current_user();
  const bool confirmed =
      switch_confirmed(target, user ? std::optional<std::string>(user->token) : std::optional<std::string>());

  // Already open: no lock, nothing touched, nobody woken.
  if (config::config_snapshot().business_id == target) return;

  // A switch asked for from a task that holds the read side is refused by
  // the lock runner (after its red line); nothing changed then.
  const std::expected<bool, http::CommandError> changed =
      scope::with_switch_write_lock([&] { return db::switch_business_db(target, confirmed, business_id); });
  if (!changed || !*changed) return;

  // The write side is released: the woken tasks can take the read side.
  runtime::signal_session();
  scope::spawn_fetch_business_after_switch();
  // The notice channel is restarted (and awaited) here once it exists.
}

std::optional<std::string> active_local_business() {
  const std::optional<std::string> stored = config::config_snapshot().business_id;
  if (!stored) return std::nullopt;
  return http::trimmed_business_id(*stored);
}

}  // namespace belmo::business

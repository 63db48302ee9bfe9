#include "business/open_business.hpp"

#include "config/store.hpp"
#include "db/business_switch.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"
#include "scope/switch_lock.hpp"

#include <fmt/format.h>

namespace belmo::business {

namespace {

// A business as the refusal texts name it: none is the "_default" folder.
std::string shown(const std::optional<std::string>& business) {
  return business ? fmt::format("business \"{}\"", *business) : std::string("the \"_default\" folder");
}

}  // namespace

bool switch_confirmed(const std::optional<std::string>& target, const std::optional<std::string>& session_token) {
  if (!target || !session_token) return false;
  const std::optional<std::string> claim = http::token_business_id(*session_token);
  return claim && *claim == *target;
}

std::expected<void, std::string> switch_local_business(std::string_view business_id) {
  const std::optional<std::string> target = http::trimmed_business_id(business_id);
  const std::optional<records::User> user = http::current_user();
  const bool confirmed =
      switch_confirmed(target, user ? std::optional<std::string>(user->token) : std::optional<std::string>());

  // Already open: no lock, nothing touched, nobody woken.
  if (config::config_business_id() == target) return {};

  // A switch asked for from a task that holds the read side is refused by
  // the lock runner (after its red line); nothing changed then.
  const std::expected<bool, http::CommandError> changed =
      scope::with_switch_write_lock([&] { return db::switch_business_db(target, confirmed, business_id); });
  if (!changed) {
    return std::unexpected(fmt::format(
        "the switch to {} was refused: it was asked for from work running for the open business; {} stays open",
        shown(target), shown(config::config_business_id())));
  }
  if (!*changed) {
    // Not applied: either the target became the open business meanwhile
    // (nothing to do), or the data-folder guard refused it.
    const std::optional<std::string> open = config::config_business_id();
    if (open == target) return {};
    return std::unexpected(fmt::format(
        "the switch to {} was refused: the backend has not confirmed it, {} holds data and {} has no database on "
        "this machine yet; {} stays open",
        shown(target), shown(open), shown(target), shown(open)));
  }

  // The write side is released: the woken tasks can take the read side.
  runtime::signal_session();
  scope::spawn_fetch_business_after_switch();
  scope::restart_notice_channel();
  return {};
}

std::optional<std::string> active_local_business() {
  const std::optional<std::string> stored = config::config_business_id();
  if (!stored) return std::nullopt;
  return http::trimmed_business_id(*stored);
}

}  // namespace belmo::business

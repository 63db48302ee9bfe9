// The remote business switch: asks the backend for a session of another
// business of the same account ("auth/switch-business"), then either only
// stores the new session (the business is already the open one and every
// token agrees) or, holding the write side of the switch lock, stores it and
// switches the data folder. It ends by restarting the notice channel and
// telling the front end ("user-changed").
//
// Two flows never run at once: a second one waits for the first to end. A
// flow asked for by a task that holds the read side of the switch lock is
// refused with BusinessChanged (it would wait for itself). The business id is
// trimmed once; the trimmed id is the one compared, stored and turned into a
// folder (the request body carries the id as asked).
//
// Blocking; call from a task thread (a command's, or the background
// reconfirmation's) that holds no side of the switch lock.
#pragma once

#include "http/command_error.hpp"
#include "records/account_user.hpp"
#include "runtime/task_local.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::scope {

// RECONFIRM_BUSINESS: set by the background reconfirmation around its flow:
// the business it was started for.
inline runtime::TaskLocal<std::string> kReconfirmBusiness;

enum class SessionCheck { Stored, SwitchNeeded };

// Stored when the target, the settings' business, the current token's claim
// and the new claim all name the target and the session could be replaced
// (expected: the snapshot's account); Unauthorized or BusinessChanged when it
// could not; SwitchNeeded otherwise (nothing changed).
std::expected<SessionCheck, http::CommandError> check_session_for_business(
    const std::optional<std::string>& target, const std::optional<std::string>& new_claim,
    const std::optional<records::User>& snapshot, const records::User& next);

// The business a background reconfirmation would bind the session to: the
// trimmed `business_id` while `token` is present and not blank, the business
// id is not blank and the token carries no "bid" claim; none otherwise.
std::optional<std::string> business_to_reconfirm(const std::optional<std::string>& token,
                                                 const std::optional<std::string>& business_id);

// Whether the running reconfirmation (kReconfirmBusiness) is no longer
// wanted for this session token and open business: the business changed, the
// token got a claim meanwhile, or the session or the business went away.
// Always false outside a reconfirmation, so a switch a user asked for is never
// dropped here.
bool reconfirmation_superseded(const std::optional<std::string>& token,
                               const std::optional<std::string>& business_id);

// Stores `next` as the session (expected: the snapshot's account) and, when
// the settings name another business than the trimmed `business_id`, switches
// the data folder under the write side, wakes the session waiters and starts
// the company fetch of the new business. Refused inside a reconfirmation
// that is superseded for the current token and open business
// (BusinessChanged).
std::expected<void, http::CommandError> confirm_business_switch(std::string_view business_id,
                                                                const std::optional<records::User>& snapshot,
                                                                const records::User& next);

// The error a failed switch reports: a 5xx HttpStatus goes through the JSON
// calls' reply mapping once more (a generic ApiError becomes "El servidor no
// respondió bien. Intenta de nuevo en un momento."); anything else unchanged.
http::CommandError business_switch_error_text(const http::CommandError& error);

// The whole flow against the API at `base_url` (ending in "api/").
std::expected<void, http::CommandError> switch_business_flow(const std::string& base_url,
                                                             std::string_view business_id);

// The notice channel of the live layer, through the hooks below (nothing
// while unset): the restart keeps a channel that still serves the session's
// business and otherwise starts one for it; the stop ends it. Both return
// once the channel has decided; any thread that holds no side of the switch
// lock.
void restart_notice_channel();
void stop_notice_channel();

namespace hooks {
// Live channel: restarts the notice channel for the open business. Unset:
// nothing.
void set_restart_notice_channel(std::function<void()> hook);
// Live channel: stops the notice channel. Unset: nothing.
void set_stop_notice_channel(std::function<void()> hook);

namespace testing {
void reset_switch_hooks();
}  // namespace testing
}  // namespace hooks

}  // namespace belmo::scope

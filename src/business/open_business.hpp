// The open business on this machine: which one it is (the settings'
// business_id), and the local half of a business switch, which opens another
// business's folder without asking the backend for a session. The remote
// half lives in scope/remote_switch.hpp.
//
// Call from a task thread that holds no side of the business-switch lock
// (the switch takes the write side and waits for the running passes to let
// go of the read side). `active_local_business` takes no lock and may be
// called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::business {

// Whether a local switch, for `session_token` (none without a session),
// counts as confirmed by the backend: the token's "bid" claim is, byte for
// byte, the target. No target, no token or no claim: false.
bool switch_confirmed(const std::optional<std::string>& target, const std::optional<std::string>& session_token);

// Opens `business_id` (trimmed; blank closes the business and opens the
// "_default" folder). Nothing happens when it is already the open one (a
// success). Once the folder changed, the tasks waiting for a session of the
// open business are woken and the business and company refresh is launched.
// A switch that is refused changes nothing: the data-folder guard or the
// lock runner prints its red line, and the answer is the error text the
// front end is shown, saying why and that the open business stays open.
std::expected<void, std::string> switch_local_business(std::string_view business_id);

// The settings' business_id trimmed; none when it is absent or blank.
std::optional<std::string> active_local_business();

}  // namespace belmo::business

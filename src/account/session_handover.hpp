// The session hand-over: the front end signs the user in (or out) itself and
// hands the outcome to the back end, which keeps it as the session user that
// every backend request signs with. A sign-in with a token wakes what waited
// for a session (the drain loop, the start-up pulls), checks the local clock
// against the last server time, and puts back in the queue the uploads of
// the open business that died for session or network reasons. A session
// whose refresh token the backend already refused in this run is ignored.
//
// Called by the "set_user_authenticated" command on a task thread; blocking
// (the revival reads and writes database.sqlite). Any thread; two hand-overs
// may run at once, the last one stored wins.
#pragma once

#include "records/account_user.hpp"

#include <optional>
#include <string_view>

namespace belmo::account {

// The refresh token is, byte for byte, the last one the backend refused.
bool refresh_token_was_rejected(std::string_view refresh_token);

// Hands over `user`; none signs out. Never fails: what goes wrong inside is
// only printed.
void set_user_authenticated(const std::optional<records::User>& user);

}  // namespace belmo::account

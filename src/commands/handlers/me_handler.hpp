// The signed-in user's own commands: the user's record by id (argument "data"),
// the roles, the invitations waiting for the user, and leaving a business
// (nothing local changes, also when it is the open one).
// Each is one relayed backend request (account/team_relay.hpp). Registered
// with the dispatcher once at start-up; the bodies run as tasks.
#pragma once

namespace belmo::commands {

void register_me_commands();

}  // namespace belmo::commands

// The team commands: a business's members (list, change, remove) and its
// invitations (create, cancel, resend), and the invitee's side (preview,
// accept, reject by token; nothing local changes on acceptance).
// Each is one relayed backend request (account/team_relay.hpp). Registered
// with the dispatcher once at start-up; the bodies run as tasks.
#pragma once

namespace belmo::commands {

void register_team_commands();

}  // namespace belmo::commands

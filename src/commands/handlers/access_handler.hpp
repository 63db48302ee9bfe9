// The access-code commands: a business's codes (create, list, revoke), ending one of
// its anonymous sessions, and, for a device that does not belong to the
// business yet, previewing and redeeming a code without a session.
// Each is one relayed backend request (account/team_relay.hpp). Registered
// with the dispatcher once at start-up; the bodies run as tasks.
#pragma once

namespace belmo::commands {

void register_access_commands();

}  // namespace belmo::commands

// The commands around the open business on this machine:
// "switch_local_business" (opens another business's folder without asking
// the backend) and "get_active_local_business" (which business is open).
// "get_pending_uploads" is registered with the session commands.
//
// `register_business_commands` is called once by the set-up step, before the
// first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_business_commands();

}  // namespace belmo::commands

// The commands around the open business on this machine:
// "switch_local_business" (opens another business's folder without asking
// the backend) and "get_active_local_business" (which business is open),
// and the business records of the backend ("get_business",
// "get_business_by_id", "create_business", "update_business").
// "get_pending_uploads" is registered with the session commands.
//
// `register_business_commands` is called once by the set-up step, before the
// first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_business_commands();

}  // namespace belmo::commands

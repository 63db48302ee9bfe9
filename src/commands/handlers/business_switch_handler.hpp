// "switch_business": moves the application to another business of the
// signed-in account with the backend's confirmation (the remote switch flow
// of scope/remote_switch.hpp), or binds a session without a business claim
// to the open business when asked for that one.
//
// `register_business_switch_commands` is called once by the set-up step,
// before the first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_business_switch_commands();

}  // namespace belmo::commands

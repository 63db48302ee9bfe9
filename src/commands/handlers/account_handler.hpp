// The account commands the front end invokes: "set_user_authenticated", the
// hand-over of the signed-in session (or of a sign-out).
//
// `register_account_commands` is called once by the set-up step, before the
// first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_account_commands();

}  // namespace belmo::commands

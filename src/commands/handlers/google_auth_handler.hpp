// "start_google_oauth": Google sign-in from the desktop. No arguments; the
// reply is the ID token as a JSON string, or the error in its JSON form
// (ApiError "cancelled" when the user refused).
//
// `register_google_auth_commands` is called once by the set-up step, before
// the first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_google_auth_commands();

}  // namespace belmo::commands

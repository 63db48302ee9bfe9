// Registers a remote team command from its row in the relay table
// (account/team_relay.hpp): the body reads the row's arguments in order
// (texts as strings, the data value as any JSON), stops at the first argument
// error with nothing sent, then runs the relay and answers with the backend's
// JSON or the error's JSON form. Called at start-up by the access, me and
// team handlers.
#pragma once

#include <string_view>

namespace belmo::commands {

void register_team_relay(std::string_view command);

}  // namespace belmo::commands

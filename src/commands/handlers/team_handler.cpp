/*
 * Registers the nine team commands by name alone; each name must match its row in the relay table,
 * since that row, not this code, describes the arguments.
 */
#include "commands/handlers/team_handler.hpp"

#include "commands/handlers/relay_commands.hpp"

#include <string_view>

namespace belmo::commands {

void register_team_commands() {
  static constexpr std::string_view kCommands[] = {
      "get_team_members",
      "update_team_member",
      "remove_team_member",
      "create_invitation",
      "cancel_invitation",
      "resend_invitation",
      "get_invitation_preview",
      "accept_invitation",
      "reject_invitation",
  };
  for (const std::string_view name : kCommands) register_team_relay(name);
}

}  // namespace belmo::commands

/*
 * Registers a fixed list of command names as team relays; what each one reads and sends comes from
 * its relay entry.
 */
#include "commands/handlers/me_handler.hpp"

#include "commands/handlers/relay_commands.hpp"

#include <string_view>

namespace belmo::commands {

void register_me_commands() {
  static constexpr std::string_view kCommands[] = {
      "get_me_by_id",
      "get_roles",
      "get_my_invitations",
      "leave_business",
  };
  // A name without a relay entry is skipped silently, so a misspelt one simply stays unregistered.
  for (const std::string_view name : kCommands) register_team_relay(name);
}

}  // namespace belmo::commands

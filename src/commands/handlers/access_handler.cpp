/*
 * Hands each name of one fixed list to the shared relay registration, in list order; the names are
 * string literals, so their views stay valid for the whole run.
 */
#include "commands/handlers/access_handler.hpp"

#include "commands/handlers/relay_commands.hpp"

#include <string_view>

namespace belmo::commands {

void register_access_commands() {
  static constexpr std::string_view kCommands[] = {
      "create_access_code",
      "list_access_codes",
      "revoke_access_code",
      "kick_anonymous_session",
      "get_access_preview",
      "redeem_access_code",
  };
  for (const std::string_view name : kCommands) register_team_relay(name);
}

}  // namespace belmo::commands

#include "commands/registration.hpp"

#include "commands/handlers/http_request.hpp"

namespace belmo::commands {

void register_all_commands() {
  register_session_commands();
  register_settings_commands();
  register_sync_commands();
  register_http_commands();
}

}  // namespace belmo::commands

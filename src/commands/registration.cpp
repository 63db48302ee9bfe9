#include "commands/registration.hpp"

#include "commands/handlers/account_handler.hpp"
#include "commands/handlers/business_handler.hpp"
#include "commands/handlers/http_request.hpp"
#include "commands/handlers/sales_handler.hpp"

namespace belmo::commands {

void register_all_commands() {
  register_session_commands();
  register_settings_commands();
  register_sync_commands();
  register_http_commands();
  register_account_commands();
  register_business_commands();
  register_sales_commands();
}

}  // namespace belmo::commands

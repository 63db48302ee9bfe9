/*
 * Brings the start-up registration of the command areas together in one function that calls each
 * area's own function once, one after the other. Nothing is returned or kept here: the bodies end
 * up in the dispatcher. A new area needs its header above and its call below, or its commands stay
 * unregistered.
 */
#include "commands/registration.hpp"

#include "commands/handlers/access_handler.hpp"
#include "commands/handlers/account_handler.hpp"
#include "commands/handlers/app_versions_handler.hpp"
#include "commands/handlers/audit_handler.hpp"
#include "commands/handlers/business_handler.hpp"
#include "commands/handlers/business_switch_handler.hpp"
#include "commands/handlers/category_handler.hpp"
#include "commands/handlers/company_handler.hpp"
#include "commands/handlers/company_onboarding_handler.hpp"
#include "commands/handlers/customer_handler.hpp"
#include "commands/handlers/expense_handler.hpp"
#include "commands/handlers/google_auth_handler.hpp"
#include "commands/handlers/http_request.hpp"
#include "commands/handlers/ingredient_handler.hpp"
#include "commands/handlers/me_handler.hpp"
#include "commands/handlers/order_handler.hpp"
#include "commands/handlers/period_handler.hpp"
#include "commands/handlers/print_handler.hpp"
#include "commands/handlers/printer_handler.hpp"
#include "commands/handlers/product_handler.hpp"
#include "commands/handlers/recipe_handler.hpp"
#include "commands/handlers/sales_handler.hpp"
#include "commands/handlers/sales_history_handler.hpp"
#include "commands/handlers/station_handler.hpp"
#include "commands/handlers/stock_movement_handler.hpp"
#include "commands/handlers/supplier_handler.hpp"
#include "commands/handlers/table_handler.hpp"
#include "commands/handlers/team_handler.hpp"
#include "commands/handlers/zone_handler.hpp"

namespace belmo::commands {

void register_all_commands() {
  // These first three areas have no header of their own; their functions are declared in
  // registration.hpp.
  register_session_commands();
  register_settings_commands();
  register_sync_commands();
  register_http_commands();
  register_account_commands();
  register_google_auth_commands();
  register_app_versions_commands();
  // The access, me and team areas share `register_team_relay`, which builds a body from a row of
  // the relay table.
  register_access_commands();
  register_me_commands();
  register_team_commands();
  register_business_commands();
  register_business_switch_commands();
  register_company_commands();
  register_company_onboarding_commands();
  register_sales_commands();
  register_period_commands();
  // Kept apart from the sales area: "get_sales" reads the current business day and takes no date,
  // while the history commands all need one.
  register_sales_history_commands();
  register_audit_commands();
  register_order_commands();
  register_zone_commands();
  register_table_commands();
  // Unlike the zones and tables before them, stations do not go through `entity::register_all`;
  // their bodies are written out and run on the thread that delivers the invocation.
  register_station_commands();
  register_ingredient_commands();
  register_recipe_commands();
  register_stock_movement_commands();
  register_category_commands();
  register_product_commands();
  register_customer_commands();
  register_supplier_commands();
  register_expense_commands();
  register_printer_commands();
  register_print_commands();
}

}  // namespace belmo::commands

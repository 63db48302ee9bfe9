/*
 * Pins down which commands register_all_commands() gives a body, against a list written out by
 * hand. The test empties the shared command table, fills it through the real registration, and
 * compares the names both ways, so a command that is missing and one that is extra both fail it.
 * It then walks the catalogue to check that the registered names fit into it. A command that gains
 * a body must be added to the list here.
 */
#include "commands/registration.hpp"

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace belmo::commands {
namespace {

// Which catalogue commands have a body so far; the rest answer "command …
// not found" until their subsystems register them.
TEST(CommandRegistration, RegistersTheCommandsWhoseSubsystemsExist) {
  // The table is shared by the whole process, so names left by an earlier test in the same binary
  // would otherwise count as registered here.
  testing::reset_commands();
  register_all_commands();
  // A set makes the order of the names irrelevant, so they can stay grouped by subject. A name
  // written twice would count once, which keeps expected.size() right for the subtraction below.
  const std::set<std::string> expected = {
      "get_current_token", "get_current_token_business_id", "get_pending_uploads", "get_config",
      "sync", "probe_backend", "get_pending_sync_status", "get_dead_letter_items", "get_dead_letter_summary",
      "retry_dead_letters", "discard_failed_server_changes", "enqueue_missing_references", "run_outbox_migration",
      "get_outbox_migration_dry_run", "get", "post", "delete", "get_blob", "set_user_authenticated", "start_google_oauth",
      "switch_local_business", "get_active_local_business", "switch_business", "create_sale", "get_sales", "delete_sale",
      "get_period_summary", "get_pending_period_amounts",
      "get_sales_by_day", "get_sales_by_month", "get_daily_summary", "probe_remote_day", "get_audit_log",
      "create_orders", "update_orders", "update_orders_finish", "get_orders", "get_orders_by_id", "delete_orders",
      "get_zones", "get_zones_by_id", "create_zones", "update_zones", "delete_zones", "get_tables",
      "get_tables_by_id", "create_tables", "update_tables", "delete_tables", "get_stations", "create_stations",
      "update_stations", "delete_stations",
      "get_products", "create_products", "update_products", "delete_products", "get_categories",
      "create_categories", "update_categories", "delete_categories",
      "get_expenses", "create_expenses", "update_expenses", "delete_expenses", "mark_expense_voided",
      "get_ingredients", "create_ingredients", "update_ingredients", "delete_ingredients", "get_recipe",
      "save_recipe", "delete_recipe",
      "get_stock_movements", "create_stock_movements",
      "get_customers", "create_customers", "update_customers", "delete_customers", "get_suppliers",
      "create_suppliers", "update_suppliers", "delete_suppliers",
      "get_printers", "open_cash_drawer", "print_recipe", "print_kitchen",
      "check_app_version", "redeem_access_code", "get_access_preview", "create_access_code", "list_access_codes",
      "revoke_access_code", "kick_anonymous_session", "get_me_by_id", "get_roles", "leave_business",
      "get_my_invitations", "get_team_members", "update_team_member", "remove_team_member", "create_invitation",
      "cancel_invitation", "resend_invitation", "get_invitation_preview", "accept_invitation", "reject_invitation",
      "get_company_status", "get_einvoice_config_status", "create_company_test_set", "upload_company_rut",
      "upload_company_rut_representative", "upload_company_document_representative",
      "get_company", "update_company", "get_business", "get_business_by_id", "create_business", "update_business",
  };
  const auto names = registered_commands();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // Counts the catalogue entries that have no body. The sum comes out only if each registered name
  // is also in the catalogue: with 10 entries and 4 registered names, 6 should wait, but if one of
  // the 4 were not in the catalogue, 7 would.
  std::size_t waiting = 0;
  for (const auto& entry : command_catalogue()) waiting += is_registered(entry.name) ? 0 : 1;
  EXPECT_EQ(waiting, command_catalogue().size() - expected.size());
  // The checks above do not stop the test when they fail, so the table is emptied for the next
  // test either way.
  testing::reset_commands();
}

}  // namespace
}  // namespace belmo::commands

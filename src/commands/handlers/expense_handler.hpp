// The expense commands of the front end ("get_expenses", "create_expenses",
// "update_expenses", "delete_expenses", "mark_expense_voided"), registered
// with the dispatcher once at start-up, before the first dispatch. Each body
// runs as a task of its invocation.
#pragma once

namespace belmo::commands {

void register_expense_commands();

}  // namespace belmo::commands

// The direct pushes of expenses, launched by "create_expenses",
// "update_expenses" and "delete_expenses" once the change and its outbox row
// are stored. An expense keeps its id: nothing is adopted from the replies,
// whose "result" and "inventoryError" change nothing here; only their sync
// part is used (a pull when it carries events).
//
// - create: takes the outbox's create ticket before anything is sent and
//   holds it until the row is settled, so the drain never sends the same
//   create meanwhile; a create whose row is not queued (its id was stored
//   already, or the drain settled it) sends nothing. The body is rebuilt
//   from the stored expense and the purchase lines of the command's form.
// - update: `decide_direct_update`, then its own PUT of the ExpenseUpdate
//   made from the stored expense (the queued payload is not read, the row is
//   not marked as sent), then `finish_direct_upload` without a new base or
//   `resolve_direct_attempt`.
// - remove: `decide_direct_update`, the DELETE, then the same settling.
//
// Blocking; run on a background task inside the origin business's scope
// (scope/background_task.hpp). They never fail: what they do not settle
// stays queued for the drain.
#pragma once

#include "records/expense.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace belmo::expenses::try_sync {

void create(records::Expense expense, std::vector<records::InventoryEntryInput> entries);
void update(std::optional<std::int64_t> row_id, records::Expense expense);
void remove(std::optional<std::int64_t> row_id, std::string id);

}  // namespace belmo::expenses::try_sync

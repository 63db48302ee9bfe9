// The expenses' services and controller: forwarding to the repository with
// results unchanged, except that a create carrying inventory entries must be
// of the category "merchandise_supplies" exactly (checked before anything is
// written). The command bodies, the full resync, the remote event
// application and the start-up backfill call these;
// `modules::build_expense_controller` makes the controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/expenses/repository.hpp"

#include <memory>

namespace belmo::expenses {

using ExpenseController = std::shared_ptr<const ExpenseRepository>;

namespace services {
inline Result<std::vector<records::Expense>> get_page(const ExpenseController& c, const PageQuery& query) {
  return c->get_page(query);
}
// ApiError "`inventoryEntries` solo es válido con la categoría
// `merchandise_supplies`." for entries under any other category.
Result<records::Expense> create(const ExpenseController& c, const records::ExpenseCreate& form);
inline Result<records::Expense> update(const ExpenseController& c, std::string_view id,
                                       const records::ExpenseUpdate& form) {
  return c->update(id, form);
}
inline Result<void> delete_(const ExpenseController& c, std::string_view id) { return c->remove(id); }
}  // namespace services

}  // namespace belmo::expenses

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<expenses::ExpenseController> build_expense_controller() { return build_on_main_pool<const expenses::ExpenseRepository>(); }
}  // namespace belmo::modules

#include "modules/expenses/services.hpp"

namespace belmo::expenses::services {

namespace {
constexpr std::string_view kPurchaseCategory = "merchandise_supplies";
constexpr std::string_view kEntriesOnlyForPurchases =
    "`inventoryEntries` solo es válido con la categoría `merchandise_supplies`.";
}  // namespace

Result<records::Expense> create(const ExpenseController& c, const records::ExpenseCreate& form) {
  // Byte for byte: "Merchandise_supplies" or a trailing blank is another category.
  if (!form.inventory_entries.empty() && form.category != kPurchaseCategory) {
    return std::unexpected(http::CommandError::api_error(std::string(kEntriesOnlyForPurchases)));
  }
  return c->create(form);
}

}  // namespace belmo::expenses::services

#include "sync/apply/element.hpp"

#include "records/sync_event.hpp"

namespace belmo::sync {

ApplyResult apply_element_event(const records::Event& event) {
  using records::SyncModule;
  switch (event.module) {
    case SyncModule::Product: return apply_product_event(event);
    case SyncModule::Category: return apply_category_event(event);
    case SyncModule::Zone: return apply_zone_event(event);
    case SyncModule::Table: return apply_table_event(event);
    case SyncModule::Order: return apply_order_event(event);
    case SyncModule::Sale: return apply_sale_event(event);
    case SyncModule::StockMovement: return apply_stock_movement_event(event);
    case SyncModule::Ingredient: return apply_ingredient_event(event);
    case SyncModule::Recipe: return apply_recipe_event(event);
    case SyncModule::Customer: return apply_customer_event(event);
    case SyncModule::Supplier: return apply_supplier_event(event);
    case SyncModule::Expense: return apply_expense_event(event);
    case SyncModule::Company: return apply_company_event(event);
    case SyncModule::IngredientYield:
    case SyncModule::Unknown: return {};
  }
  return {};
}

}  // namespace belmo::sync

/*
 * Routes a remote event to its module's applier and, once that succeeds, settles the category
 * references kept for it. A failure in either step is the answer the caller gets. The helpers in
 * apply_detail serve the appliers themselves, which use them to read a DELETE's id, report an
 * unhandled type and notify the front end.
 */
#include "sync/apply/element.hpp"

#include "records/sync_event.hpp"
#include "shell/globals.hpp"
#include "sync/apply/dropped_references.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {

namespace apply_detail {

Read<std::string> delete_id(const nlohmann::json& data) {
  // Checked first because get<std::string>() throws on any other JSON type; an empty text passes
  // as an id.
  if (!data.is_string()) return std::unexpected(http::CommandError::parse_error());
  return data.get<std::string>();
}

void print_unhandled(std::string_view source) { util::log::plain("Evento no manejado en {}", source); }

// Returns nothing, so the expense applier still answers with the result of its write.
void notify_front_end(std::string_view event) {
  auto handle = shell::try_app_handle();
  if (!handle) {
    util::log::error("App handle not set");
    return;
  }
  if (auto sent = handle->emit(event, nullptr); !sent) {
    util::log::error("Failed to emit {} event: {}", event, sent.error());
  }
}

}  // namespace apply_detail

namespace {

ApplyResult apply_by_module(const records::Event& event) {
  using records::SyncModule;
  // With no default label, a compiler that warns about unhandled enumerators points here when a
  // module is added.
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
    case SyncModule::Unknown: break;
  }
  // Modules this till has no store for: shown whole, and counted as applied.
  util::log::plain("Evento no manejado: {}", records::event_debug(event));
  return {};
}

}  // namespace

ApplyResult apply_element_event(const records::Event& event) {
  // Must come first: settling a category CREATE deletes its kept rows, which would be lost if the
  // category's own write then failed.
  TRY(apply_by_module(event));
  // A record that arrives after the records that named it gives them back
  // the reference they were stored without.
  return settle_references_to(event);
}

}  // namespace belmo::sync

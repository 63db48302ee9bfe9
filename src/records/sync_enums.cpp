#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::EnumDesc& json_enum_of(const SyncModule*) {
  static const json::EnumDesc desc{"SyncModule",
                                   {
                                       {SyncModule::Product, "Product", "PRODUCT"},
                                       {SyncModule::Category, "Category", "CATEGORY"},
                                       {SyncModule::Sale, "Sale", "SALE"},
                                       {SyncModule::Customer, "Customer", "CUSTOMER"},
                                       {SyncModule::Order, "Order", "ORDER"},
                                       {SyncModule::Company, "Company", "COMPANY"},
                                       {SyncModule::Zone, "Zone", "ZONE"},
                                       {SyncModule::Table, "Table", "TABLE"},
                                       {SyncModule::Ingredient, "Ingredient", "INGREDIENT"},
                                       {SyncModule::StockMovement, "StockMovement", "STOCK_MOVEMENT"},
                                       {SyncModule::Recipe, "Recipe", "RECIPE"},
                                       {SyncModule::Supplier, "Supplier", "SUPPLIER"},
                                       {SyncModule::Expense, "Expense", "EXPENSE"},
                                       {SyncModule::IngredientYield, "IngredientYield", "INGREDIENT_YIELD"},
                                       {SyncModule::Unknown, "Unknown", "UNKNOWN"},
                                   },
                                   SyncModule::Unknown};
  return desc;
}

const json::EnumDesc& json_enum_of(const SyncEventType*) {
  static const json::EnumDesc desc{"SyncEventType",
                                   {
                                       {SyncEventType::CREATE, "CREATE", "CREATE"},
                                       {SyncEventType::UPDATE, "UPDATE", "UPDATE"},
                                       {SyncEventType::DELETE, "DELETE", "DELETE"},
                                       {SyncEventType::EXTRA, "EXTRA", "EXTRA"},
                                       {SyncEventType::Unknown, "Unknown", "UNKNOWN"},
                                   },
                                   SyncEventType::Unknown};
  return desc;
}

// The catch-all stands in the tables so that it writes as "UNKNOWN"; the name
// "UNKNOWN" read back gives the catch-all, as any unknown name does.
namespace {

template <class E>
std::string_view wire_of(E value) {
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_value(static_cast<std::int64_t>(value));
  return entry ? entry->wire : std::string_view{"UNKNOWN"};
}

template <class E>
std::string_view debug_of(E value) {
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_value(static_cast<std::int64_t>(value));
  return entry ? entry->debug : std::string_view{"Unknown"};
}

template <class E>
E from_wire(std::string_view wire) {
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_wire(wire);
  return entry ? static_cast<E>(entry->value) : E::Unknown;
}

}  // namespace

std::string_view wire_text(SyncModule module) { return wire_of(module); }
std::string_view wire_text(SyncEventType type) { return wire_of(type); }
std::string_view debug_name(SyncModule module) { return debug_of(module); }
std::string_view debug_name(SyncEventType type) { return debug_of(type); }
SyncModule sync_module_from_wire(std::string_view wire) { return from_wire<SyncModule>(wire); }
SyncEventType sync_event_type_from_wire(std::string_view wire) { return from_wire<SyncEventType>(wire); }

}  // namespace belmo::records

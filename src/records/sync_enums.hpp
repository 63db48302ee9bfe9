// The two vocabularies of the sync protocol: which kind of entity a remote
// change concerns (`SyncModule`) and what happened to it (`SyncEventType`).
// Both read a name they do not know as their catch-all `Unknown`, so an event
// of a new kind never fails to read; both write their wire texts (the texts
// the stored columns hold). Plain values and pure functions: any thread.
#pragma once

#include "json/describe.hpp"

#include <cstdint>
#include <string_view>

namespace belmo::records {

enum class SyncModule : std::uint8_t {
  Product,
  Category,
  Sale,
  Customer,
  Order,
  Company,
  Zone,
  Table,
  Ingredient,
  StockMovement,
  Recipe,
  Supplier,
  Expense,
  IngredientYield,
  Unknown,  // catch-all
};

enum class SyncEventType : std::uint8_t {
  CREATE,
  UPDATE,
  DELETE,
  EXTRA,
  Unknown,  // catch-all
};

const json::EnumDesc& json_enum_of(const SyncModule*);
const json::EnumDesc& json_enum_of(const SyncEventType*);

// The wire text ("STOCK_MOVEMENT"): what the backend sends, the writers write
// and the stored columns hold. The catch-all is "UNKNOWN".
std::string_view wire_text(SyncModule module);
std::string_view wire_text(SyncEventType type);

// The name in the program ("StockMovement", "CREATE", "Unknown"), as log
// lines and debug texts show it.
std::string_view debug_name(SyncModule module);
std::string_view debug_name(SyncEventType type);

// Name lookup of a wire text, byte for byte; anything else (another case, a
// trailing blank, the empty text, "UNKNOWN" itself) gives `Unknown`.
SyncModule sync_module_from_wire(std::string_view wire);
SyncEventType sync_event_type_from_wire(std::string_view wire);

}  // namespace belmo::records
